// Walking sessions and the "Séances" view: what a stream of status frames
// stores, the seven-day figures, the cards, deletion, clearing, the CSV
// export, and what happens to stored text that is not a list of sessions.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { ARTIFACTS } from './support/browser.mjs';
import { FakeBridge } from './support/server.mjs';
import { BridgeTreadmill } from './support/treadmill.mjs';
import { text, waitText, eventually } from './support/page.mjs';
import { fileBrowser, withPage as withFreshPage, withSteppedBrowser, useTimeZone, READY } from './support/setup.mjs';

const KEY = 'ambla.sessions.v1';
const MIN = 60_000;
const HOUR = 60 * MIN;
const DAY = 24 * HOUR;

const browser = fileBrowser();

/** A fresh origin (fresh storage) with the page loaded, optionally in a given time zone. */
function withPage(body, { init, timezone, context = browser.context } = {}) {
  return withFreshPage(context, ({ page, server }) => body(page, server), {
    init,
    ready: READY.notice,
    prepare: timezone ? (page) => useTimeZone(page, context, timezone) : null,
  });
}

/** Feeds status frames built from `fields` through the page's intake, as notifications. */
const feed = (page, frames) => page.evaluate((fs) => {
  for (const f of fs) window.__ambla.ingest(window.__ambla.buildStatus(f));
}, frames);

const storedText = (page) => page.evaluate((k) => localStorage.getItem(k), KEY);
const stored = async (page) => JSON.parse(await storedText(page));

/** Replaces the stored text (or removes it for null) and reloads the page. */
async function seed(page, value) {
  await page.evaluate(([k, v]) => (v === null ? localStorage.removeItem(k) : localStorage.setItem(k, v)), [KEY, value]);
  await page.reload();
  await page.waitForFunction(() => window.__ambla);
}

const figures = (page) => Promise.all(['sWeek', 'sCount', 'sAvg'].map((id) => text(page, id)));
const cards = (page) => page.$$eval('#history .entry', (es) => es.map((e) => ({
  when: e.querySelector('.when').textContent,
  nums: e.querySelector('.nums').textContent,
  big: e.querySelector('.big').textContent,
  del: e.querySelector('.del').dataset.del,
})));
const emptyMessage = (page) => page.$eval('#history', (h) => (h.children.length === 1 && h.firstElementChild.className === 'empty'
  ? h.firstElementChild.innerHTML : null));

const EMPTY = 'Aucune séance enregistrée.<br>Elles s’ajoutent ici à l’arrêt du tapis.';
const run = (f) => ({ belt: 'running', ...f });
const STOP = { belt: 'stopped' };
/** A walk long enough to be kept: 30 s and 40 m from the first running frame. */
const KEPT_WALK = [run({ speedKmh: 3, durationS: 5, distanceM: 10 }), run({ speedKmh: 3, durationS: 35, distanceM: 50 }), STOP];

