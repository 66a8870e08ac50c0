// Walking sessions: status records become walks (opened on the first running frame, closed on a stopped
// frame, a lost link or the end of the demo), kept in browser storage with the seven-day figures.
// Called by link.js (tracking) and history.js (storage, figures); no DOM here.
//
// A stored record may carry two members beyond the figures: `demo: true` for a walk of the demo
// (left out of totals, goals, charts and exports), and `profile`, its speed over time
// (speed-profile.js). Records without them, as stored by earlier versions, read as real walks
// without a profile. A walk a programme drove also carries `program` (its name) and `laps` (the
// walking second each of its steps began at, the first 0), which the FIT and TCX exports turn into laps.

import { profileRecorder, recordSpeed, finishProfile } from './speed-profile.js';

export const SESSIONS_KEY = 'ambla.sessions.v1';
export const SESSION_LIMIT = 500;
export const WEEK_MS = 7 * 24 * 60 * 60 * 1000;
// A walk shorter than both is a stray tap, not a session.
const KEEP_MIN_S = 20;
const KEEP_MIN_M = 20;

/** The stored list, newest first; anything that is not a list reads as none (and is left in place). */
export function loadSessions(storage) {
  try {
    const list = JSON.parse(storage.getItem(SESSIONS_KEY) ?? '[]');
    return Array.isArray(list) ? list : [];
  } catch {
    return [];
  }
}

/** Stores the first 500 records of `list`; false when the browser refuses (storage full or disabled). */
export function saveSessions(storage, list) {
  try {
    storage.setItem(SESSIONS_KEY, JSON.stringify(list.slice(0, SESSION_LIMIT)));
    return true;
  } catch {
    return false;
  }
}

/** Puts `record` first in the stored list; false when it could not be stored. */
export function addSession(storage, record) {
  const list = loadSessions(storage);
  list.unshift(record);
  return saveSessions(storage, list);
}

/** A walk whose link went away continues when its treadmill comes back within this time. */
export const RESUME_LIMIT_MS = 10 * 60 * 1000;

const COUNTERS = Object.freeze({ durationS: 'dur', distanceM: 'dist', steps: 'steps', kcal: 'kcal' });

/**
 * Feeds one decoded status record, in arrival order, to the walk tracker `walk`
 * ({ live, source }: `source` names the treadmill the link is on). Returns the
 * session record of a walk this status ended and that is worth keeping, or null.
 * `demo` marks a walk opened by the demo's frames.
 */
export function trackStatus(walk, st, now = Date.now(), demo = false) {
  let ended = null;
  const live = walk.live;
  if (live && live.lostAt !== null) {
    // A walk whose link went away: it waits for its treadmill to run again.
    if (now - live.lostAt > RESUME_LIMIT_MS || live.source !== walk.source) {
      ended = endWalk(walk, live.lostAt);
    } else if (st.belt !== 'running') {
      // A treadmill that stopped while the link was down is not the end of the walk.
      return null;
    } else {
      resume(live, st);
    }
  }
  if (st.belt === 'running') {
    walk.live ??= {
      start: now,
      source: walk.source,
      base: { steps: st.steps, dist: st.distanceM, dur: st.durationS, kcal: st.kcal },
      // What earlier stretches of counters gave, when the treadmill restarted them during a loss.
      carried: { steps: 0, dist: 0, dur: 0, kcal: 0 },
      speedSum: 0,
      n: 0,
      last: null,
      lostAt: null,
      demo,
      profile: profileRecorder(),
    };
    walk.live.last = st;
    walk.live.speedSum += st.speedKmh;
    walk.live.n += 1;
    // Walking time across the whole walk, stretches before a restart of the counters included.
    recordSpeed(walk.live.profile, walk.live.carried.dur + gain(st.durationS, walk.live.base.dur), st.speedKmh);
    return ended;
  }
  // Some treadmills zero their counters in the stop frame: the last running one holds the walk.
  if (st.belt === 'stopped' && walk.live) return endWalk(walk, now);
  return ended;
}

// The treadmill runs again after a loss. Counters that went back mean it restarted them: what the
// walk had counted so far is carried, and the new counters count from their zero. Counters that
// went on include what was walked during the loss, which is then counted once.
function resume(live, st) {
  live.lostAt = null;
  const last = live.last;
  if (!(st.durationS < last.durationS || st.distanceM < last.distanceM)) return;
  for (const [field, key] of Object.entries(COUNTERS)) {
    live.carried[key] += gain(last[field], live.base[key]);
    live.base[key] = 0;
  }
}

/** The link went away mid-walk: the walk waits (see RESUME_LIMIT_MS) instead of ending. */
export function suspendWalk(walk, now = Date.now()) {
  if (walk.live && walk.live.lostAt === null) walk.live.lostAt = now;
}

/**
 * Ends a suspended walk whose wait is over at `now`, or any suspended walk with `force`
 * (the person gave up the link); returns its record when worth keeping, else null.
 */
export function expireWalk(walk, now = Date.now(), force = false) {
  const live = walk.live;
  if (!live || live.lostAt === null) return null;
  if (!force && now - live.lostAt <= RESUME_LIMIT_MS) return null;
  return endWalk(walk, live.lostAt);
}

