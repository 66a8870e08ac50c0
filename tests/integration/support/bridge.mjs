// Starts the real bridge process for a test and talks to it over HTTP and WebSocket.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdtempSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const bridgeBinary = process.env.AMBLA_BIN || path.join(root, 'build/ambla');
export const scenario = (name) => path.join(root, 'tests/scenarios', `${name}.json`);

// Waits until check() returns a truthy value, polling; throws with `what` after `ms`.
export async function eventually(check, what, ms = 8000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// The link's search window, shortened for tests: the simulated treadmills answer at once,
// so only the cases where nothing answers wait for it. A test may set its own.
const LINK_TIMINGS = { AMBLA_TEST_LINK_SEARCH_MS: '2500' };

// A configuration folder of the test's own, so that no test reads or writes the person's
// pairing code.
export const testConfigHome = () => mkdtempSync(path.join(tmpdir(), 'ambla-config-'));

// Runs the bridge with the simulated treadmills of `scenarioName` (the default one when
// omitted) and resolves once the banner shows the port.
// A state folder of the test's own: the walks a test's bridge keeps stay with that test.
export const testStateHome = () => mkdtempSync(path.join(tmpdir(), 'ambla-state-'));

// `port` asks for that loopback port (a free one by default); `stop` ends the process at once, as a
// crash or a power cut would, `interrupt` as Ctrl+C does (killed after 5 s if it hangs).
export async function startBridge({ scenarioName, args = [], env = {}, backend = 'sim', configHome, stateHome, port: wanted = 0, bannerMs = 8000 } = {}) {
  const childEnv = {
    ...process.env, ...LINK_TIMINGS, XDG_CONFIG_HOME: configHome ?? testConfigHome(), XDG_STATE_HOME: stateHome ?? testStateHome(), ...env,
  };
  if (!('STATE_DIRECTORY' in env)) delete childEnv.STATE_DIRECTORY;
  if (backend) childEnv.AMBLA_BLE = backend;
  else delete childEnv.AMBLA_BLE;
  if (scenarioName) childEnv.AMBLA_SIM = scenario(scenarioName);
  else if (!('AMBLA_SIM' in env)) delete childEnv.AMBLA_SIM;
  const child = spawn(bridgeBinary, ['-addr', `127.0.0.1:${wanted}`, ...args], { env: childEnv, stdio: ['pipe', 'pipe', 'pipe'] });
  const bridge = { child, stdout: '', stderr: '', exited: null };
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  child.stdout.on('data', (d) => { bridge.stdout += d; });
  child.stderr.on('data', (d) => { bridge.stderr += d; });
  child.on('exit', (code, signal) => {
    bridge.exited = { code, signal };
    // What the bridge started may hold its pipes after it ended (under Wine, a system process
    // started on its behalf lives as long as the wineserver): they are let go once its last
    // output has had a moment to arrive, so that they never keep the test runner alive.
    const letGo = setTimeout(() => { child.stdout.destroy(); child.stderr.destroy(); }, 2000);
    child.once('close', () => clearTimeout(letGo));
  });
  // 'exit' may come before the last of the process's output has been read: a report of a bridge
  // that ended early waits for its pipes to close, so that it shows everything the bridge said.
  const outputClosed = new Promise((resolve) => { child.once('close', resolve); });
  let port;
  try {
    port = await eventually(() => {
      if (bridge.exited) throw new Error(`bridge ended early: ${JSON.stringify(bridge.exited)}`);
      const m = bridge.stdout.match(/Sur cet ordinateur : http:\/\/localhost:(\d+)/);
      return m && Number(m[1]);
    }, 'the banner', bannerMs);
  } catch (error) {
    // A bridge that never showed its banner would outlive the test and keep its runner alive.
    if (!bridge.exited) child.kill('SIGKILL');
    await outputClosed;  // within 2 s of the end, the pipes let go if need be
    error.message += `\nstdout: ${bridge.stdout}\nstderr: ${bridge.stderr}`;
    throw error;
  }
  bridge.port = port;
  bridge.base = `http://127.0.0.1:${port}`;
  bridge.stop = async () => {
    if (bridge.exited) return bridge.exited;
    child.kill('SIGKILL');
    await once(child, 'exit');
    return bridge.exited;
  };
  bridge.interrupt = async () => {
    if (bridge.exited) return bridge.exited;
    const hung = setTimeout(() => child.kill('SIGKILL'), 5000);
    child.kill('SIGINT');
    await once(child, 'exit');
    clearTimeout(hung);
    return bridge.exited;
  };
  return bridge;
}

// A WebSocket client that keeps every message it receives.
export async function openClient(bridge, { headers = {}, origin, protocols, localAddress } = {}) {
  const ws = new WebSocket(`ws://127.0.0.1:${bridge.port}/ws`, protocols, { headers, origin, localAddress });
  const client = {
    ws,
    messages: [],
    closed: null,
    send(message) { ws.send(typeof message === 'string' ? message : JSON.stringify(message)); },
    // The first message from index `from` on that satisfies pred.
    // A wait that fails says what the client had heard, and whether its connection ended.
    async waitFor(pred, what = 'a message', ms = 8000, from = 0) {
      try {
        return await eventually(() => client.messages.slice(from).find(pred), what, ms);
      } catch (error) {
        const last = client.messages.slice(-5).map((m) => m.type + (m.type === 'state' ? `:${m.ble?.status}` : ''));
        error.message += ` (${client.messages.length} messages heard, the last: ${last.join(', ') || 'none'}; ` +
          `${client.closed ? `connection closed, code ${client.closed.code}` : 'connection open'})`;
        throw error;
      }
    },
    states() { return client.messages.filter((m) => m.type === 'state').map((m) => m.ble); },
    logs() { return client.messages.filter((m) => m.type === 'log'); },
    frames() { return client.messages.filter((m) => m.type === 'frame'); },
    close() { ws.terminate(); },
  };
  const waiters = new Set();
  // Resolves as soon as pred holds, checked on every message (no polling).
  client.until = (pred, what = 'a condition', ms = 10000) => new Promise((resolve, reject) => {
    if (pred()) { resolve(); return; }
    const waiter = { pred, resolve };
    waiter.timer = setTimeout(() => { waiters.delete(waiter); reject(new Error(`timed out waiting for ${what}`)); }, ms);
    waiters.add(waiter);
  });
  ws.on('message', (data) => {
    client.messages.push(JSON.parse(data.toString()));
    for (const w of waiters) {
      if (w.pred()) { clearTimeout(w.timer); waiters.delete(w); w.resolve(); }
    }
  });
  ws.on('close', (code) => { client.closed = { code }; });
  await new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
    ws.once('unexpected-response', (req, res) => reject(Object.assign(new Error(`HTTP ${res.statusCode}`), { status: res.statusCode })));
  });
  // The greeting comes once the bridge has registered the client: from then on it gets
  // every broadcast.
  await client.waitFor((m) => m.type === 'hello', 'hello');
  return client;
}

