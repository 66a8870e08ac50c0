// Heap allocations the bridge makes per keep-alive request and per status answer, counted by
// heaptrack: each case runs twice, with N and with 2N exchanges over one connection, and the
// difference divided by N leaves out what the start and the end allocate.
//   node bench/allocations.mjs [--requests 2000]
// Prints a table; no figure here is a test. Needs heaptrack (Debian's package of that name).
import { execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import {
  STATUS_QUERY, bridgeBinary, connectTreadmill, familyOf, freePort, machineLine, openReader, sleep, table, takeOption, waitFor,
} from './lib.mjs';

const args = process.argv.slice(2);
const N = Number(takeOption(args, 'requests', '2000'));

// The bridge under heaptrack, with the simulated treadmill and a state folder of its own.
async function startTracked(out) {
  const port = await freePort();
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'ambla-alloc-'));
  const env = { ...process.env, AMBLA_BLE: 'sim', XDG_STATE_HOME: home, XDG_CONFIG_HOME: home };
  const child = spawn('heaptrack', ['-o', out, bridgeBinary, '-addr', `127.0.0.1:${port}`, '-pairing', 'off'],
    { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  await waitFor(async () => {
    if (child.exitCode !== null) throw new Error(`bridge ended: ${stderr}`);
    return get(port, '/api/info').then(() => true, () => false);
  }, 'the bridge under heaptrack', 60000);
  return { port, child, home };
}

async function stopTracked({ child, home }, out) {
  // heaptrack is a shell script that waits for the bridge: Ctrl+C goes to the bridge itself.
  const bridge = familyOf(child.pid).find((pid) => fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').startsWith(bridgeBinary));
  process.kill(bridge ?? child.pid, 'SIGINT');
  await once(child, 'exit');
  fs.rmSync(home, { recursive: true, force: true });
  const file = fs.readdirSync(path.dirname(out)).find((f) => f.startsWith(path.basename(out)));
  const text = execFileSync('heaptrack_print', ['-f', path.join(path.dirname(out), file)], { maxBuffer: 1 << 28 }).toString();
  const calls = Number(text.match(/^calls to allocation functions: (\d+)/m)?.[1]);
  if (!Number.isFinite(calls)) throw new Error(`no count in heaptrack's report of ${file}`);
  return calls;
}

const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
function get(port, target) {
  return new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port, path: target, agent }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    }).on('error', reject);
  });
}

// The exchanges of one case, over one connection.
const CASES = {
  'GET / keep-alive': async (port, count) => { for (let i = 0; i < count; i++) await get(port, '/'); },
  'GET /app.js keep-alive': async (port, count) => { for (let i = 0; i < count; i++) await get(port, '/app.js'); },
  'status query over /ws, 1 client': async (port, count) => {
    const driver = await openReader(`ws://127.0.0.1:${port}/ws`);
    await connectTreadmill(driver);
    for (let i = 0; i < count; i++) {
      const before = driver.arrivals.length;
      driver.ws.send(STATUS_QUERY);
      await waitFor(() => driver.arrivals.length > before, 'the answering frame', 10000);
    }
    driver.close();
    await sleep(200);
  },
};

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ambla-heaptrack-'));
console.log(`# Ambla bench: heap allocations per exchange (heaptrack, ${N} and ${2 * N} exchanges)`);
console.log(`Machine: ${machineLine()}`);
const rows = [];
for (const [name, exchange] of Object.entries(CASES)) {
  const counts = [];
  for (const count of [N, 2 * N]) {
    const out = path.join(dir, `${name.replace(/\W+/g, '-')}-${count}`);
    const bridge = await startTracked(out);
    await exchange(bridge.port, count);
    agent.destroy();
    counts.push(await stopTracked(bridge, out));
  }
  rows.push([name, String(counts[0]), String(counts[1]), ((counts[1] - counts[0]) / N).toFixed(2)]);
}
fs.rmSync(dir, { recursive: true, force: true });
table('Allocations', ['exchange', `calls, ${N}`, `calls, ${2 * N}`, 'per exchange'], rows);
