// Training Center XML (TCX) of walks, the other format Strava and Garmin Connect import.
// Loaded by the page only when the person exports; one Activity per walk, in the order given.
//
// TCX knows no walking sport: walks are written as Sport="Other" with a note saying they were
// walked on a treadmill; steps and speeds go in Garmin's ActivityExtension, as those services read them.

import { trackOf } from './speed-profile.js';

const NS = 'http://www.garmin.com/xmlschemas/TrainingCenterDatabase/v2';
const NS_EXT = 'http://www.garmin.com/xmlschemas/ActivityExtension/v2';
const NS_XSI = 'http://www.w3.org/2001/XMLSchema-instance';

const escapeXml = (s) => String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');

/** ISO time in UTC without milliseconds, as TCX readers expect. */
const isoTime = (ms) => new Date(Math.floor(ms / 1000) * 1000).toISOString().replace('.000Z', 'Z');

const num = (v, digits) => String(Number((Number(v) || 0).toFixed(digits)));

function activity(walk) {
  const track = trackOf(walk);
  const duration = Math.max(0, Number(walk.durationS) || 0);
  const distance = Math.max(0, Number(walk.distanceM) || 0);
  const maxMs = Math.max(...track.map((p) => p.kmh / 3.6));
  const avgMs = duration > 0 ? distance / duration : (Number(walk.avgKmh) || 0) / 3.6;
  // The schema caps lap steps at 65535.
  const steps = Math.min(65535, Math.max(0, Math.round(Number(walk.steps) || 0)));
  const points = track.map((p) => [
    '<Trackpoint>',
    `<Time>${isoTime(walk.start + p.t * 1000)}</Time>`,
    `<DistanceMeters>${num(p.distanceM, 2)}</DistanceMeters>`,
    `<Extensions><ns3:TPX><ns3:Speed>${num(p.kmh / 3.6, 3)}</ns3:Speed></ns3:TPX></Extensions>`,
    '</Trackpoint>',
  ].join(''));
  return [
    '<Activity Sport="Other">',
    `<Id>${isoTime(walk.start)}</Id>`,
    `<Lap StartTime="${isoTime(walk.start)}">`,
    `<TotalTimeSeconds>${num(duration, 0)}</TotalTimeSeconds>`,
    `<DistanceMeters>${num(distance, 0)}</DistanceMeters>`,
    `<MaximumSpeed>${num(maxMs, 3)}</MaximumSpeed>`,
    `<Calories>${Math.min(65535, Math.max(0, Math.round(Number(walk.kcal) || 0)))}</Calories>`,
    '<Intensity>Active</Intensity>',
    '<TriggerMethod>Manual</TriggerMethod>',
    `<Track>${points.join('')}</Track>`,
    `<Extensions><ns3:LX><ns3:AvgSpeed>${num(avgMs, 3)}</ns3:AvgSpeed><ns3:Steps>${steps}</ns3:Steps></ns3:LX></Extensions>`,
    '</Lap>',
    `<Notes>${escapeXml('Marche sur tapis (Ambla)')}</Notes>`,
    '</Activity>',
  ].join('\n');
}

/** The walks as one TCX document (text). */
export function encodeTcx(walks) {
  return [
    '<?xml version="1.0" encoding="UTF-8"?>',
    `<TrainingCenterDatabase xmlns="${NS}" xmlns:ns3="${NS_EXT}" xmlns:xsi="${NS_XSI}">`,
    '<Activities>',
    ...walks.map(activity),
    '</Activities>',
    '</TrainingCenterDatabase>',
    '',
  ].join('\n');
}
