// Static server for the shell's browser tests: serves web/ under the bridge's names and content types, and can
// be stopped and started again on the same port so a test can take the site offline and bring it back.
// Page files another part of the app has not written yet come from fixture/ instead. AMBLA_WEB_DIR points it at
// another copy of the page tree, to try a changed file without touching the shared one.
import { createServer } from 'node:http';
import { readdirSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { extname, join } from 'node:path';

const WEB = process.env.AMBLA_WEB_DIR || new URL('../../../web/', import.meta.url).pathname;
const FIXTURE = new URL('./fixture/', import.meta.url).pathname;

// The headers the bridge sends for the page's files, by extension: the page's own code is checked
// at every load, its images and manifest may be kept.
const SCRIPT = 'application/javascript; charset=utf-8';
const KINDS = {
  '.html': { type: 'text/html; charset=utf-8', noCache: true },
  '.js': { type: SCRIPT, noCache: true },
  '.css': { type: 'text/css; charset=utf-8', noCache: true },
  '.webmanifest': { type: 'application/manifest+json', noCache: false },
  '.svg': { type: 'image/svg+xml', noCache: false },
  '.png': { type: 'image/png', noCache: false },
};

/** The page files served, by name: those of web/ and the stand-ins of fixture/. */
export const PAGE_FILES = Object.fromEntries(
  [...new Set([...readdirSync(WEB), ...readdirSync(FIXTURE)])]
    .filter((name) => KINDS[extname(name)])
    .map((name) => [name, KINDS[extname(name)]]),
);

async function readPageFile(name) {
  try {
    return { body: await readFile(join(WEB, name)), fromFixture: false };
  } catch {
    // Only stand-ins for files of the page that are missing from web/; the shell's own files must be real.
    return { body: await readFile(join(FIXTURE, name)), fromFixture: true };
  }
}

/**
 * Starts the server on a free port of 127.0.0.1. `routes` maps a path to a fixed answer
 * ({ status, type, body, headers }) that replaces the file; `requests` records every request seen.
 */
export async function startSiteServer() {
  const routes = new Map();
  const requests = [];
  const fixtureFiles = new Set();
  const sockets = new Set();

  const server = createServer(async (req, res) => {
    const path = new URL(req.url, 'http://x').pathname;
    requests.push({ method: req.method, path });
    const route = routes.get(path);
    if (route) {
      res.writeHead(route.status ?? 200, { 'Content-Type': route.type ?? 'text/plain; charset=utf-8', ...route.headers });
      res.end(route.body ?? '');
      return;
    }
    const name = path === '/' ? 'index.html' : path.slice(1);
    const file = Object.hasOwn(PAGE_FILES, name) ? PAGE_FILES[name] : null;
    let found = null;
    if (file) {
      try {
        found = await readPageFile(name);
      } catch {
        found = null;
      }
    }
    if (!found) {
      res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8', 'X-Content-Type-Options': 'nosniff' });
      res.end("404 page not found\n");
      return;
    }
    if (found.fromFixture) fixtureFiles.add(name);
    const headers = { 'Content-Type': file.type, 'Content-Length': found.body.length };
    if (file.noCache) headers['Cache-Control'] = 'no-cache';
    res.writeHead(200, headers);
    res.end(req.method === 'HEAD' ? undefined : found.body);
  });
  server.on('connection', (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  });

  let port = 0;
  const listen = () =>
    new Promise((resolve, reject) => {
      server.once('error', reject);
      server.listen(port, '127.0.0.1', () => {
        server.off('error', reject);
        port = server.address().port;
        resolve();
      });
    });
  await listen();

  return {
    routes,
    requests,
    fixtureFiles,
    get origin() {
      return `http://127.0.0.1:${port}`;
    },
    /** Refuses connections from now on, like a bridge that was closed; kept-alive sockets are cut too. */
    stop: () =>
      new Promise((resolve) => {
        server.close(() => resolve());
        for (const socket of sockets) socket.destroy();
      }),
    /** Listens again on the same port, so the site keeps its origin and its service worker. */
    start: listen,
  };
}
