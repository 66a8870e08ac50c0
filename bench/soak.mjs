// Runs the bridge for a while under churn and checks that it holds: 10 steady readers stay
// and count frames, up to 1000 other clients keep connecting and leaving, and random clients
// send connect, disconnect, writes and junk against a simulated treadmill that loses its link.
// Every 10 s, with only the steady readers left on, it prints resident memory, threads and
// descriptors; at the end a verdict: growth between the first settled sample and the last,
// a steady reader dropped, or the bridge gone, fail the run (exit status 1).
//   node bench/soak.mjs [--seconds 60] [--churn 1000]
import path from 'node:path';
import {
  STATUS_QUERY, fdCount, machineLine, openReader, root, rssKb, sleep, startBridge, threadCount, takeOption
} from './lib.mjs';

const args = process.argv.slice(2);
const option = (name, fallback) => Number(takeOption(args, name, fallback));
const SECONDS = option('seconds', 60);
const CHURN = option('churn', 1000);
const PERIOD_MS = 10000;
const SETTLE_MS = 1500;
// Allowed between the first settled sample and the last: the allocator keeps some memory
// it got back, a link attempt may hold a thread or a descriptor at the moment of a sample.
const LIMITS = { rssKb: 4096, threads: 3, fds: 6 };

let seed = 12345;
const random = () => {
  seed = (seed * 1103515245 + 12345) % 2147483648;
  return seed / 2147483648;
};
const below = (n) => Math.floor(random() * n);

const JUNK = [
  '{"type":"connect"}', STATUS_QUERY, '{"type":"write","data":"zz"}',
  '{"type":"write","data":"6a 05 fd f8 43 6a"}', '{"type":"write"}', 'not json', '{"type":7}', '[]',
  `{"type":"write","data":"${'ab '.repeat(300)}"}`, '{"type":"unknown","name":"x"}',
];

console.log(`soak: ${SECONDS} s, ${CHURN} churning clients; ${machineLine()}`);
const bridge = await startBridge({ scenario: path.join(root, 'bench', 'soak-faults.json') });
const url = bridge.wsUrl;
const steady = [];
for (let i = 0; i < 10; i++) steady.push(await openReader(url));

const churners = new Set();
let connects = 0, refused = 0, sends = 0;
let running = true;

async function churnOnce() {
  if (churners.size < CHURN && random() < 0.7) {
    const batch = Math.min(50, CHURN - churners.size);
    const opened = await Promise.allSettled(Array.from({ length: batch }, () => openReader(url)));
    for (const r of opened) {
      if (r.status === 'fulfilled') { churners.add(r.value); connects++; } else refused++;
    }
  }
  const list = [...churners];
  for (let i = 0; i < Math.min(list.length, 40); i++) {
    const c = list[below(list.length)];
    const roll = random();
    if (roll < 0.4) {
      c.close();
      churners.delete(c);
    } else if (roll < 0.5) {
      c.ws.pause();  // stops reading for a while: the bridge must not wait for it
      setTimeout(() => c.ws.resume(), below(3000));
    } else if (c.ws.readyState === 1) {
      // Now and then somebody disconnects the treadmill; the steady page connects it again.
      c.ws.send(random() < 0.01 ? '{"type":"disconnect"}' : JUNK[below(JUNK.length)]);
      sends++;
    }
  }
}

// The page's poll: the first steady reader asks for a status frame now and then, and
// reconnects the treadmill when its link was lost.
let linkState = 'idle';
steady[0].ws.on('message', (data) => {
  const m = data.toString().match(/^\{"type":"state","ble":\{[^}]*"status":"(\w+)"/);
  if (m) linkState = m[1];
});
const poll = setInterval(() => {
  if (steady[0].ws.readyState !== 1) return;
  steady[0].ws.send(STATUS_QUERY);
  if (linkState === 'idle' || linkState === 'error') steady[0].ws.send('{"type":"connect"}');
}, 250);

const samples = [];
const sample = () => {
  const pids = bridge.pids();
  const s = { t: samples.length * PERIOD_MS / 1000, rssKb: rssKb(pids), threads: threadCount(pids), fds: fdCount(pids) };
  samples.push(s);
  console.log(`soak: t=${String(s.t).padStart(4)} s  RSS ${(s.rssKb / 1024).toFixed(1)} MB  threads ${s.threads}  descriptors ${s.fds}  ` +
    `(connects ${connects}, refused ${refused}, messages ${sends})`);
};

const end = Date.now() + SECONDS * 1000;
sample();
while (running && Date.now() < end && !bridge.exited) {
  const periodEnd = Math.min(end, Date.now() + PERIOD_MS) - SETTLE_MS;
  while (Date.now() < periodEnd && !bridge.exited) {
    await churnOnce();
    await sleep(20);
  }
  for (const c of churners) c.close();
  churners.clear();
  await sleep(SETTLE_MS);
  sample();
  if (Date.now() >= end) running = false;
}
clearInterval(poll);
await sleep(500);

const counts = steady.map((r) => r.arrivals.length);
const most = Math.max(...counts);
const lost = counts.reduce((sum, n) => sum + (most - n), 0);
const dropped = steady.filter((r) => r.closed).length;
console.log(`soak: steady readers got ${Math.min(...counts)}–${most} frames; lost ${lost} in all; ${dropped} dropped`);

const problems = [];
if (bridge.exited) problems.push(`the bridge ended: ${JSON.stringify(bridge.exited)}\n${bridge.stderr.slice(-2000)}`);
if (dropped > 0) problems.push(`${dropped} steady readers were disconnected`);
if (most === 0) problems.push('no frame reached the steady readers');
if (samples.length >= 3) {
  const first = samples[1], last = samples.at(-1);
  for (const key of Object.keys(LIMITS)) {
    if (last[key] - first[key] > LIMITS[key]) problems.push(`${key} grew from ${first[key]} to ${last[key]} (allowed ${LIMITS[key]})`);
  }
}
for (const r of steady) r.close();
await bridge.stop();
if (problems.length === 0) {
  console.log('soak: verdict: holds (no growth, no steady reader dropped)');
} else {
  console.log(`soak: verdict: FAILS\n  ${problems.join('\n  ')}`);
  process.exitCode = 1;
}
