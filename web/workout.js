// The programme scheduler: walks through a programme's steps in time, says when the belt must change
// speed, warns a few seconds before, and follows the belt and the link (pause, loss, stop). Driven by
// the page's programme runner (workout-run.js) with the browser's clock; no DOM and no commands here:
// it only emits events, so it can be run against a fake clock.
//
// Safety rules it keeps: once stopped (Arrêt, a stopped belt, the end) it never emits again; a lost
// link pauses it and only an explicit resume() starts it again, whatever the belt does meanwhile.

/** Seconds before a step ends at which the next one is announced. */
export const WARN_BEFORE_S = 5;

/** The browser's clock, as the scheduler reads and arms it. */
export const browserClock = Object.freeze({
  now: () => performance.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (id) => clearTimeout(id),
});

/**
 * @param {{ seconds: number, kmh: number }[]} steps the flat steps (see flattenProgram), at least one
 * @param {{ clock?: typeof browserClock, onEvent: (event: object) => void }} options
 *
 * Events: { type: 'step', index, kmh, seconds, behind } as each step begins (`behind` when a late
 * timer let it pass already: its speed need not be sent), { type: 'warn', index, kmh } before a
 * step (index -1 before the end), { type: 'paused', reason } ('belt' or 'link'),
 * { type: 'resumed', index, kmh }, { type: 'end' }, { type: 'stopped', reason }.
 */
export function createScheduler(steps, { clock = browserClock, onEvent }) {
  if (!Array.isArray(steps) || steps.length === 0) throw new Error('programme sans étapes');
  const totalMs = steps.reduce((sum, s) => sum + s.seconds * 1000, 0);
  // 'ready' until begin(), then 'running' or 'paused', and finally 'ended' or 'stopped'.
  let phase = 'ready';
  let reason = null;
  let index = 0;
  // Time spent in the current step before `runningSince`, and when the current stretch of running began.
  let doneMs = 0;
  let runningSince = 0;
  let warned = false;
  let timer = null;
  // Time of the steps already finished.
  let pastMs = 0;

  const emit = (event) => onEvent(event);
  const stepMs = () => steps[index].seconds * 1000;
  const inStepMs = (now = clock.now()) => doneMs + (phase === 'running' ? now - runningSince : 0);
  const warnable = () => steps[index].seconds > WARN_BEFORE_S;

  function arm() {
    clock.clearTimeout(timer);
    timer = null;
    if (phase !== 'running') return;
    const left = stepMs() - inStepMs();
    const warnAt = left - WARN_BEFORE_S * 1000;
    const wait = !warned && warnable() && warnAt > 0 ? warnAt : left;
    timer = clock.setTimeout(onTimer, Math.max(0, wait));
  }

  function onTimer() {
    timer = null;
    if (phase !== 'running') return;
    const now = clock.now();
    // A late timer (a throttled background page) may have let several steps pass: each is counted.
    while (phase === 'running' && inStepMs(now) >= stepMs()) {
      const over = inStepMs(now) - stepMs();
      // The step after this one has passed too: its speed is history.
      next(now, over, over >= (steps[index + 1]?.seconds ?? 0) * 1000);
    }
    if (phase !== 'running') return;
    // A step no longer than the warning is announced by its own change only.
    if (!warned && warnable() && stepMs() - inStepMs(now) <= WARN_BEFORE_S * 1000) {
      warned = true;
      const upcoming = steps[index + 1];
      emit(upcoming ? { type: 'warn', index: index + 1, kmh: upcoming.kmh } : { type: 'warn', index: -1, kmh: 0 });
    }
    arm();
  }

  // Moves to the step after the current one, `overMs` already spent in it.
  function next(now, overMs, behind = false) {
    pastMs += stepMs();
    if (index + 1 >= steps.length) {
      finish('ended');
      emit({ type: 'end' });
      return;
    }
    index += 1;
    doneMs = overMs;
    runningSince = now;
    warned = false;
    emit({ type: 'step', index, kmh: steps[index].kmh, seconds: steps[index].seconds, behind });
  }

  function finish(final, why = null) {
    phase = final;
    reason = why;
    clock.clearTimeout(timer);
    timer = null;
  }

  const active = () => phase === 'running' || phase === 'paused';

  /** Starts the first step; the belt has just started running at its speed. */
  function begin() {
    if (phase !== 'ready') return;
    phase = 'running';
    runningSince = clock.now();
    emit({ type: 'step', index: 0, kmh: steps[0].kmh, seconds: steps[0].seconds, behind: false });
    arm();
  }

  function pause(why) {
    if (phase === 'paused') {
      // A loss while paused for the belt turns it into a pause only the person ends.
      if (why === 'link' && reason !== 'link') {
        reason = 'link';
        emit({ type: 'paused', reason });
      }
      return;
    }
    if (phase !== 'running') return;
    doneMs = inStepMs();
    phase = 'paused';
    reason = why;
    arm();
    emit({ type: 'paused', reason: why });
  }

  /** The person goes on: a programme paused for any reason runs again from where it stood. */
  function resume() {
    if (phase !== 'paused') return;
    phase = 'running';
    reason = null;
    runningSince = clock.now();
    emit({ type: 'resumed', index, kmh: steps[index].kmh });
    arm();
  }

  /**
   * The belt's state from each status: a paused belt pauses the programme and a running one resumes
   * a programme it paused; a stopped belt ends it. After a lost link only resume() goes on.
   */
  function belt(state) {
    if (!active()) return;
    if (state === 'stopped') stop('belt');
    else if (state === 'paused' && phase === 'running') pause('belt');
    else if (state === 'running' && phase === 'paused' && reason === 'belt') resume();
  }

  /** The link to the treadmill went away: the programme waits for the person. */
  function linkLost() {
    if (active()) pause('link');
  }

  /** Goes on to the next step at once (the end after the last); a paused programme stays paused. */
  function skip() {
    if (!active()) return;
    const now = clock.now();
    if (phase === 'running') {
      doneMs = stepMs();
      runningSince = now;
      next(now, 0);
      arm();
      return;
    }
    pastMs += stepMs();
    if (index + 1 >= steps.length) {
      finish('ended');
      emit({ type: 'end' });
      return;
    }
    index += 1;
    doneMs = 0;
    warned = false;
  }

  /** Ends the programme for good: nothing is emitted after the 'stopped' event. */
  function stop(why = 'person') {
    if (phase === 'ended' || phase === 'stopped') return;
    finish('stopped', why);
    emit({ type: 'stopped', reason: why });
  }

  /** Where the programme stands, for the screen. */
  function status() {
    const inStep = phase === 'ended' ? 0 : Math.min(stepMs(), inStepMs());
    const elapsedMs = phase === 'ended' ? totalMs : pastMs + inStep;
    const step = steps[index];
    return {
      phase,
      reason,
      index,
      count: steps.length,
      kmh: step.kmh,
      leftS: phase === 'ended' ? 0 : Math.ceil((stepMs() - inStep) / 1000),
      nextKmh: steps[index + 1]?.kmh ?? null,
      elapsedS: elapsedMs / 1000,
      totalS: totalMs / 1000,
      progress: totalMs > 0 ? Math.min(1, elapsedMs / totalMs) : 1,
    };
  }

  return { begin, resume, belt, linkLost, skip, stop, status };
}
