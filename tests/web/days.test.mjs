// Daily figures, goal and streak, and the charts built from them, in a zone with summer time.
process.env.TZ = 'Europe/Paris';

import { test } from 'node:test';
import assert from 'node:assert/strict';
const { dayKey, dayStart, todayTotals, dailySeries, goalOf, goalProgress, goalStreak } = await import('../../web/days.js');
const { dailyBars, speedLine, goalText } = await import('../../web/charts.js');

const at = (text) => new Date(text).getTime(); // local time when written without a zone
const walk = (start, figures = {}) => ({
  id: at(start), start: at(start), end: at(start) + 1800e3,
  durationS: 1800, distanceM: 2000, steps: 2600, kcal: 100, avgKmh: 4, ...figures,
});

test('day keys and day starts follow the local calendar across summer time changes', () => {
  assert.equal(dayKey(at('2026-03-29T00:30:00')), '2026-03-29');
  assert.equal(dayKey(at('2026-03-28T23:59:59')), '2026-03-28');
  // The night of the change lasts 23 hours: the next day still starts at local midnight.
  assert.equal(new Date(dayStart(at('2026-03-29T12:00:00'), 1)).getHours(), 0);
  assert.equal(dayKey(dayStart(at('2026-03-30T01:00:00'), -1)), '2026-03-29');
  assert.equal(dayKey(dayStart(at('2026-10-26T00:30:00'), -1)), '2026-10-25');
});

test("today's totals: walks of the day, one across midnight counted on its start day, demo walks and the live walk", () => {
  const now = at('2026-12-14T10:00:00');
  const records = [
    walk('2026-12-14T08:00:00'),
    walk('2026-12-14T00:10:00', { steps: 100, distanceM: 80, durationS: 60, kcal: 5 }),
    walk('2026-12-13T23:50:00', { steps: 5000 }), // ends today, counts yesterday
    walk('2026-12-14T09:00:00', { demo: true, steps: 99999 }),
    { junk: true },
    null,
  ];
  const live = walk('2026-12-14T09:30:00', { steps: 40, distanceM: 30, durationS: 20, kcal: 1 });
  const cases = [
    ['stored walks only', null, { steps: 2700, distanceM: 2080, durationS: 1860, kcal: 105, walks: 2 }],
    ['with the walk in progress', live, { steps: 2740, distanceM: 2110, durationS: 1880, kcal: 106, walks: 3 }],
    // Stored and still passed as live (the instant it is saved): counted once.
    ['live already stored', records[0], { steps: 2700, distanceM: 2080, durationS: 1860, kcal: 105, walks: 2 }],
    ['live walk of the demo', { ...live, demo: true }, { steps: 2700, distanceM: 2080, durationS: 1860, kcal: 105, walks: 2 }],
  ];
  for (const [name, l, want] of cases) assert.deepEqual(todayTotals(records, l, now), want, name);
  const yesterday = todayTotals(records, null, at('2026-12-13T23:59:00'));
  assert.equal(yesterday.steps, 5000);
});

test('daily series: oldest first, empty days present, each day lists its walks newest first', () => {
  const now = at('2026-12-14T10:00:00');
  const records = [walk('2026-12-14T08:00:00'), walk('2026-12-12T18:00:00'), walk('2026-12-12T07:00:00'), walk('2026-11-01T07:00:00')];
  const days = dailySeries(records, 7, null, now);
  assert.deepEqual(days.map((d) => d.key), ['2026-12-08', '2026-12-09', '2026-12-10', '2026-12-11', '2026-12-12', '2026-12-13', '2026-12-14']);
  assert.deepEqual(days.map((d) => d.totals.walks), [0, 0, 0, 0, 2, 0, 1]);
  assert.deepEqual(days[4].walks.map((s) => new Date(s.start).getHours()), [18, 7]);
  assert.equal(dailySeries(records, 30, null, at('2026-03-30T10:00:00')).length, 30);
});

test('goal: kind and target from settings, broken values fall back, progress capped at 1', () => {
  const cases = [
    [{}, { kind: 'steps', target: 6000 }],
    [{ goalKind: 'distance', goalKm: 5.5 }, { kind: 'distance', target: 5.5 }],
    [{ goalKind: 'minutes', goalMinutes: '30' }, { kind: 'minutes', target: 30 }],
    [{ goalKind: 'minutes', goalMinutes: -3 }, { kind: 'minutes', target: 45 }],
    [{ goalKind: 'laps', goalSteps: 9000 }, { kind: 'steps', target: 9000 }],
    [null, { kind: 'steps', target: 6000 }],
  ];
  for (const [settings, want] of cases) assert.deepEqual(goalOf(settings), want, JSON.stringify(settings));
  const totals = { steps: 3000, distanceM: 4400, durationS: 1800, kcal: 0, walks: 1 };
  assert.equal(goalProgress(totals, { kind: 'steps', target: 6000 }), 0.5);
  assert.equal(goalProgress(totals, { kind: 'distance', target: 4 }), 1);
  assert.equal(goalProgress(totals, { kind: 'minutes', target: 60 }), 0.5);
});

