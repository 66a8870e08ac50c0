// The treadmill view at five screen sizes, in both colour schemes and in the main
// states: what can be measured of "everything in reach" — the speed and the actions
// inside the viewport and not covered by the bars, touch targets of at least 44 × 44,
// text contrast of at least 4.5:1, figures large enough to read from the treadmill.
// Screenshots go to tests/e2e/artifacts/layout/ (not committed) for a look by eye.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { ARTIFACTS } from './support/browser.mjs';
import { waitText } from './support/page.mjs';
import { fileBrowser, withPage as withFreshPage } from './support/setup.mjs';

const SHOTS = path.join(ARTIFACTS, 'layout');
const SIZES = [[360, 640], [390, 844], [844, 390], [768, 1024], [1280, 800]];
const SCHEMES = ['dark', 'light'];
const TWO_COLUMNS_FROM = 720;
// A Web Bluetooth whose device never finishes connecting: the page stays in "Connexion…".
const STALLED_BLUETOOTH = `Object.defineProperty(navigator, 'bluetooth', { configurable: true, value: {
  requestDevice: async () => ({ gatt: { connect: () => new Promise(() => {}) }, addEventListener() {} }),
} });`;
const WITH_BLUETOOTH = "Object.defineProperty(navigator, 'bluetooth', { value: {}, configurable: true });";

const browser = fileBrowser({ clock: true });
before(() => mkdir(SHOTS, { recursive: true }));

/** A fresh origin with the page loaded, without motion; `settings` are stored before every load. */
function withPage(body, { init = null, settings = null } = {}) {
  const stored = (s) => localStorage.setItem('ambla.settings.v1', s);
  return withFreshPage(browser.context, ({ page }) => body(page), {
    prepare: async (page) => {
      await page.emulateMedia({ reducedMotion: 'reduce' });
      if (init) await page.addInitScript(init);
      if (settings) await page.addInitScript(stored, JSON.stringify(settings));
    },
  });
}

/**
 * Everything measured in the page at once. Contrast is computed from the computed
 * colours: the text colour over the element's backgrounds composed up to the root.
 */
function measure({ targetsIn, textSelectors }) {
  const rectOf = (el) => el.getBoundingClientRect();
  const visible = (el) => {
    const r = rectOf(el);
    const s = getComputedStyle(el);
    return r.width > 0 && r.height > 0 && s.visibility !== 'hidden' && !el.closest('[hidden], .sr-only');
  };
  const parse = (c) => {
    const m = c.match(/rgba?\(([^)]+)\)/);
    if (!m) return [0, 0, 0, 0];
    const p = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
    return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
  };
  const over = (top, below) => {
    const a = top[3];
    return [0, 1, 2].map((i) => top[i] * a + below[i] * (1 - a)).concat(1);
  };
  const backgroundOf = (el) => {
    const layers = [];
    for (let e = el; e; e = e.parentElement) layers.push(parse(getComputedStyle(e).backgroundColor));
    let bg = parse(getComputedStyle(document.documentElement).backgroundColor);
    for (const layer of layers.reverse()) bg = over(layer, bg);
    return bg;
  };
  const luminance = ([r, g, b]) => {
    const lin = (v) => { const c = v / 255; return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4; };
    return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
  };
  const contrast = (el) => {
    const bg = backgroundOf(el);
    const fg = over(parse(getComputedStyle(el).color), bg);
    const [a, b] = [luminance(fg), luminance(bg)].sort((x, y) => y - x);
    return (a + 0.05) / (b + 0.05);
  };
  const bars = ['.topbar', '.tabbar'].map((s) => rectOf(document.querySelector(s)));
  const overlaps = (r, bar) => r.left < bar.right && r.right > bar.left && r.top < bar.bottom && r.bottom > bar.top;
  // The element (or a part of it) is what a tap at its centre and near its corners reaches.
  const reachable = (el) => {
    const r = rectOf(el);
    const points = [[0.5, 0.5], [0.15, 0.2], [0.85, 0.2], [0.15, 0.8], [0.85, 0.8]];
    return points.every(([fx, fy]) => el.contains(document.elementFromPoint(r.left + r.width * fx, r.top + r.height * fy)));
  };
  const placement = (sel) => {
    const el = document.querySelector(sel);
    const r = rectOf(el);
    return {
      sel,
      inViewport: r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth,
      underBars: bars.some((bar) => overlaps(r, bar)),
      reachable: reachable(el),
      rect: [r.left, r.top, r.width, r.height].map(Math.round),
    };
  };
  const targets = [...document.querySelectorAll(targetsIn)]
    .filter((el) => visible(el) && !el.closest('.notice'))
    .map((el) => ({ what: el.id || el.className || el.textContent.trim(), w: rectOf(el).width, h: rectOf(el).height }))
    .filter((t) => t.w < 44 || t.h < 44);
  const texts = [...document.querySelectorAll(textSelectors)]
    .filter((el) => visible(el) && el.textContent.trim() && !el.closest(':disabled'))
    .map((el) => ({ what: `${el.id || el.className} «${el.textContent.trim().slice(0, 20)}»`, ratio: contrast(el) }))
    .filter((t) => t.ratio < 4.5);
  const size = (sel) => Math.min(...[...document.querySelectorAll(sel)].map((el) => parseFloat(getComputedStyle(el).fontSize)));
  const hero = rectOf(document.querySelector('.hero'));
  const readings = rectOf(document.querySelector('.readings'));
  return {
    placements: ['#speedVal', '#startBtn', '#stopBtn'].map(placement),
    smallTargets: targets,
    lowContrast: texts,
    fonts: { speed: size('#speedVal'), counters: size('.counters .card-val'), labels: size('.counters .card-lbl') },
    // Arrêt against the start/pause button beside it: its size and whether it is filled.
    stop: (() => {
      const [start, stop] = ['#startBtn', '#stopBtn'].map((sel) => rectOf(document.querySelector(sel)));
      return { asLarge: stop.width >= start.width - 0.5 && stop.height >= start.height - 0.5, filled: parse(getComputedStyle(document.getElementById('stopBtn')).backgroundColor)[3] === 1 };
    })(),
    sideBySide: readings.left >= hero.right - 1,
    overflowX: document.documentElement.scrollWidth > innerWidth,
  };
}

