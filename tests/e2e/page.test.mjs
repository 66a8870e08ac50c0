// The control page served by a plain web server (no bridge, no Web Bluetooth):
// first screen, settings, target controls, journal, notices.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ARTIFACTS } from './support/browser.mjs';
import { text, waitText, journal } from './support/page.mjs';
import { fileBrowser, withPage as withFreshPage, withSteppedBrowser, READY } from './support/setup.mjs';

const browser = fileBrowser();

/** A fresh origin (fresh storage) with the page loaded. */
function withPage(body, { init, context = browser.context } = {}) {
  return withFreshPage(context, ({ page, server }) => body(page, server), { init, ready: READY.notice });
}

const presetLabels = (page) => page.$$eval('#presets button', (bs) => bs.map((b) => [b.textContent, b.classList.contains('sel')]));
const ringOffset = (page) => page.$eval('#ring', (el) => Number(el.style.strokeDashoffset));

test('first screen not connected: zeros, "Non connecté", disabled actions, default target, no-Bluetooth notice', async () => {
  await withPage(async (page) => {
    assert.equal(await text(page, 'speedVal'), '0,0');
    assert.equal(await text(page, 'beltLbl'), 'Non connecté');
    assert.deepEqual(
      await Promise.all(['mDist', 'mTime', 'mSteps', 'mKcal', 'targetVal', 'connLbl', 'startBtn'].map((id) => text(page, id))),
      ['0,00', '0:00', '0', '0', '3,0 km/h', 'Connecter', 'Démarrer'],
    );
    assert.ok(Math.abs((await ringOffset(page)) - 552.92) < 0.01);
    assert.equal(await page.$eval('#startBtn', (b) => b.disabled), true);
    assert.equal(await page.$eval('#stopBtn', (b) => b.disabled), true);
    assert.equal(await page.getAttribute('body', 'data-belt'), 'stopped');
    assert.equal(await page.getAttribute('body', 'data-bridge'), null);
    assert.deepEqual(await presetLabels(page), [['2', false], ['3', true], ['4', false], ['5', false], ['6', false]]);
    // Chromium with Web Bluetooth switched off: what works from this browser, not "use Chrome".
    assert.equal(await text(page, 'notice'), 'Le Bluetooth Web est désactivé dans ce navigateur. Depuis celui-ci, passe par le pont Ambla lancé sur un ordinateur près du tapis (sa page s’ouvre dans tout navigateur), ou essaie le mode démonstration (Réglages).');
    assert.equal(await page.$eval('#notice', (n) => n.classList.contains('warn')), true);
    assert.equal(await page.evaluate(() => window.__ambla.latest), null);
    await page.screenshot({ path: `${ARTIFACTS}/tapis-offline.png` });

    // Actions refused without a link; the chip explains why it cannot connect.
    await page.click('#connBtn');
    await waitText(page, 'toast', 'Bluetooth Web indisponible sur ce navigateur.');
    assert.equal(await page.$eval('#toast', (t) => t.classList.contains('show')), true);
    assert.equal(await text(page, 'connLbl'), 'Connecter');
  });
});

