// The speed profile kept with each walk, and the files made from walks: FIT (decoded with
// Garmin's own SDK), TCX (parsed back), the ZIP of several walks, and the history backup.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Decoder, Stream } from '@garmin/fitsdk';
import {
  profileRecorder, recordSpeed, finishProfile, readProfile, readLaps, lapsOf, trackOf, PROFILE_MAX_POINTS,
} from '../../web/speed-profile.js';
import { encodeFit } from '../../web/fit.js';
import { encodeTcx } from '../../web/tcx.js';
import { zipStore, crc32 } from '../../web/zip.js';
import { makeBackup, restoreBackup } from '../../web/backup.js';

const START = Date.UTC(2026, 11, 14, 8, 0, 0);
const walk = (figures = {}) => ({
  id: START, start: START, end: START + 1900e3,
  durationS: 1800, distanceM: 2100, steps: 2801, kcal: 120, avgKmh: 4.2, ...figures,
});

/** Feeds `seconds` of frames every `every` s to a recorder, the speed given by speedAt(t). */
function record(seconds, every, speedAt) {
  const rec = profileRecorder();
  for (let t = 0; t <= seconds; t += every) recordSpeed(rec, t, speedAt(t));
  return finishProfile(rec, seconds);
}

test('profile: a sample on each speed change and at least every 30 s, read back as steps', () => {
  // 3.0 km/h for 100 s, then 4.5 km/h to 200 s; frames every second.
  const points = readProfile({ profile: record(200, 1, (t) => (t < 100 ? 3 : 4.5)) });
  assert.deepEqual(points.map((p) => [p.t, p.kmh]), [
    [0, 3], [30, 3], [60, 3], [90, 3], [99, 3], [100, 4.5], [130, 4.5], [160, 4.5], [190, 4.5], [200, 4.5],
  ]);
  for (let i = 1; i < points.length; i++) assert.ok(points[i].t - points[i - 1].t <= 30);
  // Frames four times a second: the newest speed of each second stands.
  const rec = profileRecorder();
  for (const [t, v] of [[0, 1], [0.25, 1.2], [0.5, 1.4], [1, 1.6]]) recordSpeed(rec, t, v);
  assert.deepEqual(readProfile({ profile: finishProfile(rec, 1) }).map((p) => p.kmh), [1.2, 1.6]);
});

test('profile: a ten-hour walk changing speed every second stays bounded; 500 such walks fit well within storage', () => {
  const profile = record(36000, 1, (t) => 2 + (t % 40) / 10);
  assert.ok(profile.length / 2 <= PROFILE_MAX_POINTS, `${profile.length / 2} samples`);
  const points = readProfile({ profile });
  assert.equal(points[points.length - 1].t, 36000);
  const stored = JSON.stringify(Array.from({ length: 500 }, (_, i) => walk({ id: START - i * 1e7, start: START - i * 1e7, end: START, profile })));
  // Browsers give an origin about 5 million characters of localStorage.
  assert.ok(stored.length < 1.5e6, `500 walks take ${stored.length} characters`);
});

test('profile: stored walks without one, or with a broken one, read as none and export at their average', () => {
  for (const profile of [undefined, [], [1], [0, 30, -5, 40], [0, 'x'], 'abc', [0, 30.5]]) assert.equal(readProfile({ profile }), null, JSON.stringify(profile));
  const track = trackOf(walk());
  assert.deepEqual(track, [{ t: 0, kmh: 4.2, distanceM: 0, steps: 0 }, { t: 1800, kmh: 4.2, distanceM: 2100, steps: 2801 }]);
});

function decodeFit(bytes) {
  const decoder = new Decoder(Stream.fromByteArray(Array.from(bytes)));
  assert.ok(decoder.isFIT(), 'FIT header');
  assert.ok(decoder.checkIntegrity(), 'FIT integrity');
  const { messages, errors } = new Decoder(Stream.fromByteArray(Array.from(bytes))).read();
  assert.deepEqual(errors, []);
  return messages;
}