test('frames become sessions: first to last running frame, kept from 20 s or 20 m on the unrounded values', async () => {
  await withPage(async (page) => {
    const cases = [
      // what, frames, stored figures (null: dropped)
      ['19 s and 19 m', [run({ durationS: 100, distanceM: 500 }), run({ durationS: 119, distanceM: 519 }), STOP], null],
      ['19 s and 25 m', [run({ speedKmh: 3, durationS: 100, distanceM: 500 }), run({ speedKmh: 3, durationS: 119, distanceM: 525 }), STOP],
        { durationS: 19, distanceM: 25, steps: 0, kcal: 0, avgKmh: 3 }],
      ['25 s and 0 m', [run({ speedKmh: 1, durationS: 0 }), run({ speedKmh: 1, durationS: 25 }), STOP],
        { durationS: 25, distanceM: 0, steps: 0, kcal: 0, avgKmh: 1 }],
      ['19.6 s, which would round to 20', [run({ durationS: 10 }), run({ durationS: 29.6, distanceM: 19 }), STOP], null],
      ['19.5 s and 20 m: the duration rounds half up', [run({ speedKmh: 2, durationS: 10 }), run({ speedKmh: 2, durationS: 29.5, distanceM: 20 }), STOP],
        { durationS: 20, distanceM: 20, steps: 0, kcal: 0, avgKmh: 2 }],
      [
        'counters from the first running frame; starting and paused frames neither open nor average; a zeroing stop frame ignored',
        [
          { belt: 'starting', speedKmh: 0.5, durationS: 590, distanceM: 990, steps: 1190, kcal: 49 },
          run({ speedKmh: 2, durationS: 600, distanceM: 1000, steps: 1200, kcal: 50 }),
          { belt: 'paused', speedKmh: 0, durationS: 630, distanceM: 1050, steps: 1260, kcal: 51 },
          run({ speedKmh: 4, durationS: 660, distanceM: 1100, steps: 1330, kcal: 52 }),
          { belt: 'stopped' }, // counters zeroed, as some treadmills do
        ],
        { durationS: 60, distanceM: 100, steps: 130, kcal: 2, avgKmh: 3 },
      ],
      ['counters that went backwards count as 0', [run({ speedKmh: 3, durationS: 100, distanceM: 50, steps: 500, kcal: 9 }), run({ speedKmh: 3, durationS: 130, distanceM: 80, steps: 20, kcal: 1 }), STOP],
        { durationS: 30, distanceM: 30, steps: 0, kcal: 0, avgKmh: 3 }],
      ['mean speed to one decimal', [run({ speedKmh: 2.26, durationS: 0 }), run({ speedKmh: 2.3, durationS: 40 }), STOP],
        { durationS: 40, distanceM: 0, steps: 0, kcal: 0, avgKmh: 2.3 }],
    ];
    for (const [what, frames, want] of cases) {
      const before = (await stored(page)) ?? [];
      const t0 = await page.evaluate(() => Date.now());
      await feed(page, frames);
      const t1 = await page.evaluate(() => Date.now());
      const list = (await stored(page)) ?? [];
      if (!want) {
        assert.deepEqual(list, before, what);
        continue;
      }
      assert.equal(list.length, before.length + 1, what);
      assert.deepEqual(list.slice(1), before, what);
      const { id, start, end, profile, ...rest } = list[0];
      assert.deepEqual(rest, want, what);
      assert.ok(Array.isArray(profile) && profile.length % 2 === 0, what);
      assert.equal(id, start, what);
      assert.ok(t0 <= start && start <= end && end <= t1, what);
    }
    // Newest first, and the view follows storage.
    assert.deepEqual((await cards(page)).map((c) => c.nums), [
      '0:40 · 0 pas · 0 kcal · 2,3 km/h',
      '0:30 · 0 pas · 0 kcal · 3,0 km/h',
      '1:00 · 130 pas · 2 kcal · 3,0 km/h',
      '0:20 · 0 pas · 0 kcal · 2,0 km/h',
      '0:25 · 0 pas · 0 kcal · 1,0 km/h',
      '0:19 · 0 pas · 0 kcal · 3,0 km/h',
    ]);
  });
});

test('stopping tells: a kept walk with its duration and steps and a way to it, a short one that it was not kept', async () => {
  await withPage(async (page) => {
    await feed(page, [run({ speedKmh: 3, durationS: 100, distanceM: 10, steps: 10 }), run({ speedKmh: 3, durationS: 850, distanceM: 700, steps: 1550 }), STOP]);
    await waitText(page, 'toast', 'Séance enregistrée : 12 min 30 s, 1\u202f540 pasVoir');
    assert.equal(await page.$eval('#toast', (t) => t.classList.contains('show')), true);
    await waitText(page, 'announce', 'Séance enregistrée : 12 min 30 s, 1\u202f540 pas');
    await page.click('#toast button');
    await page.waitForFunction(() => document.getElementById('view-seances').classList.contains('active'));
    assert.equal((await cards(page)).length, 1);

    await feed(page, [run({ speedKmh: 3, durationS: 0, distanceM: 0 }), run({ speedKmh: 3, durationS: 12, distanceM: 9 }), STOP]);
    await waitText(page, 'toast', 'Séance trop courte, non enregistrée');
    assert.equal(await page.$eval('#toast button', () => true).catch(() => false), false);
    assert.equal((await stored(page)).length, 1);
  });
});

