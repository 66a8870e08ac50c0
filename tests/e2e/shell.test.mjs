// Browser tests of the installable shell: the service worker's cache and fallbacks, the manifest and icons.
// Each test serves the site from its own port, hence its own origin, so workers and caches never mix.
// Run: node --test tests/e2e/shell.test.mjs
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { fileBrowser } from './support/setup.mjs';
import { startSiteServer } from './shell-support/server.mjs';
import { workerAssets } from './shell-support/worker-assets.mjs';

// What the worker stores, read from the worker itself ('./app.js' is stored as '/app.js').
const ASSETS = workerAssets().map((asset) => asset.slice(1));

// A stuck browser wait fails its test instead of hanging the run; a machine busy with other builds
// takes far longer than an idle one to install a worker and fill its cache, and that is no fault.
const LIMIT = { timeout: 120_000 };

// The worker runs here: it is what these tests are about.
const browser = fileBrowser({ worker: true, phone: false });
const fixtureFiles = new Set();
const openSites = new Set();

after(async () => {
  // Sites of a timed-out test are still listening and would keep the process alive.
  for (const site of openSites) await site.stop();
  // Say so when the page files of the app were stand-ins, so a green run is not mistaken for the real page.
  if (fixtureFiles.size > 0) console.log(`# served from tests/e2e/shell-support/fixture: ${[...fixtureFiles].sort().join(', ')}`);
});

/** Runs body with a fresh site and a fresh page, and always tears both down. */
async function withSite(body) {
  const site = await startSiteServer();
  openSites.add(site);
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  try {
    await body({ site, page, errors });
  } finally {
    for (const name of site.fixtureFiles) fixtureFiles.add(name);
    await page.close();
    await site.stop();
    openSites.delete(site);
  }
}

/** Opens the app and waits until the worker has installed, activated and claimed the page. */
async function openInstalled(site, page) {
  await page.goto(`${site.origin}/`);
  await page.waitForFunction(() => navigator.serviceWorker.controller !== null, null, { timeout: 15000 });
}

/** What a fetch from the page gets: status, content type and body text, or the error's name. */
function pageFetch(page, path, init = {}) {
  return page.evaluate(
    async ([path, init]) => {
      try {
        const response = await fetch(path, init);
        return { status: response.status, type: response.headers.get('content-type'), text: await response.text() };
      } catch (error) {
        return { error: error.name };
      }
    },
    [path, init],
  );
}

/** Paths stored in the cache 'ambla-v3', in the cache's order, without opening (and so creating) it. */
function storedPaths(page) {
  return page.evaluate(async () => {
    if (!(await caches.has('ambla-v3'))) return null;
    const cache = await caches.open('ambla-v3');
    return (await cache.keys()).map((request) => new URL(request.url).pathname);
  });
}

function storedText(page, path) {
  return page.evaluate(async (path) => {
    const response = await (await caches.open('ambla-v3')).match(path);
    return response ? response.text() : null;
  }, path);
}

/** Body of a page file as the site serves it now (the real file, or its stand-in). */
async function served(site, path) {
  const response = await fetch(site.origin + path);
  return response.text();
}

test('the first visit installs the worker, stores the page files, drops other caches and takes control without a reload', LIMIT, async () => {
  await withSite(async ({ site, page, errors }) => {
    // Caches left by an earlier version of the app, and one under an unrelated name.
    site.routes.set('/blank.html', { type: 'text/html; charset=utf-8', body: '<!doctype html><title>vide</title>' });
    await page.goto(`${site.origin}/blank.html`);
    await page.evaluate(async () => {
      await (await caches.open('ambla-v2')).put('old', new Response('ancien'));
      await caches.open('brouillon');
    });

    await page.goto(`${site.origin}/`);
    await page.evaluate(() => {
      window.notReloaded = true;
    });
    await page.waitForFunction(() => navigator.serviceWorker.controller !== null, null, { timeout: 15000 });

    const state = await page.evaluate(async () => {
      const registration = await navigator.serviceWorker.getRegistration();
      return {
        scope: registration.scope,
        script: navigator.serviceWorker.controller.scriptURL,
        caches: await caches.keys(),
        notReloaded: window.notReloaded === true,
      };
    });
    assert.equal(state.scope, `${site.origin}/`);
    assert.equal(state.script, `${site.origin}/sw.js`);
    assert.deepEqual(state.caches, ['ambla-v3']);
    assert.equal(state.notReloaded, true, 'the page was claimed, not reloaded');
    // The assets come first, in their order; the page's own later requests may follow them.
    assert.deepEqual((await storedPaths(page)).slice(0, ASSETS.length), ASSETS);
    for (const path of ['/', '/app.js', '/icon-512.png']) {
      const stored = await page.evaluate(async (path) => {
        const response = await (await caches.open('ambla-v3')).match(path);
        return { status: response.status, size: (await response.arrayBuffer()).byteLength };
      }, path);
      const expected = (await (await fetch(site.origin + path)).arrayBuffer()).byteLength;
      assert.deepEqual(stored, { status: 200, size: expected }, path);
    }
    // From the claim on, the page's requests pass through the worker.
    const [response] = await Promise.all([page.waitForResponse('**/style.css'), pageFetch(page, 'style.css')]);
    assert.equal(response.fromServiceWorker(), true);
    assert.deepEqual(errors, []);
  });
});

