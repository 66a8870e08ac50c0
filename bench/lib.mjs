// What the benchmarks share: free ports, the processes under test (bridge, nginx, the Node
// relay) with their /proc figures, WebSocket clients, statistics and table printing.
import { execFile, execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import WebSocket from 'ws';

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
export const bridgeBinary = process.env.AMBLA_BIN ?? path.join(root, 'build', 'ambla');
export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** The value after `--name` in `args`, taken out of them (what stays is positional); else `fallback`. */
export function takeOption(args, name, fallback) {
  const i = args.indexOf(`--${name}`);
  return i >= 0 ? args.splice(i, 2)[1] : fallback;
}
/**
 * wrk -t2 -c50 against `url` for `seconds`, each request with `Connection: close` when `close`;
 * `pids` are the server's processes, whose CPU time over the run gives the CPU per request.
 */
export async function runWrk(url, { seconds, close = false, pids }) {
  const wrkArgs = ['-t2', '-c50', `-d${seconds}s`, '--latency'];
  if (close) wrkArgs.push('-H', 'Connection: close');
  const cpuSpent = cpuMeter(pids);
  const { stdout } = await promisify(execFile)('wrk', [...wrkArgs, url], { maxBuffer: 1 << 20 });
  const cpu = cpuSpent();
  const rps = Number(stdout.match(/Requests\/sec:\s+([\d.]+)/)?.[1]);
  const p99 = stdout.match(/^\s+99%\s+([\d.]+)(us|ms|s)/m);
  const p99ms = p99 ? Number(p99[1]) * { us: 0.001, ms: 1, s: 1000 }[p99[2]] : NaN;
  const requests = Number(stdout.match(/(\d+) requests in/)?.[1]);
  const errors = stdout.match(/Non-2xx or 3xx responses: (\d+)|Socket errors: .*/)?.[0] ?? '';
  return { rps, p99ms, requests, errors, usPerRequest: (cpu * 1000) / requests };
}

const CLOCK_TICK_MS = 1000 / Number(execFileSync('getconf', ['CLK_TCK']).toString().trim() || 100);

export async function freePort() {
  const server = net.createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

export async function waitFor(check, what, ms = 15000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(5);
  }
}

// ---- /proc figures of a process and its threads (and, for nginx, its workers) ----------

function readProc(pid, file) {
  try { return fs.readFileSync(`/proc/${pid}/${file}`, 'utf8'); } catch { return ''; }
}

function childrenOf(pid) {
  const text = readProc(pid, `task/${pid}/children`).trim();
  return text ? text.split(/\s+/).map(Number) : [];
}

// The process and every process below it (nginx's workers).
export function familyOf(pid) {
  const out = [pid];
  for (let i = 0; i < out.length; i++) out.push(...childrenOf(out[i]));
  return out;
}

// User + system time the processes spend from now on, in ms: `const spent = cpuMeter(pids)`, then
// `spent()`. Taken from each thread's schedstat, the time it ran in nanoseconds, which is what
// utime + stime count in clock ticks (10 ms each): a figure of a few ms per round, such as one
// client's frames, is then more than a couple of ticks. A thread that ends takes its schedstat
// with it (the bridge replaces its pool's threads after a burst, as when wrk's 50 connections
// close), and its time would be lost: when one of the threads seen at the start is gone, the
// process's own ticks are used instead, which keep the time of ended threads. A kernel without
// schedstat is read in ticks.
export function cpuMeter(pids) {
  const start = pids.map((pid) => ({ pid, ticks: ticksMs(pid), threads: threadsRunNs(pid) }));
  return () => {
    let ms = 0;
    for (const { pid, ticks, threads } of start) {
      const now = threadsRunNs(pid);
      const allStayed = threads && now && [...threads.keys()].every((tid) => now.has(tid));
      if (!allStayed) {
        ms += ticksMs(pid) - ticks;
        continue;
      }
      for (const [tid, ns] of now) ms += (ns - (threads.get(tid) ?? 0)) / 1e6;
    }
    return ms;
  };
}

// Each thread's run time in ns, by thread id; null without schedstat.
function threadsRunNs(pid) {
  if (!readProc(pid, 'schedstat')) return null;
  let tasks;
  try { tasks = fs.readdirSync(`/proc/${pid}/task`); } catch { return null; }
  const threads = new Map();
  for (const tid of tasks) {
    const text = readProc(pid, `task/${tid}/schedstat`);  // '' once it ended
    if (text) threads.set(tid, Number(text.split(' ')[0]) || 0);
  }
  return threads;
}

function ticksMs(pid) {
  const stat = readProc(pid, 'stat');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11] ?? 0) + Number(fields[12] ?? 0)) * CLOCK_TICK_MS;  // utime, stime
}