test('iOS browsers get the Bluefy notice, with a link that cannot reach back to the page', async () => {
  const agents = [
    ['iPhone', "Object.defineProperty(navigator, 'userAgent', { get: () => 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)' });"],
    ['iPad as Mac', "Object.defineProperty(navigator, 'platform', { get: () => 'MacIntel' }); Object.defineProperty(navigator, 'maxTouchPoints', { get: () => 5 });"],
  ];
  for (const [name, init] of agents) {
    await withPage(async (page) => {
      assert.equal(
        await text(page, 'notice'),
        'Safari, Chrome et Brave sur iPhone ne gèrent pas le Bluetooth. Ouvre cette page dans Bluefy (gratuit sur l’App Store), puis reviens ici depuis Bluefy.',
        name,
      );
      const link = await page.$eval('#notice a', (a) => [a.textContent, a.target, a.rel, a.href]);
      assert.deepEqual(link.slice(0, 3), ['Bluefy', '_blank', 'noopener'], name);
      assert.match(link[3], /^https:\/\/apps\.apple\.com\//);
    }, { init });
  }
});

test('settings survive a reload; damaged or partial records fall back to defaults', async () => {
  await withPage(async (page) => {
    await page.click('.tab[data-view=reglages]');
    await page.selectOption('#setTransport', 'deerrun');
    await page.fill('#setMax', '8');
    await page.press('#setMax', 'Enter');
    await page.fill('#setWeight', '72');
    await page.press('#setWeight', 'Tab');
    // The protocol settings live in the folded "Avancé" section.
    await page.click('summary:has-text("Avancé")');
    await page.fill('#setUser', '0x1F');
    await page.press('#setUser', 'Tab');
    await page.selectOption('#setByte8', '1');
    await page.check('#setUnlock');
    await page.uncheck('#setBeep');
    await page.$eval('.content', (c) => c.scrollTo(0, 0));
    await page.screenshot({ path: `${ARTIFACTS}/reglages.png` });
    await page.$eval('.content', (c) => c.scrollTo(0, c.scrollHeight));
    await page.screenshot({ path: `${ARTIFACTS}/reglages-bas.png` });
    await page.click('.tab[data-view=tapis]');
    await page.click('#presets button:has-text("5")');

    await page.reload();
    await page.waitForFunction(() => window.__ambla);
    const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('ambla.settings.v1')));
    assert.deepEqual(stored, {
      transport: 'deerrun', maxSpeed: 8, weightKg: 72, userId: '0x1F', byte8: 1,
      unlock: true, keepAwake: true, beep: false, demo: false, target: 5, theme: 'auto', presets: [2, 3, 4, 5, 6],
      // The workout members, at their defaults: spoken cues on every kilometre, no walk goal, no programme.
      cues: true, cueEveryM: 1000, goal: { kind: 'none', stop: false, value: 30 }, programs: [],
    });
    const controls = await page.evaluate(() => ({
      transport: setTransport.value, max: setMax.value, weight: setWeight.value, user: setUser.value,
      byte8: setByte8.value, unlock: setUnlock.checked, awake: setAwake.checked, beep: setBeep.checked, demo: setDemo.checked,
    }));
    assert.deepEqual(controls, {
      transport: 'deerrun', max: '8', weight: '72', user: '0x1F', byte8: '1', unlock: true, awake: true, beep: false, demo: false,
    });
    assert.equal(await text(page, 'targetVal'), '5,0 km/h');
    assert.equal(await page.$eval('#speedSlider', (s) => [s.max, s.value].join()), '8,5');
    assert.deepEqual((await presetLabels(page)).map(([l]) => l), ['2', '3', '4', '5', '6']);

    // Not JSON: defaults, and the bad text stays until the next save.
    await page.evaluate(() => localStorage.setItem('ambla.settings.v1', '{oops'));
    await page.reload();
    await page.waitForFunction(() => window.__ambla);
    assert.equal(await page.evaluate(() => JSON.stringify(window.__ambla.settings)),
      JSON.stringify({
        transport: 'auto', maxSpeed: 6, weightKg: 80, userId: '40271139785', byte8: 5, unlock: false, keepAwake: true, beep: true, demo: false, target: 3,
        theme: 'auto', presets: [2, 3, 4, 5, 6], programs: [], goal: { kind: 'none', value: 30, stop: false }, cues: true, cueEveryM: 1000,
      }));
    assert.equal(await page.evaluate(() => localStorage.getItem('ambla.settings.v1')), '{oops');

    // An older record: missing keys take their default, unknown keys are kept on the next save.
    await page.evaluate(() => localStorage.setItem('ambla.settings.v1', '{"target":4.5,"legacy":"x","__proto__":{"polluted":true}}'));
    await page.reload();
    await page.waitForFunction(() => window.__ambla);
    assert.equal(await text(page, 'targetVal'), '4,5 km/h');
    assert.equal(await page.evaluate(() => window.__ambla.settings.polluted), undefined);
    await page.click('#incBtn');
    const saved = JSON.parse(await page.evaluate(() => localStorage.getItem('ambla.settings.v1')));
    assert.equal(saved.legacy, 'x');
    assert.equal(saved.target, 4.6);
    assert.equal(saved.maxSpeed, 6);
  });
});

