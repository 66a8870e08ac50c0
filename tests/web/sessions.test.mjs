// Walk tracking, the stored history and its seven-day figures, and the CSV export's exact bytes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  RESUME_LIMIT_MS, SESSIONS_KEY, SESSION_LIMIT, WEEK_MS, addSession, endWalk, expireWalk, liveWalk, loadSessions,
  markLap, markProgram, saveSessions, suspendWalk, trackStatus, walking, weekFigures, withoutSession,
} from '../../web/sessions.js';
import { csvFileName, sessionsCsv } from '../../web/csv.js';

/** localStorage's surface over a Map; `refuse` makes every write throw as a full or disabled storage does. */
function memoryStorage(initial = {}, { refuse = false } = {}) {
  const items = new Map(Object.entries(initial));
  return {
    items,
    getItem: (k) => (items.has(k) ? items.get(k) : null),
    setItem: (k, v) => {
      if (refuse) throw new DOMException('quota', 'QuotaExceededError');
      items.set(k, String(v));
    },
  };
}

const status = (belt, speedKmh, distanceM, durationS, steps = 0, kcal = 0) => ({ belt, speedKmh, distanceM, durationS, steps, kcal });

test('a walk opens on the first running status and closes on a stopped one, counting only its own gain', () => {
  const walk = { live: null };
  const t0 = 1_700_000_000_000;
  // Counters already at 100 m / 60 s when the walk starts: only what follows counts.
  assert.equal(trackStatus(walk, status('stopped', 0, 100, 60), t0), null, 'no walk before the belt runs');
  assert.equal(walk.live, null);
  assert.equal(trackStatus(walk, status('running', 2, 100, 60, 10, 1), t0), null);
  assert.equal(trackStatus(walk, status('paused', 0, 150, 90, 50, 3), t0 + 30_000), null, 'a pause keeps the walk open');
  assert.equal(trackStatus(walk, status('running', 4, 400, 300, 310, 20), t0 + 240_000), null);
  // The stop frame zeroes its counters, as some treadmills do: the last running frame holds the walk.
  const record = trackStatus(walk, status('stopped', 0, 0, 0), t0 + 250_000);
  assert.deepEqual(record, {
    id: t0, start: t0, end: t0 + 250_000, durationS: 240, distanceM: 300, steps: 300, kcal: 19, avgKmh: 3,
    // Speed over walking time: 2,0 km/h from 0 s, 4,0 km/h at 240 s.
    profile: [0, 20, 240, 40],
  });
  assert.equal(walk.live, null);
});

test('a demo walk is stored marked; the walk in progress reads as its gain so far', () => {
  const walk = { live: null };
  assert.equal(liveWalk(walk), null);
  trackStatus(walk, status('running', 3, 100, 60, 10, 1), 5000, true);
  trackStatus(walk, status('running', 3, 160, 100, 90, 4), 6000, true);
  assert.deepEqual(liveWalk(walk), { start: 5000, durationS: 40, distanceM: 60, steps: 80, kcal: 3, demo: true, inProgress: true });
  const record = endWalk(walk, 7000);
  assert.equal(record.demo, true);
  const real = { live: null };
  trackStatus(real, status('running', 3, 0, 0), 1000);
  trackStatus(real, status('running', 3, 30, 30), 2000);
  assert.equal('demo' in endWalk(real, 3000), false, 'a real walk carries no demo member');
});

test('the walk a bridge records reads as the walk in progress, its figures as told; one tracked here comes first', () => {
  const walk = { live: null, mirror: null };
  assert.equal(walking(walk), false);
  walk.mirror = { id: 'w1', start: 5000, durationS: 63, distanceM: 88, steps: 109, kcal: 'x', avgKmh: 5, paused: true };
  assert.equal(walking(walk), true);
  assert.deepEqual(liveWalk(walk), { id: 'w1', start: 5000, durationS: 63, distanceM: 88, steps: 109, kcal: 0, inProgress: true });
  trackStatus(walk, status('running', 3, 0, 0), 9000, true);
  trackStatus(walk, status('running', 3, 10, 10), 10000, true);
  assert.equal(liveWalk(walk).start, 9000);
});

test('walks under 20 s and 20 m are dropped; counters that went backwards give zero, never a negative figure', () => {
  const cases = [
    { what: '19 s and 19 m', from: [0, 0], to: [19, 19], kept: false },
    { what: '20 s', from: [0, 0], to: [0, 20], kept: true, durationS: 20, distanceM: 0 },
    { what: '20 m', from: [0, 0], to: [20, 0], kept: true, durationS: 0, distanceM: 20 },
    { what: 'reset mid-walk', from: [500, 300], to: [30, 25], kept: false },
  ];
  for (const { what, from, to, kept, durationS, distanceM } of cases) {
    const walk = { live: null };
    trackStatus(walk, status('running', 3, from[0], from[1]), 1000);
    trackStatus(walk, status('running', 3, to[0], to[1]), 2000);
    const record = endWalk(walk, 3000);
    assert.equal(record !== null, kept, what);
    if (kept) assert.deepEqual([record.durationS, record.distanceM], [durationS, distanceM], what);
  }
  assert.equal(endWalk({ live: null }), null, 'nothing to end');
});

