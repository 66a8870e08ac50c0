// The page starts from load.js, which asks for every module of the start-up at once: its list is
// checked against the imports the modules really make, so a module app.js comes to import and the
// list forgets (or one it no longer needs) fails here rather than as a slower start on a phone.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';
import { WEB, staticGraph, staticImports } from './module-graph.mjs';
import { SETTINGS_KEY, createState, loadSettings } from '../../web/state.js';
import { applyTheme } from '../../web/theme.js';
import { PANEL_KEY, createTarget } from '../../web/target.js';

/** load.js's START_UP_MODULES, as it declares them. */
function preloadedModules() {
  const source = readFileSync(new URL('load.js', WEB), 'utf8');
  const literal = source.match(/const START_UP_MODULES = (\[[^\]]*\]);/);
  assert.ok(literal, 'load.js declares START_UP_MODULES');
  return vm.runInNewContext(literal[1]).map((href) => href.replace(/^\.\//, ''));
}

test('load.js preloads exactly the modules app.js imports, directly or not, once each', () => {
  const listed = preloadedModules();
  assert.equal(new Set(listed).size, listed.length, `a module listed twice: ${listed}`);
  assert.deepEqual([...listed].sort(), staticGraph('app.js').slice(1).sort());
});

test('the page loads one script file, load.js, whose start-up is app.js', () => {
  const page = readFileSync(new URL('index.html', WEB), 'utf8');
  assert.deepEqual([...page.matchAll(/<script\b[^>]*>/g)].map((m) => m[0]), ['<script>', '<script>', '<script type="module" src="load.js">']);
  // Started by a dynamic import after the first paint, never statically (which would hold it back).
  const load = readFileSync(new URL('load.js', WEB), 'utf8');
  assert.deepEqual(staticImports(load), []);
  assert.match(load, /import\('\.\/app\.js'\)/);
});

test('the import reader finds every form of static import and nothing else', () => {
  const source = [
    "import { a, b } from './one.js';",
    'import {',
    '  c,',
    "} from './two.js';",
    "import d from './three.js';",
    "import * as e from './four.js';",
    "import f, { g } from './five.js';",
    "export { h } from './six.js';",
    "export * from './seven.js';",
    "import './eight.js';",
    "const later = () => import('./lazy.js');",
    " * @param {ReturnType<import('./typed.js').createState>} state",
    "export function named() { return 'from'; }",
    "const text = 'import x from \"./quoted.js\"';",
  ].join('\n');
  assert.deepEqual(staticImports(source),
    ['./one.js', './two.js', './three.js', './four.js', './five.js', './six.js', './seven.js', './eight.js']);
});

/** The page's inline script, run on a document with `stored` as the settings record (null: none). */
function themeBeforeFirstPaint(stored, { unreadable = false } = {}) {
  const page = readFileSync(new URL('index.html', WEB), 'utf8');
  const inline = page.match(/<script>([\s\S]*?)<\/script>/)[1];
  const documentElement = { dataset: {} };
  const localStorage = {
    getItem(key) {
      if (unreadable) throw new Error('storage disabled');
      return key === SETTINGS_KEY ? stored : null;
    },
  };
  vm.runInNewContext(inline, { document: { documentElement }, localStorage });
  return documentElement.dataset.theme;
}

/** The theme theme.js gives the page from the same record, once the modules run. */
function themeOnceStarted(stored) {
  const documentElement = { dataset: {} };
  const storage = { getItem: () => stored };
  applyTheme({ documentElement, querySelectorAll: () => [] }, loadSettings(storage).theme);
  return documentElement.dataset.theme;
}

test('the theme pinned before the first paint is the one the page applies once started', () => {
  const records = [
    ['light', JSON.stringify({ theme: 'light' })],
    ['dark', JSON.stringify({ theme: 'dark', target: 4 })],
    ['auto', JSON.stringify({ theme: 'auto' })],
    ['an unknown value', JSON.stringify({ theme: 'sepia' })],
    ['no theme stored', JSON.stringify({ target: 4 })],
    ['no settings yet', null],
    ['a damaged record', '{"theme": "dark"'],
    ['a record that is not an object', '"dark"'],
    ['a record that is null', 'null'],
  ];
  for (const [what, stored] of records) {
    assert.equal(themeBeforeFirstPaint(stored), themeOnceStarted(stored), what);
  }
  assert.equal(themeBeforeFirstPaint(JSON.stringify({ theme: 'dark' }), { unreadable: true }), undefined, 'unreadable storage');
});

const PAGE = readFileSync(new URL('index.html', WEB), 'utf8');

/** The inline script that paints the stored target, and the markup of the panel before it. */
const targetScript = () => PAGE.match(/<div id="presets"[\s\S]*?<script>([\s\S]*?)<\/script>/)[1];

/**
 * Just enough of the Tapis view's target panel for target.js and the inline script, in the state
 * the markup gives it: the figure, the slider and the preset buttons.
 */
function targetPanelDocument() {
  const element = (tag, fields = {}) => {
    const el = {
      tagName: tag, textContent: '', dataset: {}, children: [], className: '', type: '', properties: {},
      style: { setProperty(name, value) { el.properties[name] = value; }, getPropertyValue: (name) => el.properties[name] ?? '' },
      classList: {
        contains: (name) => el.className.split(' ').includes(name),
        toggle(name, on) {
          const names = el.className.split(' ').filter((n) => n && n !== name);
          el.className = (on ? [...names, name] : names).join(' ');
        },
      },
      replaceChildren(...children) { el.children = children; },
      ...fields,
    };
    return el;
  };
  const attribute = (tag, name) => tag.match(new RegExp(`\\b${name}="([^"]*)"`))[1];
  const sliderTag = PAGE.match(/<input id="speedSlider"[^>]*>/)[0];
  const presetRow = PAGE.match(/<div id="presets"[^>]*>([\s\S]*?)<\/div>/)[1];
  const presets = [...presetRow.matchAll(/<button ([^>]*)>([^<]*)<\/button>/g)].map(([, attributes, label]) =>
    element('BUTTON', { type: 'button', className: attribute(attributes, 'class'), textContent: label, dataset: { value: attribute(attributes, 'data-value') } }));
  const byId = {
    targetVal: element('SPAN', { textContent: PAGE.match(/<span id="targetVal"[^>]*>([^<]*)<\/span>/)[1] }),
    speedSlider: element('INPUT', { max: attribute(sliderTag, 'max'), value: attribute(sliderTag, 'value') }),
    presets: element('DIV', { children: presets }),
  };
  return {
    elements: byId,
    getElementById: (id) => byId[id],
    createElement: (tag) => element(tag.toUpperCase()),
    /** What a person sees of the panel. */
    painted: () => ({
      figure: byId.targetVal.textContent,
      slider: { max: byId.speedSlider.max, value: byId.speedSlider.value, fill: byId.speedSlider.properties['--fill'] },
      presets: byId.presets.children.map((b) => [b.textContent, b.dataset.value, b.className]),
    }),
  };
}

/** The panel as the inline script paints it before the first paint, from `stored` (null: no record). */
function targetBeforeFirstPaint(stored, { unreadable = false } = {}) {
  const document = targetPanelDocument();
  const localStorage = {
    getItem(key) {
      if (unreadable) throw new Error('storage disabled');
      return key === PANEL_KEY ? stored : null;
    },
  };
  vm.runInNewContext(targetScript(), { document, localStorage });
  return document.painted();
}

/**
 * The panel as target.js paints it from the stored settings once the app has started, and what
 * it keeps of it when the page is hidden.
 */
function targetOnceStarted(settings) {
  const document = targetPanelDocument();
  const kept = {};
  const storage = {
    getItem: (key) => (key === SETTINGS_KEY && settings !== null ? JSON.stringify(settings) : null),
    setItem: (key, value) => { kept[key] = value; },
  };
  const state = createState(storage);
  const listeners = {};
  const saved = { document: globalThis.document, window: globalThis.window };
  Object.assign(document, { visibilityState: 'visible', addEventListener: (name, f) => { listeners[name] = f; } });
  globalThis.document = document;
  globalThis.window = { addEventListener: (name, f) => { listeners[`window ${name}`] = f; } };
  try {
    const target = createTarget(state, {});
    target.buildPresets();
    target.render();
    // wire() asks for the buttons' listeners too: only the hiding matters here.
    for (const id of ['decBtn', 'incBtn']) document.elements[id] = { addEventListener() {} };
    for (const id of ['speedSlider', 'presets']) document.elements[id].addEventListener = () => {};
    target.wire();
    document.visibilityState = 'hidden';
    listeners.visibilitychange();
  } finally {
    Object.assign(globalThis, saved);
  }
  return { painted: document.painted(), kept: kept[PANEL_KEY] };
}

const DEFAULT_PANEL = Object.freeze({
  figure: '3,0 km/h',
  slider: { max: '6', value: '3', fill: undefined },
  presets: [['2', '2', 'preset'], ['3', '3', 'preset sel'], ['4', '4', 'preset'], ['5', '5', 'preset'], ['6', '6', 'preset']],
});

test("the markup's target panel is the one the default settings give", () => {
  assert.deepEqual(targetBeforeFirstPaint(null), DEFAULT_PANEL);
  const { painted } = targetOnceStarted(null);
  assert.deepEqual({ ...painted, slider: { ...painted.slider, fill: undefined } }, DEFAULT_PANEL);
  // The style sheet's fill without a --fill is the default target's.
  assert.equal(painted.slider.fill, '40%');
});

test('the target panel the page showed when hidden is painted as it was at the next start', () => {
  const preset = (label, sel = false) => [label, label.replace(',', '.'), sel ? 'preset sel' : 'preset'];
  // [what, stored settings, the figure, slider value and maximum, presets shown]
  const records = [
    ['a target with favourite speeds', { target: 4.5, presets: [3, 4, 5] }, '4,5 km/h', ['4.5', '6'], [preset('3'), preset('4'), preset('5')]],
    ['a target on a preset', { target: 4, presets: [3, 4, 5] }, '4,0 km/h', ['4', '6'], [preset('3'), preset('4', true), preset('5')]],
    ['a half-step preset', { target: 3.5, presets: [5, 3.5, 2.5] }, '3,5 km/h', ['3.5', '6'], [preset('2,5'), preset('3,5', true), preset('5')]],
    ['a higher maximum', { target: 7.5, maxSpeed: 8, presets: [6, 7.5, 8] }, '7,5 km/h', ['7.5', '8'], [preset('6'), preset('7,5', true), preset('8')]],
    ['presets above the maximum', { target: 4, maxSpeed: 4, presets: [5, 6] }, '4,0 km/h', ['4', '4'], [preset('4', true)]],
    ['a target above the maximum', { target: 8, maxSpeed: 6 }, '6,0 km/h', ['6', '6'], [preset('2'), preset('3'), preset('4'), preset('5'), preset('6', true)]],
    ['no presets chosen', { target: 2.2, presets: [] }, '2,2 km/h', ['2.2', '6'], []],
  ];
  for (const [what, settings, figure, [value, max], presets] of records) {
    const started = targetOnceStarted(settings);
    assert.deepEqual({ figure: started.painted.figure, value: started.painted.slider.value, max: started.painted.slider.max, presets: started.painted.presets },
      { figure, value, max, presets }, what);
    assert.deepEqual(targetBeforeFirstPaint(started.kept), started.painted, `${what}: painted again as it was`);
  }
});

test('a missing, damaged or strange record of the panel leaves the markup as it is', () => {
  const kept = JSON.parse(targetOnceStarted({ target: 4.5, presets: [3, 4, 5] }).kept);
  const changed = (change) => JSON.stringify({ ...kept, ...change });
  const records = [
    ['nothing kept yet', null],
    ['a damaged record', '{"figure": "4,5 km/h"'],
    ['a record that is not an object', '4.5'],
    ['a record that is null', 'null'],
    ['a record that is a list', '[]'],
    ['a figure that is a number', changed({ figure: 4.5 })],
    ['a figure far too long', changed({ figure: 'x'.repeat(500) })],
    ['no maximum', changed({ max: undefined })],
    ['presets that are not a list', changed({ presets: 'x' })],
    ['a preset without its value', changed({ presets: [{ label: '3', selected: false }] })],
    ['a preset that is null', changed({ presets: [null] })],
    ['too many presets', changed({ presets: Array.from({ length: 50 }, () => kept.presets[0]) })],
  ];
  for (const [what, stored] of records) assert.deepEqual(targetBeforeFirstPaint(stored), DEFAULT_PANEL, what);
  assert.deepEqual(targetBeforeFirstPaint(JSON.stringify(kept), { unreadable: true }), DEFAULT_PANEL, 'unreadable storage');
});