test('target controls: presets follow the maximum, ± and slider stay within 1 … maximum', async () => {
  await withPage(async (page) => {
    const setMax = async (value) => {
      await page.click('.tab[data-view=reglages]');
      await page.fill('#setMax', value);
      await page.press('#setMax', 'Enter');
      await page.click('.tab[data-view=tapis]');
    };
    // Preset 3 is selected at 3,0; one step up and none is.
    await page.click('#incBtn');
    assert.equal(await text(page, 'targetVal'), '3,1 km/h');
    assert.ok((await presetLabels(page)).every(([, sel]) => !sel));
    await page.click('#decBtn');
    assert.deepEqual((await presetLabels(page))[1], ['3', true]);

    const cases = [
      // maximum field, presets, target shown afterwards
      ['4', [['2', false], ['3', true], ['4', false]], '3,0 km/h'],
      ['2.5', [['2', false]], '2,5 km/h'], // lowering the maximum below the target pulls it down
      ['1.5', [['1,5', true]], '1,5 km/h'], // one preset, carrying and saying 1,5
      ['', [['0', false]], '1,0 km/h'], // emptied: stored as 0, target held at 1
    ];
    for (const [max, presets, target] of cases) {
      await setMax(max);
      assert.deepEqual(await presetLabels(page), presets, `max ${max}`);
      assert.equal(await text(page, 'targetVal'), target, `max ${max}`);
    }
    assert.equal(await page.evaluate(() => window.__ambla.settings.maxSpeed), 0);
    // A frame at any speed leaves the ring empty when the maximum is 0.
    await page.evaluate(() => window.__ambla.ingest(window.__ambla.buildStatus({ speedKmh: 3, belt: 'running' })));
    assert.ok(Math.abs((await ringOffset(page)) - 552.92) < 0.01);

    await setMax('4');
    await page.click('#presets button:has-text("4")');
    await page.click('#incBtn');
    assert.equal(await text(page, 'targetVal'), '4,0 km/h');
    await page.$eval('#speedSlider', (s) => { s.value = '1'; s.dispatchEvent(new Event('input', { bubbles: true })); });
    await page.click('#decBtn');
    assert.equal(await text(page, 'targetVal'), '1,0 km/h');
    await page.$eval('#speedSlider', (s) => { s.value = '2.5'; s.dispatchEvent(new Event('input', { bubbles: true })); });
    assert.equal(await text(page, 'targetVal'), '2,5 km/h');
    assert.equal(await page.$eval('#speedSlider', (s) => s.style.getPropertyValue('--fill')), '50%');
    assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem('ambla.settings.v1'))).target, 2.5);
  });
});

test('live values render from status frames, with French numbers and clock durations', async () => {
  await withPage(async (page) => {
    await page.evaluate(() => {
      const { ingest, buildStatus } = window.__ambla;
      ingest(buildStatus({ speedKmh: 7, distanceM: 1234, steps: 1500, kcal: 61, durationS: 3725, belt: 'running' }));
    });
    assert.deepEqual(
      await Promise.all(['speedVal', 'mDist', 'mTime', 'mSteps', 'mKcal', 'beltLbl', 'startBtn'].map((id) => text(page, id))),
      ['7,0', '1,23', '1:02:05', '1\u202f500', '61', 'Non connecté', 'Pause'],
    );
    assert.equal(await ringOffset(page), 0); // 7 km/h against a 6 km/h maximum: full
    assert.equal(await page.getAttribute('body', 'data-belt'), 'running');
    assert.equal(await page.$eval('#startBtn', (b) => b.disabled), true);
    assert.equal(await page.evaluate(() => window.__ambla.latest.speedKmh), 7);

    // Not a frame: journalled, nothing else changes.
    await page.evaluate(() => window.__ambla.ingest([0x6a, 0x05, 0xfd, 0xf8, 0x43]));
    assert.equal(await text(page, 'speedVal'), '7,0');
    await page.waitForFunction(() => document.querySelectorAll('#log > span').length === 3);
    const lines = (await journal(page)).map((l) => l.slice(9));
    assert.equal(lines[1], '← 6a 05 fd f8 43');
    assert.equal(lines[2], '! trame trop courte (5 o)');
    assert.match((await journal(page))[0], /^\d\d:\d\d:\d\d ← 68 34 00 1b 58/);

    const helpers = await page.evaluate(async () => {
      const { fr, fmtDuration } = await import('/format.js');
      return {
        fr: [[3, 1], [0.5, 2], [2, 0], [1234.5, 1], [1.25, 1], [2.5, 0], [-1.25, 1]].map(([n, d]) => fr(n, d)),
        dur: [59.4, 59.5, 3600, -3, 0, 307, 3599.6, 36000].map(fmtDuration),
      };
    });
    assert.deepEqual(helpers.fr, ['3,0', '0,50', '2', '1234,5', '1,3', '3', '-1,3']);
    assert.deepEqual(helpers.dur, ['0:59', '1:00', '1:00:00', '0:00', '0:00', '5:07', '1:00:00', '10:00:00']);
  });
});