test('streak: days in a row ending today or yesterday; a gap or a demo walk does not count', () => {
  const goal = { kind: 'steps', target: 5000 };
  const big = (day) => walk(`2026-12-${day}T08:00:00`, { steps: 5200 });
  const now = at('2026-12-14T20:00:00');
  const cases = [
    ['today and the 3 days before', [big(14), big(13), big(12), big(11), big(9)], 4],
    ['today not met yet: counts up to yesterday', [walk('2026-12-14T08:00:00', { steps: 10 }), big(13), big(12)], 2],
    ['yesterday missed', [big(12), big(11)], 0],
    ['two walks adding up on one day', [walk('2026-12-14T08:00:00', { steps: 2600 }), walk('2026-12-14T12:00:00', { steps: 2600 })], 1],
    ['demo walks do not count', [{ ...big(14), demo: true }], 0],
    ['nothing', [], 0],
  ];
  for (const [name, records, want] of cases) assert.equal(goalStreak(records, goal, null, now), want, name);
  // The live walk that brings today over the goal extends the streak.
  assert.equal(goalStreak([big(13), walk('2026-12-14T08:00:00', { steps: 4000 })], goal, walk('2026-12-14T19:00:00', { steps: 1000 }), now), 2);
});

test('daily bars: one tappable column per day, the goal line, and a sentence per day', () => {
  const now = at('2026-12-14T10:00:00');
  const records = [walk('2026-12-14T08:00:00', { steps: 6100 }), walk('2026-12-10T08:00:00', { steps: 1200 })];
  const goal = { kind: 'steps', target: 6000 };
  const { svg, lines, summary } = dailyBars(dailySeries(records, 7, null, now), goal, '7 derniers jours');
  assert.equal((svg.match(/data-day="/g) ?? []).length, 7);
  assert.match(svg, /data-day="2026-12-14"/);
  assert.equal((svg.match(/class="day met"/g) ?? []).length, 1);
  assert.match(svg, /<line class="goal"/);
  assert.equal(lines.length, 7);
  assert.equal(lines[6], 'lundi 14 décembre : 6\u202f100 pas, objectif atteint');
  assert.equal(lines[2], 'jeudi 10 décembre : 1\u202f200 pas');
  assert.equal(summary, '7 derniers jours : objectif de 6\u202f000 pas atteint 1 jour sur 7.');
  assert.match(svg, /role="img" aria-label="7 derniers jours : /);
  const month = dailyBars(dailySeries(records, 30, null, now), { kind: 'distance', target: 4 }, '30 derniers jours');
  assert.equal((month.svg.match(/data-day="/g) ?? []).length, 30);
  assert.equal(month.lines[29], 'lundi 14 décembre : 2,0 km');
  // Day labels outside the stretching drawing: every day of a week, every fifth day of a month, ending today.
  assert.deepEqual(dailyBars(dailySeries(records, 7, null, now), goal, '').axis.map((a) => a.text), ['M', 'M', 'J', 'V', 'S', 'D', 'L']);
  assert.deepEqual(month.axis.map((a) => a.text), ['19', '24', '29', '4', '9', '14']);
  assert.equal(month.axis.at(-1).at, 98.3);
  // Every number in the markup is finite: an empty month draws flat bars, not NaN.
  const empty = dailyBars(dailySeries([], 30, null, now), goal, 'vide').svg;
  assert.doesNotMatch(empty, /NaN|Infinity/);
  assert.equal(goalText(42.4, 'minutes'), '42 min');
});

test('speed line: drawn from two samples on, with a text equivalent', () => {
  assert.equal(speedLine(null), null);
  assert.equal(speedLine([{ t: 0, kmh: 3 }]), null);
  const line = speedLine([{ t: 0, kmh: 3 }, { t: 60, kmh: 4.5 }, { t: 120, kmh: 4.5 }]);
  assert.equal(line.text, 'Vitesse de 3,0 à 4,5 km/h.');
  assert.match(line.svg, /<polyline points="0,[\d.]+ 60,[\d.]+ 120,[\d.]+"\/>/);
  assert.equal(speedLine([{ t: 0, kmh: 3 }, { t: 60, kmh: 3 }]).text, 'Vitesse constante : 3,0 km/h.');
});