test('network first for the page files only: fresh answers win, only successes are stored, and nothing else is ever served from the cache', LIMIT, async () => {
  await withSite(async ({ site, page }) => {
    await openInstalled(site, page);
    const info = { app: 'ambla', ble: { available: true, status: 'idle' }, bridge: true, version: '1.2.0' };
    site.routes.set('/api/info', {
      type: 'application/json; charset=utf-8',
      headers: { 'Cache-Control': 'no-store' },
      body: `${JSON.stringify(info)}\n`,
    });
    site.routes.set('/style.css', { type: 'text/css; charset=utf-8', body: 'body { color: red; }' });
    site.routes.set('/absent.txt', { status: 404, body: "404 page not found\n" });
    const infoRequest = { cache: 'no-store', headers: { Accept: 'application/json' } };

    // Online: every answer comes from the server, whatever is stored; a page file's success replaces its copy.
    const before = site.requests.length;
    assert.equal((await pageFetch(page, 'style.css')).text, 'body { color: red; }');
    assert.deepEqual(JSON.parse((await pageFetch(page, 'api/info', infoRequest)).text), info);
    assert.equal((await pageFetch(page, 'absent.txt')).status, 404);
    assert.equal(site.requests.length - before, 3, 'each request reached the server');
    await page.waitForFunction(
      async () => (await (await caches.open('ambla-v3')).match('style.css'))?.text().then((t) => t.includes('red')),
      null,
      { timeout: 5000 },
    );
    // A failed answer for a page file is passed on and never stored over the good copy.
    site.routes.set('/app.js', { status: 500, body: 'panne' });
    assert.equal((await pageFetch(page, 'app.js')).status, 500);
    site.routes.delete('/app.js');
    const stored = await storedPaths(page);
    for (const path of ['/api/info', '/absent.txt']) assert.ok(!stored.includes(path), `${path} stored: ${stored}`);
    assert.equal((await page.evaluate(async () => (await (await caches.open('ambla-v3')).match('app.js')).status)), 200);

    await site.stop();
    const index = await storedText(page, '/index.html');
    const app = await storedText(page, '/app.js');
    const offline = [
      { what: 'a changed file gives its last good answer', path: 'style.css', status: 200, text: 'body { color: red; }' },
      { what: 'a file whose last answer failed gives its last good one', path: 'app.js', status: 200, text: app },
      { what: 'a query string names the same file', path: 'app.js?v=2', status: 200, text: app },
      { what: "the bridge's info document is never served from the cache", path: 'api/info', init: infoRequest, error: 'TypeError' },
      { what: 'an address that is not a page file fails as without a worker', path: 'absent.txt', error: 'TypeError' },
      { what: 'nor is any other address answered with the index page', path: 'icon-64.png', error: 'TypeError' },
    ];
    for (const { what, path, init, status, text, error } of offline) {
      const result = await pageFetch(page, path, init);
      if (error) assert.deepEqual(result, { error }, what);
      else assert.deepEqual({ status: result.status, text: result.text }, { status, text }, what);
    }
    assert.ok(index.includes('<title>Ambla</title>'));

    // Back online, the server is asked first again.
    await site.start();
    site.routes.set('/style.css', { type: 'text/css; charset=utf-8', body: 'body { color: blue; }' });
    assert.equal((await pageFetch(page, 'style.css')).text, 'body { color: blue; }');
  });
});