// One raw HTTP/1.1 exchange, so that paths reach the bridge exactly as written.
export async function rawRequest(bridge, text, { localAddress } = {}) {
  const socket = net.connect({ port: bridge.port, host: '127.0.0.1', localAddress });
  await once(socket, 'connect');
  socket.end(text);
  let data = Buffer.alloc(0);
  socket.on('data', (d) => { data = Buffer.concat([data, d]); });
  await once(socket, 'close');
  const headEnd = data.indexOf('\r\n\r\n');
  const head = data.subarray(0, headEnd).toString('latin1').split('\r\n');
  const [, status] = head[0].split(' ');
  const headers = {};
  for (const line of head.slice(1)) {
    const i = line.indexOf(':');
    headers[line.slice(0, i).toLowerCase()] = line.slice(i + 1).trim();
  }
  return { status: Number(status), headers, body: data.subarray(headEnd + 4) };
}

// Status frame helpers: the bridge relays bytes; the tests read the simulated belt's frames.
export function bytesOf(hexText) { return hexText.split(' ').map((h) => parseInt(h, 16)); }
export function bareFrame(bytes) {
  if (bytes.length > 5 && bytes[0] === 0x4d) return bytes.slice(4);
  return bytes;
}
export function statusOf(hexText) {
  const f = bareFrame(bytesOf(hexText));
  if (f[0] !== 0x68 || f.length < 31) return null;
  const u16 = (i) => (f[i] << 8) | f[i + 1];
  const u32 = (i) => ((f[i] << 24) >>> 0) + (f[i + 1] << 16) + (f[i + 2] << 8) + f[i + 3];
  const belt = { 0x18: 'starting', 0x08: 'running', 0x10: 'paused', 0x00: 'stopped' }[f[26] & 0x18];
  return { speed: u16(3) / 1000, target: u16(5) / 1000, distance: u32(7), steps: u32(14), kcal: u16(18), belt };
}
export const QUERY = '6a 05 fd f8 43';
// Action frame for command (4 start/set speed, 2 pause, 0 stop) at a speed in km/h.
export function actionFrame(command, kmh) {
  const f = new Array(23).fill(0);
  f[0] = 0x6a; f[1] = 0x17;
  const speed = Math.round(kmh * 1000);
  f[6] = speed >> 8; f[7] = speed & 0xff;
  f[8] = 5; f[10] = 80; f[12] = command;
  const id = 40271139785n;
  for (let i = 0; i < 8; i++) f[13 + i] = Number((id >> BigInt(8 * (7 - i))) & 0xffn);
  let x = 0;
  for (let i = 1; i <= 20; i++) x ^= f[i];
  f[21] = x; f[22] = 0x43;
  return f.map((b) => b.toString(16).padStart(2, '0')).join(' ');
}

/** Runs `body` with a bridge started with `options`; a failure carries what the bridge said, and the bridge is stopped. */
export async function withBridge(options, body) {
  const bridge = await startBridge(options);
  try {
    return await body(bridge);
  } catch (e) {
    // What the bridge said helps more than a time-out.
    e.message += `\nbridge: ${JSON.stringify(bridge.exited)}\n${bridge.stderr.slice(-3000)}`;
    throw e;
  } finally {
    await bridge.stop();
  }
}
