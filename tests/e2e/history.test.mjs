// The Séances view with a month of walks: "Aujourd'hui" with its goal ring and streak, the charts
// by day and a tapped day's walks, demo walks left out, the exports (FIT, TCX, ZIP, backup and
// restore) read back from the downloads, and the undo of a deletion.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { Decoder, Stream } from '@garmin/fitsdk';
import { ARTIFACTS } from './support/browser.mjs';
import { text, waitText, eventually } from './support/page.mjs';
import { fileBrowser, withPage as withFreshPage, useTimeZone } from './support/setup.mjs';

const KEY = 'ambla.sessions.v1';

// The page's clock stands still at 20:00 on a Monday, Paris time, while its timers run: the walks
// of the day are all behind it. The clock belongs to the context, which is this file's own.
const NOW = Date.parse('2026-12-14T20:00:00+01:00');

const browser = fileBrowser({ setUp: (context) => context.clock.setFixedTime(NOW) });

/**
 * Thirty days of walks in the page's local time, newest first: on day i before today (i = 0..29)
 * one walk at 08:00 of 3000 + 100·i steps and, on the five most recent days, a second one at
 * 18:00 of 3500 steps (those days reach the 6000 steps of the default goal); walks of even days
 * carry a speed profile, odd ones are stored as before profiles existed. Today also holds a demo
 * walk that counts nowhere.
 */
function monthOfWalks() {
  const now = new Date();
  const at = (i, hour) => new Date(now.getFullYear(), now.getMonth(), now.getDate() - i, hour, 0, 0).getTime();
  const list = [];
  const walk = (start, steps, withProfile) => ({
    id: start, start, end: start + 1800e3, durationS: 1800, distanceM: Math.round(steps * 0.7), steps, kcal: Math.round(steps / 25), avgKmh: 4,
    ...(withProfile ? { profile: [0, 30, 30, 40, 600, 45, 1170, 40] } : {}),
  });
  for (let i = 0; i < 30; i++) {
    if (i < 5) list.push(walk(at(i, 18), 3500, true));
    list.push(walk(at(i, 8), 3000 + 100 * i, i % 2 === 0));
  }
  list.push({ ...walk(at(0, 0), 90000, true), demo: true });
  return list.sort((a, b) => b.start - a.start);
}

/** A fresh origin, in Paris time, holding the month of walks, on the Séances view. */
function withPage(body, { viewport } = {}) {
  return withFreshPage(browser.context, async ({ page }) => {
    const list = await page.evaluate(`(${monthOfWalks})()`);
    await page.evaluate(([k, v]) => localStorage.setItem(k, v), [KEY, JSON.stringify(list)]);
    await page.reload();
    await page.waitForFunction(() => window.__ambla);
    await page.click('.tab[data-view=seances]');
    await body(page, list);
  }, {
    prepare: async (page, context) => {
      await useTimeZone(page, context, 'Europe/Paris');
      if (viewport) await page.setViewportSize(viewport);
    },
  });
}

const stored = async (page) => JSON.parse(await page.evaluate((k) => localStorage.getItem(k), KEY));
const sum = (list, key) => list.reduce((n, s) => n + s[key], 0);
// Counts as the page writes them: thousands apart by a narrow no-break space.
const count = (n) => new Intl.NumberFormat('fr-FR', { maximumFractionDigits: 0 }).format(n);
const dayOf = (page, ms) => page.evaluate((t) => new Date(t).toDateString(), ms);

