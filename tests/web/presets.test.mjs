// Speed presets: the stored choice read defensively, the buttons a maximum leaves, the
// choice offered in the settings and a tap on it.
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chosenPresets, presetsFor, presetSteps, presetLabel, togglePreset, DEFAULT_PRESETS } from '../../web/presets.js';
import { DEFAULTS } from '../../web/state.js';

test('the stored choice: sorted distinct half steps; anything that is not a list gives the defaults', () => {
  const cases = [
    [undefined, [2, 3, 4, 5, 6]],
    ['2,3', [2, 3, 4, 5, 6]],
    [{ 0: 2 }, [2, 3, 4, 5, 6]],
    [[], []],
    [[4.5, 2, 4.5, '3'], [2, 3, 4.5]],
    [[2.26, 2.76, null, 'x', -1, 0, Infinity], [2.5, 3]],
  ];
  for (const [stored, want] of cases) assert.deepEqual(chosenPresets(stored), want, JSON.stringify(stored));
  assert.deepEqual(DEFAULT_PRESETS, [2, 3, 4, 5, 6]);
});

test('the buttons for a maximum: the chosen values up to it, else the maximum alone, none when none chosen', () => {
  const cases = [
    // stored, maximum, buttons
    [undefined, 6, [2, 3, 4, 5, 6]],
    [undefined, 4, [2, 3, 4]],
    [undefined, 1.5, [1.5]],
    [undefined, 0, [0]],
    [[1.5, 2.5, 8], 6, [1.5, 2.5]],
    [[8, 9], 6, [6]],
    [[], 6, []],
  ];
  for (const [stored, max, want] of cases) assert.deepEqual(presetsFor(stored, max), want, `${JSON.stringify(stored)} at ${max}`);
});

test('choices are the half steps from 1 to the maximum; labels say the speed they set', () => {
  assert.deepEqual(presetSteps(3), [1, 1.5, 2, 2.5, 3]);
  assert.deepEqual(presetSteps(2.7), [1, 1.5, 2, 2.5]);
  assert.deepEqual(presetSteps(0), []);
  assert.equal(presetSteps(14).length, 27);
  assert.deepEqual([2, 4.5, 1.5, 0].map(presetLabel), ['2', '4,5', '1,5', '0']);
});

test('a tap adds or removes a value; a seventh shown value is refused', () => {
  assert.deepEqual(togglePreset(undefined, 4.5, 6), [2, 3, 4, 4.5, 5, 6], 'six shown values are allowed');
  assert.deepEqual(togglePreset([2, 3], 4.5, 6), [2, 3, 4.5]);
  assert.deepEqual(togglePreset([2, 3, 4.5], 3, 6), [2, 4.5]);
  assert.deepEqual(togglePreset([1, 2, 3, 4, 5, 6], 2.5, 6), null);
  // Values beyond the current maximum are kept but do not count.
  assert.deepEqual(togglePreset([1, 2, 3, 4, 5, 8], 2.5, 6), [1, 2, 2.5, 3, 4, 5, 8]);
});

test("the page's first paint holds the default presets, with the default target chosen", () => {
  const html = readFileSync(new URL('../../web/index.html', import.meta.url), 'utf8');
  const row = /<div id="presets"[^>]*>(.*?)<\/div>/s.exec(html)?.[1] ?? '';
  const painted = [...row.matchAll(/<button [^>]*class="preset( sel)?" data-value="([^"]+)">([^<]*)<\/button>/g)]
    .map(([, sel, value, label]) => ({ value: Number(value), label, sel: Boolean(sel) }));
  const want = presetsFor(DEFAULTS.presets, DEFAULTS.maxSpeed)
    .map((v) => ({ value: v, label: presetLabel(v), sel: v === DEFAULTS.target }));
  assert.deepEqual(painted, want);
});