test('a walk interrupted by a lost link goes on as the same session when its treadmill runs again within 10 minutes', () => {
  const t0 = 1_700_000_000_000;
  const minute = 60_000;
  // Before the loss: 0 → 600 m, 0 → 480 s, 0 → 800 steps, 0 → 30 kcal, on treadmill A.
  const before = [status('running', 4, 0, 0, 0, 0), status('running', 4, 600, 480, 800, 30)];
  const cases = [
    {
      what: 'counters went on while the link was down: what was walked meanwhile counts once',
      after: [status('running', 4, 700, 560, 930, 35), status('running', 4, 900, 720, 1200, 45)],
      gapMs: 2 * minute,
      records: [{ durationS: 720, distanceM: 900, steps: 1200, kcal: 45 }],
    },
    {
      what: 'counters restarted from zero, a zeroed stop frame first: both stretches add up',
      after: [status('stopped', 0, 0, 0), status('running', 3, 0, 0), status('running', 3, 250, 200, 330, 12)],
      gapMs: 9 * minute,
      records: [{ durationS: 680, distanceM: 850, steps: 1130, kcal: 42 }],
    },
    {
      what: 'back after more than 10 minutes: the first walk is kept as it was, a new one begins',
      after: [status('running', 3, 0, 0), status('running', 3, 250, 200, 330, 12)],
      gapMs: 10 * minute + 1,
      records: [{ durationS: 480, distanceM: 600, steps: 800, kcal: 30 }, { durationS: 200, distanceM: 250, steps: 330, kcal: 12 }],
    },
    {
      what: 'another treadmill: the first walk is kept as it was',
      source: 'B',
      after: [status('running', 3, 0, 0), status('running', 3, 250, 200, 330, 12)],
      gapMs: minute,
      records: [{ durationS: 480, distanceM: 600, steps: 800, kcal: 30 }, { durationS: 200, distanceM: 250, steps: 330, kcal: 12 }],
    },
  ];
  for (const { what, after, gapMs, source = 'A', records: want } of cases) {
    const walk = { live: null, source: 'A' };
    let t = t0;
    for (const st of before) assert.equal(trackStatus(walk, st, (t += 1000)), null, what);
    const lostAt = t;
    suspendWalk(walk, lostAt);
    walk.source = source;
    const got = [];
    t = lostAt + gapMs;
    for (const st of after) {
      const rec = trackStatus(walk, st, (t += 1000));
      if (rec) got.push(rec);
    }
    const rec = trackStatus(walk, status('stopped', 0, 0, 0), t + 1000);
    if (rec) got.push(rec);
    assert.deepEqual(got.map(({ durationS, distanceM, steps, kcal }) => ({ durationS, distanceM, steps, kcal })), want, what);
    assert.equal(got[0].start, t0 + 1000, what);
    // A walk kept as it was at the loss ends when the link went away.
    if (want.length === 2) assert.equal(got[0].end, lostAt, what);
  }
});

test('a suspended walk ends after 10 minutes without its treadmill, or at once when the person gives up the link', () => {
  const walk = { live: null };
  trackStatus(walk, status('running', 4, 0, 0), 1000);
  trackStatus(walk, status('running', 4, 100, 90), 91_000);
  suspendWalk(walk, 100_000);
  suspendWalk(walk, 200_000); // a second loss report keeps the first time
  assert.equal(expireWalk(walk, 100_000 + RESUME_LIMIT_MS), null, 'still within the wait');
  assert.notEqual(walk.live, null);
  const rec = expireWalk(walk, 100_001 + RESUME_LIMIT_MS);
  assert.deepEqual([rec.durationS, rec.distanceM, rec.end], [90, 100, 100_000]);
  assert.equal(walk.live, null);

  trackStatus(walk, status('running', 4, 0, 0), 1000);
  trackStatus(walk, status('running', 4, 100, 90), 91_000);
  assert.equal(expireWalk(walk, 92_000, true), null, 'a walk that is not suspended stays');
  suspendWalk(walk, 100_000);
  assert.equal(expireWalk(walk, 100_001, true).distanceM, 100);
});

