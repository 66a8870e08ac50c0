// The service worker's list of files to keep offline, read from web/sw.js itself (so no test holds a copy),
// and the files of the page folder that list must name.
import { readFileSync, readdirSync } from 'node:fs';
import vm from 'node:vm';

const WEB = new URL('../../../web/', import.meta.url);

/** The worker's ASSETS, as it declares them ('./', './app.js', …), in its order. */
export function workerAssets(webDir = WEB) {
  const source = readFileSync(new URL('sw.js', webDir), 'utf8');
  // The script only registers listeners at load: a scope that ignores them is enough to run it.
  const context = vm.createContext({ self: { addEventListener() {}, registration: { scope: 'http://localhost/' } }, URL });
  vm.runInContext(source, context, { filename: 'sw.js' });
  return [...vm.runInContext('ASSETS', context)];
}

/** Every file of the page folder but the worker itself, which the browser keeps on its own. */
export function pageFolderFiles(webDir = WEB) {
  return readdirSync(webDir, { withFileTypes: true })
    .filter((entry) => entry.isFile() && entry.name !== 'sw.js')
    .map((entry) => entry.name)
    .sort();
}
