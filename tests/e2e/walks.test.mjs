// The walk history a bridge keeps, seen from its pages, against a stand-in bridge that records walks
// and against the real one on its simulated treadmill: a phone and a desk show one history, each
// handing its own walks over once and a deletion reaching the other; a reload mid-walk finds the
// treadmill and the walk where they were, with no "Connecter", and Arrêt works at once.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage } from './support/browser.mjs';
import { startServer, FakeBridge } from './support/server.mjs';
import { BridgeTreadmill } from './support/treadmill.mjs';
import { text, waitText, eventually, realErrors } from './support/page.mjs';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { BIN, missing, startBridge } from './support/bridge-process.mjs';

const KEY = 'ambla.sessions.v1';
// Two browsers on a machine other builds keep busy: generous, never a measure of speed.
const LIMIT = { timeout: 240000 };

let phone;
let desk;
before(async () => {
  phone = await launchBrowser();
  desk = await launchBrowser();
});
after(async () => {
  await phone?.close();
  await desk?.close();
});

const DAY = Date.parse('2026-12-10T08:00:00Z');
const walk = (id, hoursAfter, steps) => {
  const start = DAY + hoursAfter * 3600e3;
  return { id, start, end: start + 1200e3, durationS: 1200, distanceM: Math.round(steps * 0.7), steps, kcal: 60, avgKmh: 4, profile: [0, 40] };
};

/** A walk a page recorded itself: its start is its id. */
const own = (hoursAfter, steps) => {
  const w = walk(null, hoursAfter, steps);
  return { ...w, id: w.start };
};

/** Opens the page in `browser` with `own` walks already in its storage (a page that walked before). */
async function openWithWalks(browser, url, own = []) {
  const opened = await openPage(browser.context);
  await opened.page.addInitScript(([k, v]) => {
    if (!sessionStorage.getItem('seeded')) {
      localStorage.setItem(k, v);
      sessionStorage.setItem('seeded', '1');
    }
  }, [KEY, JSON.stringify(own)]);
  await opened.page.goto(url);
  await showHistory(opened.page);
  return opened;
}

/**
 * Opens the Séances view once the page has started on the bridge: the page's modules start after
 * its first frame, later than the load event a goto or a reload waits for, and a tab tapped before
 * then does nothing.
 */
async function showHistory(page) {
  await page.waitForFunction(() => document.body.dataset.bridge === 'on');
  await page.click('.tab[data-view=seances]');
}

const listed = (page) => page.$$eval('#history .entry .big', (els) => els.map((e) => e.textContent));
const held = async (page) => JSON.parse(await page.evaluate((k) => localStorage.getItem(k), KEY)).map((s) => String(s.id));