test('reloaded with the bridge stopped, the page says it is offline and the bridge unreachable, and finds it again by itself', LIMIT, async () => {
  await withSite(async ({ site, page }) => {
    const info = { app: 'ambla', ble: { available: true, status: 'idle' }, bridge: true, version: '1.2.0' };
    site.routes.set('/api/info', { type: 'application/json; charset=utf-8', headers: { 'Cache-Control': 'no-store' }, body: JSON.stringify(info) });
    await openInstalled(site, page);
    await page.waitForFunction(() => document.body.dataset.bridge === 'on');

    await site.stop();
    await page.reload({ waitUntil: 'load' });
    await page.waitForFunction(() => document.body.dataset.bridge === 'unreachable', null, { timeout: 10000 });
    assert.equal(await page.textContent('#beltLbl'), 'Hors ligne');
    assert.equal(await page.textContent('#notice'),
      'Hors ligne : le pont qui sert cette page ne répond pas. Vérifie que l’ordinateur est allumé et sur le même réseau ; la page le retrouvera seule.');
    await page.waitForFunction(() => /^Pont injoignable — nouvel essai dans \d+ s$/.test(document.getElementById('linkStatus').textContent));

    // The bridge is back: the page finds it at its next try, without a reload.
    await site.start();
    // Back on the network: the browser says so, and the page asks at once rather than at the end of its wait.
    await page.evaluate(() => window.dispatchEvent(new Event('online')));
    await page.waitForFunction(() => document.body.dataset.bridge === 'on'
      && document.getElementById('linkStatus').textContent === 'Reconnecté', null, { timeout: 10000 });
    assert.match(await page.textContent('#notice'), /^Pont local/);
  });
});

test('with the server stopped, a reload is served by the worker from its cache and shows the page', LIMIT, async () => {
  await withSite(async ({ site, page, errors }) => {
    await openInstalled(site, page);
    const index = await served(site, '/index.html');
    await site.stop();

    const responses = [];
    page.on('response', (response) => responses.push(response));
    const reload = await page.reload({ waitUntil: 'load' });
    assert.equal(reload.status(), 200);
    assert.equal(reload.fromServiceWorker(), true);
    assert.equal(await reload.text(), index);
    assert.equal(await page.title(), 'Ambla');
    // app.js is asked for after the first paint, which may come after the load event.
    await page.waitForFunction(() => window.__ambla);
    for (const name of ['load.js', 'app.js', 'style.css']) {
      const response = responses.find((r) => new URL(r.url()).pathname === `/${name}`);
      assert.ok(response, `${name} was requested`);
      assert.equal(response.status(), 200, name);
      assert.equal(response.fromServiceWorker(), true, name);
    }
    assert.ok(await page.evaluate(() => document.styleSheets.length > 0), 'the style sheet applies');

    // A page address that was never stored opens the app rather than the browser's error page.
    const deep = await page.goto(`${site.origin}/accueil`);
    assert.equal(deep.status(), 200);
    assert.equal(await deep.text(), index);
    assert.equal(await page.title(), 'Ambla');
    assert.deepEqual(errors, []);
  });
});

test('requests other than GET bypass the worker and are never stored', LIMIT, async () => {
  await withSite(async ({ site, page }) => {
    await openInstalled(site, page);
    site.routes.set('/echo', { body: 'reçu' });

    const [post] = await Promise.all([
      page.waitForResponse((r) => r.request().method() === 'POST'),
      pageFetch(page, 'echo', { method: 'POST', body: 'x' }),
    ]);
    assert.equal(post.fromServiceWorker(), false);
    assert.ok(site.requests.some((r) => r.method === 'POST' && r.path === '/echo'));
    assert.equal(await storedText(page, '/echo'), null);

    // Offline, a POST fails as it would without a worker instead of receiving the stored index page.
    await site.stop();
    assert.deepEqual(await pageFetch(page, 'echo', { method: 'POST', body: 'x' }), { error: 'TypeError' });
    // Not a page file: a GET of it is never answered from the cache either.
    assert.deepEqual(await pageFetch(page, 'echo'), { error: 'TypeError' }, 'a GET of the same address fails too');
  });
});

test('an asset missing at installation leaves no worker in charge, and a later visit installs it', LIMIT, async () => {
  await withSite(async ({ site, page }) => {
    site.routes.set('/icon-512.png', { status: 404, body: "404 page not found\n" });
    await page.goto(`${site.origin}/`);
    // Joins the page's own registration (or repeats it, if that one already failed) and waits for its outcome.
    const settle = () =>
      page.evaluate(async () => {
        if (document.readyState !== 'complete') await new Promise((resolve) => addEventListener('load', resolve));
        const registration = await navigator.serviceWorker.register('./sw.js');
        const worker = registration.installing || registration.waiting || registration.active;
        const done = () => worker.state === 'activated' || worker.state === 'redundant';
        if (!done()) {
          await new Promise((resolve) => worker.addEventListener('statechange', () => done() && resolve()));
        }
        return worker.state;
      });
    assert.equal(await settle(), 'redundant');
    assert.equal(await page.evaluate(() => navigator.serviceWorker.controller), null);
    assert.deepEqual((await storedPaths(page)) ?? [], [], 'nothing was stored');

    site.routes.delete('/icon-512.png');
    await page.reload();
    assert.equal(await settle(), 'activated');
    await page.waitForFunction(() => navigator.serviceWorker.controller !== null, null, { timeout: 15000 });
    assert.deepEqual((await storedPaths(page)).slice(0, ASSETS.length), ASSETS);
  });
});

