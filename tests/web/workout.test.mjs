// The programme scheduler against a fake clock: steps and repeats in time, the warning before each
// change, pause, skip, stop, a lost link, capped speeds, the end, and a late (throttled) timer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createScheduler, WARN_BEFORE_S } from '../../web/workout.js';
import { flattenProgram } from '../../web/program.js';

/** A clock whose time moves only when told; due timers fire in time order as it moves. */
function fakeClock() {
  let now = 0;
  let nextId = 1;
  const timers = new Map();
  return {
    now: () => now,
    setTimeout(fn, ms) {
      const id = nextId++;
      timers.set(id, { at: now + ms, fn });
      return id;
    },
    clearTimeout: (id) => timers.delete(id),
    pending: () => timers.size,
    /** Moves time on by `ms`, firing each timer at its own time. */
    advance(ms) {
      const end = now + ms;
      for (;;) {
        const due = [...timers.entries()].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
        if (!due) break;
        timers.delete(due[0]);
        now = Math.max(now, due[1].at);
        due[1].fn();
      }
      now = end;
    },
    /** Moves time on without firing anything, as a throttled page does; `fire` then runs what is due. */
    jump(ms) { now += ms; },
  };
}

/** A scheduler over `program` on a fake clock, recording its events with their times in seconds. */
function run(program, maxKmh = 6) {
  const clock = fakeClock();
  const events = [];
  const { steps, capped } = flattenProgram(program, maxKmh);
  const scheduler = createScheduler(steps, {
    clock,
    onEvent: (e) => events.push({ at: clock.now() / 1000, ...e }),
  });
  const speeds = () => events.filter((e) => e.type === 'step').map((e) => [e.at, e.kmh]);
  return { clock, events, scheduler, capped, speeds, types: () => events.map((e) => e.type) };
}

const TWO = { name: 'deux', steps: [{ seconds: 60, kmh: 3 }, { seconds: 30, kmh: 5 }] };
const INTERVALS = {
  name: 'intervalles',
  steps: [
    { seconds: 60, kmh: 3 },
    { repeat: 3, steps: [{ seconds: 20, kmh: 5 }, { seconds: 10, kmh: 4 }] },
    { seconds: 30, kmh: 3 },
  ],
};

test('steps and repeat blocks change the speed at their times, with a warning before each change and the end', () => {
  const r = run(INTERVALS);
  r.scheduler.begin();
  r.clock.advance(1000e3);
  assert.deepEqual(r.speeds(), [[0, 3], [60, 5], [80, 4], [90, 5], [110, 4], [120, 5], [140, 4], [150, 3]]);
  // Warned WARN_BEFORE_S ahead, of the speed to come; the 10 s steps are warned too, the end last.
  const warns = r.events.filter((e) => e.type === 'warn').map((e) => [e.at, e.kmh, e.index]);
  assert.deepEqual(warns, [
    [55, 5, 1], [75, 4, 2], [85, 5, 3], [105, 4, 4], [115, 5, 5], [135, 4, 6], [145, 3, 7], [175, 0, -1],
  ]);
  assert.equal(WARN_BEFORE_S, 5);
  assert.deepEqual(r.types().slice(-2), ['warn', 'end']);
  assert.equal(r.events.at(-1).at, 180);
  assert.equal(r.scheduler.status().phase, 'ended');
  assert.equal(r.scheduler.status().progress, 1);
  assert.equal(r.clock.pending(), 0, 'no timer left once ended');
});

test('the status shows the step, the time left in it, the next speed and the progress of the whole', () => {
  const r = run(TWO);
  assert.equal(r.scheduler.status().phase, 'ready');
  r.scheduler.begin();
  r.clock.advance(45e3);
  assert.deepEqual(r.scheduler.status(), {
    phase: 'running', reason: null, index: 0, count: 2, kmh: 3, leftS: 15, nextKmh: 5, elapsedS: 45, totalS: 90, progress: 0.5,
  });
  r.clock.advance(20e3);
  const s = r.scheduler.status();
  assert.deepEqual([s.index, s.kmh, s.leftS, s.nextKmh], [1, 5, 25, null]);
});

test('a paused belt pauses the programme, which goes on where it stood when the belt runs again', () => {
  const r = run(TWO);
  r.scheduler.begin();
  r.clock.advance(50e3);
  r.scheduler.belt('paused');
  r.clock.advance(600e3);
  assert.deepEqual(r.speeds(), [[0, 3]], 'nothing changes while paused');
  assert.equal(r.scheduler.status().leftS, 10);
  assert.equal(r.clock.pending(), 0, 'no timer while paused');
  r.scheduler.belt('running');
  r.clock.advance(10e3);
  assert.deepEqual(r.speeds(), [[0, 3], [660, 5]]);
  assert.deepEqual(r.types().slice(0, 4), ['step', 'paused', 'resumed', 'warn']);
  // Statuses that repeat the belt's state change nothing.
  r.scheduler.belt('running');
  r.scheduler.belt('starting');
  assert.equal(r.types().filter((t) => t === 'resumed').length, 1);
});

