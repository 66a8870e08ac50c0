// Controls for the desk and the phone: keyboard shortcuts, the person's own speed presets,
// the colour theme setting, the bridge download named after its platform, and the start
// button between the start order and the first running frame.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { FakeBridge } from './support/server.mjs';
import { BridgeTreadmill } from './support/treadmill.mjs';
import { text, waitText, eventually } from './support/page.mjs';
import { fileBrowser, withPage as withFreshPage, withSteppedBrowser, READY } from './support/setup.mjs';
import { buildCommand, hex } from '../../web/protocol.js';

// Enough of Web Bluetooth for the page to start the demo by itself.
const WITH_BLUETOOTH = "Object.defineProperty(navigator, 'bluetooth', { value: {}, configurable: true });";

const browser = fileBrowser();

/** A fresh origin; `settings` are stored before the first load only. */
const withPage = (body, options) => withFreshPage(browser.context, ({ page }) => body(page), options);

const journalHas = (page, part) => page.$$eval('#log > span', (spans, p) => spans.some((s) => s.textContent.includes(p)), part);
const overlayShown = (page) => page.$eval('#countdown', (o) => !o.hidden);
const storedSettings = async (page) => JSON.parse(await page.evaluate(() => localStorage.getItem('ambla.settings.v1')));

test('keyboard: arrows and ± move the target, Space starts and pauses, Escape cancels the countdown; fields keep their keys', async () => {
  await withPage(async (page) => {
    await waitText(page, 'connLbl', 'Démo', 20_000);
    for (const [key, want] of [['ArrowUp', '3,1'], ['ArrowRight', '3,2'], ['+', '3,3'], ['ArrowDown', '3,2'], ['ArrowLeft', '3,1'], ['-', '3,0']]) {
      await page.keyboard.press(key);
      assert.equal(await text(page, 'targetVal'), `${want} km/h`, key);
    }

    await page.keyboard.press('Space');
    assert.equal(await overlayShown(page), true);
    await page.keyboard.press('Escape');
    assert.equal(await overlayShown(page), false);
    await page.waitForTimeout(2500);
    assert.equal(await journalHas(page, 'simulation start'), false, 'a cancelled countdown starts nothing');
    assert.equal(await text(page, 'beltLbl'), 'Arrêté');

    // A button left focused by a click does not take Space for itself.
    await page.click('#incBtn');
    await page.keyboard.press('Space');
    assert.equal(await overlayShown(page), true);
    await waitText(page, 'beltLbl', 'En marche', 20_000);
    assert.equal(await text(page, 'targetVal'), '3,1 km/h', 'Space did not press the focused "+"');
    await page.keyboard.press('Space');
    await waitText(page, 'beltLbl', 'En pause', 20_000);

    // Elsewhere than the treadmill view, and inside fields, keys do what they always do.
    await page.click('.tab[data-view=reglages]');
    await page.keyboard.press('Space');
    await page.keyboard.press('ArrowUp');
    assert.equal(await overlayShown(page), false);
    await page.click('.tab[data-view=tapis]');
    await page.focus('#speedSlider');
    await page.keyboard.press('Space');
    assert.equal(await overlayShown(page), false);
    await page.keyboard.press('ArrowRight'); // the slider's own step
    assert.equal(await text(page, 'targetVal'), '3,2 km/h');

    // The shortcuts are listed in the settings.
    const listed = await page.$$eval('.keys .key-row', (rows) => rows.map((r) => [r.querySelector('dt').textContent, r.querySelector('dd').textContent]));
    assert.deepEqual(listed, [
      ['Espace', 'Démarrer, mettre en pause ou reprendre'],
      ['↑ → +', 'Vitesse cible + 0,1 km/h'],
      ['↓ ← −', 'Vitesse cible − 0,1 km/h'],
      ['Échap', 'Annuler le compte à rebours'],
    ]);
  }, { settings: { demo: true }, init: WITH_BLUETOOTH });
});

