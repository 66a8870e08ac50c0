// The service worker keeps every file of the page for offline use: its list is checked against the folder,
// so a module added to web/ and forgotten in sw.js fails here rather than on a phone without network.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageFolderFiles, workerAssets } from '../e2e/shell-support/worker-assets.mjs';

test('the worker stores exactly the files of web/, once each, and the site root', () => {
  const assets = workerAssets();
  assert.equal(new Set(assets).size, assets.length, `a file listed twice: ${assets}`);
  assert.ok(assets.includes('./'), 'the root, which is what an installed app opens');
  const files = assets.filter((a) => a !== './').map((a) => a.replace(/^\.\//, '')).sort();
  assert.deepEqual(files, pageFolderFiles());
});