function statusField(pid, name) {
  const m = readProc(pid, 'status').match(new RegExp(`^${name}:\\s+(\\d+)`, 'm'));
  return m ? Number(m[1]) : 0;
}

export const rssKb = (pids) => pids.reduce((sum, pid) => sum + statusField(pid, 'VmRSS'), 0);
export const threadCount = (pids) => pids.reduce((sum, pid) => sum + statusField(pid, 'Threads'), 0);
export function fdCount(pids) {
  return pids.reduce((sum, pid) => {
    try { return sum + fs.readdirSync(`/proc/${pid}/fd`).length; } catch { return sum; }
  }, 0);
}
export function contextSwitches(pids) {
  let total = 0;
  for (const pid of pids) {
    let tasks = [];
    try { tasks = fs.readdirSync(`/proc/${pid}/task`); } catch { continue; }
    for (const tid of tasks) {
      const text = readProc(pid, `task/${tid}/status`);
      for (const m of text.matchAll(/^(?:non)?voluntary_ctxt_switches:\s+(\d+)/gm)) total += Number(m[1]);
    }
  }
  return total;
}

export function machineLine() {
  const [l1, l5, l15] = os.loadavg().map((x) => x.toFixed(2));
  const cpu = os.cpus()[0]?.model ?? 'unknown CPU';
  // A run pinned with taskset (or limited by its container) has fewer cores than the machine:
  // both counts are said, since the figures depend on the usable ones.
  const usable = os.availableParallelism();
  const cores = usable === os.cpus().length ? `${usable} cores` : `${usable} of ${os.cpus().length} cores usable`;
  return `${cores} (${cpu}), load ${l1} ${l5} ${l15}, ${os.hostname()}, ${new Date().toISOString()}`;
}

// ---- The processes under test -----------------------------------------------------------

async function answersHttp(port, pathName) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    let data = '';
    socket.on('connect', () => socket.write(`GET ${pathName} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n`));
    socket.on('data', (d) => { data += d; });
    socket.on('close', () => resolve(data.startsWith('HTTP/1.1 200')));
    socket.on('error', () => resolve(false));
  });
}

// Whatever the benchmarks started ends with them, even when one fails half way.
const running = new Set();
process.on('exit', () => {
  for (const child of running) child.kill(child.benchSignal ?? 'SIGKILL');
});

function track(child, name) {
  running.add(child);
  child.on('exit', () => running.delete(child));
  const proc = { child, name, pid: child.pid, stderr: '', exited: null };
  child.stderr?.setEncoding('utf8');
  child.stderr?.on('data', (d) => { if (proc.stderr.length < 100000) proc.stderr += d; });
  child.on('exit', (code, signal) => { proc.exited = { code, signal }; });
  proc.pids = () => familyOf(proc.pid);
  proc.stop = async () => {
    if (proc.exited) return;
    child.kill('SIGKILL');
    await once(child, 'exit');
  };
  return proc;
}

