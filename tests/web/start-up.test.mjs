// The page starts from load.js, which asks for every module of the start-up at once: its list is
// checked against the imports the modules really make, so a module app.js comes to import and the
// list forgets (or one it no longer needs) fails here rather than as a slower start on a phone.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';
import { WEB, staticGraph, staticImports } from './module-graph.mjs';
import { SETTINGS_KEY, loadSettings } from '../../web/state.js';
import { applyTheme } from '../../web/theme.js';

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
  assert.deepEqual([...page.matchAll(/<script\b[^>]*>/g)].map((m) => m[0]), ['<script>', '<script type="module" src="load.js">']);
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
