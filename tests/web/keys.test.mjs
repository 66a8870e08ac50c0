// Keyboard shortcuts: which key press means which action, and when a key is left to
// the element that has it (a field being typed in, a button reached with the keyboard).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { keyAction } from '../../web/keys.js';

/** A stand-in event target: `selectors` lists what closest() and matches() find. */
const element = (...selectors) => ({
  closest: (sel) => (sel.split(',').some((s) => selectors.includes(s.trim())) ? element(...selectors) : null),
});
const body = element();
const key = (k, extra = {}) => ({ key: k, code: k === ' ' ? 'Space' : '', target: body, ...extra });
const TREADMILL = { counting: false, onTreadmill: true };

test('on the treadmill view: Space toggles, arrows and ± change the target', () => {
  const cases = [
    [' ', 'toggle'], ['ArrowUp', 'faster'], ['ArrowRight', 'faster'], ['+', 'faster'], ['=', 'faster'],
    ['ArrowDown', 'slower'], ['ArrowLeft', 'slower'], ['-', 'slower'], ['−', 'slower'],
    ['Escape', null], ['a', null], ['Enter', null],
  ];
  for (const [k, want] of cases) assert.equal(keyAction(key(k), TREADMILL), want, JSON.stringify(k));
});

test('keys are left alone: with modifiers, held Space, elsewhere than the treadmill view, in fields', () => {
  const cases = [
    ['Ctrl+Space', key(' ', { ctrlKey: true }), TREADMILL],
    ['Cmd+↑', key('ArrowUp', { metaKey: true }), TREADMILL],
    ['Alt+−', key('-', { altKey: true }), TREADMILL],
    ['held Space', key(' ', { repeat: true }), TREADMILL],
    ['Space in settings', key(' '), { counting: false, onTreadmill: false }],
    ['↑ in a number field', key('ArrowUp', { target: element('input') }), TREADMILL],
    ['→ on the slider', key('ArrowRight', { target: element('input') }), TREADMILL],
    ['− in a list', key('-', { target: element('select') }), TREADMILL],
    ['Space on a button reached with Tab', key(' ', { target: element('button') }), TREADMILL],
    ['Space on a link reached with Tab', key(' ', { target: element('a[href]') }), TREADMILL],
  ];
  for (const [what, event, where] of cases) assert.equal(keyAction(event, where), null, what);
  // A button merely left focused by a click gives Space up; held arrows keep changing the speed.
  assert.equal(keyAction(key(' ', { target: element('button') }), { ...TREADMILL, pointerFocus: true }), 'toggle');
  assert.equal(keyAction(key('ArrowUp', { repeat: true, target: element('button') }), TREADMILL), 'faster');
});

test('during a countdown only Escape counts, and cancels it wherever the focus is', () => {
  const counting = { counting: true, onTreadmill: true };
  assert.equal(keyAction(key('Escape'), counting), 'cancel');
  assert.equal(keyAction(key('Escape', { target: element('input') }), { counting: true, onTreadmill: false }), 'cancel');
  for (const k of [' ', 'ArrowUp', '-']) assert.equal(keyAction(key(k), counting), null, k);
});
