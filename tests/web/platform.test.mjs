// The download row's wording from the bridge's platform text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { bridgeDownload } from '../../web/platform.js';

test('the bridge program is named after the platform the bridge reports', () => {
  const cases = [
    ['windows/amd64', 'Pont pour Windows', "Le pont pour l'ordinateur — Windows 10 ou 11.", 'ambla.exe'],
    ['linux/amd64', 'Pont pour Linux (amd64)', "Le pont pour l'ordinateur — Linux, processeur amd64.", 'ambla'],
    ['linux/arm64', 'Pont pour Linux (arm64)', "Le pont pour l'ordinateur — Linux, processeur arm64.", 'ambla'],
    ['darwin/arm64', 'Pont pour macOS (arm64)', "Le pont pour l'ordinateur — macOS, processeur arm64.", 'ambla'],
    ['freebsd/riscv64', 'Pont pour freebsd (riscv64)', "Le pont pour l'ordinateur — freebsd, processeur riscv64.", 'ambla'],
  ];
  for (const [platform, label, hint, file] of cases) assert.deepEqual(bridgeDownload(platform), { label, hint, file }, platform);
  for (const bad of [undefined, null, '', 'linux', 'linux/amd64/x', '<b>/x', 42]) assert.equal(bridgeDownload(bad), null, String(bad));
});