test('FIT: every walk decodes with the Garmin SDK, with its session, lap and records read back', () => {
  const cases = [
    ['with a speed profile', walk({ profile: [0, 30, 60, 40, 600, 45, 1140, 45] }), 4],
    ['stored before profiles', walk(), 2],
    ['zero distance, odd figures', walk({ distanceM: 0, steps: 0, kcal: 0, avgKmh: 0, durationS: 25 }), 2],
    ['a very long walk', walk({ durationS: 36000, distanceM: 40000, steps: 60000, kcal: 2500, profile: record(36000, 7, (t) => 2 + (t % 50) / 10) }), null],
  ];
  for (const [name, w, recordCount] of cases) {
    const m = decodeFit(encodeFit(w, { timeZoneOffsetMin: -60 }));
    const [session] = m.sessionMesgs;
    assert.equal(m.fileIdMesgs[0].type, 'activity', name);
    assert.equal(session.sport, 'walking', name);
    assert.equal(session.subSport, 'treadmill', name);
    assert.equal(session.startTime.getTime(), w.start, name);
    assert.equal(session.totalTimerTime, w.durationS, name);
    assert.equal(session.totalDistance, w.distanceM, name);
    assert.equal(session.totalStrides, Math.round(w.steps / 2), name);
    assert.equal(session.totalCalories, w.kcal, name);
    assert.equal(session.numLaps, 1, name);
    assert.equal(m.lapMesgs.length, 1, name);
    assert.equal(m.lapMesgs[0].totalDistance, w.distanceM, name);
    assert.equal(m.activityMesgs[0].numSessions, 1, name);
    const records = m.recordMesgs;
    if (recordCount !== null) assert.equal(records.length, recordCount, name);
    assert.equal(records[0].timestamp.getTime(), w.start, name);
    const last = records[records.length - 1];
    assert.equal(last.timestamp.getTime(), w.start + w.durationS * 1000, name);
    assert.equal(last.distance, w.distanceM, name);
    assert.equal(last.totalCycles, Math.round(w.steps / 2), name);
    for (let i = 1; i < records.length; i++) assert.ok(records[i].distance >= records[i - 1].distance, `${name}: distance goes forward`);
  }
  const speeds = decodeFit(encodeFit(walk({ profile: [0, 30, 60, 40, 600, 45, 1140, 45] }))).recordMesgs.map((r) => r.speed);
  assert.deepEqual(speeds, [0.833, 1.111, 1.25, 1.25]);
});

// A programme of three steps: 60 s at 3 km/h, 30 s at 6, 30 s at 4,5 (which the walk ended 15 s into).
const PROGRAMMED = walk({
  durationS: 105, distanceM: 50 + 50 + 18.75, steps: 200, kcal: 10, avgKmh: 4.2,
  profile: [0, 30, 60, 60, 30, 45, 15, 45], program: 'Trois pas', laps: [0, 60, 90],
});

test('FIT: a programmed walk has one lap per step, each with its own times and share of the walk', () => {
  const m = decodeFit(encodeFit(PROGRAMMED, { timeZoneOffsetMin: 0 }));
  assert.equal(m.sessionMesgs[0].numLaps, 3);
  const laps = m.lapMesgs.map((l) => [
    l.messageIndex, (l.startTime.getTime() - START) / 1000, l.totalElapsedTime, Math.round(l.totalDistance * 100) / 100, l.maxSpeed,
  ]);
  assert.deepEqual(laps, [[0, 0, 60, 50, 0.833], [1, 60, 30, 50, 1.667], [2, 90, 15, 18.75, 1.25]]);
  // The laps add up to the walk.
  const sum = (key) => m.lapMesgs.reduce((total, l) => total + l[key], 0);
  assert.ok(Math.abs(sum('totalDistance') - PROGRAMMED.distanceM) < 0.05);
  assert.equal(sum('totalElapsedTime'), PROGRAMMED.durationS);
  assert.ok(Math.abs(sum('totalStrides') - PROGRAMMED.steps / 2) <= 1);
  // A lap start between two samples takes the distance walked at the speed held there.
  assert.deepEqual(lapsOf({ ...PROGRAMMED, laps: [0, 45] }).map((l) => [l.distanceM, l.maxKmh]), [[37.5, 3], [81.25, 6]]);
  // A damaged lap list is read as none: the walk exports as one lap rather than failing.
  for (const laps of [[], [5, 60], [0, 60, 60], [0, 200], [0, 1.5], 'x']) {
    assert.equal(readLaps({ ...PROGRAMMED, laps }), null, JSON.stringify(laps));
    assert.equal(decodeFit(encodeFit({ ...PROGRAMMED, laps })).lapMesgs.length, 1);
  }
});