const TAPIS_TARGETS = '.topbar button, .tabbar button, #view-tapis button, #view-tapis input, #view-tapis a';
const TAPIS_TEXTS = [
  '#speedVal', '.speed .unit', '#beltLbl', '.card-lbl', '.card-val span', '.card-val small', '.panel-lbl', '#targetVal',
  '.preset', '#startBtn', '#stopBtn', '#connLbl', '.tab span', '#notice',
].join(', ');

/** Measures and photographs the treadmill view at every size, in the page's current state. */
async function checkTapis(page, state, scheme) {
  for (const [width, height] of SIZES) {
    const where = `${state}, ${scheme}, ${width}×${height}`;
    await page.setViewportSize({ width, height });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const m = await page.evaluate(measure, { targetsIn: TAPIS_TARGETS, textSelectors: TAPIS_TEXTS });
    for (const p of m.placements) {
      assert.ok(p.inViewport && !p.underBars && p.reachable, `${where}: ${p.sel} at ${p.rect} in view ${p.inViewport}, under a bar ${p.underBars}, reachable ${p.reachable}`);
    }
    assert.deepEqual(m.smallTargets, [], `${where}: targets under 44 × 44`);
    assert.deepEqual(m.lowContrast, [], `${where}: text under 4.5:1`);
    assert.ok(m.fonts.speed >= 34 && m.fonts.counters >= 32 && m.fonts.labels >= 13, `${where}: font sizes ${JSON.stringify(m.fonts)}`);
    // The speed is the figure read from the treadmill: the largest, and on a phone while walking at least 53 px.
    assert.ok(m.fonts.speed > m.fonts.counters, `${where}: the speed is the largest figure ${JSON.stringify(m.fonts)}`);
    if (state === 'walking' && width === 390) assert.ok(m.fonts.speed >= 53, `${where}: speed at ${m.fonts.speed} px`);
    assert.deepEqual(m.stop, { asLarge: true, filled: true }, `${where}: Arrêt as large as its neighbour and filled`);
    assert.equal(m.sideBySide, width >= TWO_COLUMNS_FROM, `${where}: two columns from ${TWO_COLUMNS_FROM} px`);
    assert.equal(m.overflowX, false, `${where}: no sideways scrolling`);
    await page.screenshot({ path: path.join(SHOTS, `${state}-${scheme}-${width}x${height}.png`), scale: 'css' });
  }
}

