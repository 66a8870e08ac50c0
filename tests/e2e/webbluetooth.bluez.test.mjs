// One virtual treadmill in the mock bluetoothd, two ways to reach it: the page's Web
// Bluetooth mode through Chromium's own BlueZ client, and the bridge mode through the
// bridge's BlueZ backend. Both pages must show the same running belt.
// Run: scripts/with-mock-bluez node --test tests/e2e/webbluetooth.bluez.test.mjs
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { openPage, ARTIFACTS } from './support/browser.mjs';
import { fileBrowser } from './support/setup.mjs';
import { text, waitText, waitJournal, eventually, realErrors } from './support/page.mjs';
import { startServer } from './support/server.mjs';
import { startBridge } from '../integration/support/bridge.mjs';
import { mock, SVC, skipWithoutMock } from '../integration/support/mock-bluez.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const BIN = process.env.AMBLA_BIN ?? path.join(ROOT, 'build/ambla');
const skip = skipWithoutMock || (!existsSync(BIN) && `${BIN} not built`);

const ADDRESS = 'C4:7C:8D:6A:0F:E1';
const NAME = 'PITPAT-WEB';

// Chromium reaches the mock through DBUS_SYSTEM_BUS_ADDRESS, inherited from this process.
const browser = fileBrowser({ skip, extraArgs: ['--enable-features=WebBluetooth'] });
const cleanups = [];
after(async () => {
  for (const cleanup of cleanups.reverse()) await cleanup().catch(() => {});
});

const latest = (page) => page.evaluate(() => window.__ambla.latest);

// Answers the page's device chooser with the treadmill, once: Chromium crashes when the
// same prompt is answered twice.
async function answerChooser(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('DeviceAccess.enable');
  let answered = false;
  const seen = [];
  cdp.on('DeviceAccess.deviceRequestPrompted', ({ id, devices }) => {
    seen.push(devices.map((d) => d.name));
    const treadmill = devices.find((d) => d.name === NAME);
    if (answered || !treadmill) return;
    answered = true;
    cdp.send('DeviceAccess.selectPrompt', { id, deviceId: treadmill.id }).catch(() => {});
  });
  return { answered: () => answered, seen };
}

test('Web Bluetooth and the bridge both drive the same treadmill on BlueZ', { skip, timeout: 90000 }, async () => {
  await mock.reset();
  await mock.addPeripheral(ADDRESS, NAME, -55, [SVC.pitpat],
    { services: ['pitpat'], addressType: 'random', advertiseWhileConnected: true });

  const server = await startServer();
  cleanups.push(() => server.close());

  // Web Bluetooth: the page talks to the treadmill itself.
  const direct = await openPage(browser.context, server.url);
  const chooser = await answerChooser(direct.page);
  await direct.page.waitForFunction(() => !!window.__ambla);
  await direct.page.click('#connBtn');
  await eventually(chooser.answered, { timeout: 15000, what: `the chooser to list ${NAME} (saw ${JSON.stringify(chooser.seen)})` });
  await waitJournal(direct.page, 'connecté — PitPat (FBA0) (fba2 / fba1)', 15000);
  await eventually(async () => (await latest(direct.page))?.belt === 'stopped', { timeout: 5000, what: 'a first status frame' });

  await direct.page.click('#startBtn');
  await waitText(direct.page, 'beltLbl', 'En marche', 10000);
  await eventually(async () => (await latest(direct.page))?.speedKmh >= 1, { timeout: 10000, what: 'the belt speed in Web Bluetooth mode' });
  const writes = await mock.writes(ADDRESS);
  assert.ok(writes.some((w) => w.type === 'command' && w.data[0] === 0x6a && w.data[1] === 0x17),
    'the start frame reached the treadmill without response');
  await direct.page.screenshot({ path: `${ARTIFACTS}/webbluetooth-running.png` });

  // Bridge mode: the PC's bridge connects to the same treadmill through its own BlueZ client.
  const bridge = await startBridge({ backend: null });
  cleanups.push(() => bridge.stop());
  const relayed = await openPage(browser.context, bridge.base + '/');
  await relayed.page.waitForFunction(() => document.body.dataset.bridge === 'on', null, { timeout: 5000 });
  await relayed.page.click('#connBtn');
  await waitText(relayed.page, 'connLbl', 'PitPat', 20000);
  await waitText(relayed.page, 'beltLbl', 'En marche', 10000);
  await eventually(async () => (await latest(relayed.page))?.speedKmh >= 1, { timeout: 10000, what: 'the belt speed in bridge mode' });

  // The same belt, seen twice: its distance keeps growing on both pages, within a step.
  const [a, b] = [await latest(direct.page), await latest(relayed.page)];
  assert.equal(a.targetKmh, b.targetKmh);
  assert.ok(Math.abs(a.distanceM - b.distanceM) <= 2, `distances ${a.distanceM} and ${b.distanceM}`);
  assert.equal(await text(direct.page, 'targetVal'), await text(relayed.page, 'targetVal'));
  await relayed.page.screenshot({ path: `${ARTIFACTS}/bridge-bluez-running.png` });

  assert.deepEqual(realErrors(direct.errors), []);
  assert.deepEqual(realErrors(relayed.errors), []);
  assert.equal(bridge.exited, null, bridge.stderr);
});
