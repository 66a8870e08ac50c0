// The control page served by the real bridge (build/ambla) with its simulated
// treadmill: connect through the PC, walk, change the speed, stop, lose the link.
// Skipped when the bridge has not been built. AMBLA_BIN may point at another build.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, writeFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { openPage, ARTIFACTS } from './support/browser.mjs';
import { fileBrowser } from './support/setup.mjs';
import { text, waitText, waitJournal, eventually, realErrors, watchLoss, figuresAtLoss } from './support/page.mjs';
import { BIN, missing, startBridge } from './support/bridge-process.mjs';

const browser = fileBrowser({ skip: missing });

// What the browser logs when the page tries a bridge that is down: expected while a test holds it down.
const REFUSED_SOCKET = /^WebSocket connection to '[^']*' failed: .*ERR_CONNECTION_REFUSED/;

/** `bridgeDown`: the test stops the bridge for a while, so the page's tries meanwhile are refused. */
async function withBridgePage(env, body, { bridgeDown = false } = {}) {
  let bridge = await startBridge({ env });
  // A test that restarts the bridge hands the new process back, so that it is the one stopped.
  const replace = (next) => { bridge = next; };
  const { page, errors } = await openPage(browser.context);
  try {
    await page.goto(bridge.url);
    await page.waitForFunction(() => document.body.dataset.bridge === 'on', null, { timeout: 5000 });
    await body(page, bridge, replace);
    assert.deepEqual(realErrors(errors).filter((e) => !(bridgeDown && REFUSED_SOCKET.test(e))), []);
  } catch (err) {
    const lines = await page.evaluate(() => [...document.querySelectorAll('#log > span')].map((l) => l.textContent)
      .concat(`toast: ${document.getElementById('toast').textContent}`, `visibility: ${document.visibilityState}`)).catch(() => []);
    lines.push(await page.evaluate(() => Promise.race([new Promise((r) => requestAnimationFrame(() => r('frame ok'))), new Promise((r) => setTimeout(() => r('no frame in 1 s'), 1000))])).catch((e) => e.message));
    err.message += `\n--- page journal ---\n${lines.join('\n')}\n--- bridge log ---\n${bridge.stderr()}`;
    throw err;
  } finally {
    await page.close();
    await bridge.stop();
  }
}

const latest = (page) => page.evaluate(() => window.__ambla.latest);

test('through the bridge: connect, walk, change the speed, stop', { skip: missing && `${BIN} not built` }, async () => {
  await withBridgePage({}, async (page) => {
    // The bridge keeps the walks itself: the page says so, and no longer asks to stay open.
    assert.equal(await text(page, 'notice'), 'Pont local : c’est l’ordinateur qui parle au tapis et garde les séances, même page fermée. Allume le tapis, puis « Connecter » si le pont ne l’a pas déjà trouvé.');
    await page.click('#connBtn');
    await waitText(page, 'connLbl', 'Connexion…');
    // The bridge searches for 6 s before it connects.
    await waitText(page, 'connLbl', 'PitPat', 20000);
    await waitJournal(page, 'connecté — PitPat (FBA0) (fba2 / fba1)');
    await waitText(page, 'beltLbl', 'Arrêté');

    await page.click('#startBtn');
    // The countdown, then the treadmill's own start: seconds on an idle machine, far more on a loaded one.
    await waitText(page, 'beltLbl', 'En marche', 30_000);
    await eventually(async () => (await latest(page))?.speedKmh >= 1, { timeout: 30_000, what: 'belt speed' });
    assert.notEqual(await text(page, 'speedVal'), '0,0');
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.waitForTimeout(600);
    await page.screenshot({ path: `${ARTIFACTS}/bridge-running.png` });

    for (let i = 0; i < 5; i++) await page.click('#incBtn');
    assert.equal(await text(page, 'targetVal'), '3,5 km/h');
    await eventually(async () => (await latest(page))?.targetKmh === 3.5, { timeout: 5000, what: 'treadmill target 3.5' });
    await waitJournal(page, 'set_speed');

    await page.click('#stopBtn');
    await waitText(page, 'beltLbl', 'Arrêté', 10000);
    assert.equal(await text(page, 'startBtn'), 'Démarrer');
  });
});