for (const scheme of SCHEMES) {
  test(`${scheme}: offline and connecting, the speed and the actions in reach at every size`, async () => {
    await withPage(async (page) => {
      await page.emulateMedia({ colorScheme: scheme });
      await checkTapis(page, 'offline', scheme);
    });
    await withPage(async (page) => {
      await page.emulateMedia({ colorScheme: scheme });
      await page.click('#connBtn');
      await waitText(page, 'connLbl', 'Connexion…');
      await checkTapis(page, 'connecting', scheme);
    }, { init: STALLED_BLUETOOTH });
  });

  test(`${scheme}: walking, paused and the countdown of the demo at every size`, async () => {
    await withPage(async (page) => {
      await page.emulateMedia({ colorScheme: scheme });
      await waitText(page, 'connLbl', 'Démo');
      await page.click('#startBtn');
      await page.clock.runFor(2200);
      await page.clock.runFor(60_000);
      await waitText(page, 'beltLbl', 'En marche');
      await checkTapis(page, 'walking', scheme);

      await page.setViewportSize({ width: 390, height: 844 });
      await page.click('#startBtn');
      await page.clock.runFor(2000);
      await waitText(page, 'beltLbl', 'En pause');
      await checkTapis(page, 'paused', scheme);

      // The countdown covers the page on purpose (a tap anywhere cancels it): its figure must fit.
      // The page clock stands still meanwhile, so that the count does not run out. The pause is set a
      // minute ahead: the page clock runs on between reading it and pausing, longer on a loaded machine.
      await page.setViewportSize({ width: 390, height: 844 });
      await page.clock.pauseAt(await page.evaluate(() => Date.now() + 60_000));
      await page.click('#startBtn');
      await page.clock.runFor(100);
      for (const [width, height] of SIZES) {
        await page.setViewportSize({ width, height });
        const fits = await page.$eval('#countdownNum', (el) => {
          const r = el.getBoundingClientRect();
          return r.top >= 0 && r.bottom <= innerHeight && document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) === el;
        });
        assert.ok(fits, `countdown, ${scheme}, ${width}×${height}`);
        await page.screenshot({ path: path.join(SHOTS, `countdown-${scheme}-${width}x${height}.png`), scale: 'css' });
      }
      await page.click('#countdown');
      await page.clock.resume();
    }, { init: WITH_BLUETOOTH, settings: { demo: true } });
  });
}

test('every view: touch targets of 44 × 44 and text contrast of 4.5:1 in both schemes', async () => {
  await withPage(async (page) => {
    await page.setViewportSize({ width: 390, height: 844 });
    await page.evaluate(() => {
      localStorage.setItem('ambla.sessions.v1', JSON.stringify([
        { id: 1, start: Date.now() - 3600e3, end: Date.now(), durationS: 1800, distanceM: 2100, steps: 2900, kcal: 120, avgKmh: 4.2 },
      ]));
    });
    await page.reload();
    await page.waitForFunction(() => window.__ambla);
    for (const scheme of SCHEMES) {
      await page.emulateMedia({ colorScheme: scheme });
      for (const view of ['seances', 'reglages', 'debug']) {
        await page.click(`.tab[data-view=${view}]`);
        await page.evaluate(() => { for (const d of document.querySelectorAll('details')) d.open = true; });
        const m = await page.evaluate(measure, {
          targetsIn: `#view-${view} button, #view-${view} input, #view-${view} select, #view-${view} a, #view-${view} summary, .tabbar button`,
          textSelectors: `#view-${view} :is(label, .field-lbl, .hint, .section-title, .card-lbl, .card-val span, .when, .nums, .big, .del, .empty, .about, .view-title, .btn, kbd, dd), .tab span`,
        });
        assert.deepEqual(m.smallTargets, [], `${view}, ${scheme}: targets under 44 × 44`);
        assert.deepEqual(m.lowContrast, [], `${view}, ${scheme}: text under 4.5:1`);
        await page.screenshot({ path: path.join(SHOTS, `${view}-${scheme}.png`), scale: 'css' });
      }
    }
  });
});
