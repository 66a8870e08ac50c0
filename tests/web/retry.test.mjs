// The retry loop of a lost link: its waits, a nudge that tries at once, and a stop that ends everything.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRetry } from '../../web/retry.js';

/** Timers moved by hand: `advance(ms)` runs what falls due, in order. */
function fakeTimers() {
  let now = 0;
  let next = 1;
  const due = new Map();
  return {
    setTimeout(fn, ms) { const id = next++; due.set(id, { at: now + ms, fn }); return id; },
    clearTimeout(id) { due.delete(id); },
    async advance(ms) {
      const end = now + ms;
      for (;;) {
        const [id, t] = [...due].sort((a, b) => a[1].at - b[1].at)[0] ?? [];
        if (!t || t.at > end) break;
        due.delete(id);
        now = t.at;
        t.fn();
        await new Promise((r) => setImmediate(r));
      }
      now = end;
    },
    get pending() { return due.size; },
    get now() { return now; },
  };
}

test('waits 1, 2, 4, 8 s, then every 15 s, until an attempt succeeds', async () => {
  const timers = fakeTimers();
  const tries = [];
  const waits = [];
  let answer = false;
  const retry = createRetry(async () => { tries.push(timers.now); return answer; }, { onWait: (ms) => waits.push(ms), timers });
  retry.start();
  retry.start(); // a second start while running changes nothing
  await timers.advance(1000 + 2000 + 4000 + 8000 + 15000 + 15000);
  assert.deepEqual(tries, [1000, 3000, 7000, 15000, 30000, 45000]);
  assert.deepEqual(waits, [1000, 2000, 4000, 8000, 15000, 15000, 15000]);
  answer = true;
  await timers.advance(15000);
  assert.equal(tries.length, 7);
  assert.equal(retry.running, false);
  assert.equal(timers.pending, 0, 'nothing left scheduled after success');
  // A new loss starts again from the shortest wait.
  answer = false;
  retry.start();
  await timers.advance(1000);
  assert.equal(tries.at(-1), 61000);
});

test('a nudge tries at once and keeps the backoff; stop ends all retrying, even with an attempt in flight', async () => {
  const timers = fakeTimers();
  const tries = [];
  let release = null;
  const retry = createRetry(() => {
    tries.push(timers.now);
    return new Promise((resolve) => { release = resolve; });
  }, { timers });
  retry.nudge(); // not running: nothing
  assert.deepEqual(tries, []);
  retry.start();
  await timers.advance(500);
  retry.nudge();
  assert.deepEqual(tries, [500]);
  retry.nudge(); // an attempt in flight: not a second one
  assert.equal(tries.length, 1);
  release(false);
  await new Promise((r) => setImmediate(r));
  await timers.advance(2000);
  assert.deepEqual(tries, [500, 2500], 'the next wait is the second one');

  retry.stop();
  release(true);
  await timers.advance(60000);
  assert.deepEqual(tries, [500, 2500]);
  assert.equal(retry.running, false);
  assert.equal(timers.pending, 0);
});

test('stopped and started again during an attempt: the new round still runs, the stale answer is ignored', async () => {
  const timers = fakeTimers();
  const tries = [];
  const releases = [];
  const retry = createRetry(() => {
    tries.push(timers.now);
    return new Promise((resolve) => releases.push(resolve));
  }, { timers });
  retry.start();
  await timers.advance(1000);
  retry.stop();
  retry.start();
  await timers.advance(1000); // the new round's wait ends while the old attempt is still out
  assert.deepEqual(tries, [1000]);
  releases[0](true); // the stale success must not end the new round
  await new Promise((r) => setImmediate(r));
  assert.deepEqual(tries, [1000, 2000]);
  assert.equal(retry.running, true);
  releases[1](true);
  await new Promise((r) => setImmediate(r));
  assert.equal(retry.running, false);
});
