// Service worker of the installable app: keeps a copy of the page so the interface opens without a network.
// Registered by app.js once the page has loaded; the rule is network first, cache as the fallback.

// A new name here is what makes activation drop the previous version's cache.
const CACHE = 'ambla-v2';

// Relative to this script, which sits at the root of the site.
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
  './keys.js',
  './link.js',
  './platform.js',
  './presets.js',
  './protocol.js',
  './sessions.js',
  './speed-profile.js',
  './state.js',
  './theme.js',
  './summary.js',
  './tcx.js',
  './view.js',
  './wake.js',
  './zip.js',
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

self.addEventListener('fetch', (event) => {
  // Anything but GET goes to the network untouched: the browser handles it as if there were no worker.
  if (event.request.method !== 'GET') return;
  event.respondWith(networkFirst(event));
});

async function networkFirst(event) {
  const request = event.request;
  let response;
  try {
    response = await fetch(request);
  } catch {
    return fromCache(request);
  }
  // Every answer is kept, errors included, so that offline the page sees what the server last said.
  // Some cannot be stored (a 206, for one); the page still gets the network's answer.
  const copy = response.clone();
  event.waitUntil(
    caches
      .open(CACHE)
      .then((cache) => cache.put(request, copy))
      .catch(() => {}),
  );
  return response;
}

async function fromCache(request) {
  const cache = await caches.open(CACHE);
  const stored = (await cache.match(request)) || (await cache.match('./index.html'));
  return stored || Response.error();
}
