// Training Center XML (TCX) of walks, the other format Strava and Garmin Connect import.
// Loaded by the page only when the person exports; one Activity per walk, in the order given, with a
// Lap per programme step (one Lap for a walk without a programme).
//
// TCX knows no walking sport: walks are written as Sport="Other" with a note saying they were
// walked on a treadmill; steps and speeds go in Garmin's ActivityExtension, as those services read them.

import { lapsOf } from './speed-profile.js';

const NS = 'http://www.garmin.com/xmlschemas/TrainingCenterDatabase/v2';
const NS_EXT = 'http://www.garmin.com/xmlschemas/ActivityExtension/v2';
const NS_XSI = 'http://www.w3.org/2001/XMLSchema-instance';

const escapeXml = (s) => String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');

/** ISO time in UTC without milliseconds, as TCX readers expect. */
const isoTime = (ms) => new Date(Math.floor(ms / 1000) * 1000).toISOString().replace('.000Z', 'Z');

const num = (v, digits) => String(Number((Number(v) || 0).toFixed(digits)));

function activity(walk) {
  const duration = Math.max(0, Number(walk.durationS) || 0);
  const distance = Math.max(0, Number(walk.distanceM) || 0);
  const kcal = Math.max(0, Number(walk.kcal) || 0);
  const steps = Math.max(0, Math.round(Number(walk.steps) || 0));
  const laps = lapsOf(walk);
  return [
    '<Activity Sport="Other">',
    `<Id>${isoTime(walk.start)}</Id>`,
    ...laps.map((lap, i) => {
      // The last lap runs to the walk's end; a walk of one lap keeps its own figures exactly.
      const seconds = i === laps.length - 1 ? Math.max(duration, lap.endS) - lap.startS : lap.endS - lap.startS;
      const single = laps.length === 1;
      const lapDistance = single ? distance : lap.distanceM;
      const share = distance > 0 ? lap.distanceM / distance : duration > 0 ? seconds / duration : 1;
      const avgMs = seconds > 0 ? lapDistance / seconds : (Number(walk.avgKmh) || 0) / 3.6;
      return lapXml(walk.start, lap, {
        seconds,
        distance: lapDistance,
        kcal: single ? kcal : kcal * share,
        steps: single ? steps : lap.steps,
        avgMs,
      });
    }),
    `<Notes>${escapeXml('Marche sur tapis (Ambla)')}</Notes>`,
    '</Activity>',
  ].join('\n');
}

function lapXml(start, lap, { seconds, distance, kcal, steps, avgMs }) {
  const maxMs = Math.max(...lap.track.map((p) => p.kmh / 3.6));
  const points = lap.track.map((p) => [
    '<Trackpoint>',
    `<Time>${isoTime(start + p.t * 1000)}</Time>`,
    `<DistanceMeters>${num(p.distanceM, 2)}</DistanceMeters>`,
    `<Extensions><ns3:TPX><ns3:Speed>${num(p.kmh / 3.6, 3)}</ns3:Speed></ns3:TPX></Extensions>`,
    '</Trackpoint>',
  ].join(''));
  return [
    `<Lap StartTime="${isoTime(start + lap.startS * 1000)}">`,
    `<TotalTimeSeconds>${num(seconds, 0)}</TotalTimeSeconds>`,
    `<DistanceMeters>${num(distance, 0)}</DistanceMeters>`,
    `<MaximumSpeed>${num(maxMs, 3)}</MaximumSpeed>`,
    `<Calories>${Math.min(65535, Math.round(kcal))}</Calories>`,
    '<Intensity>Active</Intensity>',
    '<TriggerMethod>Manual</TriggerMethod>',
    `<Track>${points.join('')}</Track>`,
    // The schema caps lap steps at 65535.
    `<Extensions><ns3:LX><ns3:AvgSpeed>${num(avgMs, 3)}</ns3:AvgSpeed><ns3:Steps>${Math.min(65535, steps)}</ns3:Steps></ns3:LX></Extensions>`,
    '</Lap>',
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
