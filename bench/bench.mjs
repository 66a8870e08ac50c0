// The bridge beside its peers, on loopback, in alternated rounds: static files against nginx
// (driven by wrk), WebSocket fan-out and a status query's round trip against a Node `ws`
// relay, footprint, start-up time and the page's weight on the wire. Prints markdown tables.
//   node bench/bench.mjs [--rounds N] [--seconds S] [--only static,fanout,roundtrip,footprint,start,weight]
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import {
  STATUS_QUERY, connectTreadmill, contextSwitches, cpuMeter, fdCount, machineLine, median, nginxSite, openReader,
  openReaders, quantile, ratio, root, rssKb, sleep, spread, startBridge, startNginx, startRelay, table, threadCount, waitFor, takeOption, runWrk
} from './lib.mjs';

const args = process.argv.slice(2);
const option = (name, fallback) => takeOption(args, name, fallback);
const ROUNDS = Number(option('rounds', 5));
const SECONDS = Number(option('seconds', 5));
const ONLY = option('only', 'static,fanout,roundtrip,footprint,start,weight').split(',');
const FANOUT_SIZES = option('clients', '1,100,1000').split(',').map(Number);
const out = [];
const note = (text) => { console.log(text); out.push(text); };

note(`# Ambla bench, ${ROUNDS} rounds of ${SECONDS} s`);
note(`Machine: ${machineLine()}`);
note('The machine is shared: figures move with the other work on it; ratios of alternated rounds hold better than absolutes.\n');

// Rounds alternate which side goes first, so that a slow spell of the machine hits both.
async function alternated(sides, measure) {
  const results = Object.fromEntries(sides.map((s) => [s, []]));
  for (let round = 0; round < ROUNDS; round++) {
    const order = round % 2 === 0 ? sides : [...sides].reverse();
    for (const side of order) results[side].push(await measure(side, round));
  }
  return results;
}

const pick = (list, key) => list.map((x) => x[key]);

// ---- Static files: wrk against the bridge and nginx --------------------------------------

async function benchStatic() {
  const site = nginxSite();
  const servers = { bridge: await startBridge(), nginx: await startNginx(site) };
  const rows = [];
  try {
    for (const [label, pathName, close] of [
      ['GET / keep-alive', '/', false], ['GET /app.js keep-alive', '/app.js', false],
      ['GET / Connection: close', '/', true], ['GET /app.js Connection: close', '/app.js', true],
    ]) {
      const r = await alternated(['bridge', 'nginx'], async (side) => {
        const server = servers[side];
        const result = await runWrk(server.base + pathName, { seconds: SECONDS, close, pids: server.pids() });
        if (result.errors) note(`  ${side} ${label}: ${result.errors}`);
        return result;
      });
      rows.push([label, 'req/s (k)', spread(pick(r.bridge, 'rps').map((x) => x / 1000)), spread(pick(r.nginx, 'rps').map((x) => x / 1000)), ratio(pick(r.bridge, 'rps'), pick(r.nginx, 'rps'))]);
      rows.push(['', 'p99 ms', spread(pick(r.bridge, 'p99ms'), 2), spread(pick(r.nginx, 'p99ms'), 2), ratio(pick(r.bridge, 'p99ms'), pick(r.nginx, 'p99ms'))]);
      rows.push(['', 'server CPU µs/request', spread(pick(r.bridge, 'usPerRequest')), spread(pick(r.nginx, 'usPerRequest')), ratio(pick(r.bridge, 'usPerRequest'), pick(r.nginx, 'usPerRequest'))]);
    }
  } finally {
    await servers.bridge.stop();
    await servers.nginx.stop();
    fs.rmSync(site.dir, { recursive: true, force: true });
  }
  out.push(table('Static files (wrk -t2 -c50, no compression asked)', ['request', 'figure', 'bridge', 'nginx', 'bridge ÷ nginx'], rows));
}

// ---- Fan-out: N readers, a driver that asks for status frames -----------------------------

const FRAME_RATE = 20;  // status queries per second from the driver

async function startSide(side) {
  return side === 'bridge' ? startBridge() : startRelay();
}

