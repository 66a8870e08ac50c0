// A walk's own target, the marks said along the way, and the phrases of the spoken cues.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { cueText, goalLabel, goalProgress, marksPassed, readGoal } from '../../web/goals.js';

test('a goal of time, distance or steps is reached when the walk’s figures get there', () => {
  const figures = { durationS: 900, distanceM: 1250, steps: 1800 };
  const cases = [
    [{ kind: 'minutes', value: 30 }, 15, 0.5, false, '30 min'],
    [{ kind: 'km', value: 1.25 }, 1.25, 1, true, '1,25 km'],
    [{ kind: 'km', value: 2 }, 1.25, 0.625, false, '2 km'],
    [{ kind: 'steps', value: 1000 }, 1800, 1, true, '1\u202f000 pas'],
  ];
  for (const [goal, done, share, reached, label] of cases) {
    assert.deepEqual(goalProgress(goal, figures), { done, total: goal.value, share, reached }, goal.kind);
    assert.equal(goalLabel(goal), label);
  }
  // No goal, or a stored one that is not usable: nothing to follow.
  for (const goal of [undefined, null, { kind: 'none', value: 3 }, { kind: 'laps', value: 3 }, { kind: 'km', value: 'x' }]) {
    assert.equal(goalProgress(goal, figures), null, JSON.stringify(goal));
  }
  assert.deepEqual(readGoal({ kind: 'minutes', value: 0, stop: 'yes' }), { kind: 'minutes', value: 1, stop: false }, 'bounded, stop only when true');
});

test('marks are said once each as the distance passes them, never when the counters went back', () => {
  assert.deepEqual(marksPassed(990, 1010, 1000), [1000]);
  assert.deepEqual(marksPassed(1000, 1400, 1000), [], 'a mark reached before is not said again');
  assert.deepEqual(marksPassed(400, 1600, 500), [500, 1000, 1500]);
  assert.deepEqual(marksPassed(1500, 20, 1000), []);
  assert.deepEqual(marksPassed(0, 5000, 0), []);
});

test('the cues speak French', () => {
  assert.equal(cueText({ type: 'step', index: 1, count: 10, kmh: 5.5 }), 'Étape 2 sur 10 : 5,5 kilomètres heure.');
  assert.equal(cueText({ type: 'warn', index: 3, kmh: 1 }), 'Dans 5 secondes, 1,0 kilomètre heure.');
  assert.equal(cueText({ type: 'warn', index: -1, kmh: 0 }), 'Fin du programme dans 5 secondes.');
  assert.equal(cueText({ type: 'mark', metres: 2000 }), '2 kilomètres.');
  assert.equal(cueText({ type: 'mark', metres: 500 }), '0,5 kilomètre.');
  assert.equal(cueText({ type: 'paused', reason: 'link' }), 'Liaison perdue : programme en pause.');
  assert.equal(cueText({ type: 'stopped' }), null);
});