test('journal: capped at 400 entries, one repaint per frame, follows the bottom only when already there', async () => {
  await withPage(async (page, server) => {
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url.slice(0, -1) });
    // Entries that arrive while the journal is hidden are in sight when it opens.
    await page.evaluate(() => { for (let i = 0; i < 60; i++) window.__ambla.ingest([i]); });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await page.click('.tab[data-view=debug]');
    assert.equal(await page.$eval('#log', (b) => b.scrollHeight - b.scrollTop - b.clientHeight < 1 && b.scrollTop > 0), true);
    await page.click('#wipeBtn');
    const paints = await page.evaluate(async () => {
      let mutations = 0;
      new MutationObserver((records) => { mutations += records.length; }).observe(document.getElementById('log'), { childList: true });
      // 250 bad frames = 500 entries, all within one animation frame.
      for (let i = 0; i < 250; i++) window.__ambla.ingest([i & 0xff]);
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      return mutations;
    });
    assert.equal(paints, 1);
    const lines = await journal(page);
    assert.equal(lines.length, 400);
    // The oldest 100 entries (bytes 00 to 31 and their errors) were dropped.
    assert.match(lines[0], /← 32$/);
    assert.match(lines[399], /! trame trop courte \(1 o\)$/);
    assert.deepEqual(await page.$$eval('#log > span', (s) => [s[0].className, s[1].className]), ['', 'err']);

    const box = '#log';
    const atBottom = () => page.$eval(box, (b) => b.scrollHeight - b.scrollTop - b.clientHeight < 1);
    assert.equal(await atBottom(), true);
    await page.$eval(box, (b) => { b.scrollTop = 100; });
    await page.evaluate(() => window.__ambla.ingest([1]));
    await page.waitForFunction(() => document.querySelector('#log > span:last-child').textContent.endsWith('(1 o)'));
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.equal(await page.$eval(box, (b) => b.scrollTop), 100);
    await page.$eval(box, (b) => { b.scrollTop = b.scrollHeight - b.clientHeight - 40; });
    await page.evaluate(() => window.__ambla.ingest([2]));
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.equal(await atBottom(), true);
    await page.screenshot({ path: `${ARTIFACTS}/journal.png` });

    await page.click('#copyBtn');
    await waitText(page, 'toast', 'Journal copié.');
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    const copiedLines = copied.split('\n');
    assert.equal(copiedLines.length, 400);
    assert.match(copiedLines[399], /^\d\d:\d\d:\d\d ! trame trop courte \(1 o\)$/);
    assert.ok(!copied.endsWith('\n'));

    await page.click('#wipeBtn');
    await page.waitForFunction(() => document.querySelectorAll('#log > span').length === 0);
  });
});

test('copying without clipboard access says so', async () => {
  await withPage(async (page) => {
    await page.click('.tab[data-view=debug]');
    await page.click('#copyBtn');
    await waitText(page, 'toast', 'Copie impossible.');
  }, { init: "Object.defineProperty(navigator, 'clipboard', { get: () => ({ writeText: () => Promise.reject(new Error('denied')) }) });" });
});

test('tabs show one view at a time', async () => {
  await withPage(async (page) => {
    const shown = () => page.$$eval('.view', (vs) => vs.filter((v) => getComputedStyle(v).display !== 'none').map((v) => v.id));
    assert.deepEqual(await shown(), ['view-tapis']);
    for (const v of ['seances', 'reglages', 'debug', 'tapis']) {
      await page.click(`.tab[data-view=${v}]`);
      assert.deepEqual(await shown(), [`view-${v}`]);
      assert.deepEqual(await page.$$eval('.tab.active', (ts) => ts.map((t) => t.dataset.view)), [v]);
    }
    await page.click('.tab[data-view=seances]');
    await page.screenshot({ path: `${ARTIFACTS}/seances.png` });
  });
});

test('the toast is replaced by a newer one and hides 3200 ms after it, on the page clock', async () => {
  // A page clock of its own, paused and moved by hand: the toast's time is exact however busy the machine is.
  await withSteppedBrowser((context) => withPage(async (page) => {
    // A minute ahead: the page clock runs on between reading it and pausing, longer on a loaded machine.
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 60_000));
    const showing = () => page.$eval('#toast', (t) => t.classList.contains('show'));
    const tapChip = () => page.evaluate(() => document.getElementById('connBtn').click());
    await tapChip();
    assert.equal(await showing(), true);
    await page.clock.runFor(1000);
    await tapChip();
    await page.clock.runFor(3199);
    assert.equal(await showing(), true, 'the newer toast started its own time');
    await page.clock.runFor(1);
    assert.equal(await showing(), false);
  }, { context }));
});

