// The demo's simulated belt: answers the actions like a treadmill and gives the status fields of each
// 0.25 s step. Driven by link.js, which turns each step into a real status frame; no DOM, no timers here.

export const SIM_TICK_MS = 250;
const SIM_STEP_S = 0.25;
const SIM_ACCEL_KMH = 0.2;
const SIM_COAST_KMH = 0.35;
const SIM_SNAP_KMH = 0.03;
const STRIDE_M = 1.15;

export const DEMO_TRANSPORT = Object.freeze({ id: 'demo', label: 'Démonstration', enveloped: false });

/** A stopped belt with its counters at zero. */
export function createSim() {
  return { speed: 0, distance: 0, steps: 0, kcal: 0, duration: 0, belt: 'stopped', timer: null };
}

/**
 * One 0.25 s step of the belt, whatever the real interval was; returns the fields of the status
 * frame it would notify. The target is read at every step: a new one acts before its "set_speed".
 */
export function simStep(s, { target, weightKg, maxSpeed }) {
  if (s.belt === 'running') {
    s.speed += Math.max(-SIM_ACCEL_KMH, Math.min(SIM_ACCEL_KMH, target - s.speed));
    if (Math.abs(target - s.speed) < SIM_SNAP_KMH) s.speed = target;
    s.duration += SIM_STEP_S;
    const metres = ((s.speed * 1000) / 3600) * SIM_STEP_S;
    s.distance += metres;
    s.steps += metres / STRIDE_M;
    s.kcal += metres * 0.0006 * Number(weightKg) * 0.35;
  } else {
    s.speed = Math.max(0, s.speed - SIM_COAST_KMH);
  }
  return {
    speedKmh: s.speed,
    targetKmh: target,
    distanceM: s.distance,
    steps: s.steps,
    kcal: s.kcal,
    durationS: s.duration,
    belt: s.belt,
    maxKmh: maxSpeed,
  };
}

/**
 * An action for the belt, which follows at the next step. Returns the new target speed the action
 * carries (start with a speed, set_speed), or undefined.
 */
export function simCommand(s, type, speedKmh) {
  const speed = Number(speedKmh);
  const given = Number.isFinite(speed) && speed !== 0;
  if (type === 'start') {
    s.belt = 'running';
    return given ? speed : undefined;
  }
  if (type === 'pause') s.belt = 'paused';
  else if (type === 'stop') s.belt = 'stopped';
  else if (type === 'set_speed' && Number.isFinite(speed)) return speed;
  return undefined;
}
