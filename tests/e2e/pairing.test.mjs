// Pairing a phone with the real bridge (build/ambla, simulated treadmill): Chromium reaches the
// bridge under a LAN-style name mapped to 127.0.0.1, so that it is not "this computer" and must
// show the code. Covers the QR code's address, the prompt, and a foreign page knocking on /ws.
// Skipped when the bridge has not been built. AMBLA_BIN may point at another build.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { openPage } from './support/browser.mjs';
import { withOwnBrowser } from './support/setup.mjs';
import { text, waitText, journal, realErrors, eventually } from './support/page.mjs';
import { BIN, missing, startBridge } from './support/bridge-process.mjs';

const skip = missing && `${BIN} not built`;

const LAN_NAME = 'ambla-test.lan';
const EVIL_NAME = 'evil.test';
const RESOLVER = `--host-resolver-rules=MAP ${LAN_NAME} 127.0.0.1, MAP ${EVIL_NAME} 127.0.0.1`;

let bridge;
before(async () => { if (!missing) bridge = await startPairingBridge(); });
after(async () => { await bridge?.stop(); });

/**
 * The bridge with the LAN name allowed and a configuration folder (a new one unless given, removed when
 * the bridge that made it stops), once its banner has shown the pairing code.
 */
async function startPairingBridge({ port = 0, config: given = null, args = [] } = {}) {
  const config = given ?? await mkdtemp(path.join(tmpdir(), 'ambla-pairing-'));
  const bridge = await startBridge({ port, configHome: config, args: ['-host', LAN_NAME, ...args] });
  const banner = /Code d'appairage des téléphones : ([0-9A-Z]{4}-[0-9A-Z]{4})/;
  const code = await eventually(() => banner.exec(bridge.stdout())?.[1], { timeout: 15000, what: 'the pairing code in the banner' });
  return {
    ...bridge,
    code,
    config,
    log: () => bridge.stdout() + bridge.stderr(),
    stop: async () => {
      await bridge.stop();
      if (!given) await rm(config, { recursive: true, force: true });
    },
  };
}

/** A fresh Chromium profile (nothing kept from another test) that resolves the test names to 127.0.0.1. */
const withBrowser = (body) => withOwnBrowser(body, { extraArgs: [RESOLVER] });

/** Everything the page shows or keeps in view that the code must never reach. */
async function visibleTexts(page) {
  return [
    page.url(),
    ...(await journal(page)),
    await text(page, 'toast'),
    await text(page, 'notice'),
    await text(page, 'linkStatus'),
    await text(page, 'pairingHint'),
  ].join('\n');
}

function assertNoCode(haystack, code) {
  for (const form of [code, code.replace('-', '')]) {
    assert.ok(!haystack.includes(form), `the code shows in:\n${haystack}`);
  }
}

const wrongCodes = (b) => (b.log().match(/code d'appairage erroné depuis/g) ?? []).length;

const promptShown = (page) => page.waitForFunction(() => !document.getElementById('pairing').hidden, null, { timeout: 20000 });

async function openBridgePage(context, url) {
  const { page, errors } = await openPage(context, url);
  await page.waitForFunction(() => document.body.dataset.bridge === 'on', null, { timeout: 15000 });
  return { page, errors };
}

test("the QR code's address pairs the page with no typing, and the code leaves the address bar", { skip, timeout: 90000 }, async () => {
  await withBrowser(async (context) => {
    const { page, errors } = await openBridgePage(context, `http://${LAN_NAME}:${bridge.port}/#code=${bridge.code}`);
    assert.equal(page.url(), `http://${LAN_NAME}:${bridge.port}/`);

    await page.click('#connBtn');
    // The bridge searches for the simulated treadmill for a few seconds before it connects.
    await waitText(page, 'connLbl', 'PitPat', 40000);
    assert.equal(await page.$eval('#pairing', (el) => el.hidden), true);

    // Opened again by its plain address, the page still knows the code for this bridge: it takes
    // up the treadmill the bridge holds without a tap and without asking for the code.
    await page.goto(`http://${LAN_NAME}:${bridge.port}/`);
    await page.waitForFunction(() => document.body.dataset.bridge === 'on', null, { timeout: 15000 });
    await waitText(page, 'connLbl', 'PitPat', 40000);
    assert.equal(await page.$eval('#pairing', (el) => el.hidden), true);

    assertNoCode(await visibleTexts(page), bridge.code);
    assert.deepEqual(realErrors(errors), []);
  });
});

test('without the code the page asks for it; a wrong code asks again, the right one connects', { skip, timeout: 120000 }, async () => {
  await withBrowser(async (context) => {
    const { page, errors } = await openBridgePage(context, `http://${LAN_NAME}:${bridge.port}/`);
    assert.equal(await page.$eval('#pairing', (el) => el.hidden), true, 'nothing is asked before « Connecter »');

    await page.click('#connBtn');
    await promptShown(page);
    assert.equal(await page.$eval('#pairing label', (el) => el.textContent), "Code d'appairage du pont");
    // A service has no window: the prompt also names its journal and the file that keeps the code.
    assert.equal(await text(page, 'pairingWhere'),
      "Il est écrit dans la fenêtre du pont ; pour le service d'un Raspberry Pi ou d'un serveur, dans son journal (journalctl -u ambla) ou le fichier /var/lib/ambla/pairing-code.");
    assert.equal(await text(page, 'pairingHint'), '');
    assert.equal(await text(page, 'connLbl'), 'Connecter');
    assert.equal(await text(page, 'toast'), '', 'a refusal for the code is no error toast');
    for (const selector of ['#pairingCode', '#pairing button']) {
      const box = await page.locator(selector).boundingBox();
      assert.ok(box.height >= 44 && box.width >= 44, `${selector} is a ${box.width}×${box.height} target`);
    }

    const wrongBefore = wrongCodes(bridge);
    const wrong = bridge.code.startsWith('A') ? 'BBBB-BBBB' : 'AAAA-AAAA';
    await page.fill('#pairingCode', wrong.toLowerCase());
    await page.click('#pairing button');
    await waitText(page, 'pairingHint', 'Code d’appairage erroné.', 20000);
    assert.equal(await page.$eval('#pairing', (el) => el.hidden), false);
    // The bridge answers, it only wants its code: that is no "Hors ligne". Under the prompt and its
    // refusal the dial keeps its ring and its figure over its label, on a small phone as on a tall one.
    assert.equal(await text(page, 'beltLbl'), 'Non connecté');
    for (const [width, height] of [[360, 640], [390, 664], [390, 844]]) {
      await page.setViewportSize({ width, height });
      const dial = await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve({
        ring: getComputedStyle(document.querySelector('.ring')).display,
        readout: getComputedStyle(document.querySelector('.readout')).flexDirection,
      }))));
      assert.deepEqual(dial, { ring: 'block', readout: 'column' }, `dial under the prompt at ${width}×${height}`);
    }
    assert.equal(await page.$eval('#pairingCode', (el) => el.value), '');
    // Refused for its code, the page waits for the person instead of trying again by itself.
    await page.waitForTimeout(4000);
    assert.equal(wrongCodes(bridge), wrongBefore + 1);
    assert.equal(await text(page, 'linkStatus'), '');

    await page.fill('#pairingCode', bridge.code.replace('-', ' '));
    await page.click('#pairing button');
    await waitText(page, 'connLbl', 'PitPat', 40000);
    assert.equal(await page.$eval('#pairing', (el) => el.hidden), true);
    assert.equal(await page.evaluate(() => localStorage.getItem('ambla.pairing.v1')), bridge.code.replace('-', ''));

    assertNoCode(await visibleTexts(page), bridge.code);
    assert.deepEqual(realErrors(errors).filter((e) => !/WebSocket/.test(e)), []);
  });
});