test('a tap on a button before the app is wired is given again once it is', async () => {
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  let asked = false;
  const holdApp = (page) => page.route('**/app.js', async (route) => {
    asked = true;
    await held;
    await route.continue();
  });
  await withFreshPage(browser.context, async ({ page }) => {
    const shown = () => page.$$eval('.view', (vs) => vs.filter((v) => getComputedStyle(v).display !== 'none').map((v) => v.id));
    // The markup is on screen and the app is still on its way: two tabs tapped in turn.
    await page.waitForFunction(() => document.querySelector('.tab[data-view=reglages]') !== null);
    await page.click('.tab[data-view=seances]');
    await page.click('.tab[data-view=reglages]');
    assert.equal(await page.evaluate(() => window.__ambla), undefined);
    assert.ok(asked, 'the page asked for app.js');
    release();
    await page.waitForFunction(READY.app);
    await page.waitForFunction(() => document.querySelector('.tab.active')?.dataset.view === 'reglages');
    assert.deepEqual(await shown(), ['view-reglages']);
  }, { prepare: holdApp, ready: () => document.readyState !== 'loading' });
});

test('the target panel a person left is painted again before the app runs, and the app keeps and wires it: a tap held meanwhile is given', async () => {
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  let holding = false;
  let asked = false;
  const holdApp = (page) => page.route('**/app.js', async (route) => {
    if (holding) {
      asked = true;
      await held;
    }
    await route.continue();
  });
  const panel = (page) => page.evaluate(() => {
    const slider = document.getElementById('speedSlider');
    return {
      figure: document.getElementById('targetVal').textContent,
      slider: [slider.value, slider.max, slider.style.getPropertyValue('--fill')],
      presets: [...document.querySelectorAll('#presets button')].map((b) => [b.textContent, b.classList.contains('sel')]),
    };
  });
  const stored = {
    figure: '4,5 km/h',
    slider: ['4.5', '8', '50%'],
    presets: [['3', false], ['4,5', true], ['5', false]],
  };
  await withFreshPage(browser.context, async ({ page }) => {
    // The app paints the stored settings; the page is left, then opened again with app.js held back.
    assert.deepEqual(await panel(page), stored);
    holding = true;
    await page.reload({ waitUntil: 'commit' });
    // The markup and its inline scripts alone are on screen (painted: load.js asks for app.js only after the first paint).
    await page.waitForFunction(() => performance.getEntriesByName('first-contentful-paint').length > 0);
    await page.waitForFunction(() => document.readyState !== 'loading');
    assert.equal(await page.evaluate(() => window.__ambla), undefined);
    assert.ok(asked, 'the page asked for app.js');
    assert.deepEqual(await panel(page), stored);
    // From here on, every figure the panel shows and every redraw of its buttons.
    await page.evaluate(() => {
      window.__seen = { figures: [], redrawn: 0 };
      new MutationObserver((records) => {
        for (const r of records) window.__seen.figures.push(...[...r.addedNodes].map((n) => n.textContent));
      }).observe(document.getElementById('targetVal'), { childList: true });
      new MutationObserver(() => { window.__seen.redrawn += 1; }).observe(document.getElementById('presets'), { childList: true });
    });
    // A tap on a painted preset while the app is on its way, given again once it is wired.
    await page.click('#presets button[data-value="5"]');
    release();
    await page.waitForFunction(READY.app);
    await waitText(page, 'targetVal', '5,0 km/h');
    assert.deepEqual(await panel(page), { figure: '5,0 km/h', slider: ['5', '8', '57.14285714285714%'], presets: [['3', false], ['4,5', false], ['5', true]] });
    const seen = await page.evaluate(() => window.__seen);
    assert.deepEqual(seen.figures.filter((f) => f !== stored.figure), ['5,0 km/h'], 'no other figure in between');
    assert.equal(seen.redrawn, 0, 'the app kept the painted buttons');
  }, {
    settings: { target: 4.5, maxSpeed: 8, presets: [3, 4.5, 5] },
    prepare: holdApp,
  });
});
