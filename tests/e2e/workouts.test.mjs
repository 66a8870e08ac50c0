// Programmes driving the belt, on the page's demo and on the bridge's simulated treadmill: a
// two-step programme changes the speed by itself, the walk keeps it with one lap per step (read back
// from a FIT file), and Arrêt mid-programme leaves the belt stopped for good.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { Decoder, Stream } from '@garmin/fitsdk';
import { openPage } from './support/browser.mjs';
import { fileBrowser } from './support/setup.mjs';
import { startServer } from './support/server.mjs';
import { text, waitText, eventually, journal, realErrors, storeSettingsBeforeFirstLoad } from './support/page.mjs';
import { BIN, missing, startBridge } from './support/bridge-process.mjs';
import { encodeFit } from '../../web/fit.js';

// Enough of Web Bluetooth for the page to start the demo by itself.
const WITH_BLUETOOTH = "Object.defineProperty(navigator, 'bluetooth', { value: {}, configurable: true });";
const TWO = { name: 'Deux vitesses', steps: [{ seconds: 14, kmh: 2 }, { seconds: 12, kmh: 4 }] };

const browser = fileBrowser();

/**
 * Runs `body(page)` on a fresh page of the server `serve()` gives ({ url, close, log }), with
 * `settings` stored before it loads, once `connect(page)` says the treadmill is there.
 */
async function onPage(serve, settings, connect, body) {
  const server = await serve();
  const { page, errors } = await openPage(browser.context);
  try {
    await page.addInitScript(WITH_BLUETOOTH);
    await storeSettingsBeforeFirstLoad(page, settings);
    await page.goto(server.url);
    await page.waitForFunction(() => window.__ambla);
    await connect(page);
    await body(page);
    assert.deepEqual(realErrors(errors), []);
  } catch (err) {
    err.message += `\n--- page journal ---\n${(await journal(page).catch(() => [])).join('\n')}\n--- server log ---\n${server.log()}`;
    throw err;
  } finally {
    await page.close();
    await server.close();
  }
}

/** The page on the demo's belt. */
function onDemo(settings, body) {
  const serve = async () => {
    const server = await startServer();
    return { url: server.url, close: () => server.close(), log: () => '' };
  };
  return onPage(serve, { ...settings, demo: true }, (page) => waitText(page, 'connLbl', 'Démo'), body);
}

/** The page served by the bridge, connected to its simulated treadmill. */
function onBridge(settings, body) {
  const serve = async () => {
    const bridge = await startBridge();
    return { url: bridge.url, close: () => bridge.stop(), log: () => bridge.stderr() };
  };
  const connect = async (page) => {
    await page.waitForFunction(() => document.body.dataset.bridge === 'on', null, { timeout: 5000 });
    await page.click('#connBtn');
    // The bridge searches for a few seconds before it connects.
    await waitText(page, 'connLbl', 'PitPat', 20000);
    await waitText(page, 'beltLbl', 'Arrêté');
  };
  return onPage(serve, settings, connect, body);
}

const MODES = [
  { name: 'demo', open: onDemo, skip: false },
  { name: 'bridge', open: onBridge, skip: missing && `${BIN} not built` },
];

const latest = (page) => page.evaluate(() => window.__ambla.latest);
const stored = async (page) => JSON.parse(await page.evaluate(() => localStorage.getItem('ambla.sessions.v1'))) ?? [];
const speedIs = (page, kmh, timeout) => eventually(async () => (await latest(page))?.speedKmh === kmh, { timeout, what: `belt at ${kmh} km/h` });

async function startProgram(page, name) {
  await page.click('#programChoice summary');
  await page.click(`#programList li[data-program="${name}"] .program-start`);
}

function decodeFit(bytes) {
  const { messages, errors } = new Decoder(Stream.fromByteArray(Array.from(bytes))).read();
  assert.deepEqual(errors, []);
  return messages;
}

for (const mode of MODES) {
  test(`${mode.name}: a two-step programme moves the belt from one speed to the other by itself, and the walk keeps it, one lap per step`, { skip: mode.skip, timeout: 120000 }, async () => {
    await mode.open({ programs: [TWO] }, async (page) => {
      await startProgram(page, TWO.name);
      await waitText(page, 'programStep', 'Étape 1/2 · 2,0 km/h', 15000);
      await speedIs(page, 2, 15000);
      assert.equal(await text(page, 'programNext'), 'Ensuite 4,0 km/h');
      // Nothing touched: the programme changes the speed at its time.
      await waitText(page, 'programStep', 'Étape 2/2 · 4,0 km/h', 20000);
      await speedIs(page, 4, 10000);
      assert.equal(await text(page, 'programNext'), 'Dernière étape');
      assert.equal(await page.$eval('#programBar', (b) => Number(b.getAttribute('aria-valuenow')) > 50), true);
      // At the end the belt stops by itself and the walk is kept with the programme's name.
      await waitText(page, 'beltLbl', 'Arrêté', 25000);
      await eventually(async () => (await stored(page)).length === 1, { timeout: 5000, what: 'the walk stored' });
      const [walk] = await stored(page);
      assert.equal(walk.program, TWO.name);
      assert.equal(walk.laps.length, 2, JSON.stringify(walk));
      assert.ok(walk.laps[1] >= 10 && walk.laps[1] <= 16, JSON.stringify(walk));
      assert.equal(await page.evaluate(() => document.body.dataset.program), 'none');

      let fit;
      if (mode.name === 'demo') {
        // Demo walks stay out of the page's exports: the same encoder is run on the stored record.
        fit = encodeFit(walk);
      } else {
        await page.click('.tab[data-view=seances]');
        const [download] = await Promise.all([page.waitForEvent('download'), page.click(`[data-fit="${walk.id}"]`)]);
        fit = await readFile(await download.path());
      }
      const m = decodeFit(fit);
      assert.equal(m.lapMesgs.length, 2);
      assert.equal(m.sessionMesgs[0].numLaps, 2);
      // FIT counts whole seconds.
      assert.equal(m.lapMesgs[1].startTime.getTime(), Math.floor(walk.start / 1000) * 1000 + walk.laps[1] * 1000);
    });
  });

  test(`${mode.name}: Arrêt mid-programme ends it, and the belt stays stopped past the next step`, { skip: mode.skip, timeout: 120000 }, async () => {
    const short = { name: 'Court', steps: [{ seconds: 8, kmh: 2 }, { seconds: 8, kmh: 4 }] };
    await mode.open({ programs: [short] }, async (page) => {
      await startProgram(page, short.name);
      await waitText(page, 'programStep', 'Étape 1/2 · 2,0 km/h', 15000);
      await waitText(page, 'beltLbl', 'En marche', 15000);
      await page.click('#stopBtn');
      await waitText(page, 'beltLbl', 'Arrêté', 10000);
      assert.equal(await page.$eval('#programRun', (el) => el.hidden), true);
      const sent = (await journal(page)).length;
      // Well past the time the second step would have begun.
      await page.waitForTimeout(11000);
      const after = (await journal(page)).slice(sent).filter((line) => line.includes('→'));
      assert.deepEqual(after.filter((line) => /start|set_speed/.test(line)), [], after.join('\n'));
      const st = await latest(page);
      assert.equal(st.belt, 'stopped');
      assert.equal(await text(page, 'beltLbl'), 'Arrêté');
    });
  });
}