test('storage: newest first, capped at 500 records, refusals reported, unreadable lists read as none', () => {
  const storage = memoryStorage();
  assert.deepEqual(loadSessions(storage), []);
  const many = Array.from({ length: SESSION_LIMIT + 3 }, (_, i) => ({ id: i }));
  assert.equal(saveSessions(storage, many), true);
  assert.equal(JSON.parse(storage.getItem(SESSIONS_KEY)).length, 500);
  assert.equal(addSession(storage, { id: 'new' }), true);
  const stored = loadSessions(storage);
  assert.equal(stored.length, 500, 'the oldest one goes');
  assert.deepEqual([stored[0].id, stored[1].id, stored[499].id], ['new', 0, 498]);

  assert.equal(addSession(memoryStorage({}, { refuse: true }), { id: 1 }), false);
  for (const text of ['{"a":1}', 'pas du json', '42', 'null']) {
    const damaged = memoryStorage({ [SESSIONS_KEY]: text });
    assert.deepEqual(loadSessions(damaged), [], text);
    assert.equal(damaged.getItem(SESSIONS_KEY), text, 'left in place');
  }
  const unreadable = { getItem() { throw new Error('SecurityError'); } };
  assert.deepEqual(loadSessions(unreadable), []);
});

test('deleting by id keeps unreadable entries and every other record', () => {
  const list = [null, 7, 'x', { id: 5 }, { id: '5' }, { id: 6 }, [1]];
  assert.deepEqual(withoutSession(list, '5'), [null, 7, 'x', { id: 6 }, [1]]);
  assert.deepEqual(withoutSession(list, 'absent'), list);
});

test('seven-day figures: sums over records started in the last seven days, unreadable entries ignored', () => {
  const now = Date.UTC(2026, 11, 14, 12);
  const records = [
    { start: now - 1000, distanceM: 2500 },
    { start: now - WEEK_MS, distanceM: 1000 }, // exactly seven days ago still counts
    { start: now - WEEK_MS - 1, distanceM: 9000 },
    { start: now - 3600_000, distanceM: 'beaucoup' }, // counted, as 0 m
    { start: 'hier', distanceM: 4000 },
    { start: now - 1000, distanceM: 7000, demo: true }, // a demo walk counts nowhere
    null,
    42,
  ];
  assert.deepEqual(weekFigures(records, now), { distanceM: 3500, count: 3, averageM: 3500 / 3 });
  assert.deepEqual(weekFigures([], now), { distanceM: 0, count: 0, averageM: 0 });
});

test('CSV: exact bytes, with a byte order mark, ";" separators, "\\n" line ends and blank unreadable fields', () => {
  const list = [
    { start: Date.UTC(2026, 11, 14, 8, 30), durationS: 1830, distanceM: 2450, steps: 3120, kcal: 96, avgKmh: 4.8 },
    null,
    { start: 'hier', durationS: Number.NaN, distanceM: '12', steps: 5, kcal: null, avgKmh: Infinity },
    { start: 8.64e15 + 1, durationS: 0, distanceM: 0, steps: 0, kcal: 0, avgKmh: 0 },
  ];
  const expected = [
    'date;duree_s;distance_m;pas;kcal;vitesse_moyenne_kmh',
    '2026-12-14T08:30:00.000Z;1830;2450;3120;96;4.8',
    ';;;5;;',
    ';0;0;0;0;0',
  ].join('\n');
  const bytes = new TextEncoder().encode(sessionsCsv(list));
  assert.deepEqual([...bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
  assert.equal(Buffer.from(bytes.subarray(3)).toString('utf8'), expected);
  assert.equal(sessionsCsv([]), '\uFEFFdate;duree_s;distance_m;pas;kcal;vitesse_moyenne_kmh');
  assert.equal(csvFileName(new Date(Date.UTC(2026, 0, 5, 23, 59))), 'seances-ambla-2026-01-05.csv');
});

test('a walk a programme drove keeps its name and the walking second each step began at', () => {
  const walk = { live: null };
  const t0 = 1_700_000_000_000;
  assert.equal(markProgram(walk, 'Deux pas'), false, 'no walk open yet');
  trackStatus(walk, status('running', 3, 10, 5), t0);
  assert.equal(markProgram(walk, 'Deux pas'), true);
  markLap(walk);
  trackStatus(walk, status('running', 3, 60, 65), t0 + 60_000);
  markLap(walk);
  // A second step begun in the same second (a late timer) makes no empty lap.
  markLap(walk);
  trackStatus(walk, status('paused', 0, 60, 65), t0 + 61_000);
  trackStatus(walk, status('running', 5, 120, 125), t0 + 200_000);
  markLap(walk);
  trackStatus(walk, status('running', 5, 150, 145), t0 + 220_000);
  const record = trackStatus(walk, status('stopped', 0, 0, 0), t0 + 221_000);
  assert.equal(record.program, 'Deux pas');
  // Walking time: the pause does not count.
  assert.deepEqual(record.laps, [0, 60, 120]);
  // A walk without a programme has neither member.
  trackStatus(walk, status('running', 3, 0, 0), t0);
  markLap(walk);
  const plain = trackStatus(walk, status('running', 3, 100, 100), t0 + 100_000) ?? endWalk(walk, t0 + 100_000);
  assert.equal('program' in plain, false);
  assert.equal('laps' in plain, false);
});