test("Aujourd'hui and the charts over thirty days: goal ring, streak, tapped day, text equivalents, demo walk left out", async () => {
  await withPage(async (page, list) => {
    // Today on the page's clock, which stands at NOW whatever day the test runs.
    const todayKey = await dayOf(page, await page.evaluate(() => Date.now()));
    const today = [];
    for (const s of list) if (!s.demo && (await dayOf(page, s.start)) === todayKey) today.push(s);
    assert.ok(today.length >= 1);
    assert.equal(await text(page, 'tSteps'), count(sum(today, 'steps')));
    assert.equal(await text(page, 'tKcal'), count(sum(today, 'kcal')));
    // Days 0 to 4 reach 6000 steps with their two walks, day 5 does not: a streak of five.
    assert.equal(today.length, 2);
    assert.equal(await text(page, 'tStreak'), '5 jours de suite');
    assert.equal(await text(page, 'tPct'), '100 %');
    assert.match(await text(page, 'tGoal'), new RegExp(`^Objectif ${count(6000)} pas : `));

    assert.equal(await page.$$eval('#chart [data-day]', (g) => g.length), 7);
    assert.equal(await page.$$eval('#chartText li', (li) => li.length), 7);
    await page.click('[data-range="30"]');
    assert.equal(await page.$$eval('#chart [data-day]', (g) => g.length), 30);
    const lines = await page.$$eval('#chartText li', (li) => li.map((l) => l.textContent));
    assert.equal(lines.length, 30);
    // Today without its demo walk of 90000 steps; 29 days ago, one walk under the goal.
    assert.equal(lines[29], `lundi 14 décembre : ${count(6500)} pas, objectif atteint`);
    assert.equal(lines[0], `dimanche 15 novembre : ${count(5900)} pas`);
    assert.match(await page.$eval('#chart svg', (s) => s.getAttribute('aria-label')), new RegExp(`^30 derniers jours : objectif de ${count(6000)} pas atteint \\d+ jours sur 30\\.$`));

    // A tap on the column of three days ago lists its walk.
    const key3 = await page.evaluate(() => {
      const d = new Date();
      const k = new Date(d.getFullYear(), d.getMonth(), d.getDate() - 3);
      return `${k.getFullYear()}-${String(k.getMonth() + 1).padStart(2, '0')}-${String(k.getDate()).padStart(2, '0')}`;
    });
    // The dashed goal line is drawn over the days: a tap on it reaches the day under it. Chromium does
    // not hit its thin stroke anyway; WebKit does, hence the line's own refusal of pointer events.
    const underGoal = await page.$eval('#chart line.goal', (line) => {
      const r = line.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width * 0.5, r.top + r.height / 2);
      return { day: /^\d{4}-\d\d-\d\d$/.test(hit?.closest('[data-day]')?.dataset.day), events: getComputedStyle(line).pointerEvents };
    });
    assert.deepEqual(underGoal, { day: true, events: 'none' }, 'a tap on the goal line');
    await page.click(`#chart [data-day="${key3}"]`);
    await page.waitForSelector('#dayWalks:not([hidden])');
    assert.match(await text(page, 'dayWalks'), /2 séances/);
    assert.deepEqual(await page.$$eval('#dayWalks li', (li) => li.map((l) => l.textContent)), [`18:00 · 2,45 km · 30:00 · ${count(3500)} pas`, `08:00 · 2,31 km · 30:00 · ${count(3300)} pas`]);

    // Cards: the demo walk tagged, speed lines on walks with a profile, none on older records.
    const cards = await page.$$eval('#history .entry', (es) => es.map((e) => ({
      demo: !!e.querySelector('.tag-demo'),
      line: !!e.querySelector('svg.speedline'),
      fit: !!e.querySelector('[data-fit]'),
    })));
    assert.equal(cards.length, list.length);
    list.forEach((s, i) => {
      assert.equal(cards[i].demo, s.demo === true, `card ${i} demo tag`);
      assert.equal(cards[i].line, Array.isArray(s.profile), `card ${i} speed line`);
      assert.equal(cards[i].fit, s.demo !== true, `card ${i} export`);
    });
    // The view as it opens, and its cards further down, at phone and desktop sizes.
    for (const [width, height] of [[390, 844], [1280, 800]]) {
      await page.setViewportSize({ width, height });
      // Whichever box scrolls the content, back to its top.
      await page.evaluate(() => { for (const el of document.querySelectorAll('*')) el.scrollTop = 0; });
      await page.screenshot({ path: `${ARTIFACTS}/seances-30-jours-${width}.png` });
      await page.$eval('#history', (h) => h.scrollIntoView());
      await page.screenshot({ path: `${ARTIFACTS}/seances-30-jours-${width}-cartes.png` });
    }
    await page.setViewportSize({ width: 390, height: 844 });

    // The goal in minutes, set in Réglages: the card, the streak and the chart follow.
    await page.click('.tab[data-view=reglages]');
    await page.selectOption('#setGoalKind', 'minutes');
    await page.fill('#setGoal', '50');
    await page.press('#setGoal', 'Tab');
    assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem('ambla.settings.v1')).goalMinutes), 50);
    await page.click('.tab[data-view=seances]');
    // Today: two walks of 30 minutes; the days before hold one or two, so the streak is five again.
    assert.equal(await text(page, 'tGoal'), 'Objectif 50 min : atteint');
    assert.equal(await text(page, 'tStreak'), '5 jours de suite');
    assert.equal((await page.$$eval('#chartText li', (li) => li.map((l) => l.textContent)))[0], 'dimanche 15 novembre : 30 min');
  });
});

