// The download row's wording from the bridge's platform text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { bridgeDownload, noBluetoothAdvice } from '../../web/platform.js';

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

test('a browser without Web Bluetooth is told what works from it, and sent to another browser only when that helps', () => {
  const UA = {
    chromeLinux: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36',
    edgeWindows: 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36 Edg/120.0.0.0',
    firefoxAndroid: 'Mozilla/5.0 (Android 14; Mobile; rv:121.0) Gecko/121.0 Firefox/121.0',
    safariMac: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 Safari/605.1.15',
    headless: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) HeadlessChrome/156.0.0.0 Safari/537.36',
    samsung: 'Mozilla/5.0 (Linux; Android 14; SM-S911B) AppleWebKit/537.36 (KHTML, like Gecko) SamsungBrowser/23.0 Chrome/115.0.0.0 Mobile Safari/537.36',
  };
  const works = 'passe par le pont Ambla lancé sur un ordinateur près du tapis (sa page s’ouvre dans tout navigateur), ou essaie le mode démonstration (Réglages).';
  const switchedOff = `Le Bluetooth Web est désactivé dans ce navigateur. Depuis celui-ci, ${works}`;
  const other = `Ce navigateur ne gère pas le Bluetooth Web : ouvre cette page dans Chrome ou Edge. Depuis celui-ci, ${works}`;
  const plainHttp = `Le Bluetooth Web n’est permis qu’aux pages en https ou sur cet ordinateur. Depuis cette adresse, ${works}`;
  const cases = [
    ['chromeLinux', true, switchedOff],
    ['edgeWindows', true, switchedOff],
    ['headless', true, switchedOff],
    ['firefoxAndroid', true, other],
    ['safariMac', true, other],
    ['samsung', true, other],
    ['chromeLinux', false, plainHttp],
    ['firefoxAndroid', false, plainHttp],
  ];
  for (const [browser, secure, want] of cases) {
    assert.equal(noBluetoothAdvice({ userAgent: UA[browser], secure }), want, `${browser}, secure ${secure}`);
  }
  // Chrome is never advised to a Chromium browser: that is the browser in use.
  for (const ua of [UA.chromeLinux, UA.edgeWindows]) assert.doesNotMatch(noBluetoothAdvice({ userAgent: ua, secure: true }), /Chrome/);
});