test('a phone and a desk show the one history the bridge keeps, each walk once', LIMIT, async () => {
  const bridge = new FakeBridge({ recordsWalks: true });
  bridge.walks.add(walk('kept-by-the-bridge', 30, 5000));
  const server = await startServer({ bridge });
  // The phone walked alone before (Web Bluetooth), once in the demo; the desk walked too.
  const phoneWalk = own(2, 3000);
  const demoWalk = { ...own(3, 9000), demo: true };
  const deskWalk = own(4, 4000);
  const a = await openWithWalks(phone, server.url, [demoWalk, phoneWalk]);
  const b = await openWithWalks(desk, server.url, [deskWalk]);
  try {
    const everyId = ['kept-by-the-bridge', String(deskWalk.id), String(phoneWalk.id)];
    await eventually(async () => bridge.walks.list().length === 3, { what: 'both pages handed their walks over' });
    assert.deepEqual(bridge.walks.list().map((s) => s.id), everyId, 'the demo walk stays on the phone');

    // The first page to load had not seen the second's walk yet: it comes with the next visit.
    await a.page.reload();
    await showHistory(a.page);
    await b.page.reload();
    await showHistory(b.page);
    await eventually(async () => (await listed(a.page)).length === 4, { what: 'the phone lists four walks' });
    await eventually(async () => (await listed(b.page)).length === 3, { what: 'the desk lists three walks' });
    assert.deepEqual(await held(a.page), ['kept-by-the-bridge', String(deskWalk.id), String(demoWalk.id), String(phoneWalk.id)]);
    assert.deepEqual(await held(b.page), everyId);
    assert.equal(bridge.walks.requests.filter((r) => r.method === 'POST').length, 2, 'each page handed over once');

    // Deleted on the desk: gone from the bridge, and from the phone at its next visit.
    await b.page.click(`#history [data-del="${phoneWalk.id}"]`);
    await eventually(() => !bridge.walks.walks.has(String(phoneWalk.id)), { what: 'deleted on the bridge' });
    await a.page.reload();
    await showHistory(a.page);
    await eventually(async () => (await listed(a.page)).length === 3, { what: 'the phone lists three walks' });
    assert.equal((await held(a.page)).includes(String(phoneWalk.id)), false);

    // The phone's backup holds the bridge's walks too.
    const [download] = await Promise.all([a.page.waitForEvent('download'), a.page.click('#backupBtn')]);
    const backup = JSON.parse(await (await import('node:fs/promises')).readFile(await download.path(), 'utf8'));
    assert.deepEqual(backup.sessions.map((s) => String(s.id)), ['kept-by-the-bridge', String(deskWalk.id), String(demoWalk.id)]);

    assert.deepEqual(realErrors(a.errors), []);
    assert.deepEqual(realErrors(b.errors), []);
  } finally {
    await a.page.close();
    await b.page.close();
    await server.close();
  }
});

test('a reload mid-walk: the same walk goes on with the treadmill\'s totals, and Arrêt works without "Connecter"', LIMIT, async () => {
  const bridge = new FakeBridge({ recordsWalks: true });
  const mill = new BridgeTreadmill(bridge);
  const server = await startServer({ bridge });
  const { page, errors } = await openPage(phone.context);
  try {
    await page.goto(server.url);
    await page.waitForFunction(() => document.body.dataset.bridge === 'on');
    await page.click('#connBtn');
    await waitText(page, 'connLbl', 'SupeRun');
    // Walked for 29 s, then the page reloads.
    mill.notify({ belt: 'running', speedKmh: 5, durationS: 0, distanceM: 0, steps: 0 });
    mill.notify({ durationS: 29, distanceM: 40, steps: 54 });
    await waitText(page, 'speedVal', '5,0');
    const id = bridge.walk.id;

    await page.reload();
    // Attached again by itself: live values, the belt's controls, and no "Connecter" to tap.
    await waitText(page, 'connLbl', 'SupeRun');
    mill.notify({ durationS: 63, distanceM: 88, steps: 109 });
    await waitText(page, 'speedVal', '5,0');
    assert.equal(await page.$eval('#stopBtn', (b) => b.disabled), false);
    assert.equal(bridge.received.filter((m) => m.type === 'connect').length, 2, 'one connect per page load, none tapped');

    await page.click('#stopBtn');
    await eventually(() => bridge.walk === null, { what: 'the belt stopped and the walk ended' });
    await page.click('.tab[data-view=seances]');
    await eventually(async () => (await listed(page)).length === 1, { what: 'one walk listed' });
    assert.match(await text(page, 'history'), /1:03 · 109 pas/);
    assert.deepEqual(await held(page), [id], 'the bridge\'s walk, not a second copy recorded by the page');
    assert.deepEqual(bridge.walks.list().map((s) => [s.id, s.durationS, s.steps]), [[id, 63, 109]]);
    assert.deepEqual(realErrors(errors), []);
  } finally {
    await page.close();
    await server.close();
  }
});

/**
 * Runs `body(bridge)` against the real bridge; a bridge built without the walk history says so
 * as the test's skip reason.
 */
