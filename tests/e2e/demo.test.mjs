// The demo: a belt simulated in the page that answers the controls, feeds
// status frames to the screens and the sessions, and gives way cleanly.
// Speeds and timings are read on the page clock: stepped by hand where exact
// timings matter, fast-forwarded for long walks, at real speed otherwise.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ARTIFACTS } from './support/browser.mjs';
import { FakeBridge } from './support/server.mjs';
import { BridgeTreadmill } from './support/treadmill.mjs';
import { text, waitText, journal, waitJournal, eventually } from './support/page.mjs';
import { fileBrowser, withPage as withFreshPage, withSteppedBrowser } from './support/setup.mjs';
import { buildStatus, hex } from '../../web/protocol.js';

const KEY = 'ambla.sessions.v1';
const DEMO_SETTINGS = JSON.stringify({ demo: true });
// Enough of Web Bluetooth for the page to start the demo by itself.
const WITH_BLUETOOTH = "Object.defineProperty(navigator, 'bluetooth', { value: {}, configurable: true });";

const browser = fileBrowser({ clock: true });

/** A fresh origin; `settings` are stored before the first load only, so reloads keep what the page saved. */
function withPage(body, { bluetooth = false, context = browser.context, ...options } = {}) {
  return withFreshPage(context, ({ page, server }) => body(page, server), { init: bluetooth ? WITH_BLUETOOTH : [], ...options });
}

/**
 * Records every redraw of the treadmill view from now on: one entry per
 * `render`, with the texts it wrote and when. Mutation records keep every
 * write even when many ticks run within one task of the page clock.
 */
const record = (page) => page.evaluate(() => {
  const ids = ['speedVal', 'beltLbl', 'mDist', 'mTime', 'mSteps', 'mKcal'];
  window.__renders = [];
  const observer = new MutationObserver((records) => {
    const t = performance.now();
    for (const r of records) {
      const id = r.target.id;
      if (id === 'speedVal') window.__renders.push({ t });
      const last = window.__renders.at(-1);
      if (last) last[id] = r.addedNodes[0]?.textContent ?? '';
    }
  });
  for (const id of ids) observer.observe(document.getElementById(id), { childList: true });
  window.__stopRecording = () => { observer.takeRecords(); observer.disconnect(); };
});
const renders = (page) => page.evaluate(() => window.__renders);
const running = (list) => list.filter((r) => r.beltLbl === 'En marche');

const stored = async (page) => JSON.parse(await page.evaluate((k) => localStorage.getItem(k), KEY)) ?? [];
const counters = (page) => Promise.all(['mDist', 'mTime', 'mSteps', 'mKcal'].map((id) => text(page, id)));
const journalTexts = async (page) => (await journal(page)).map((l) => l.slice(9));

async function setDemo(page, on) {
  await page.click('.tab[data-view=reglages]');
  if (on) await page.check('#setDemo');
  else await page.uncheck('#setDemo');
  await page.click('.tab[data-view=tapis]');
}

/** Sets the target as a slider drag would; returns the page time of the change. */
const slide = (page, kmh) => page.$eval('#speedSlider', (s, v) => {
  s.value = String(v);
  s.dispatchEvent(new Event('input', { bubbles: true }));
  return performance.now();
}, kmh);

/** Start with the countdown; resolves once the simulator has the action. */
async function startWalk(page, target = '3,0') {
  const before = (await journalTexts(page)).filter((l) => l === `→ simulation start ${target}`).length;
  await page.click('#startBtn');
  await page.waitForFunction(
    ([line, n]) => [...document.querySelectorAll('#log > span')].filter((s) => s.textContent.slice(9) === line).length > n,
    [`→ simulation start ${target}`, before],
    // The countdown alone is 2.1 s of page time; a loaded machine may take several times that.
    { timeout: 20_000 },
  );
}