test('a walk in progress counts once in Aujourd\'hui and shows on the Tapis view', async () => {
  await withPage(async (page, list) => {
    const before = Number((await text(page, 'tSteps')).replace(/\D/g, ''));
    const feed = (frames) => page.evaluate((fs) => { for (const f of fs) window.__ambla.ingest(window.__ambla.buildStatus(f)); }, frames);
    await page.click('.tab[data-view=tapis]');
    assert.equal(await page.$eval('#todayLine', (e) => e.hidden), true);
    await feed([{ belt: 'running', speedKmh: 3, durationS: 10, distanceM: 10, steps: 100 }, { belt: 'running', speedKmh: 4, durationS: 70, distanceM: 80, steps: 400 }]);
    await waitText(page, 'todayLine', new RegExp(`^Aujourd’hui : ${count(before + 300)} pas · `));
    await page.click('.tab[data-view=seances]');
    await waitText(page, 'tSteps', count(before + 300));
    await feed([{ belt: 'stopped' }]);
    const [walk] = await stored(page);
    assert.equal(walk.steps, 300);
    assert.equal(walk.demo, undefined);
    assert.deepEqual(walk.profile, [0, 30, 60, 40]);
    await waitText(page, 'tSteps', count(before + 300));
    assert.equal(await page.$eval('#todayLine', (e) => e.hidden), true);
    assert.equal((await stored(page)).length, list.length + 1);
  });
});

function decodeFit(bytes) {
  const d = new Decoder(Stream.fromByteArray(Array.from(bytes)));
  assert.ok(d.checkIntegrity());
  const { messages, errors } = new Decoder(Stream.fromByteArray(Array.from(bytes))).read();
  assert.deepEqual(errors, []);
  return messages;
}

/** The entries of a stored-only ZIP archive, by name. */
function unzip(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const end = bytes.length - 22;
  const files = new Map();
  let at = view.getUint32(end + 16, true);
  for (let i = 0; i < view.getUint16(end + 10, true); i++) {
    const size = view.getUint32(at + 24, true);
    const nameLen = view.getUint16(at + 28, true);
    const name = bytes.subarray(at + 46, at + 46 + nameLen).toString();
    const local = view.getUint32(at + 42, true);
    const dataAt = local + 30 + view.getUint16(local + 26, true);
    files.set(name, bytes.subarray(dataAt, dataAt + size));
    at += 46 + nameLen;
  }
  return files;
}