test('through the bridge: a lost treadmill shows "Hors ligne" and is being reconnected', { skip: missing && `${BIN} not built` }, async () => {
  const dir = await mkdtemp(path.join(tmpdir(), 'ambla-sim-'));
  const scenario = path.join(dir, 'lost.json');
  await writeFile(scenario, JSON.stringify({ peripherals: [{ name: 'PITPAT-T01', faults: { linkLostAfterMs: 3000 } }] }));
  try {
    await withBridgePage({ AMBLA_SIM: scenario }, async (page) => {
      await page.click('#connBtn');
      await waitText(page, 'connLbl', 'PitPat', 20000);
      await waitText(page, 'beltLbl', 'Arrêté');
      await waitText(page, 'beltLbl', 'Hors ligne', 10000);
      // Not asked for: the page brings the link back by itself.
      assert.equal(await text(page, 'connLbl'), 'Reconnexion…');
      assert.equal(await text(page, 'linkStatus'), 'Tapis perdu — reconnexion…');
      await waitJournal(page, '! liaison Bluetooth perdue');
      await waitJournal(page, '! déconnecté');
      assert.equal(await page.$eval('#startBtn', (b) => b.disabled), true);
    });
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
});

const stored = async (page) => JSON.parse(await page.evaluate(() => localStorage.getItem('ambla.sessions.v1'))) ?? [];
const figure = async (page, key) => (await latest(page))?.[key] ?? 0;

/** Starts the belt from the page and waits until the treadmill has counted `seconds`. */
async function walk(page, seconds) {
  const from = await figure(page, 'durationS');
  await page.click('#startBtn');
  await waitText(page, 'beltLbl', 'En marche', 30_000);
  await eventually(async () => (await figure(page, 'durationS')) >= from + seconds, { timeout: 20000 + seconds * 1000, what: `${seconds} s walked` });
}

test('the bridge killed and started again mid-walk: the page comes back by itself, and the walk cut short is kept by the next bridge', { skip: missing && `${BIN} not built`, timeout: 120000 }, async () => {
  await withBridgePage({}, async (page, first, replace) => {
    const testStart = Date.now();
    await page.click('#connBtn');
    await waitText(page, 'connLbl', 'PitPat', 20000);
    // Long enough that the last checkpoint (one every 5 s) is past the 20 s that make a walk worth
    // keeping, also when the bridge's walk began a second or two after the treadmill's counter.
    await walk(page, 30);
    await first.kill();
    const before = await latest(page);

    // Down: nothing live is shown, and the line counts down to the next try.
    await waitText(page, 'linkStatus', /^Pont injoignable — nouvel essai dans \d+ s$/, 10000);
    assert.equal(await text(page, 'speedVal'), '—');
    assert.equal(await text(page, 'beltLbl'), 'Hors ligne');
    assert.equal(await text(page, 'connLbl'), 'Reconnexion…');

    // The bridge comes back on the same address and state folder, with its simulated treadmill
    // stopped and its counters at zero.
    const second = await startBridge({ port: first.port });
    replace(second);
    await waitText(page, 'linkStatus', 'Tapis perdu — reconnexion…', 20000);
    await waitText(page, 'connLbl', 'PitPat', 30000);
    await waitText(page, 'linkStatus', 'Reconnecté');
    await waitText(page, 'beltLbl', 'Arrêté');

    // The walk the killed bridge was recording is closed by the next one at its start and kept:
    // at most what came after its last checkpoint (5 s) is lost.
    const kept = await eventually(async () => {
      const list = await (await fetch(`${second.url}api/walks`)).json();
      const ours = list.filter((w) => w.start >= testStart - 1000);
      return ours.length ? ours : null;
    }, { timeout: 20000, what: 'the walk cut short, kept by the next bridge' });
    assert.equal(kept.length, 1, JSON.stringify(kept));
    assert.ok(kept[0].durationS >= before.durationS - 8 && kept[0].durationS <= before.durationS + 2,
      `${JSON.stringify(kept[0])}, walked ${before.durationS} s`);
  }, { bridgeDown: true });
});

test("the treadmill's link dropped mid-walk: the page reconnects through the bridge and the walk goes on", { skip: missing && `${BIN} not built`, timeout: 120000 }, async () => {
  const dir = await mkdtemp(path.join(tmpdir(), 'ambla-sim-'));
  const scenario = path.join(dir, 'drop.json');
  // Every connection drops 20 s after it is made; the belt, and so its counters, go on meanwhile.
  await writeFile(scenario, JSON.stringify({ peripherals: [{ name: 'PITPAT-T01', faults: { linkLostAfterMs: 20000 } }] }));
  try {
    await withBridgePage({ AMBLA_SIM: scenario }, async (page) => {
      // The bridges of this file share a state folder: the walks of the tests before are listed too.
      const testStart = Date.now();
      await watchLoss(page);
      await page.click('#connBtn');
      await waitText(page, 'connLbl', 'PitPat', 20000);
      await walk(page, 2);
      await waitText(page, 'linkStatus', 'Tapis perdu — reconnexion…', 20000);
      const before = await latest(page);
      // As the loss showed them: the link may be back before this reads the screen.
      const atLoss = await figuresAtLoss(page);
      assert.equal(atLoss.speedVal, '—');
      assert.equal(atLoss.mDist, '—');
      await waitJournal(page, 'liaison');

      await waitText(page, 'linkStatus', 'Reconnecté', 30000);
      await waitText(page, 'beltLbl', 'En marche', 10000);
      // Past the 20 s that make a session worth keeping, and past where the loss left the counters.
      await eventually(async () => (await figure(page, 'durationS')) > Math.max(before.durationS + 1, 22), { timeout: 15000, what: 'counters going on' });
      const after = await latest(page);
      await page.click('#stopBtn');
      await waitText(page, 'beltLbl', 'Arrêté', 10000);
      const sessions = (await stored(page)).filter((w) => w.start >= testStart - 1000);
      assert.equal(sessions.length, 1, JSON.stringify(sessions));
      // The counters went on through the loss: the session is what they say, counted once.
      assert.ok(sessions[0].durationS >= after.durationS - 4 && sessions[0].durationS <= after.durationS + 2,
        `${JSON.stringify(sessions[0])}, treadmill at ${after.durationS} s`);
    });
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
});