const fr = (n, d = 1) => n.toFixed(d).replace('.', ',');
const kmh = (t) => Number(t.replace(',', '.'));
const seconds = (t) => t.split(':').reduce((s, part) => s * 60 + Number(part), 0);
const clock = (s) => `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;

test('demo on the page clock: 3,0 after 15 ticks, set_speed 220 ms after a change, pause to 0 in 9 ticks, a short walk dropped', async () => {
  // The page clock is paused and moved by hand, so each step below is exact however busy the machine is;
  // a browser of its own keeps the pause away from the other tests.
  await withSteppedBrowser(async (context) => {
    await withPage(async (page) => {
      // The demo started by itself: connected, stopped, one frame journalled and no more per tick.
      await waitText(page, 'connLbl', 'Démo');
      assert.equal(await page.$eval('#connBtn', (c) => c.className), 'chip');
      assert.equal(await text(page, 'beltLbl'), 'Arrêté');
      assert.equal(await page.$eval('#startBtn', (b) => b.disabled), false);
      await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
      await page.clock.runFor(600);
      assert.deepEqual(await journalTexts(page), ['   mode démonstration', `← ${hex(buildStatus())}`]);

      await record(page);
      await page.click('#startBtn');
      // The countdown: three steps of 700 ms, then the action.
      await page.clock.runFor(2099);
      assert.equal((await journalTexts(page)).includes('→ simulation start 3,0'), false, 'not before the countdown ends');
      await page.clock.runFor(1);
      // The journal paints at the next animation frame, which the paused clock also holds.
      await page.clock.runFor(20);
      assert.equal((await journalTexts(page)).includes('→ simulation start 3,0'), true, 'at the end of the countdown');
      const ramp = [];
      for (let i = 0; i < 15; i++) {
        await page.clock.runFor(250);
        ramp.push(await text(page, 'speedVal'));
      }
      assert.deepEqual(ramp, Array.from({ length: 15 }, (_, i) => fr(0.2 * (i + 1))));
      const walked = running(await renders(page));
      assert.deepEqual(walked.map((r) => r.speedVal), ramp, 'one redraw per tick');
      assert.equal(walked[14].t - walked[0].t, 14 * 250);
      assert.equal(await text(page, 'beltLbl'), 'En marche');
      assert.equal(await text(page, 'startBtn'), 'Pause');

      // A new target acts from the next tick; its "set_speed" follows 220 ms after the change.
      const changed = await slide(page, 3.5);
      const setSpeedLogged = async () => (await page.evaluate(() => [...document.querySelectorAll('#log > span')]
        .some((s) => s.textContent.endsWith('→ simulation set_speed 3,5'))));
      await page.clock.runFor(219);
      assert.equal(await setSpeedLogged(), false, 'not before 220 ms');
      await page.clock.runFor(1);
      await page.clock.runFor(20); // the journal paints at the next frame
      assert.equal(await setSpeedLogged(), true, 'at 220 ms');
      await page.clock.runFor(750);
      assert.deepEqual(running(await renders(page)).filter((r) => r.t > changed).map((r) => r.speedVal).slice(0, 3), ['3,2', '3,4', '3,5']);

      await slide(page, 3);
      await page.clock.runFor(1000);
      assert.equal(await text(page, 'speedVal'), '3,0');
      const pausedFrom = (await renders(page)).length;
      await page.click('#startBtn');
      await page.clock.runFor(9 * 250 + 600);
      assert.equal((await journalTexts(page)).includes('→ simulation pause'), true);
      assert.equal(await text(page, 'speedVal'), '0,0');
      assert.equal(await text(page, 'beltLbl'), 'En pause');
      assert.equal(await text(page, 'startBtn'), 'Reprendre');
      const paused = (await renders(page)).slice(pausedFrom).filter((r) => r.beltLbl === 'En pause');
      assert.equal(paused.findIndex((r) => r.speedVal === '0,0') + 1, 9, paused.map((r) => r.speedVal).join(' '));
      assert.equal(new Set(paused.map((r) => [r.mDist, r.mTime, r.mSteps, r.mKcal].join())).size, 1, 'counters frozen');

      // A dozen seconds and a few metres: not kept.
      await page.click('#stopBtn');
      await page.clock.runFor(500);
      assert.equal((await journalTexts(page)).includes('→ simulation stop'), true);
      assert.equal(await text(page, 'beltLbl'), 'Arrêté');
      assert.equal(await text(page, 'startBtn'), 'Démarrer');
      assert.deepEqual(await stored(page), []);
    }, { settings: DEMO_SETTINGS, bluetooth: true, context });
  });
});

test('a demo walk is recorded with the figures of its frames; a second start continues the counters', async () => {
  await withPage(async (page) => {
    await waitText(page, 'connLbl', 'Démo');
    await record(page);
    await startWalk(page);
    await waitText(page, 'beltLbl', 'En marche');
    // Two minutes at 3,0 then 3,5, fast-forwarded.
    await page.clock.runFor(60_000);
    await slide(page, 3.5);
    await page.clock.runFor(60_000);
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({ path: `${ARTIFACTS}/demo-marche.png` });

    await page.click('#startBtn');
    await waitJournal(page, '→ simulation pause');
    await page.clock.runFor(5000);
    await waitText(page, 'speedVal', '0,0');
    assert.deepEqual(await stored(page), [], 'a pause leaves the session open');
    await page.click('#stopBtn');
    await waitJournal(page, '→ simulation stop');
    await eventually(async () => (await stored(page)).length === 1, { what: 'stored session' });

    // The session against the frames the screen showed: base on the first running frame,
    // figures of the last one, mean of the running speeds.
    await page.evaluate(() => window.__stopRecording());
    const walked = running(await renders(page));
    const [session] = await stored(page);
    const speeds = walked.map((r) => kmh(r.speedVal));
    const metres = speeds.reduce((sum, v) => sum + (v / 3.6) * 0.25, 0);
    assert.ok(walked.length > 480);
    assert.equal(session.durationS, Math.round((walked.length - 1) * 0.25));
    assert.equal(session.avgKmh, Math.round((speeds.reduce((a, b) => a + b) / speeds.length) * 10) / 10);
    assert.ok(Math.abs(session.distanceM - metres) <= 1, `${session.distanceM} m for ${metres} m walked`);
    assert.ok(Math.abs(session.steps - metres / 1.15) <= 1, `${session.steps} steps`);
    assert.ok(Math.abs(session.kcal - metres * 0.0006 * 80 * 0.35) <= 1, `${session.kcal} kcal`);
    assert.equal(walked.at(-1).mTime, clock(Math.round(walked.length * 0.25)));
    // Marked as a demo walk, so it counts in no total and leaves through no export.
    assert.equal(session.demo, true);
    await page.click('.tab[data-view=seances]');
    assert.equal(await page.$eval('#history .entry .tag-demo', (t) => t.textContent), 'démo');
    assert.equal(await text(page, 'tSteps'), '0');
    assert.equal(await page.$eval('#history .entry .big', (b) => b.textContent), `${fr(session.distanceM / 1000, 2)}km`);
    assert.equal(await page.$eval('#history .entry .nums', (b) => b.textContent),
      `${clock(session.durationS)} · ${session.steps} pas · ${session.kcal} kcal · ${fr(session.avgKmh)} km/h`);
    await page.click('.tab[data-view=tapis]');

    // Again: the counters go on from where they stopped; the new session counts what was added.
    const before = await counters(page);
    await record(page);
    await startWalk(page, '3,5');
    await waitText(page, 'beltLbl', 'En marche');
    await page.clock.runFor(30_000);
    await page.click('#stopBtn');
    await eventually(async () => (await stored(page)).length === 2, { what: 'second session' });
    const again = running(await renders(page));
    assert.ok(kmh(again[0].mDist) >= kmh(before[0]) && seconds(again[0].mTime) >= seconds(before[1]), 'counters continue');
    const [second] = await stored(page);
    assert.equal(second.durationS, Math.round((again.length - 1) * 0.25));
  }, { settings: DEMO_SETTINGS, bluetooth: true });
});

test('stopping the demo mid-walk, by the setting or the chip, records the session, goes quiet and ends the demo for the next load too', async () => {
  for (const how of ['setting', 'chip']) {
    await withPage(async (page) => {
      await setDemo(page, true);
      await waitText(page, 'connLbl', 'Démo');
      await startWalk(page);
      await waitText(page, 'beltLbl', 'En marche');
      await page.clock.runFor(25_000);
      const lines = (await journal(page)).length;

      if (how === 'setting') await setDemo(page, false);
      else await page.click('#connBtn');
      await waitText(page, 'connLbl', 'Connecter');
      // Nothing is unreachable: the page is simply not connected.
      assert.equal(await text(page, 'beltLbl'), 'Non connecté', how);
      assert.equal(await page.$eval('#startBtn', (b) => b.disabled), true, how);
      const [session] = await stored(page);
      assert.ok(session?.durationS >= 20, `${how}: ${JSON.stringify(session)}`);
      // The tick is gone: nothing moves, nothing is said.
      const shown = await counters(page);
      await page.waitForTimeout(600);
      assert.deepEqual(await counters(page), shown, how);
      assert.equal((await journal(page)).length, lines, how);
      assert.equal(await page.$eval('#toast', (t) => t.classList.contains('show')), false, how);

      // Left either way, the demo is over: its setting is off, stored, and the next load starts no demo.
      assert.equal(await page.isChecked('#setDemo'), false, how);
      assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem('ambla.settings.v1')).demo), false, how);
      await page.reload();
      await page.waitForFunction(() => window.__ambla);
      await page.waitForTimeout(400);
      assert.equal(await text(page, 'connLbl'), 'Connecter', how);
      assert.equal(await text(page, 'beltLbl'), 'Non connecté', how);
    });
  }
});

test('demo mode at page start: automatic with Web Bluetooth, on "Connecter" without; a reload or a return starts from zero', async () => {
  for (const bluetooth of [true, false]) {
    await withPage(async (page) => {
      if (!bluetooth) {
        await waitText(page, 'notice', /^Le Bluetooth Web est désactivé dans ce navigateur/);
        await page.waitForTimeout(400);
        assert.equal(await text(page, 'connLbl'), 'Connecter');
        assert.deepEqual(await journal(page), []);
        await page.click('#connBtn');
      }
      await waitText(page, 'connLbl', 'Démo');
      await startWalk(page);
      await page.clock.runFor(30_000);
      assert.notDeepEqual(await counters(page), ['0,00', '0:00', '0', '0']);

      // A walk in progress lives in memory only; the demo comes back from zero.
      await page.reload();
      await page.waitForFunction(() => window.__ambla);
      if (!bluetooth) await page.click('#connBtn');
      await waitText(page, 'connLbl', 'Démo');
      await page.waitForTimeout(600);
      assert.deepEqual(await counters(page), ['0,00', '0:00', '0', '0']);
      assert.deepEqual(await journalTexts(page), ['   mode démonstration', `← ${hex(buildStatus())}`]);
      assert.deepEqual(await stored(page), []);

      // Leaving stops the tick; coming back from the back-forward cache starts the demo again.
      await startWalk(page);
      await page.clock.runFor(5000);
      await page.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pagehide', { persisted: true })));
      const left = await counters(page);
      await page.clock.runFor(5000);
      assert.deepEqual(await counters(page), left, 'no tick after leaving');
      await page.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pageshow', { persisted: true })));
      assert.deepEqual(await counters(page), ['0,00', '0:00', '0', '0']);
      assert.equal(await text(page, 'connLbl'), 'Démo');
      // The first line of the demo is there already: wait for the second one's.
      await page.waitForFunction(() => [...document.querySelectorAll('#log > span')]
        .filter((s) => s.textContent.slice(9) === '   mode démonstration').length >= 2);
      assert.equal((await journalTexts(page)).filter((l) => l === '   mode démonstration').length, 2);
    }, { settings: DEMO_SETTINGS, bluetooth });
  }
});

test('the demo takes over from a treadmill behind the bridge: the treadmill is let go, its walk recorded, its loss not reported', async () => {
  for (const when of ['connected', 'connecting']) {
    const bridge = new FakeBridge();
    // Connecting: long enough that the demo is on before the treadmill answers, however slow the clicks.
    const mill = new BridgeTreadmill(bridge, { answerQueries: false, connectMs: when === 'connecting' ? 8000 : 200 });
    await withPage(async (page) => {
      await page.waitForFunction(() => document.body.dataset.bridge === 'on');
      await page.click('#connBtn');
      if (when === 'connected') {
        await waitText(page, 'connLbl', 'SupeRun');
        mill.notify({ belt: 'running', speedKmh: 3, distanceM: 100, durationS: 60 });
        mill.notify({ speedKmh: 3, distanceM: 140, durationS: 110 });
        await waitText(page, 'mTime', '1:50');
      } else {
        await waitText(page, 'connLbl', 'Connexion…');
      }
      await setDemo(page, true);
      await waitText(page, 'connLbl', 'Démo');
      // Connecting, the page lets the treadmill go once it answers: the disconnect says it has.
      await eventually(() => bridge.received.some((m) => m.type === 'disconnect'), { what: `${when}: disconnect`, timeout: 30_000 });
      await page.waitForTimeout(400);
      assert.equal(await text(page, 'connLbl'), 'Démo', when);
      assert.equal(await text(page, 'beltLbl'), 'Arrêté', when);
      const lines = await journalTexts(page);
      assert.ok(!lines.includes('! déconnecté'), `${when}: ${lines.join(' | ')}`);
      // The page's own connection line names the characteristics; the bridge's does not.
      assert.equal(lines.some((l) => l.includes('(ff02 / ff01)')), when === 'connected', when);
      // The walk the demo ended is said to be kept, as any stopped walk; no loss is reported.
      assert.equal(await page.$eval('#toast', (t) => t.textContent), when === 'connected' ? 'Séance enregistrée : 50 s, 0 pasVoir' : '', when);
      if (when === 'connected') {
        const [session] = await stored(page);
        assert.deepEqual([session.durationS, session.distanceM], [50, 40]);
      }

      // Commands now drive the simulator, and nothing more reaches the bridge.
      const writes = bridge.writes().length;
      await startWalk(page);
      await waitText(page, 'beltLbl', 'En marche');
      await page.clock.runFor(3000);
      assert.equal(bridge.writes().length, writes, when);
    }, { bridge });
  }
});