// The bridge with the simulated treadmill; `startedAt` is taken just before the spawn.
export async function startBridge({ port, scenario, env = {}, binary = bridgeBinary } = {}) {
  port ??= await freePort();
  // Every client of the bench comes from 127.0.0.1: the caps on connections (512 in all, 64
  // per address) and the newcomers' room (128) are lifted so that 1000 readers fit, as they
  // would from 1000 machines.
  const childEnv = { ...process.env, AMBLA_BLE: 'sim', AMBLA_TEST_MAX_CONNECTIONS: '4000', AMBLA_TEST_MAX_CONNECTIONS_PER_PEER: '4000', AMBLA_TEST_NEWCOMERS: '4000', ...env };
  if (scenario) childEnv.AMBLA_SIM = scenario;
  const startedAt = performance.now();
  const child = spawn(binary, ['-addr', `127.0.0.1:${port}`], { env: childEnv, stdio: ['pipe', 'ignore', 'pipe'] });
  const proc = track(child, 'bridge');
  Object.assign(proc, { port, startedAt, base: `http://127.0.0.1:${port}`, wsUrl: `ws://127.0.0.1:${port}/ws` });
  await waitFor(async () => {
    if (proc.exited) throw new Error(`bridge ended: ${JSON.stringify(proc.exited)} ${proc.stderr}`);
    return answersHttp(port, '/api/info');
  }, 'the bridge');
  return proc;
}

// nginx on its own loopback port and prefix, serving a copy of the page files with the
// bridge's headers: same types, "no-cache" on the document, scripts and style sheet, gzip
// for the types the bridge compresses, ETag (nginx's own), and /api/info as a file.
export function nginxSite() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ambla-bench-nginx-'));
  fs.chmodSync(dir, 0o755);  // nginx's workers run as another user when started as root
  const html = path.join(dir, 'html');
  fs.mkdirSync(path.join(html, 'api'), { recursive: true });
  for (const name of fs.readdirSync(path.join(root, 'web'))) fs.copyFileSync(path.join(root, 'web', name), path.join(html, name));
  fs.writeFileSync(path.join(html, 'api', 'info'), '{"app":"ambla","bridge":true}\n');
  fs.mkdirSync(path.join(dir, 'logs'));
  return { dir, html };
}

function nginxConfig(site, port) {
  // One worker per usable core, as \`auto\` gives on a machine of that size: \`auto\` counts the
  // machine's cores, also in a run pinned with taskset.
  return `worker_processes ${os.availableParallelism()};
pid ${site.dir}/nginx.pid;
error_log ${site.dir}/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path ${site.dir}/tmp;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  types {
    text/html html;
    application/javascript js mjs;
    text/css css;
    image/png png;
    image/svg+xml svg;
    application/manifest+json webmanifest;
  }
  charset_types text/html application/javascript text/css;
  default_type application/json;
  gzip on;
  gzip_comp_level 9;
  gzip_vary on;
  gzip_min_length 0;
  gzip_types application/javascript text/css image/svg+xml application/manifest+json image/png;
  server {
    listen 127.0.0.1:${port};
    root ${site.html};
    location = /api/info { add_header Cache-Control no-store; }
    location ~ \\.(js|css|html)$ { charset utf-8; add_header Cache-Control no-cache; }
    location = / { charset utf-8; add_header Cache-Control no-cache; }
  }
}
`;
}

export async function startNginx(site, { port } = {}) {
  port ??= await freePort();
  const conf = path.join(site.dir, `nginx-${port}.conf`);
  fs.writeFileSync(conf, nginxConfig(site, port));
  const startedAt = performance.now();
  const child = spawn('nginx', ['-p', site.dir, '-c', conf, '-g', 'daemon off;'], { stdio: ['ignore', 'ignore', 'pipe'] });
  child.benchSignal = 'SIGTERM';  // the master ends its workers
  const proc = track(child, 'nginx');
  Object.assign(proc, { port, startedAt, base: `http://127.0.0.1:${port}` });
  proc.stop = async () => {
    if (proc.exited) return;
    child.kill('SIGTERM');  // the master ends its workers
    await once(child, 'exit');
  };
  await waitFor(async () => {
    if (proc.exited) throw new Error(`nginx ended: ${JSON.stringify(proc.exited)} ${proc.stderr}`);
    return answersHttp(port, '/api/info');
  }, 'nginx');
  return proc;
}