test('a lost link holds the session; giving the link up closes it on its last running frame and stores it', async () => {
  const bridge = new FakeBridge();
  // Silent between notifications: a polled answer would add a running frame to the average.
  const mill = new BridgeTreadmill(bridge, { answerQueries: false });
  await withFreshPage(browser.context, async ({ page }) => {
    await page.click('#connBtn');
    await waitText(page, 'connLbl', 'SupeRun');
    mill.notify({ belt: 'running', speedKmh: 3, distanceM: 100, steps: 130, kcal: 5, durationS: 120 });
    await waitText(page, 'beltLbl', 'En marche');
    mill.notify({ speedKmh: 4, distanceM: 160, steps: 200, kcal: 6, durationS: 180 });
    await waitText(page, 'mTime', '3:00');
    mill.connectError = 'aucun tapis trouvé';
    mill.lose();
    await waitText(page, 'beltLbl', 'Hors ligne');
    await waitText(page, 'connLbl', 'Reconnexion…');
    assert.deepEqual((await stored(page)) ?? [], [], 'the walk waits for its treadmill');
    // The person gives up the link: the walk ends as it stood.
    await page.click('#connBtn');
    await waitText(page, 'connLbl', 'Connecter');
    assert.equal(await page.$eval('#linkStatus', (l) => l.hidden), true);
    const [{ id, start, end, profile, ...rest }] = await stored(page);
    assert.deepEqual(rest, { durationS: 60, distanceM: 60, steps: 70, kcal: 1, avgKmh: 3.5 });
    // 3,0 km/h from the first running frame, 4,0 km/h 60 s of walking later.
    assert.deepEqual(profile, [0, 30, 60, 40]);
    assert.equal((await cards(page)).length, 1);
  }, { bridge, ready: READY.bridge });
});