test('presets: chosen in half km/h steps up to the maximum, six at most, stored with the settings', async () => {
  await withPage(async (page) => {
    const presets = () => page.$$eval('#presets button', (bs) => bs.map((b) => b.textContent + (b.classList.contains('sel') ? '*' : '')));
    const choice = () => page.$$eval('#presetChoice button', (bs) => bs.filter((b) => b.getAttribute('aria-pressed') === 'true').map((b) => b.textContent));
    const tap = (label) => page.click(`#presetChoice button:text-is("${label}")`);

    assert.deepEqual(await presets(), ['2', '3*', '4', '5', '6']);
    await page.click('.tab[data-view=reglages]');
    assert.deepEqual(await page.$$eval('#presetChoice button', (bs) => bs.map((b) => b.textContent)),
      ['1', '1,5', '2', '2,5', '3', '3,5', '4', '4,5', '5', '5,5', '6']);
    assert.deepEqual(await choice(), ['2', '3', '4', '5', '6']);
    await tap('2');
    await tap('6');
    await tap('4,5');
    await tap('1,5');
    await tap('5,5');
    assert.deepEqual(await choice(), ['1,5', '3', '4', '4,5', '5', '5,5']);
    await tap('2,5'); // a seventh
    await waitText(page, 'toast', 'Six vitesses au plus : retire d’abord une autre.');
    assert.deepEqual(await choice(), ['1,5', '3', '4', '4,5', '5', '5,5']);
    assert.deepEqual((await storedSettings(page)).presets, [1.5, 3, 4, 4.5, 5, 5.5]);

    await page.click('.tab[data-view=tapis]');
    await page.click('#presets button:text-is("4,5")');
    assert.equal(await text(page, 'targetVal'), '4,5 km/h');
    assert.deepEqual(await presets(), ['1,5', '3', '4', '4,5*', '5', '5,5']);

    // Kept across a reload; a lower maximum shows fewer, and offers fewer to choose.
    await page.reload();
    await page.waitForFunction(() => window.__ambla);
    assert.deepEqual(await presets(), ['1,5', '3', '4', '4,5*', '5', '5,5']);
    await page.click('.tab[data-view=reglages]');
    await page.fill('#setMax', '4');
    await page.press('#setMax', 'Enter');
    assert.deepEqual(await page.$$eval('#presetChoice button', (bs) => bs.map((b) => b.textContent)), ['1', '1,5', '2', '2,5', '3', '3,5', '4']);
    assert.deepEqual(await presets(), ['1,5', '3', '4*']);
    assert.deepEqual((await storedSettings(page)).presets, [1.5, 3, 4, 4.5, 5, 5.5], 'values above the maximum stay chosen');
  });
});

test('theme: Auto follows the system, Clair and Sombre hold whatever the system says, and are stored', async () => {
  await withPage(async (page) => {
    const look = () => page.evaluate(() => ({
      theme: document.documentElement.dataset.theme ?? 'auto',
      background: getComputedStyle(document.documentElement).backgroundColor,
      bars: [...document.querySelectorAll('meta[name="theme-color"]')].map((m) => m.content),
    }));
    const DARK = 'rgb(10, 12, 11)';
    const LIGHT = 'rgb(243, 245, 241)';
    const choose = async (value) => {
      await page.click('.tab[data-view=reglages]');
      await page.selectOption('#setTheme', value);
    };

    for (const [scheme, background] of [['dark', DARK], ['light', LIGHT]]) {
      await page.emulateMedia({ colorScheme: scheme });
      assert.deepEqual(await look(), { theme: 'auto', background, bars: ['#0a0c0b', '#f3f5f1'] }, `auto under ${scheme}`);
    }
    await choose('dark'); // the system says light
    assert.deepEqual(await look(), { theme: 'dark', background: DARK, bars: ['#0a0c0b', '#0a0c0b'] });
    await page.emulateMedia({ colorScheme: 'dark' });
    await choose('light');
    assert.deepEqual(await look(), { theme: 'light', background: LIGHT, bars: ['#f3f5f1', '#f3f5f1'] });
    assert.equal((await storedSettings(page)).theme, 'light');

    await page.reload();
    await page.waitForFunction(() => window.__ambla);
    assert.equal((await look()).background, LIGHT);
    assert.equal(await page.$eval('#setTheme', (s) => s.value), 'light');
    await choose('auto');
    assert.deepEqual(await look(), { theme: 'auto', background: DARK, bars: ['#0a0c0b', '#f3f5f1'] });
  });
});

test('the download row names the platform the bridge reports', async () => {
  const row = (page) => page.evaluate(() => [
    document.getElementById('bridgeLbl').textContent,
    document.getElementById('bridgeHint').textContent,
    document.getElementById('bridgeLink').getAttribute('download'),
    document.getElementById('bridgeLink').getAttribute('href'),
  ]);
  const cases = [
    ['linux/amd64', ['Pont pour Linux (amd64)', "Le pont pour l'ordinateur — Linux, processeur amd64.", 'ambla', 'ambla.exe']],
    ['linux/arm64', ['Pont pour Linux (arm64)', "Le pont pour l'ordinateur — Linux, processeur arm64.", 'ambla', 'ambla.exe']],
    ['windows/amd64', ['Pont pour Windows', "Le pont pour l'ordinateur — Windows 10 ou 11.", 'ambla.exe', 'ambla.exe']],
    // Markup in the text stays text; an unreadable platform leaves the row as it was.
    ['linux/<b>x</b>', ['Pont pour Windows', "Le pont pour l'ordinateur — Windows 10 ou 11.", '', 'ambla.exe']],
  ];
  for (const [platform, want] of cases) {
    await withPage(async (page) => {
      await page.waitForFunction(() => document.body.dataset.bridge === 'on');
      assert.deepEqual(await row(page), want, platform);
    }, { bridge: new FakeBridge({ platform }) });
  }
});