function parseXml(text) {
  // A small well-formedness check and tree: elements, attributes, text; no DTD, no CDATA in our files.
  const root = { name: '#root', children: [], text: '' };
  const stack = [root];
  const re = /<\?[^?]*\?>|<(\/?)([\w:.-]+)((?:\s+[\w:.-]+="[^"<]*")*)\s*(\/?)>|([^<]+)/gy;
  let m;
  let at = 0;
  while (at < text.length && (m = re.exec(text))) {
    at = re.lastIndex;
    if (m[0].startsWith('<?')) continue;
    if (m[5] !== undefined) {
      assert.doesNotMatch(m[5], /&(?!amp;|lt;|gt;|quot;|apos;)/, 'bare ampersand');
      stack[stack.length - 1].text += m[5];
      continue;
    }
    if (m[1]) {
      const open = stack.pop();
      assert.equal(open.name, m[2], 'closing tag matches');
      continue;
    }
    const attrs = Object.fromEntries([...m[3].matchAll(/([\w:.-]+)="([^"]*)"/g)].map((a) => [a[1], a[2]]));
    const el = { name: m[2], attrs, children: [], text: '' };
    stack[stack.length - 1].children.push(el);
    if (!m[4]) stack.push(el);
  }
  assert.equal(at, text.length, 'the whole text parses');
  assert.equal(stack.length, 1, 'every element closed');
  assert.equal(root.children.length, 1, 'one root element');
  return root.children[0];
}
const kids = (el, name) => el.children.filter((c) => c.name === name);
const kid = (el, name) => kids(el, name)[0];

test('TCX: well formed, one activity per walk, figures read back', () => {
  const walks = [walk({ profile: [0, 30, 60, 40, 600, 45, 1140, 45] }), walk({ id: START - 864e5, start: START - 864e5, steps: 99999 })];
  const doc = parseXml(encodeTcx(walks));
  assert.equal(doc.name, 'TrainingCenterDatabase');
  assert.equal(doc.attrs.xmlns, 'http://www.garmin.com/xmlschemas/TrainingCenterDatabase/v2');
  const activities = kids(kid(doc, 'Activities'), 'Activity');
  assert.equal(activities.length, 2);
  const [first, second] = activities;
  assert.equal(kid(first, 'Id').text, '2026-12-14T08:00:00Z');
  const lap = kid(first, 'Lap');
  assert.equal(lap.attrs.StartTime, '2026-12-14T08:00:00Z');
  assert.equal(kid(lap, 'TotalTimeSeconds').text, '1800');
  assert.equal(kid(lap, 'DistanceMeters').text, '2100');
  assert.equal(kid(lap, 'Calories').text, '120');
  const lx = kid(kid(lap, 'Extensions'), 'ns3:LX');
  assert.equal(kid(lx, 'ns3:Steps').text, '2801');
  const points = kids(kid(lap, 'Track'), 'Trackpoint');
  assert.deepEqual(points.map((p) => kid(p, 'Time').text), ['2026-12-14T08:00:00Z', '2026-12-14T08:01:00Z', '2026-12-14T08:11:00Z', '2026-12-14T08:30:00Z']);
  assert.equal(kid(points[3], 'DistanceMeters').text, '2100');
  assert.equal(kid(kid(kid(points[1], 'Extensions'), 'ns3:TPX'), 'ns3:Speed').text, '1.111');
  // The schema's cap on lap steps.
  assert.equal(kid(kid(kid(kid(second, 'Lap'), 'Extensions'), 'ns3:LX'), 'ns3:Steps').text, '65535');
});

test('ZIP: stored entries with their names, sizes and CRC, as an unzip tool finds them', () => {
  const enc = new TextEncoder();
  const files = [{ name: 'a.fit', data: encodeFit(walk()), time: START }, { name: 'b.tcx', data: enc.encode('<x/>'), time: START }];
  const zip = zipStore(files);
  const view = new DataView(zip.buffer);
  const endAt = zip.length - 22;
  assert.equal(view.getUint32(endAt, true), 0x06054b50);
  assert.equal(view.getUint16(endAt + 10, true), 2);
  let at = view.getUint32(endAt + 16, true);
  for (const f of files) {
    assert.equal(view.getUint32(at, true), 0x02014b50);
    assert.equal(view.getUint32(at + 16, true), crc32(f.data));
    const nameLen = view.getUint16(at + 28, true);
    assert.equal(new TextDecoder().decode(zip.subarray(at + 46, at + 46 + nameLen)), f.name);
    const local = view.getUint32(at + 42, true);
    const dataAt = local + 30 + view.getUint16(local + 26, true);
    assert.deepEqual(zip.subarray(dataAt, dataAt + f.data.length), f.data);
    at += 46 + nameLen;
  }
  assert.equal(crc32(enc.encode('123456789')), 0xcbf43926);
});

test('backup: restore merges without duplicates and keeps records as they were', () => {
  const a = walk({ profile: [0, 30, 60, 40] });
  const b = walk({ id: START - 1e6, start: START - 1e6, demo: true });
  const c = walk({ id: START - 2e6, start: START - 2e6 });
  const text = makeBackup([a, b, c], START);
  // Restoring onto what it came from changes nothing.
  const same = restoreBackup(text, [a, b, c]);
  assert.deepEqual([same.ok, same.added, same.present], [true, 0, 3]);
  assert.deepEqual(same.list, [a, b, c]);
  // Onto a browser that holds a newer walk and one of the three: merged, newest first.
  const newer = walk({ id: START + 1e6, start: START + 1e6 });
  const merged = restoreBackup(text, [newer, b]);
  assert.deepEqual([merged.ok, merged.added, merged.present], [true, 2, 1]);
  assert.deepEqual(merged.list, [newer, a, b, c]);
  // A file listing a walk twice brings it once.
  const twice = restoreBackup(makeBackup([a, a]), []);
  assert.deepEqual(twice.list, [a]);
  // A walk a bridge recorded carries a text id and may name its programme; the page's copy of a
  // walk it handed over (the same id as a number) is the same walk.
  const bridged = walk({ id: 'b-17', program: 'Collines' });
  const handed = walk({ id: String(c.id), start: c.start });
  const shared = restoreBackup(makeBackup([bridged, handed]), [c]);
  assert.deepEqual([shared.ok, shared.added, shared.present], [true, 1, 1]);
});

test('TCX: a programmed walk has one Lap per step, each with the track points of its own time', () => {
  const doc = parseXml(encodeTcx([PROGRAMMED]));
  const laps = kids(kid(kid(doc, 'Activities'), 'Activity'), 'Lap');
  assert.deepEqual(laps.map((l) => l.attrs.StartTime), ['2026-12-14T08:00:00Z', '2026-12-14T08:01:00Z', '2026-12-14T08:01:30Z']);
  assert.deepEqual(laps.map((l) => kid(l, 'TotalTimeSeconds').text), ['60', '30', '15']);
  assert.deepEqual(laps.map((l) => kid(l, 'DistanceMeters').text), ['50', '50', '19']);
  const times = laps.map((l) => kids(kid(l, 'Track'), 'Trackpoint').map((p) => kid(p, 'Time').text.slice(14, 19)));
  assert.deepEqual(times, [['00:00', '01:00'], ['01:00', '01:30'], ['01:30', '01:45']]);
});

test('backup: the person’s programmes travel with the walks, merged by name; programmed walks restore', () => {
  const mine = { name: 'Le mien', steps: [{ seconds: 60, kmh: 4 }] };
  const other = { name: 'Autre', steps: [{ repeat: 2, steps: [{ seconds: 30, kmh: 5 }] }] };
  const text = makeBackup([PROGRAMMED], START, [mine, other]);
  const heldMine = { ...mine, steps: [{ seconds: 90, kmh: 3 }] };
  const r = restoreBackup(text, [], 500, [heldMine]);
  assert.equal(r.ok, true);
  assert.deepEqual(r.list, [PROGRAMMED]);
  // A programme already held under that name stays as the person has it.
  assert.deepEqual(r.programs, [heldMine, other]);
  assert.equal(r.programsAdded, 1);
  // A backup without programmes (as older ones) leaves the person's list as it is.
  assert.deepEqual(restoreBackup(makeBackup([PROGRAMMED], START), [], 500, [mine]).programs, [mine]);
  const doc = (extra) => JSON.stringify({ kind: 'ambla-sessions', version: 1, sessions: [], ...extra });
  for (const [name, text2, reason] of [
    ['a bad programme', doc({ programs: [mine, { name: 'x', steps: [] }] }), /endommagée \(programme 2\)/],
    ['programmes not a list', doc({ programs: {} }), /endommagée \(programmes\)/],
    ['too many programmes', doc({ programs: Array.from({ length: 51 }, (_, i) => ({ ...mine, name: `P${i}` })) }), /plus de 50 programmes/],
    ['a walk with a damaged lap list', JSON.stringify({ kind: 'ambla-sessions', version: 1, sessions: [{ ...PROGRAMMED, laps: [0, 500] }] }), /séance 1/],
    ['a walk whose programme is not a name', JSON.stringify({ kind: 'ambla-sessions', version: 1, sessions: [{ ...PROGRAMMED, program: 3 }] }), /séance 1/],
  ]) {
    const refused = restoreBackup(text2, [], 500, []);
    assert.equal(refused.ok, false, name);
    assert.match(refused.message, reason, name);
  }
});

test('backup: foreign, broken or oversized restores are refused with a French reason', () => {
  const good = walk();
  const doc = (sessions, extra = {}) => JSON.stringify({ kind: 'ambla-sessions', version: 1, sessions, ...extra });
  const cases = [
    ['not JSON', 'date;duree_s\n2026', /n’est pas une sauvegarde Ambla lisible/],
    ['the raw stored list', JSON.stringify([good]), /n’est pas une sauvegarde Ambla :/],
    ['another app', JSON.stringify({ kind: 'other', sessions: [] }), /n’est pas une sauvegarde Ambla :/],
    ['a future version', doc([good], { version: 2 }), /autre version/],
    ['a walk without a start', doc([good, { ...good, id: 1, start: 'hier' }]), /endommagée \(séance 2\)/],
    ['negative steps', doc([{ ...good, steps: -4 }]), /endommagée \(séance 1\)/],
    ['broken profile', doc([{ ...good, profile: [1, 2, 3] }]), /endommagée/],
    ['an empty id', doc([{ ...good, id: '' }]), /endommagée \(séance 1\)/],
    ['a programme that is not a name', doc([{ ...good, program: 3 }]), /endommagée \(séance 1\)/],
    ['past the limit', doc(Array.from({ length: 3 }, (_, i) => ({ ...good, id: i, start: START - i }))), /dépasserait 3 séances \(4\)/],
  ];
  const held = [walk({ id: 77, start: START + 5 })];
  const before = JSON.stringify(held);
  for (const [name, text, reason] of cases) {
    const r = restoreBackup(text, held, 3);
    assert.equal(r.ok, false, name);
    assert.match(r.message, reason, name);
    assert.match(r.message, /rien n’a été modifié\.$/, name);
  }
  assert.equal(JSON.stringify(held), before);
});