test('a page from another origin cannot open the socket, under its own name or the bridge’s address', { skip, timeout: 60000 }, async () => {
  const evil = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end('<!doctype html><title>evil</title><p>hello</p>');
  });
  await new Promise((resolve) => evil.listen(0, '127.0.0.1', resolve));
  try {
    await withBrowser(async (context) => {
      const { page } = await openPage(context, `http://${EVIL_NAME}:${evil.address().port}/`);
      const targets = [`ws://127.0.0.1:${bridge.port}/ws`, `ws://${EVIL_NAME}:${bridge.port}/ws`, `ws://${LAN_NAME}:${bridge.port}/ws`];
      for (const target of targets) {
        const outcome = await page.evaluate((url) => new Promise((resolve) => {
          const seen = [];
          const ws = new WebSocket(url, ['ambla']);
          ws.onopen = () => seen.push('open');
          ws.onmessage = (ev) => seen.push(`message ${String(ev.data).slice(0, 80)}`);
          ws.onerror = () => seen.push('error');
          ws.onclose = (ev) => resolve({ seen, code: ev.code });
          setTimeout(() => resolve({ seen, code: 'still open' }), 20000);
        }), target);
        assert.ok(!outcome.seen.some((s) => s.startsWith('message')), `${target} spoke to a foreign page: ${outcome.seen}`);
        assert.notEqual(outcome.code, 'still open', `${target} stayed open`);
      }
    });
  } finally {
    await new Promise((resolve) => evil.close(resolve));
  }
});

test('a code renewed while the page was connected: the page asks for the new one instead of retrying the old', { skip, timeout: 150000 }, async () => {
  const first = await startPairingBridge();
  let current = first;
  try {
    await withBrowser(async (context) => {
      const { page, errors } = await openBridgePage(context, `http://${LAN_NAME}:${first.port}/#code=${first.code}`);
      await page.click('#connBtn');
      await waitText(page, 'connLbl', 'PitPat', 40000);

      // The same folder, the same port, a new code: the kept one is now wrong.
      await first.stop();
      current = await startPairingBridge({ port: first.port, config: first.config, args: ['-pairing', 'new'] });
      assert.notEqual(current.code, first.code);
      await promptShown(page);
      await waitText(page, 'pairingHint', 'Code d’appairage erroné.', 20000);
      assert.equal(await text(page, 'connLbl'), 'Connecter');
      // Well past the retry loop's first waits (1, 2, 4, 8 s): no code is tried again meanwhile.
      const refused = wrongCodes(current);
      await page.waitForTimeout(10000);
      assert.equal(wrongCodes(current), refused);
      assert.ok(refused <= 2, `${refused} wrong codes before the prompt`);

      await page.fill('#pairingCode', current.code);
      await page.click('#pairing button');
      await waitText(page, 'connLbl', 'PitPat', 40000);
      assertNoCode(await visibleTexts(page), current.code);
      assertNoCode(await visibleTexts(page), first.code);
      assert.deepEqual(realErrors(errors).filter((e) => !/WebSocket/.test(e)), []);
    });
  } finally {
    await current.stop();
    if (current !== first) await first.stop();
    await rm(first.config, { recursive: true, force: true });
  }
});