test('start feedback: from the end of the countdown until the belt runs, the button says so and ignores taps', async () => {
  const bridge = new FakeBridge();
  // The test moves the belt itself, to hold it in each state the button shows.
  const mill = new BridgeTreadmill(bridge, { followsOrders: false });
  // SupeRun frames carry a 4-byte envelope before the action frame.
  const starts = () => bridge.writes().filter((w) => w.slice(12) === hex(buildCommand('start', 3, {}))).length;
  await withPage(async (page) => {
    await page.waitForFunction(() => document.body.dataset.bridge === 'on');
    // Everything the live region says, in order.
    await page.evaluate(() => {
      window.__spoken = [];
      const region = document.getElementById('announce');
      new MutationObserver(() => window.__spoken.push(region.textContent)).observe(region, { childList: true, characterData: true, subtree: true });
    });
    await page.click('#connBtn');
    await waitText(page, 'beltLbl', 'Arrêté', 20_000);
    await page.click('#startBtn');
    await eventually(() => starts() === 1, { what: 'start frame', timeout: 20_000 });
    await waitText(page, 'startBtn', 'Démarrage…', 20_000);
    assert.deepEqual(await page.$eval('#startBtn', (b) => [b.disabled, b.classList.contains('starting'), b.getAttribute('aria-disabled')]), [false, true, 'true']);

    // The treadmill counts down on its own: "starting" frames keep the button waiting.
    mill.notify({ belt: 'starting' });
    await waitText(page, 'beltLbl', 'Démarrage', 20_000);
    // Forced: the click of a person, who does not wait for the button to look available.
    await page.click('#startBtn', { force: true });
    await page.keyboard.press('Space');
    assert.equal(await overlayShown(page), false, 'no second countdown');
    await page.waitForTimeout(500);
    assert.equal(starts(), 1, 'no second start frame');
    assert.equal(await text(page, 'startBtn'), 'Démarrage…');
    assert.equal(await text(page, 'announce'), 'Tapis : démarrage');

    mill.notify({ belt: 'running', speedKmh: 1 });
    await waitText(page, 'startBtn', 'Pause', 20_000);
    assert.equal(await page.$eval('#startBtn', (b) => b.classList.contains('starting') || b.hasAttribute('aria-disabled')), false);
    await waitText(page, 'announce', 'Tapis : en marche', 20_000);
    assert.deepEqual(await page.evaluate(() => window.__spoken),
      // What one task changes is said in one message.
      ['Connexion au tapis…', 'Tapis connecté : SupeRun. Tapis : arrêté', 'Tapis : démarrage', 'Tapis : en marche']);

    // Stopped by hand before it ever ran: the button is at once a start button again.
    await page.click('#startBtn'); // Pause
    mill.notify({ belt: 'paused', speedKmh: 0 });
    await waitText(page, 'startBtn', 'Reprendre', 20_000);
    await page.click('#startBtn');
    await waitText(page, 'startBtn', 'Démarrage…', 20_000);
    await page.click('#stopBtn');
    assert.equal(await text(page, 'startBtn'), 'Reprendre');
  }, { bridge });
});

test('start feedback gives up when the belt never runs, and says so', async () => {
  // A page clock of its own, to let the wait run out without waiting for it.
  const bridge = new FakeBridge();
  new BridgeTreadmill(bridge, { followsOrders: false }); // answers queries, but its belt ignores the start order
  await withSteppedBrowser((context) => withFreshPage(context, async ({ page }) => {
    await page.click('#connBtn');
    await waitText(page, 'beltLbl', 'Arrêté', 20_000);
    // From here the page clock moves only when told.
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 10_000));
    await page.click('#startBtn');
    await page.clock.runFor(2200);
    await waitText(page, 'startBtn', 'Démarrage…', 20_000);
    await page.clock.runFor(14_000);
    assert.equal(await text(page, 'startBtn'), 'Démarrage…');
    await page.clock.runFor(1500);
    await waitText(page, 'startBtn', 'Démarrer', 20_000);
    await waitText(page, 'toast', 'Le tapis n’a pas démarré.', 20_000);
  }, { bridge, ready: READY.bridge }));
});