async function fanoutOnce(side, clients, { stalled = false } = {}) {
  const server = await startSide(side);
  try {
    const driver = await openReader(server.wsUrl);
    if (side === 'bridge') await connectTreadmill(driver);
    const readers = await openReaders(server.wsUrl, clients - 1);
    let stall = null;
    if (stalled) stall = await openStalledClient(server.port, side === 'bridge' ? '/ws' : '/');
    await sleep(500);
    const everyone = [driver, ...readers];
    const starts = everyone.map((r) => r.arrivals.length);
    const pids = server.pids();
    const cpuSpent = cpuMeter(pids);
    const switchesBefore = contextSwitches(pids);
    const rssBefore = rssKb(pids);
    const sendStart = performance.now();
    let sent = 0;
    const timer = setInterval(() => { driver.ws.send(STATUS_QUERY); sent++; }, 1000 / FRAME_RATE);
    await sleep(SECONDS * 1000);
    clearInterval(timer);
    await sleep(1000);  // the last frames arrive
    const cpu = cpuSpent();
    const switches = contextSwitches(pids) - switchesBefore;
    const rssAfter = rssKb(pids);
    // The k-th frame after the start is the same frame at every client that lost none.
    const frames = driver.arrivals.length - starts[0];
    const spreads = [];
    for (let k = 0; k < frames; k++) {
      let first = Infinity, last = -Infinity;
      for (let i = 0; i < everyone.length; i++) {
        const at = everyone[i].arrivals[starts[i] + k];
        if (at === undefined) continue;
        first = Math.min(first, at);
        last = Math.max(last, at);
      }
      if (Number.isFinite(first)) spreads.push(last - first);
    }
    const lost = everyone.reduce((sum, r, i) => sum + Math.max(0, frames - (r.arrivals.length - starts[i])), 0);
    for (const r of everyone) r.close();
    stall?.destroy();
    void sendStart;
    return {
      frames, sent, lost,
      cpuMsPerFrame: cpu / Math.max(1, frames),
      switchesPerFrame: switches / Math.max(1, frames),
      p50: quantile(spreads, 0.5), p99: quantile(spreads, 0.99), max: Math.max(...spreads),
      rssGrowthKb: rssAfter - rssBefore,
    };
  } finally {
    await server.stop();
  }
}

