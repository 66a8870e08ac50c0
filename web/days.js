// Daily figures of the walking history: totals per local calendar day, the daily goal and its streak.
// Pure functions over session records; called by the Séances view, the Tapis line and the exports.
//
// A walk counts whole on the local day it started, even when it ends after midnight: the day's
// totals then always add up to the walks listed under that day, and no walk is split in two.
// Demo walks (`demo: true`) count nowhere. The walk in progress counts once: it is passed apart
// from the stored list, and ignored if a stored record already carries its start time.

export const GOAL_KINDS = Object.freeze(['steps', 'distance', 'minutes']);

export const GOAL_DEFAULTS = Object.freeze({ steps: 6000, distance: 4, minutes: 45 });

const isNumber = (v) => typeof v === 'number' && Number.isFinite(v);
const figure = (v) => (isNumber(v) && v > 0 ? v : 0);

/** Local calendar day of a time in ms, as "YYYY-MM-DD". */
export function dayKey(ms) {
  const d = new Date(ms);
  return [
    String(d.getFullYear()).padStart(4, '0'),
    String(d.getMonth() + 1).padStart(2, '0'),
    String(d.getDate()).padStart(2, '0'),
  ].join('-');
}

/** Midnight (local) that opens the day `offset` days after the day of `ms`; DST-proof. */
export function dayStart(ms, offset = 0) {
  const d = new Date(ms);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate() + offset).getTime();
}

/** A stored record that counts in figures: a real walk with a valid start. */
export function countsInFigures(s) {
  return s !== null && typeof s === 'object' && s.demo !== true && isNumber(s.start) && isNumber(new Date(s.start).getTime());
}

/** The records that count, the walk in progress added once when given. */
export function countedWalks(records, live = null) {
  const walks = records.filter(countsInFigures);
  if (live && countsInFigures(live) && !walks.some((s) => s.start === live.start)) walks.push(live);
  return walks;
}

const emptyTotals = () => ({ steps: 0, distanceM: 0, durationS: 0, kcal: 0, walks: 0 });

function addWalk(totals, s) {
  totals.steps += figure(s.steps);
  totals.distanceM += figure(s.distanceM);
  totals.durationS += figure(s.durationS);
  totals.kcal += figure(s.kcal);
  totals.walks += 1;
}

/** Totals of the local day that contains `now`. */
export function todayTotals(records, live = null, now = Date.now()) {
  const key = dayKey(now);
  const totals = emptyTotals();
  for (const s of countedWalks(records, live)) if (dayKey(s.start) === key) addWalk(totals, s);
  return totals;
}

/**
 * The last `count` local days up to the day of `now`, oldest first:
 * { key, start (ms), totals, walks (records, newest first) } each.
 */
export function dailySeries(records, count, live = null, now = Date.now()) {
  const days = [];
  const byKey = new Map();
  for (let i = count - 1; i >= 0; i--) {
    const start = dayStart(now, -i);
    const day = { key: dayKey(start), start, totals: emptyTotals(), walks: [] };
    days.push(day);
    byKey.set(day.key, day);
  }
  for (const s of countedWalks(records, live)) {
    const day = byKey.get(dayKey(s.start));
    if (!day) continue;
    addWalk(day.totals, s);
    day.walks.push(s);
  }
  for (const day of days) day.walks.sort((a, b) => b.start - a.start);
  return days;
}

/** The goal kind and its target from the settings record; unknown or broken values give the defaults. */
export function goalOf(settings) {
  const kind = GOAL_KINDS.includes(settings?.goalKind) ? settings.goalKind : 'steps';
  const key = { steps: 'goalSteps', distance: 'goalKm', minutes: 'goalMinutes' }[kind];
  const value = Number(settings?.[key]);
  return { kind, target: Number.isFinite(value) && value > 0 ? value : GOAL_DEFAULTS[kind] };
}

/** A day's figure in the goal's unit: steps, km or minutes. */
export function goalFigure(totals, kind) {
  if (kind === 'distance') return totals.distanceM / 1000;
  if (kind === 'minutes') return totals.durationS / 60;
  return totals.steps;
}

/** Share of the goal reached, from 0 to 1. */
export function goalProgress(totals, goal) {
  return Math.max(0, Math.min(1, goalFigure(totals, goal.kind) / goal.target));
}

/**
 * Days in a row the goal was met, ending today when today's goal is met, else yesterday:
 * a day still under way does not break a streak until it is over.
 */
export function goalStreak(records, goal, live = null, now = Date.now()) {
  const perDay = new Map();
  for (const s of countedWalks(records, live)) {
    const key = dayKey(s.start);
    if (!perDay.has(key)) perDay.set(key, emptyTotals());
    addWalk(perDay.get(key), s);
  }
  const met = (offset) => {
    const totals = perDay.get(dayKey(dayStart(now, offset)));
    return totals !== undefined && goalFigure(totals, goal.kind) >= goal.target;
  };
  let offset = met(0) ? 0 : -1;
  let streak = 0;
  // 500 stored walks hold at most 500 days, so the walk back ends.
  while (met(offset) && streak <= perDay.size) {
    streak += 1;
    offset -= 1;
  }
  return streak;
}
