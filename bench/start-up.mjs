// The page's start in a real browser, where Lighthouse only estimates: the first contentful paint
// and the moment the page is wired (app.js has run: window.__ambla), for each build given, the
// builds alternated round by round. Chromium emulates the network's latency and a slower CPU, so
// that a phone on the bridge's Wi-Fi (a few ms) and one far away (150 ms) can both be seen.
//
//   node bench/start-up.mjs [--rounds 5] [--latency 5,150] [--cpu 4] [BINARY ...]
//
// Without a binary it measures build/ambla (AMBLA_BIN to choose another); the page files are
// embedded at build time, so rebuild the bridge after changing web/.
import { mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { bridgeBinary, machineLine, spread, startBridge, table, takeOption } from './lib.mjs';

// Lighthouse's simulated slow 4G: its throughput, with the latency chosen per row.
const DOWN_BYTES_S = 1638.4e3 / 8;
const UP_BYTES_S = 675e3 / 8;

async function oneLoad(browser, url, { latency, cpu }) {
  const context = await browser.newContext({ serviceWorkers: 'block' });
  try {
    const page = await context.newPage();
    const cdp = await context.newCDPSession(page);
    await cdp.send('Network.enable');
    await cdp.send('Network.emulateNetworkConditions', { offline: false, latency, downloadThroughput: DOWN_BYTES_S, uploadThroughput: UP_BYTES_S });
    await cdp.send('Emulation.setCPUThrottlingRate', { rate: cpu });
    await page.goto(url);
    await page.waitForFunction(() => window.__ambla, null, { polling: 5, timeout: 60000 });
    return await page.evaluate(() => ({
      paint: performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? NaN,
      wired: performance.now(),
    }));
  } finally {
    await context.close();
  }
}

async function main() {
  const args = process.argv.slice(2);
  const rounds = Number(takeOption(args, 'rounds', '5'));
  const latencies = takeOption(args, 'latency', '5,150').split(',').map(Number);
  const cpu = Number(takeOption(args, 'cpu', '4'));
  const binaries = args.length ? args : [bridgeBinary];
  console.log(machineLine());

  // A pairing code of its own, so that the person's is never read or made.
  const configHome = await mkdtemp(path.join(os.tmpdir(), 'ambla-start-up-config-'));
  const bridges = [];
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu', '--disable-quic'] });
  try {
    for (const binary of binaries) bridges.push(await startBridge({ binary, env: { XDG_CONFIG_HOME: configHome } }));
    const figures = new Map();  // "binary latency" → { paint: [], wired: [] }
    for (let round = 0; round < rounds; round++) {
      for (const latency of latencies) {
        // Which build goes first alternates, so that a load that comes and goes falls on both.
        const order = round % 2 ? [...bridges.keys()].reverse() : [...bridges.keys()];
        for (const i of order) {
          const got = await oneLoad(browser, `${bridges[i].base}/`, { latency, cpu });
          const key = `${binaries[i]} ${latency}`;
          const entry = figures.get(key) ?? { paint: [], wired: [] };
          entry.paint.push(got.paint);
          entry.wired.push(got.wired);
          figures.set(key, entry);
        }
      }
    }
    const rows = [];
    for (const latency of latencies) {
      for (const binary of binaries) {
        const { paint, wired } = figures.get(`${binary} ${latency}`);
        rows.push([binary, `${latency} ms`, spread(paint, 0), spread(wired, 0)]);
      }
    }
    table(`Start of the page, ${cpu}x CPU slowdown, ${rounds} rounds: median (min–max) ms`,
      ['build', 'latency', 'first contentful paint', 'page wired'], rows);
  } finally {
    await browser.close();
    for (const bridge of bridges) await bridge.stop();
    await rm(configHome, { recursive: true, force: true });
  }
}

await main();