test('exports read back: one walk as FIT and TCX, thirty days as a ZIP of FIT files and one TCX, backup and restore', async () => {
  await withPage(async (page, list) => {
    const downloads = [];
    page.on('download', (d) => downloads.push(d));
    const next = async (action) => {
      const n = downloads.length;
      await action();
      await eventually(() => downloads.length > n, { what: 'download', timeout: 10000 });
      const d = downloads[n];
      return { name: d.suggestedFilename(), bytes: await readFile(await d.path()) };
    };
    const real = list.filter((s) => !s.demo);
    const first = real[0];
    const stamp = await page.evaluate((t) => {
      const d = new Date(t);
      const p = (n) => String(n).padStart(2, '0');
      return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}-${p(d.getHours())}${p(d.getMinutes())}`;
    }, first.start);

    const fit = await next(() => page.click(`#history [data-fit="${first.id}"]`));
    assert.equal(fit.name, `ambla-${stamp}.fit`);
    const m = decodeFit(fit.bytes);
    assert.equal(m.sessionMesgs[0].totalDistance, first.distanceM);
    assert.equal(m.sessionMesgs[0].sport, 'walking');
    assert.equal(m.recordMesgs.length, first.profile ? 4 : 2);

    const tcx = await next(() => page.click(`#history [data-tcx="${first.id}"]`));
    assert.equal(tcx.name, `ambla-${stamp}.tcx`);
    assert.ok(tcx.bytes.toString().includes(`<ns3:Steps>${first.steps}</ns3:Steps>`));

    // The last thirty days: every real walk, none of the demo.
    await page.selectOption('#exportRange', '30');
    const zip = await next(() => page.click('#fitRangeBtn'));
    assert.match(zip.name, /^ambla-seances-30j-\d{4}-\d\d-\d\d\.zip$/);
    const files = unzip(zip.bytes);
    assert.equal(files.size, real.length);
    const distances = [...files.values()].map((b) => decodeFit(b).sessionMesgs[0].totalDistance).sort((a, b) => a - b);
    assert.deepEqual(distances, real.map((s) => s.distanceM).sort((a, b) => a - b));
    const range = await next(() => page.click('#tcxRangeBtn'));
    assert.equal((range.bytes.toString().match(/<Activity /g) ?? []).length, real.length);

    // Backup, clear, restore: the same list, demo walk included; a second restore adds nothing.
    const backup = await next(() => page.click('#backupBtn'));
    assert.match(backup.name, /^ambla-sauvegarde-\d{4}-\d\d-\d\d\.json$/);
    page.once('dialog', (d) => d.accept());
    await page.click('#clearBtn');
    assert.deepEqual(await stored(page), []);
    await page.setInputFiles('#restoreFile', { name: backup.name, mimeType: 'application/json', buffer: backup.bytes });
    await waitText(page, 'toast', `${list.length} séances restaurées.`);
    assert.deepEqual(await stored(page), list);
    await page.setInputFiles('#restoreFile', { name: backup.name, mimeType: 'application/json', buffer: backup.bytes });
    await waitText(page, 'toast', 'Toutes ces séances sont déjà là : rien n’a été modifié.');
    // A foreign file is refused and nothing changes.
    await page.setInputFiles('#restoreFile', { name: 'x.json', mimeType: 'application/json', buffer: Buffer.from('{"a":1}') });
    await waitText(page, 'toast', 'Ce fichier n’est pas une sauvegarde Ambla : rien n’a été modifié.');
    assert.deepEqual(await stored(page), list);
  });
});

test('deleting a walk: a control of 44 × 44 px at least, and "Annuler" brings it back unchanged', async () => {
  await withPage(async (page, list) => {
    const box = await page.$eval('#history .entry:nth-child(3) .del', (b) => {
      const r = b.getBoundingClientRect();
      return [r.width, r.height];
    });
    assert.ok(box[0] >= 44 && box[1] >= 44, `delete control ${box}`);
    const victim = list[2];
    await page.click('#history .entry:nth-child(3) .del');
    assert.deepEqual(await stored(page), list.filter((s) => s !== victim));
    await waitText(page, 'toast', /^Séance supprimée\./);
    // « Annuler » fits its button and the toast, on the narrowest phone too.
    await page.setViewportSize({ width: 360, height: 640 });
    const undo = await page.$eval('#toast button', (b) => {
      const [r, t] = [b.getBoundingClientRect(), b.parentElement.getBoundingClientRect()];
      return { fits: b.scrollWidth <= b.clientWidth, inside: r.left >= t.left && r.right <= t.right, onScreen: t.left >= 0 && t.right <= innerWidth };
    });
    assert.deepEqual(undo, { fits: true, inside: true, onScreen: true }, '« Annuler » at 360 px');
    await page.click('#toast button');
    assert.deepEqual(await stored(page), list);
    assert.equal(await page.$$eval('#history .entry', (e) => e.length), list.length);

    // Without a tap the offer ends after five seconds and the deletion stands.
    await page.click('#history .entry:nth-child(3) .del');
    await page.waitForSelector('#toast button', { state: 'detached', timeout: 15000 });
    assert.deepEqual(await stored(page), list.filter((s) => s !== victim));
  });
});
