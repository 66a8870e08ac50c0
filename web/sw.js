// Service worker of the installable app: keeps a copy of the page so the interface opens without a network.
// Registered by app.js once the page has loaded; the rule is network first, cache as the fallback.

// A new name here is what makes activation drop the previous version's cache. v3: the caches of v2
// also hold /api/info and stored error answers, which this version must never serve.
const CACHE = 'ambla-v3';

// Relative to this script, which sits at the root of the site: every file of web/ but this one
// (tests/web/offline.test.mjs holds the list to the folder).
const ASSETS = [
  './',
  './index.html',
  './app.js',
  './backup.js',
  './bridge.js',
  './charts.js',
  './csv.js',
  './days.js',
  './demo.js',
  './exporting.js',
  './fit.js',
  './format.js',
  './history.js',
  './journal.js',
  './journal-view.js',
  './keys.js',
  './link.js',
  './link-phase.js',
  './load.js',
  './notices.js',
  './pairing.js',
  './platform.js',
  './presets.js',
  './program.js',
  './protocol.js',
  './retry.js',
  './sessions.js',
  './settings-form.js',
  './shared-history.js',
  './sound.js',
  './speed-profile.js',
  './start.js',
  './state.js',
  './target.js',
  './theme.js',
  './summary.js',
  './tcx.js',
  './view.js',
  './walk-sync.js',
  './walks-api.js',
  './wake.js',
  './walk-end.js',
  './workout.js',
  './workouts.js',
  './goals.js',
  './cues.js',
  './zip.js',
  './nosleep-media.js',
  './style.css',
  './manifest.webmanifest',
  './icon.svg',
  './icon-192.png',
  './icon-512.png',
];

self.addEventListener('install', (event) => {
  event.waitUntil(
    (async () => {
      const cache = await caches.open(CACHE);
      // addAll fails as a whole on any missing asset, which fails the install and keeps the previous worker.
      await cache.addAll(ASSETS);
      await self.skipWaiting();
    })(),
  );
});

self.addEventListener('activate', (event) => {
  event.waitUntil(
    (async () => {
      const names = await caches.keys();
      await Promise.all(names.filter((name) => name !== CACHE).map((name) => caches.delete(name)));
      // Pages opened before this worker existed are served by it from now on, without a reload.
      await self.clients.claim();
    })(),
  );
});

// The page's own files, by path under this worker's scope; nothing else is ever stored or served from the cache.
const OWN = new Set(ASSETS.map((asset) => new URL(asset, self.registration.scope).pathname));

self.addEventListener('fetch', (event) => {
  const request = event.request;
  // Anything but GET goes to the network untouched: the browser handles it as if there were no worker.
  if (request.method !== 'GET') return;
  const url = new URL(request.url);
  if (url.origin === self.location.origin && OWN.has(url.pathname)) {
    event.respondWith(networkFirst(event));
  } else if (request.mode === 'navigate' && url.origin === self.location.origin) {
    // A page address of the site that is not a file of its own still opens the app offline.
    event.respondWith(fetch(request).catch(() => storedIndex()));
  }
  // Everything else, the bridge's /api/info first of all, is the network's alone: offline it fails,
  // which is how the page learns that the bridge cannot be reached.
});

async function networkFirst(event) {
  const request = event.request;
  let response;
  try {
    response = await fetch(request);
  } catch {
    return fromCache(request);
  }
  // Only a complete, successful answer replaces the stored copy: an error page must not stand in for a file.
  if (response.status === 200 && response.type === 'basic') {
    const copy = response.clone();
    event.waitUntil(
      caches
        .open(CACHE)
        .then((cache) => cache.put(request, copy))
        .catch(() => {}),
    );
  }
  return response;
}

async function fromCache(request) {
  const cache = await caches.open(CACHE);
  // A query string (app.js?v=2) names the same file.
  const stored = (await cache.match(request, { ignoreSearch: true })) || (request.mode === 'navigate' ? await storedIndex() : null);
  return stored || Response.error();
}

async function storedIndex() {
  const stored = await (await caches.open(CACHE)).match('./index.html');
  return stored || Response.error();
}