test('history: seven-day figures, French cards, text-only rendering, deletion, "Tout effacer" refused then accepted', async () => {
  await withPage(async (page) => {
    const now = Date.now();
    const record = (start, fields) => ({ id: start, start, end: start + fields.durationS * 1000, ...fields });
    const fixed = Date.parse('2025-03-02T07:31:05.123Z');
    const fixture = [
      record(now - HOUR, { durationS: 1200, distanceM: 2340, steps: 2900, kcal: 40, avgKmh: 4.2 }),
      record(now - 6 * DAY - 23 * HOUR, { durationS: 900, distanceM: 1260, steps: 1500, kcal: 21, avgKmh: 3 }),
      record(now - 7 * DAY - MIN, { durationS: 3600, distanceM: 5000, steps: 6000, kcal: 84, avgKmh: 5 }),
      record(fixed, { durationS: 1930, distanceM: 2345, steps: 4012, kcal: 155, avgKmh: 3.5 }),
      // Entries no version of the page writes: shown harmlessly or not at all, and never lost.
      null,
      'texte',
      { id: '"><img src=x onerror="window.__pwned=1">', start: 'hier', distanceM: '<b>9</b>', steps: '<i>1</i>' },
    ];
    await seed(page, JSON.stringify(fixture));
    await page.click('.tab[data-view=seances]');

    // In the week: one hour ago and six days 23 hours ago; seven days and a minute ago is out.
    assert.deepEqual(await figures(page), ['3,6', '2', '1,8']);
    const shown = await cards(page);
    assert.equal(shown.length, 5);
    assert.deepEqual(shown[3], { when: 'dim. 2 mars, 08:31', nums: '32:10 · 4\u202f012 pas · 155 kcal · 3,5 km/h', big: '2,35km', del: String(fixed) });
    assert.deepEqual(shown.slice(0, 3).map((c) => [c.nums, c.big]), [
      ['20:00 · 2\u202f900 pas · 40 kcal · 4,2 km/h', '2,34km'],
      ['15:00 · 1\u202f500 pas · 21 kcal · 3,0 km/h', '1,26km'],
      ['1:00:00 · 6\u202f000 pas · 84 kcal · 5,0 km/h', '5,00km'],
    ]);
    assert.deepEqual(shown[4], { when: '—', nums: '0:00 · 0 pas · 0 kcal · 0,0 km/h', big: '0,00km', del: fixture[6].id });
    assert.equal(await page.$$eval('#history img, #history b, #history i', (els) => els.length), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await page.screenshot({ path: `${ARTIFACTS}/seances-historique.png` });

    // Deleting one card leaves the others, in order, the unreadable entries included.
    await page.click(`#history .entry:nth-child(2) .del`);
    assert.deepEqual(await stored(page), fixture.filter((_, i) => i !== 1));
    assert.deepEqual(await figures(page), ['2,3', '1', '2,3']);
    await page.click(`#history .entry:nth-child(4) .del`);
    assert.deepEqual(await stored(page), fixture.filter((_, i) => i !== 1 && i !== 6));
    assert.equal((await cards(page)).length, 3);

    const dialogs = [];
    const answer = (accept) => page.once('dialog', (d) => {
      dialogs.push([d.type(), d.message()]);
      return accept ? d.accept() : d.dismiss();
    });
    answer(false);
    await page.click('#clearBtn');
    assert.deepEqual(dialogs, [['confirm', 'Effacer tout l’historique des séances ?']]);
    assert.deepEqual(await stored(page), fixture.filter((_, i) => i !== 1 && i !== 6));
    assert.equal((await cards(page)).length, 3);

    answer(true);
    await page.click('#clearBtn');
    assert.equal(dialogs.length, 2);
    assert.equal(await storedText(page), '[]');
    assert.equal(await emptyMessage(page), EMPTY);
    assert.deepEqual(await figures(page), ['0,0', '0', '0,0']);
  }, { timezone: 'Europe/Paris' });
});

test('the 501st session pushes out the oldest', async () => {
  await withPage(async (page) => {
    const now = Date.now();
    const fixture = Array.from({ length: 500 }, (_, i) => {
      const start = now - (i + 1) * HOUR;
      return { id: start, start, end: start + 600_000, durationS: 600, distanceM: 500, steps: 600, kcal: 8, avgKmh: 3 };
    });
    await seed(page, JSON.stringify(fixture));
    assert.equal((await cards(page)).length, 500);
    await feed(page, KEPT_WALK);
    const list = await stored(page);
    assert.equal(list.length, 500);
    assert.equal(list[0].distanceM, 40);
    assert.deepEqual(list.slice(1), fixture.slice(0, 499));
    assert.equal((await cards(page)).length, 500);
  });
});

test('stored text that is not a list reads as no session and stays until the next recorded walk', async () => {
  const texts = ['{}', '{"0":{"id":1,"start":1}}', 'pas du JSON', 'null', '"[]"', '42', null];
  await withPage(async (page) => {
    for (const value of texts) {
      const what = String(value);
      await seed(page, value);
      assert.equal(await emptyMessage(page), EMPTY, what);
      assert.deepEqual(await figures(page), ['0,0', '0', '0,0'], what);
      // Nothing short of a save writes: not drawing, not a refused clear, not an empty export, not a dropped walk.
      await page.click('.tab[data-view=seances]');
      page.once('dialog', (d) => d.dismiss());
      await page.click('#clearBtn');
      await page.click('#exportBtn');
      await waitText(page, 'toast', 'Aucune séance à exporter.');
      await feed(page, [run({ durationS: 1 }), run({ durationS: 5 }), STOP]);
      assert.equal(await storedText(page), value, what);
    }
    await feed(page, KEPT_WALK);
    const list = await stored(page);
    assert.equal(list.length, 1);
    assert.equal(list[0].durationS, 30);
  });
});

test('a browser that refuses to store sessions says so each time, and the stored list stays as it was', async () => {
  // Sessions only: the settings keep working, so the warnings are the session ones.
  const init = `{
    const setItem = Storage.prototype.setItem;
    Storage.prototype.setItem = function (key, value) {
      if (key === '${KEY}' && window.__full) throw new DOMException('plein', 'QuotaExceededError');
      return setItem.call(this, key, value);
    };
  }`;
  await withPage(async (page) => {
    const toastAfter = async (action) => {
      await page.$eval('#toast', (t) => { t.textContent = ''; });
      await action();
      return text(page, 'toast');
    };
    await feed(page, KEPT_WALK);
    const first = await storedText(page);
    await page.evaluate(() => { window.__full = true; });
    for (let i = 0; i < 2; i++) {
      assert.equal(await toastAfter(() => feed(page, KEPT_WALK)),
        'Séance non enregistrée : stockage du navigateur plein ou indisponible. Elle reste affichée tant que la page est ouverte.');
    }
    await page.click('.tab[data-view=seances]');
    // The refused walks stay listed; the stored one cannot be deleted nor the list cleared.
    assert.equal((await cards(page)).length, 3);
    assert.equal(await toastAfter(() => page.click('#history .entry:last-child .del')), 'Historique non modifié : stockage du navigateur indisponible.');
    page.once('dialog', (d) => d.accept());
    assert.equal(await toastAfter(() => page.click('#clearBtn')), 'Historique non modifié : stockage du navigateur indisponible.');
    assert.equal(await storedText(page), first);
    assert.equal((await cards(page)).length, 3);

    // Once the browser stores again, the next walk takes the refused ones along: nothing was lost.
    await page.evaluate(() => { window.__full = false; });
    await feed(page, KEPT_WALK);
    assert.equal((await stored(page)).length, 4);
    assert.equal((await cards(page)).length, 4);
  }, { init });
});

test('CSV export: exact bytes, UTC date in the name after local midnight, object URL revoked 2000 ms later', async () => {
  // The page clock belongs to the whole context: this test has a browser of its own.
  // 00:30 on 3 March in Paris is still 2 March in UTC.
  await withSteppedBrowser(async (context) => {
    const init = () => {
      window.__urls = { made: [], revoked: [], anchors: 0 };
      const make = URL.createObjectURL;
      const revoke = URL.revokeObjectURL;
      URL.createObjectURL = (blob) => {
        const url = make(blob);
        window.__urls.made.push([url, blob.type]);
        return url;
      };
      URL.revokeObjectURL = (url) => {
        window.__urls.revoked.push(url);
        revoke(url);
      };
      new MutationObserver((records) => {
        for (const r of records) for (const n of r.addedNodes) if (n.nodeName === 'A' && n.href.startsWith('blob:')) window.__urls.anchors++;
      }).observe(document, { childList: true, subtree: true });
    };
    await withPage(async (page) => {
      const downloads = [];
      page.on('download', (d) => downloads.push(d));

      await page.click('.tab[data-view=seances]');
      await page.click('#exportBtn');
      await waitText(page, 'toast', 'Aucune séance à exporter.');

      const fixture = [
        { id: 1740900665123, start: 1740900665123, end: 1740902595123, durationS: 1930, distanceM: 2345, steps: 4012, kcal: 155, avgKmh: 3.5 },
        { id: 1740679200000, start: 1740679200000, end: 1740679800000, durationS: 600, distanceM: 800, steps: 1000, kcal: 30, avgKmh: 4 },
        null,
        { id: 'x', start: 'hier', durationS: '1;2', distanceM: 12, steps: '=1+1', kcal: 0.5, avgKmh: 'vite\n' },
      ];
      await seed(page, JSON.stringify(fixture));
      await page.click('.tab[data-view=seances]');
      await page.clock.pauseAt(Date.parse('2025-03-02T23:31:00Z'));
      await page.click('#exportBtn');
      await eventually(() => downloads.length === 1, { what: 'download' });
      const [download] = downloads;
      assert.equal(download.suggestedFilename(), 'seances-ambla-2025-03-02.csv');
      const bytes = await readFile(await download.path());
      const want = [
        'date;duree_s;distance_m;pas;kcal;vitesse_moyenne_kmh',
        '2025-03-02T07:31:05.123Z;1930;2345;4012;155;3.5',
        '2025-02-27T18:00:00.000Z;600;800;1000;30;4',
        ';;12;;0.5;',
      ].join('\n');
      assert.deepEqual(bytes, Buffer.concat([Buffer.from([0xef, 0xbb, 0xbf]), Buffer.from(want, 'utf8')]));

      const urls = () => page.evaluate(() => window.__urls);
      const { made, revoked, anchors } = await urls();
      assert.equal(made.length, 1);
      assert.equal(made[0][1], 'text/csv;charset=utf-8');
      assert.deepEqual(revoked, []);
      assert.equal(anchors, 0, 'the download link never joins the document');
      await page.clock.runFor(1999);
      assert.deepEqual((await urls()).revoked, []);
      await page.clock.runFor(1);
      assert.deepEqual((await urls()).revoked, [made[0][0]]);
    }, { init, timezone: 'Europe/Paris', context });
  }, { time: Date.parse('2025-03-02T23:30:00Z') });
});