export async function startRelay({ port } = {}) {
  port ??= await freePort();
  const child = spawn(process.execPath, [path.join(root, 'bench', 'relay.mjs'), String(port)], { stdio: ['ignore', 'pipe', 'pipe'] });
  const proc = track(child, 'relay');
  Object.assign(proc, { port, wsUrl: `ws://127.0.0.1:${port}/` });
  let out = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (d) => { out += d; });
  await waitFor(() => {
    if (proc.exited) throw new Error(`relay ended: ${proc.stderr}`);
    return out.includes('listening');
  }, 'the relay');
  return proc;
}

// ---- WebSocket clients --------------------------------------------------------------------

// A reader that notes when each frame arrives (ms, this process's clock).
export async function openReader(url, { onFrame } = {}) {
  const ws = new WebSocket(url, { perMessageDeflate: false });
  const reader = { ws, arrivals: [], hello: false, closed: false };
  ws.on('message', (data) => {
    const at = performance.now();
    const text = data.toString();
    if (text.startsWith('{"type":"frame"')) {
      reader.arrivals.push(at);
      onFrame?.(text, at);
    } else if (text.startsWith('{"type":"hello"')) {
      reader.hello = true;
    }
    if (text.includes('"status":"connected"')) reader.connected = true;
    reader.last = text;
  });
  ws.on('close', () => { reader.closed = true; });
  ws.on('error', () => {});
  await new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
    ws.once('unexpected-response', (req, res) => reject(new Error(`HTTP ${res.statusCode} on ${url}`)));
  });
  await waitFor(() => reader.hello, 'hello');
  reader.close = () => ws.terminate();
  return reader;
}

export async function openReaders(url, count) {
  const readers = [];
  // A few at a time: the listen backlog and the harness's one thread both stay sane.
  for (let i = 0; i < count; i += 50) {
    const batch = [];
    for (let j = i; j < Math.min(count, i + 50); j++) batch.push(openReader(url));
    readers.push(...await Promise.all(batch));
  }
  return readers;
}

// Connects the simulated treadmill through the bridge (the relay is always "connected").
export async function connectTreadmill(driver) {
  driver.ws.send(JSON.stringify({ type: 'connect' }));
  await waitFor(() => driver.connected || driver.arrivals.length > 0, 'the treadmill', 20000);
}

export const STATUS_QUERY = JSON.stringify({ type: 'write', data: '6a 05 fd f8 43' });

// ---- Statistics and tables ------------------------------------------------------------------

export function quantile(values, q) {
  if (values.length === 0) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * (sorted.length - 1) + 0.5))];
}

export const median = (values) => quantile(values, 0.5);

// "median (min–max)" of one figure over the rounds.
export function spread(values, digits = 1) {
  const ok = values.filter((v) => Number.isFinite(v));
  if (ok.length === 0) return 'n/a';
  const f = (v) => v.toFixed(digits);
  return `${f(median(ok))} (${f(Math.min(...ok))}–${f(Math.max(...ok))})`;
}

// Ratio of medians, with the range of the per-round ratios.
export function ratio(ours, theirs) {
  const per = ours.map((v, i) => v / theirs[i]).filter((v) => Number.isFinite(v));
  if (per.length === 0) return 'n/a';
  return `${(median(ours) / median(theirs)).toFixed(2)} (${Math.min(...per).toFixed(2)}–${Math.max(...per).toFixed(2)})`;
}

export function table(title, header, rows) {
  const lines = [`### ${title}`, '', `| ${header.join(' | ')} |`, `|${header.map(() => '---').join('|')}|`];
  for (const row of rows) lines.push(`| ${row.join(' | ')} |`);
  lines.push('');
  const text = lines.join('\n');
  console.log(text);
  return text;
}
