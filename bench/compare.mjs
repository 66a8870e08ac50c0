// Two builds of the bridge under the same fan-out, in alternated rounds: CPU and context
// switches per frame and the spread, with the ratio of the second build to the first in each
// round (ratio of the medians, min–max of the rounds' ratios). For holding a change against the build before it.
// With --static PATH, requests/s and CPU per request under wrk -t2 -c50 asking for PATH with
// `Connection: close` instead of the fan-out; with --keep-alive as well, on kept-alive connections.
//   node bench/compare.mjs --clients 1000 [--rounds 6] [--seconds 3] [--static /app.js [--keep-alive]] BEFORE_BINARY AFTER_BINARY
import {
  STATUS_QUERY, connectTreadmill, contextSwitches, cpuMeter, machineLine, openReader, openReaders, quantile, ratio, sleep, spread, startBridge, takeOption, runWrk
} from './lib.mjs';

const args = process.argv.slice(2);
const option = (name, fallback) => takeOption(args, name, fallback);
const CLIENTS = Number(option('clients', 1000));
const ROUNDS = Number(option('rounds', 6));
const SECONDS = Number(option('seconds', 3));
const STATIC_PATH = option('static', null);
const KEEP_ALIVE = args.includes('--keep-alive');
if (KEEP_ALIVE) args.splice(args.indexOf('--keep-alive'), 1);
const builds = args;
if (builds.length !== 2) {
  console.error('usage: node bench/compare.mjs [--clients N] [--rounds N] [--seconds S] [--static PATH [--keep-alive]] BEFORE_BINARY AFTER_BINARY');
  process.exit(2);
}

async function onceStatic(binary) {
  const bridge = await startBridge({ binary });
  try {
    return await runWrk(bridge.base + STATIC_PATH, { seconds: SECONDS, close: !KEEP_ALIVE, pids: bridge.pids() });
  } finally {
    await bridge.stop();
  }
}

async function once(binary) {
  const bridge = await startBridge({ binary });
  try {
    const driver = await openReader(bridge.wsUrl);
    await connectTreadmill(driver);
    const everyone = [driver, ...await openReaders(bridge.wsUrl, CLIENTS - 1)];
    await sleep(500);
    const starts = everyone.map((r) => r.arrivals.length);
    const pids = bridge.pids();
    const cpuSpent = cpuMeter(pids);
    const switchesBefore = contextSwitches(pids);
    const timer = setInterval(() => driver.ws.send(STATUS_QUERY), 50);
    await sleep(SECONDS * 1000);
    clearInterval(timer);
    await sleep(1000);  // the last frames arrive
    // Read before the readers leave: a burst that ends has the bridge replace its pool's threads.
    const cpu = cpuSpent();
    const switches = contextSwitches(pids) - switchesBefore;
    const frames = driver.arrivals.length - starts[0];
    const spreads = [];
    for (let k = 0; k < frames; k++) {
      const arrivals = everyone.map((r, i) => r.arrivals[starts[i] + k]).filter((at) => at !== undefined);
      spreads.push(Math.max(...arrivals) - Math.min(...arrivals));
    }
    for (const r of everyone) r.close();
    return {
      cpu: cpu / frames,
      switches: switches / frames,
      p50: quantile(spreads, 0.5),
      p99: quantile(spreads, 0.99),
    };
  } finally {
    await bridge.stop();
  }
}

console.log(`Machine: ${machineLine()}`);
console.log(STATIC_PATH
  ? `GET ${STATIC_PATH} ${KEEP_ALIVE ? 'on kept-alive connections' : 'with Connection: close'}, wrk -t2 -c50 for ${SECONDS} s, ${ROUNDS} alternated rounds`
  : `${CLIENTS} clients, 20 frames/s for ${SECONDS} s, ${ROUNDS} alternated rounds`);
const results = builds.map(() => []);
for (let round = 0; round < ROUNDS; round++) {
  const order = round % 2 === 0 ? [0, 1] : [1, 0];
  for (const b of order) results[b].push(await (STATIC_PATH ? onceStatic : once)(builds[b]));
}
const figures = STATIC_PATH
  ? [['rps', 'requests/s', 0], ['usPerRequest', 'server CPU µs/request', 1]]
  : [['cpu', 'CPU ms/frame', 3], ['switches', 'context switches/frame', 1], ['p50', 'p50 spread ms', 2], ['p99', 'p99 spread ms', 2]];
console.log('| figure | before | after | after ÷ before |\n|---|---|---|---|');
for (const [key, label, digits] of figures) {
  const [a, b] = results.map((list) => list.map((x) => x[key]));
  console.log(`| ${label} | ${spread(a, digits)} | ${spread(b, digits)} | ${ratio(b, a)} |`);
}
console.log(`\nMachine after: ${machineLine()}`);