// A client that completes the upgrade and then never reads again.
async function openStalledClient(port, pathName) {
  const socket = net.connect(port, '127.0.0.1');
  await new Promise((resolve, reject) => { socket.once('connect', resolve); socket.once('error', reject); });
  socket.setNoDelay(true);
  socket.write(`GET ${pathName} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
    'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n');
  await new Promise((resolve) => socket.once('data', resolve));
  socket.pause();
  return socket;
}

async function benchFanout() {
  const rows = [];
  const cases = FANOUT_SIZES.map((n) => ({ n, label: `${n}` }));
  cases.push({ n: 100, label: '100 + 1 stalled', stalled: true });
  for (const c of cases) {
    const r = await alternated(['bridge', 'relay'], (side) => fanoutOnce(side, c.n, { stalled: c.stalled }));
    const both = (key, digits, unit = '') => [c.label, `${key}${unit}`, spread(pick(r.bridge, key), digits), spread(pick(r.relay, key), digits), ratio(pick(r.bridge, key), pick(r.relay, key))];
    rows.push(both('cpuMsPerFrame', 3, ' (CPU ms/frame)'));
    rows.push(both('p50', 2, ' spread ms'));
    rows.push(both('p99', 2, ' spread ms'));
    rows.push(both('max', 2, ' spread ms'));
    rows.push(both('switchesPerFrame', 1, ' (context switches/frame)'));
    rows.push([c.label, 'frames lost', spread(pick(r.bridge, 'lost'), 0), spread(pick(r.relay, 'lost'), 0), '']);
    if (c.stalled) rows.push([c.label, 'RSS growth kB', spread(pick(r.bridge, 'rssGrowthKb'), 0), spread(pick(r.relay, 'rssGrowthKb'), 0), '']);
  }
  out.push(table(`Fan-out at ${FRAME_RATE} frames/s for ${SECONDS} s (spread: last minus first arrival of one frame across clients, in the harness)`, ['clients', 'figure', 'bridge', 'Node ws relay', 'bridge ÷ relay'], rows));
}

// ---- A status query's round trip with idle clients ----------------------------------------

async function roundTripOnce(side, idle) {
  const server = await startSide(side);
  try {
    const driver = await openReader(server.wsUrl);
    if (side === 'bridge') await connectTreadmill(driver);
    const readers = await openReaders(server.wsUrl, idle);
    await sleep(300);
    const samples = [];
    for (let i = 0; i < 40; i++) {
      const before = driver.arrivals.length;
      const sentAt = performance.now();
      driver.ws.send(STATUS_QUERY);
      await waitFor(() => driver.arrivals.length > before, 'the answer', 5000);
      samples.push(driver.arrivals[before] - sentAt);
      await sleep(20);
    }
    for (const r of [driver, ...readers]) r.close();
    return { p50: quantile(samples, 0.5), p99: quantile(samples, 0.99) };
  } finally {
    await server.stop();
  }
}

async function benchRoundTrip() {
  const rows = [];
  for (const idle of [0, 100, 1000]) {
    const r = await alternated(['bridge', 'relay'], (side) => roundTripOnce(side, idle));
    rows.push([String(idle), 'p50 ms', spread(pick(r.bridge, 'p50'), 2), spread(pick(r.relay, 'p50'), 2), ratio(pick(r.bridge, 'p50'), pick(r.relay, 'p50'))]);
    rows.push([String(idle), 'p99 ms', spread(pick(r.bridge, 'p99'), 2), spread(pick(r.relay, 'p99'), 2), ratio(pick(r.bridge, 'p99'), pick(r.relay, 'p99'))]);
  }
  out.push(table('Status query round trip (write → answering frame, 40 queries; the bridge includes the simulated treadmill)', ['idle clients', 'figure', 'bridge', 'Node ws relay', 'bridge ÷ relay'], rows));
}

// ---- Footprint --------------------------------------------------------------------------

async function footprintOnce(side) {
  const server = await startSide(side);
  try {
    const figures = {};
    const take = (label) => {
      const pids = server.pids();
      figures[label] = { rss: rssKb(pids) / 1024, threads: threadCount(pids), fds: fdCount(pids) };
    };
    await sleep(300);
    take('idle');
    const hundred = await openReaders(server.wsUrl, 100);
    await sleep(300);
    take('100 clients');
    const more = await openReaders(server.wsUrl, 900);
    await sleep(300);
    take('1000 clients');
    for (const r of [...hundred, ...more]) r.close();
    await waitFor(() => fdCount(server.pids()) <= figures.idle.fds + 2, 'the clients to leave', 10000).catch(() => {});
    await sleep(500);
    take('after they left');
    return figures;
  } finally {
    await server.stop();
  }
}

async function benchFootprint() {
  const r = await alternated(['bridge', 'relay'], footprintOnce);
  const rows = [];
  for (const label of ['idle', '100 clients', '1000 clients', 'after they left']) {
    for (const [key, name, digits] of [['rss', 'RSS MB', 1], ['threads', 'threads', 0], ['fds', 'descriptors', 0]]) {
      const b = r.bridge.map((f) => f[label][key]);
      const n = r.relay.map((f) => f[label][key]);
      rows.push([label, name, spread(b, digits), spread(n, digits), ratio(b, n)]);
    }
  }
  // Each round's own difference: the bound on what stays after a burst is per round.
  const leftOver = (side) => r[side].map((f) => f['after they left'].rss - f.idle.rss);
  rows.push(['after they left', 'RSS over idle MB', spread(leftOver('bridge')), spread(leftOver('relay')), '']);
  const perClient = (side) => r[side].map((f) => ((f['1000 clients'].rss - f.idle.rss) * 1024) / 1000);
  rows.push(['per idle client', 'kB', spread(perClient('bridge')), spread(perClient('relay')), ratio(perClient('bridge'), perClient('relay'))]);
  const site = nginxSite();
  const nginxRss = [];
  for (let i = 0; i < ROUNDS; i++) {
    const nginx = await startNginx(site);
    await sleep(300);
    nginxRss.push(rssKb(nginx.pids()) / 1024);
    await nginx.stop();
  }
  fs.rmSync(site.dir, { recursive: true, force: true });
  rows.push(['idle', 'nginx RSS MB (master + workers)', spread(nginxRss), '', ratio(r.bridge.map((f) => f.idle.rss), nginxRss) + ' (bridge ÷ nginx)']);
  out.push(table('Footprint', ['state', 'figure', 'bridge', 'Node ws relay', 'bridge ÷ relay'], rows));
}

// ---- Start to the first /api/info answer ------------------------------------------------

async function benchStart() {
  const site = nginxSite();
  const r = await alternated(['bridge', 'nginx'], async (side) => {
    const server = side === 'bridge' ? await startBridge() : await startNginx(site);
    const ms = performance.now() - server.startedAt;
    await server.stop();
    return ms;
  });
  fs.rmSync(site.dir, { recursive: true, force: true });
  out.push(table('Start to the first /api/info answer (spawn → 200, polled every 5 ms)', ['figure', 'bridge', 'nginx', 'bridge ÷ nginx'], [
    ['ms', spread(r.bridge, 1), spread(r.nginx, 1), ratio(r.bridge, r.nginx)],
  ]));
}

// ---- The page's weight on the wire -------------------------------------------------------

// Every page file: the document, its modules, style sheet, manifest, icons and service worker.
const PAGE_FILES = ['/', ...fs.readdirSync(path.join(root, 'web')).filter((f) => f !== 'index.html').sort().map((f) => `/${f}`)];

// Bytes of one whole exchange as it crosses the wire (status line, headers, body).
async function exchange(port, pathName, headers) {
  const socket = net.connect(port, '127.0.0.1');
  await new Promise((resolve) => socket.once('connect', resolve));
  socket.end(`GET ${pathName} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n${Object.entries(headers).map(([k, v]) => `${k}: ${v}\r\n`).join('')}\r\n`);
  const chunks = [];
  socket.on('data', (d) => chunks.push(d));
  await new Promise((resolve) => socket.once('close', resolve));
  const data = Buffer.concat(chunks);
  const head = data.subarray(0, data.indexOf('\r\n\r\n')).toString('latin1');
  const etag = head.match(/^etag:\s*(.+)$/im)?.[1]?.trim();
  return { bytes: data.length, status: Number(head.split(' ')[1]), etag };
}

async function pageWeight(port) {
  const totals = { identity: 0, gzip: 0, revisit: 0, revisit304: 0 };
  for (const file of PAGE_FILES) {
    totals.identity += (await exchange(port, file, {})).bytes;
    const first = await exchange(port, file, { 'Accept-Encoding': 'gzip, deflate, br' });
    totals.gzip += first.bytes;
    const again = await exchange(port, file, { 'Accept-Encoding': 'gzip, deflate, br', ...(first.etag ? { 'If-None-Match': first.etag } : {}) });
    totals.revisit += again.bytes;
    if (again.status === 304) totals.revisit304++;
  }
  return totals;
}

async function benchWeight() {
  const site = nginxSite();
  const bridge = await startBridge();
  const nginx = await startNginx(site);
  const b = await pageWeight(bridge.port);
  const n = await pageWeight(nginx.port);
  await bridge.stop();
  await nginx.stop();
  fs.rmSync(site.dir, { recursive: true, force: true });
  const kB = (x) => (x / 1000).toFixed(1);
  out.push(table(`The page on the wire (${PAGE_FILES.length} files, headers included)`, ['load', 'bridge kB', 'nginx kB', 'bridge ÷ nginx'], [
    ['first visit, no compression asked', kB(b.identity), kB(n.identity), (b.identity / n.identity).toFixed(2)],
    ['first visit, gzip accepted', kB(b.gzip), kB(n.gzip), (b.gzip / n.gzip).toFixed(2)],
    [`revisit with the tags (304s: bridge ${b.revisit304}, nginx ${n.revisit304})`, kB(b.revisit), kB(n.revisit), (b.revisit / n.revisit).toFixed(2)],
  ]));
}

const benches = { static: benchStatic, fanout: benchFanout, roundtrip: benchRoundTrip, footprint: benchFootprint, start: benchStart, weight: benchWeight };
for (const name of ONLY) {
  if (!benches[name]) throw new Error(`unknown bench ${name}`);
  try {
    await benches[name]();
  } catch (error) {
    note(`${name}: failed: ${error.message}`);
    process.exitCode = 1;
  }
}
note(`Done: ${machineLine()}`);
if (process.env.AMBLA_BENCH_OUT) fs.writeFileSync(process.env.AMBLA_BENCH_OUT, out.join('\n') + '\n');
void median;
