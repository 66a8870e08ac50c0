// The page names its start-up modules in index.html (`modulepreload`), so that the browser fetches them
// all at once instead of discovering them one import level at a time. The list must stay the static
// import closure of app.js: a module missing is fetched late again, one too many is fetched for nothing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const WEB = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../web');

/** The modules a module imports statically (`import … from`, `export … from`, bare `import '…'`). */
function staticImports(file) {
  const source = readFileSync(path.join(WEB, file), 'utf8');
  const found = [];
  const pattern = /^\s*(?:import|export)\s+(?:[^'";]*?\sfrom\s+)?['"](\.\/[^'"]+)['"]/gm;
  for (const m of source.matchAll(pattern)) found.push(path.posix.normalize(m[1]));
  return found;
}

function closure(entry) {
  const seen = new Set();
  const todo = [entry];
  while (todo.length) {
    const file = todo.pop();
    if (seen.has(file)) continue;
    seen.add(file);
    todo.push(...staticImports(file));
  }
  return seen;
}

test("index.html preloads exactly the static import closure of app.js", () => {
  const html = readFileSync(path.join(WEB, 'index.html'), 'utf8');
  const preloaded = [...html.matchAll(/<link rel="modulepreload" href="([^"]+)">/g)].map((m) => m[1]);
  assert.equal(new Set(preloaded).size, preloaded.length, 'a module preloaded twice');
  assert.deepEqual([...preloaded].sort(), [...closure('app.js')].sort());
  // The exports' encoders are imported on demand only: they stay out of the start-up.
  for (const late of ['fit.js', 'tcx.js', 'zip.js']) assert.ok(!preloaded.includes(late), late);
});