test('a lost link pauses the programme and only the person resumes it, whatever the belt does', () => {
  for (const beforeLoss of ['running', 'paused']) {
    const r = run(TWO);
    r.scheduler.begin();
    r.clock.advance(20e3);
    if (beforeLoss === 'paused') r.scheduler.belt('paused');
    r.scheduler.linkLost();
    assert.deepEqual([r.scheduler.status().phase, r.scheduler.status().reason], ['paused', 'link'], beforeLoss);
    // The link is back and the belt runs (it ran on, or someone restarted it): the programme waits.
    r.scheduler.belt('running');
    r.clock.advance(300e3);
    assert.deepEqual(r.speeds(), [[0, 3]], beforeLoss);
    assert.equal(r.scheduler.status().leftS, 40, beforeLoss);
    r.scheduler.resume();
    r.clock.advance(40e3);
    assert.deepEqual(r.speeds(), [[0, 3], [360, 5]], beforeLoss);
  }
});

test('skip goes on to the next step at once, and past the last one ends the programme', () => {
  const r = run(INTERVALS);
  r.scheduler.begin();
  r.clock.advance(10e3);
  r.scheduler.skip();
  assert.deepEqual(r.speeds(), [[0, 3], [10, 5]]);
  // The skipped-to step runs its whole length.
  r.clock.advance(19e3);
  assert.equal(r.speeds().length, 2);
  r.clock.advance(1e3);
  assert.deepEqual(r.speeds().at(-1), [30, 4]);
  // Skipping while paused moves the step but keeps the pause.
  r.scheduler.belt('paused');
  r.scheduler.skip();
  assert.deepEqual([r.scheduler.status().phase, r.scheduler.status().index, r.scheduler.status().leftS], ['paused', 3, 20]);
  r.scheduler.belt('running');
  assert.deepEqual(r.events.at(-1), { at: 30, type: 'resumed', index: 3, kmh: 5 });
  for (let i = 0; i < 4; i++) r.scheduler.skip();
  assert.equal(r.scheduler.status().index, 7);
  r.scheduler.skip();
  assert.equal(r.events.at(-1).type, 'end');
  assert.equal(r.scheduler.status().phase, 'ended');
});

test('once stopped, by the person or by a stopped belt, nothing is emitted ever again', () => {
  const cases = [
    ['Arrêt', (s) => s.stop()],
    ['stopped belt', (s) => s.belt('stopped')],
    ['Arrêt while paused for a lost link', (s) => { s.linkLost(); s.stop(); }],
    ['stopped belt seen as the link comes back', (s) => { s.linkLost(); s.belt('stopped'); }],
  ];
  for (const [name, stop] of cases) {
    const r = run(INTERVALS);
    r.scheduler.begin();
    r.clock.advance(30e3);
    stop(r.scheduler);
    const after = r.events.length;
    assert.equal(r.events.at(-1).type, 'stopped', name);
    assert.equal(r.clock.pending(), 0, name);
    // Nothing the belt, the link or the buttons do brings it back.
    r.scheduler.belt('running');
    r.scheduler.resume();
    r.scheduler.skip();
    r.scheduler.begin();
    r.scheduler.stop();
    r.clock.advance(3600e3);
    assert.equal(r.events.length, after, name);
    assert.equal(r.scheduler.status().phase, 'stopped', name);
  }
});

test('speeds over the treadmill’s maximum are capped, and said so', () => {
  const program = { name: 'vite', steps: [{ seconds: 10, kmh: 4 }, { repeat: 2, steps: [{ seconds: 10, kmh: 8 }] }] };
  const r = run(program, 6);
  assert.equal(r.capped, true);
  r.scheduler.begin();
  r.clock.advance(60e3);
  assert.deepEqual(r.speeds(), [[0, 4], [10, 6], [20, 6]]);
  assert.equal(run(program, 8).capped, false);
});

test('a late timer (a throttled page) catches up: passed steps are counted, only the current speed matters', () => {
  const r = run(INTERVALS);
  r.scheduler.begin();
  // The page slept from 50 s to 125 s: the timer that should have fired at 55 s fires at 125 s.
  r.clock.advance(50e3);
  r.clock.jump(75e3);
  r.clock.advance(0);
  const steps = r.events.filter((e) => e.type === 'step');
  assert.deepEqual(steps.map((e) => [e.index, e.behind]), [[0, false], [1, true], [2, true], [3, true], [4, true], [5, false]]);
  // Step 5 began at 120 s: 15 s of its 20 are left, and the programme's total time is kept.
  assert.deepEqual([r.scheduler.status().index, r.scheduler.status().leftS], [5, 15]);
  r.clock.advance(15e3);
  assert.deepEqual(r.speeds().at(-1), [140, 4]);
});

test('a programme needs steps', () => {
  assert.throws(() => createScheduler([], { onEvent() {} }));
});
