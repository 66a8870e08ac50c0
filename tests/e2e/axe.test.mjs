// Accessibility of every view as axe-core judges it (WCAG 2.x A and AA, and its best practices),
// in the light and the dark theme: the first screen, a walk in the demo, the Séances view with
// walks, the settings, the journal, the programme screens, and the pairing prompt of a bridge reached from another
// device (that one needs build/ambla, and is skipped without it).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { AxeBuilder } from '@axe-core/playwright';
import { launchBrowser, openPage } from './support/browser.mjs';
import { fileBrowser } from './support/setup.mjs';
import { startServer } from './support/server.mjs';
import { realErrors, storeSettingsBeforeFirstLoad, waitText } from './support/page.mjs';
import { BIN, missing, startBridge } from './support/bridge-process.mjs';

const THEMES = ['light', 'dark'];
const VIEWS = ['tapis', 'seances', 'reglages', 'debug'];
const WITH_BLUETOOTH = "Object.defineProperty(navigator, 'bluetooth', { value: {}, configurable: true });";

const browser = fileBrowser();

/** axe-core's violations on the page as it is now, as "rule: target…" lines for a readable failure. */
async function violations(page) {
  const results = await new AxeBuilder({ page })
    .withTags(['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa', 'best-practice'])
    .analyze();
  return results.violations.map((v) => `${v.id} (${v.help}): ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
}

async function showView(page, view) {
  await page.click(`.tabbar [data-view="${view}"]`);
  await page.waitForFunction((v) => document.getElementById(`view-${v}`)?.classList.contains('active'), view);
  // Let transitions end: a colour halfway through one is not what a person reads.
  await page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished.catch(() => {}))));
}

/** The `views` of the page, in both themes, after `prepare` brought it to the state under test. */
async function checkViews(what, { views = VIEWS, settings = {}, bluetooth = false, prepare = async () => {} } = {}) {
  const found = [];
  for (const theme of THEMES) {
    const server = await startServer();
    const { page, errors } = await openPage(browser.context);
    try {
      if (bluetooth) await page.addInitScript(WITH_BLUETOOTH);
      await storeSettingsBeforeFirstLoad(page, { ...settings, theme });
      await page.goto(server.url);
      await page.waitForFunction(() => window.__ambla);
      await prepare(page);
      for (const view of views) {
        await showView(page, view);
        for (const line of await violations(page)) found.push(`${what}, ${theme}, ${view}: ${line}`);
      }
      assert.deepEqual(realErrors(errors), []);
    } finally {
      await page.close();
      await server.close();
    }
  }
  assert.deepEqual(found, []);
}

test('no violation on the first screen without Bluetooth (its notice and "Non connecté")', async () => {
  await checkViews('first screen', { views: ['tapis'] });
});

test('no violation in any view while walking in the demo', async () => {
  await checkViews('demo walk', {
    settings: { demo: true },
    bluetooth: true,
    prepare: async (page) => {
      await page.waitForFunction(() => !document.getElementById('startBtn').disabled, null, { timeout: 10000 });
      await page.click('#startBtn');
      await page.waitForFunction(() => document.body.dataset.belt === 'running', null, { timeout: 15000 });
    },
  });
});

test('no violation on the programme screens: the list, the editor with its refusal, a programme under way, an error to close', async () => {
  await checkViews('programmes', {
    views: ['tapis'],
    settings: { demo: true },
    bluetooth: true,
    prepare: async (page) => {
      await page.waitForFunction(() => !document.getElementById('startBtn').disabled, null, { timeout: 10000 });
      await page.click('#programChoice summary');
      await page.click('#programNew');
      await page.waitForSelector('#programEditor:not([hidden])');
      // Saved without a name: the editor says why under its fields.
      await page.fill('#editName', '');
      await page.evaluate(() => document.getElementById('programEditor').requestSubmit());
      for (const line of await violations(page)) throw new Error(`editor: ${line}`);
      await page.click('#editCancel');
      await page.click('#programList li[data-program="Montée progressive"] .program-start');
      await page.waitForFunction(() => !document.getElementById('programRun').hidden, null, { timeout: 15000 });
      // An error toast, which stays with its button to close it: an unreadable programme file.
      await page.setInputFiles('#programImport', { name: 'x.json', mimeType: 'application/json', buffer: Buffer.from('{') });
      await page.waitForSelector('#toast.error.show .toast-close');
    },
  });
});

const LAN_NAME = 'ambla-axe.lan';

test('no violation under the pairing prompt of a bridge reached from another device', { skip: missing && `${BIN} not built`, timeout: 120000 }, async () => {
  const config = await mkdtemp(path.join(tmpdir(), 'ambla-axe-'));
  const bridge = await startBridge({ configHome: config, args: ['-host', LAN_NAME] });
  const port = bridge.port;
  const lan = await launchBrowser({ extraArgs: [`--host-resolver-rules=MAP ${LAN_NAME} 127.0.0.1`] });
  try {
    const found = [];
    for (const theme of THEMES) {
      const { page, errors } = await openPage(lan.context);
      await storeSettingsBeforeFirstLoad(page, { theme });
      await page.goto(`http://${LAN_NAME}:${port}/`);
      await page.waitForFunction(() => document.body.dataset.bridge === 'on', null, { timeout: 15000 });
      await page.click('#connBtn');
      await page.waitForFunction(() => !document.getElementById('pairing').hidden, null, { timeout: 20000 });
      for (const line of await violations(page)) found.push(`${theme}: ${line}`);
      // A wrong code shows its reason under the field: that state is read too.
      await page.fill('#pairingCode', 'AAAA-AAAA');
      await page.click('#pairing button[type="submit"]');
      await waitText(page, 'pairingHint', /./, 20000);
      for (const line of await violations(page)) found.push(`${theme}, wrong code: ${line}`);
      assert.deepEqual(realErrors(errors).filter((e) => !e.includes('WebSocket')), []);
      await page.close();
    }
    assert.deepEqual(found, []);
  } finally {
    await lan.close();
    await bridge.kill();
    await rm(config, { recursive: true, force: true });
  }
});