test("a new version of the worker takes over the open page at once and removes the previous version's cache", LIMIT, async () => {
  await withSite(async ({ site, page }) => {
    await openInstalled(site, page);
    const current = await served(site, '/sw.js');
    const cacheName = /(["'])ambla-v3\1/g;
    assert.match(current, cacheName);
    site.routes.set('/sw.js', {
      type: 'application/javascript; charset=utf-8',
      headers: { 'Cache-Control': 'no-cache' },
      body: current.replace(cacheName, '$1ambla-v4$1'),
    });
    const caches = await page.evaluate(async () => {
      const changed = new Promise((resolve) => navigator.serviceWorker.addEventListener('controllerchange', resolve));
      await (await navigator.serviceWorker.getRegistration()).update();
      await changed;
      // The page changes hands as the new worker starts activating; its clean-up ends with 'activated'.
      const worker = navigator.serviceWorker.controller;
      if (worker.state !== 'activated') {
        await new Promise((resolve) => worker.addEventListener('statechange', () => worker.state === 'activated' && resolve()));
      }
      return caches.keys();
    });
    assert.deepEqual(caches, ['ambla-v4']);
    const stored = await page.evaluate(async () => (await (await caches.open('ambla-v4')).keys()).length);
    assert.ok(stored >= ASSETS.length);
  });
});

test('the manifest has its members in order and Chromium finds the app installable', LIMIT, async () => {
  await withSite(async ({ site, page }) => {
    const expected = {
      name: 'Ambla',
      short_name: 'Ambla',
      description: "Pilotage d'un tapis de marche PitPat en Bluetooth, sans publicité.",
      start_url: './index.html',
      scope: './',
      display: 'standalone',
      orientation: 'portrait',
      background_color: '#0a0c0b',
      theme_color: '#0a0c0b',
      lang: 'fr',
      icons: [
        { src: 'icon-192.png', sizes: '192x192', type: 'image/png', purpose: 'any' },
        { src: 'icon-512.png', sizes: '512x512', type: 'image/png', purpose: 'any' },
        { src: 'icon-512.png', sizes: '512x512', type: 'image/png', purpose: 'maskable' },
      ],
    };
    // Compared as text so that the order of members counts.
    const manifest = JSON.parse(await served(site, '/manifest.webmanifest'));
    assert.equal(JSON.stringify(manifest), JSON.stringify(expected));

    await openInstalled(site, page);
    const cdp = await page.context().newCDPSession(page);
    const { url, errors } = await cdp.send('Page.getAppManifest');
    assert.equal(url, `${site.origin}/manifest.webmanifest`);
    assert.deepEqual(errors, []);
    const { installabilityErrors } = await cdp.send('Page.getInstallabilityErrors');
    assert.deepEqual(installabilityErrors, []);
    await cdp.detach();
  });
});

test("icon.svg draws the same picture as icon-512.png, apart from the raster's darker hollow", LIMIT, async () => {
  await withSite(async ({ site, page }) => {
    site.routes.set('/blank.html', { type: 'text/html; charset=utf-8', body: '<!doctype html><title>vide</title>' });
    await page.goto(`${site.origin}/blank.html`);
    const { strong, soft } = await page.evaluate(async () => {
      const draw = async (src) => {
        const image = new Image();
        image.src = src;
        await image.decode();
        const canvas = new OffscreenCanvas(512, 512);
        const context = canvas.getContext('2d');
        context.drawImage(image, 0, 0, 512, 512);
        return context.getImageData(0, 0, 512, 512).data;
      };
      const [vector, raster] = [await draw('icon.svg'), await draw('icon-512.png')];
      let strong = 0;
      let soft = 0;
      for (let i = 0; i < vector.length; i += 4) {
        let difference = 0;
        for (let c = 0; c < 4; c++) difference = Math.max(difference, Math.abs(vector[i + c] - raster[i + c]));
        const hollow = raster[i] === 1 && raster[i + 1] === 1 && raster[i + 2] === 1 && raster[i + 3] === 255;
        if (difference > 100) strong++;
        else if (difference > 4 && !hollow) soft++;
      }
      return { strong, soft };
    });
    console.log(`# icon.svg vs icon-512.png: ${strong} pixels differ by more than 100 levels, ${soft} by 5 to 100`);
    // Chromium's anti-aliasing of curves is off by up to about 80 levels on edge pixels, and only there: a
    // shape moved by one unit gives a band of full differences, a changed colour or opacity thousands of small ones.
    assert.ok(strong <= 10, `${strong} pixels differ by more than 100 levels`);
    assert.ok(soft < 3000, `${soft} pixels differ by 5 to 100 levels`);
  });
});