async function withRealBridge(t, body) {
  // A state folder of its own: the walks it keeps start empty and go with it.
  const stateHome = await mkdtemp(path.join(tmpdir(), 'ambla-walks-'));
  const bridge = await startBridge({ stateHome });
  try {
    const info = await (await fetch(`${bridge.url}api/info`)).json();
    if (!Object.hasOwn(info, 'walk')) {
      t.skip('this bridge does not keep walks (no "walk" in /api/info)');
      return;
    }
    await body(bridge);
  } catch (err) {
    err.message += `\n--- bridge log ---\n${bridge.stderr()}`;
    throw err;
  } finally {
    await bridge.stop();
    await rm(stateHome, { recursive: true, force: true });
  }
}

const bridgeWalks = async (bridge) => (await fetch(`${bridge.url}api/walks`)).json();

test('on the simulated treadmill: a reload mid-walk keeps one walk with the time before and after it, and Arrêt needs no "Connecter"', { skip: missing && `${BIN} not built`, timeout: 240000 }, async (t) => {
  await withRealBridge(t, async (bridge) => {
    const { page, errors } = await openPage(phone.context);
    try {
      await page.goto(bridge.url);
      await page.waitForFunction(() => document.body.dataset.bridge === 'on');
      await page.click('#connBtn');
      // The bridge searches for a few seconds before it connects.
      await waitText(page, 'connLbl', 'PitPat', 30000);
      await page.click('#startBtn');
      await waitText(page, 'beltLbl', 'En marche', 15000);
      const walkedS = () => page.evaluate(() => window.__ambla.latest?.durationS ?? 0);
      await eventually(async () => (await walkedS()) >= 12, { timeout: 40000, what: '12 s walked before the reload' });
      const before = await walkedS();

      await page.reload();
      await page.waitForFunction(() => document.body.dataset.bridge === 'on');
      await waitText(page, 'connLbl', 'PitPat', 15000);
      await eventually(async () => (await walkedS()) >= before + 12, { timeout: 40000, what: '12 s walked after the reload' });
      const walked = await walkedS();
      await page.click('#stopBtn');
      await waitText(page, 'beltLbl', 'Arrêté', 15000);

      const kept = await eventually(async () => {
        const list = await bridgeWalks(bridge);
        return list.length ? list : null;
      }, { timeout: 15000, what: 'the walk kept by the bridge' });
      assert.equal(kept.length, 1, 'one walk, not one per page load');
      // The bridge's walk starts with its first running frame, a second or two after the treadmill's
      // counter: compared with the part walked after the reload alone, it must hold the time before.
      assert.ok(kept[0].durationS > walked - before + 5, `the walk holds the time before the reload: ${kept[0].durationS} s of ${walked} s, ${before} s before it`);
      await page.click('.tab[data-view=seances]');
      await eventually(async () => (await listed(page)).length === 1, { what: 'one walk listed' });
      assert.deepEqual(await held(page), [kept[0].id]);
      assert.deepEqual(realErrors(errors), []);
    } finally {
      await page.close();
    }
  });
});

test('on the real bridge: a phone and a desk see the same history', { skip: missing && `${BIN} not built`, timeout: 120000 }, async (t) => {
  await withRealBridge(t, async (bridge) => {
    const phoneWalk = own(1, 2500);
    const deskWalk = own(2, 3500);
    const a = await openWithWalks(phone, bridge.url, [phoneWalk]);
    const b = await openWithWalks(desk, bridge.url, [deskWalk]);
    try {
      await eventually(async () => (await bridgeWalks(bridge)).length === 2, { what: 'both walks on the bridge' });
      for (const p of [a.page, b.page]) {
        await p.reload();
        await showHistory(p);
      }
      const both = [String(deskWalk.id), String(phoneWalk.id)];
      await eventually(async () => (await held(a.page)).join() === both.join(), { what: 'the phone holds both walks' });
      await eventually(async () => (await held(b.page)).join() === both.join(), { what: 'the desk holds both walks' });
      assert.equal((await listed(a.page)).length, 2);
      assert.deepEqual(realErrors(a.errors), []);
      assert.deepEqual(realErrors(b.errors), []);
    } finally {
      await a.page.close();
      await b.page.close();
    }
  });
});
