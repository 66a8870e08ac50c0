// Compact speed-over-time profile of a walk, kept in its stored record as `profile`.
// Built by the session tracker frame by frame; read by the speed line and the FIT and TCX exports.
//
// Stored form: a flat list of whole numbers [dt, v, dt, v, …]: dt is the walking time in seconds
// since the previous sample (the first: since the walk's start), v the speed in tenths of km/h.
// A sample is taken when the speed changes and at least every 30 s; past PROFILE_MAX_POINTS the
// list is thinned evenly, so a walk of any length stays under about 2 kB of text.
// Records stored before profiles existed have none: readers get null and fall back to the average.

export const PROFILE_MAX_GAP_S = 30;
export const PROFILE_MAX_POINTS = 200;

/** A fresh recorder for one walk. */
export function profileRecorder() {
  return { points: [], gap: PROFILE_MAX_GAP_S };
}

/** Feeds one running frame: `t` walking seconds since the start, `kmh` the belt speed. */
export function recordSpeed(rec, t, kmh) {
  const time = Math.max(0, Math.round(Number(t) || 0));
  const v = Math.max(0, Math.round((Number(kmh) || 0) * 10));
  const pts = rec.points;
  const last = pts[pts.length - 1];
  if (last && time <= last.t) {
    // Several frames within one second: the newest speed stands for that second.
    if (time === last.t) last.v = v;
    return;
  }
  // Between samples only a change of speed, or the gap running out, makes a new one; the
  // sample before a change is pinned so the line keeps the step rather than a slope.
  if (last && last.v === v && time - last.t < rec.gap) {
    rec.pending = { t: time, v };
    return;
  }
  if (rec.pending && last && rec.pending.t > last.t && rec.pending.v === last.v && v !== last.v) pts.push(rec.pending);
  rec.pending = null;
  pts.push({ t: time, v });
  if (pts.length > PROFILE_MAX_POINTS) thin(rec);
}

// Halves the samples (the first and last stay) and doubles the gap, so later samples come as sparse.
function thin(rec) {
  rec.points = halve(rec.points);
  rec.gap *= 2;
}

const halve = (pts) => pts.filter((p, i) => i === 0 || i === pts.length - 1 || i % 2 === 0);

/** The stored form, closed by a sample at the end time `t` (walking seconds). */
export function finishProfile(rec, t) {
  let pts = rec.points.slice();
  const last = pts[pts.length - 1];
  const end = Math.max(0, Math.round(Number(t) || 0));
  if (last && end > last.t) pts.push({ t: end, v: last.v });
  if (pts.length > PROFILE_MAX_POINTS) pts = halve(pts);
  const out = [];
  let prev = 0;
  for (const p of pts) {
    out.push(p.t - prev, p.v);
    prev = p.t;
  }
  return out;
}

/** The samples of a stored record as [{ t (s), kmh }], or null when it has no usable profile. */
export function readProfile(record) {
  const raw = record?.profile;
  if (!Array.isArray(raw) || raw.length < 2 || raw.length % 2 !== 0) return null;
  const points = [];
  let t = 0;
  for (let i = 0; i < raw.length; i += 2) {
    const dt = raw[i];
    const v = raw[i + 1];
    if (!Number.isInteger(dt) || dt < 0 || !Number.isInteger(v) || v < 0) return null;
    t += dt;
    points.push({ t, kmh: v / 10 });
  }
  return points;
}

/**
 * The walk as a track for the exports: [{ t, kmh, distanceM, steps }], t in walking seconds,
 * distance and steps cumulative. The distance between samples follows the speed held since the
 * previous one, scaled so the last sample carries the walk's own counters; a walk without a
 * profile gives two samples at its average speed.
 */
export function trackOf(record) {
  const total = Math.max(0, Number(record.distanceM) || 0);
  const steps = Math.max(0, Number(record.steps) || 0);
  const duration = Math.max(0, Number(record.durationS) || 0);
  const avg = Math.max(0, Number(record.avgKmh) || 0);
  let points = readProfile(record);
  if (!points || points.length < 2) points = [{ t: 0, kmh: avg }, { t: duration, kmh: avg }];
  const raw = [0];
  for (let i = 1; i < points.length; i++) raw.push(raw[i - 1] + (points[i - 1].kmh / 3.6) * (points[i].t - points[i - 1].t));
  const end = points[points.length - 1].t;
  const covered = raw[raw.length - 1];
  return points.map((p, i) => {
    const share = covered > 0 ? raw[i] / covered : end > 0 ? p.t / end : i / (points.length - 1);
    return { t: p.t, kmh: p.kmh, distanceM: total * share, steps: Math.round(steps * share) };
  });
}

/**
 * The lap starts of a stored record (walking seconds, the first 0, rising, within the walk), or
 * null when it has none or a damaged list: such a walk is one lap.
 */
export function readLaps(record) {
  const laps = record?.laps;
  if (!Array.isArray(laps) || laps.length === 0 || laps[0] !== 0) return null;
  const duration = Number(record.durationS);
  for (let i = 1; i < laps.length; i++) {
    if (!Number.isInteger(laps[i]) || laps[i] <= laps[i - 1] || !(laps[i] < duration)) return null;
  }
  return laps;
}

/**
 * The walk cut into its laps for the exports: [{ startS, endS, distanceM, steps, maxKmh, track }],
 * each with its own share of the track (points at its bounds included) and of the counters. A walk
 * without laps is one lap of all of it.
 */
export function lapsOf(record) {
  const track = trackOf(record);
  const end = track[track.length - 1].t;
  const starts = readLaps(record) ?? [0];
  return starts.map((startS, i) => {
    const endS = i + 1 < starts.length ? starts[i + 1] : Math.max(end, startS);
    const from = pointAt(track, startS);
    const to = pointAt(track, endS);
    const inner = track.filter((p) => p.t > startS && p.t < endS);
    const lapTrack = [from, ...inner, to];
    // The speed held at the lap's start counts as well as those of the samples within.
    const maxKmh = Math.max(from.kmh, ...inner.map((p) => p.kmh));
    return {
      startS,
      endS,
      distanceM: to.distanceM - from.distanceM,
      steps: to.steps - from.steps,
      maxKmh,
      track: lapTrack,
    };
  });
}

// The track's state at walking second `t`: distance and steps grow evenly between samples, and the
// speed is the one held since the sample before.
function pointAt(track, t) {
  let i = 0;
  while (i + 1 < track.length && track[i + 1].t <= t) i++;
  const a = track[i];
  const b = track[i + 1];
  if (!b || a.t === t) return { ...a, t };
  const share = (t - a.t) / (b.t - a.t);
  return {
    t,
    kmh: a.kmh,
    distanceM: a.distanceM + (b.distanceM - a.distanceM) * share,
    steps: Math.round(a.steps + (b.steps - a.steps) * share),
  };
}
