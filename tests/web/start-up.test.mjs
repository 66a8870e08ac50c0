// The page starts from load.js, which asks for every module of the start-up at once: its list is
// checked against the imports the modules really make, so a module app.js comes to import and the
// list forgets (or one it no longer needs) fails here rather than as a slower start on a phone.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';
import { WEB, staticGraph, staticImports } from './module-graph.mjs';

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

test('the page has one script, load.js, whose start-up is app.js', () => {
  const page = readFileSync(new URL('index.html', WEB), 'utf8');
  assert.deepEqual([...page.matchAll(/<script\b[^>]*>/g)].map((m) => m[0]), ['<script type="module" src="load.js">']);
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