// A counter's progress; a treadmill that reset its counters mid-walk gives nothing rather than a negative figure.
const gain = (value, base) => Math.max(0, Number(value) - Number(base)) || 0;

/** Closes the walk in progress on its last running frame; returns its record when worth keeping, else null. */
export function endWalk(walk, now = Date.now()) {
  const session = walk.live;
  walk.live = null;
  const st = session?.last;
  if (!st) return null;
  const total = (field, key) => (session.carried?.[key] ?? 0) + gain(st[field], session.base[key]);
  const durationS = total('durationS', 'dur');
  const distanceM = total('distanceM', 'dist');
  if (durationS < KEEP_MIN_S && distanceM < KEEP_MIN_M) return null;
  return {
    id: session.start,
    start: session.start,
    end: now,
    durationS: Math.round(durationS),
    distanceM: Math.round(distanceM),
    steps: Math.round(total('steps', 'steps')),
    kcal: Math.round(total('kcal', 'kcal')),
    avgKmh: Math.round((session.speedSum / session.n) * 10) / 10,
    ...(session.demo ? { demo: true } : {}),
    profile: finishProfile(session.profile, durationS),
    ...(session.program ? { program: session.program.name, laps: session.program.laps.filter((t, i) => i === 0 || t < durationS) } : {}),
  };
}

// The walking seconds of the walk so far, stretches before a restart of the counters included.
const walkedSeconds = (live) => (live.last ? live.carried.dur + gain(live.last.durationS, live.base.dur) : 0);

/**
 * A programme drives the walk in progress: its name is kept with the record (`program`), and each
 * of its steps becomes a lap (`laps`: the walking second each lap starts at, the first at 0).
 * Returns false when no walk is open (and no bridge records one).
 */
export function markProgram(walk, name, { bridgeRecords = false } = {}) {
  if (!walk.live) {
    if (!bridgeRecords) return false;
    // The bridge records the walk: the programme waits beside it for the record the bridge ends with.
    walk.bridgeProgram = { name: String(name), laps: [0], since: Date.now() };
    return true;
  }
  walk.live.program = { name: String(name), laps: [0] };
  return true;
}

/** The programme's next step begins now: a new lap, unless one began this very second. */
export function markLap(walk) {
  const program = walk.live?.program ?? (walk.live ? null : walk.bridgeProgram);
  if (!program) return;
  const t = walk.live
    ? Math.round(walkedSeconds(walk.live))
    : Math.round(walk.mirror?.durationS ?? (Date.now() - program.since) / 1000);
  if (t > program.laps[program.laps.length - 1]) program.laps.push(t);
}

/**
 * The record a bridge ended, with the programme that drove it (its name and laps), as the page
 * keeps it; the programme is then done with.
 */
export function withBridgeProgram(walk, record) {
  const program = walk.bridgeProgram;
  walk.bridgeProgram = null;
  if (!program || !record || typeof record.durationS !== 'number') return record;
  return { ...record, program: program.name, laps: program.laps.filter((t, i) => i === 0 || t < record.durationS) };
}

/**
 * The walk in progress as a record for today's figures (start, counters gained so far,
 * inProgress: true), or null when none is open; the bridge's walk (`walk.mirror`) when the
 * bridge records it.
 */
export function liveWalk(walk) {
  const session = walk.live;
  const st = session?.last;
  if (!st) return walk.mirror ? mirroredWalk(walk.mirror) : null;
  return {
    start: session.start,
    durationS: session.carried.dur + gain(st.durationS, session.base.dur),
    distanceM: session.carried.dist + gain(st.distanceM, session.base.dist),
    steps: session.carried.steps + gain(st.steps, session.base.steps),
    kcal: session.carried.kcal + gain(st.kcal, session.base.kcal),
    ...(session.demo ? { demo: true } : {}),
    inProgress: true,
  };
}

// The walk a bridge records, as it tells it: its counters are the walk's own already.
function mirroredWalk(w) {
  return {
    id: w.id,
    start: w.start,
    durationS: figure(w.durationS),
    distanceM: figure(w.distanceM),
    steps: figure(w.steps),
    kcal: figure(w.kcal),
    inProgress: true,
  };
}

/** Whether a walk is going: recorded here, waiting for its treadmill, or recorded by the bridge. */
export const walking = (walk) => walk.live !== null || Boolean(walk.mirror);

// Stored records are read defensively: a hand-edited or foreign entry must not
// break the view or the export, and is kept as it is.
export const isRecord = (s) => s !== null && typeof s === 'object';
export const figure = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
export const validTime = (t) => typeof t === 'number' && Number.isFinite(new Date(t).getTime());

/** The "7 jours" figures over the readable records started in the last seven days before `now`; demo walks left out. */
export function weekFigures(records, now = Date.now()) {
  const since = now - WEEK_MS;
  const week = records.filter((s) => isRecord(s) && s.demo !== true && figure(s.start) >= since);
  const distanceM = week.reduce((sum, s) => sum + figure(s.distanceM), 0);
  return { distanceM, count: week.length, averageM: week.length ? distanceM / week.length : 0 };
}

/** The stored list without the record whose id reads `id`; unreadable entries stay. */
export function withoutSession(list, id) {
  return list.filter((s) => !isRecord(s) || String(s.id) !== id);
}
