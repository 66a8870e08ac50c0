// A CPU profile of the bridge under the fan-out load: N readers, a driver asking for status
// frames at 20 per second, `perf record -e cpu-clock -g` on the bridge for the measured part.
// With --static PATH, under wrk -t2 -c50 asking for PATH with `Connection: close` instead.
// Prints the top of `perf report --no-children`; the recording stays in the file given.
//   node bench/profile.mjs [--clients 1000] [--static /app.js] [--seconds 10] [--out /tmp/ambla.perf.data]
//                          [--call-graph fp|dwarf] [--report-only]
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { execFileSync } from 'node:child_process';
import { STATUS_QUERY, connectTreadmill, contextSwitches, cpuMeter, machineLine, openReader, openReaders, runWrk, sleep, startBridge, takeOption } from './lib.mjs';

const args = process.argv.slice(2);
const option = (name, fallback) => takeOption(args, name, fallback);
const CLIENTS = Number(option('clients', 1000));
const SECONDS = Number(option('seconds', 10));
const OUT = option('out', '/tmp/ambla.perf.data');
// fp walks the kernel's stacks only (the bridge is built without frame pointers); dwarf
// unwinds the bridge's own too, at a much larger recording.
const CALL_GRAPH = option('call-graph', 'fp');
const REPORT_ONLY = args.includes('--report-only');  // summarise an earlier recording in --out
const STATIC_PATH = option('static', null);
const FRAME_RATE = 20;

if (!REPORT_ONLY) await (STATIC_PATH ? recordStatic() : record());

async function recordStatic() {
  console.log(`Machine: ${machineLine()}`);
  const bridge = await startBridge();
  try {
    const perf = spawn('perf', ['record', '-e', 'cpu-clock', '--call-graph', CALL_GRAPH, '-p', String(bridge.pid), '-o', OUT], { stdio: ['ignore', 'ignore', 'inherit'] });
    await sleep(500);
    const { rps, usPerRequest } = await runWrk(bridge.base + STATIC_PATH, { seconds: SECONDS, close: true, pids: bridge.pids() });
    perf.kill('SIGINT');
    await once(perf, 'exit');
    console.log(`GET ${STATIC_PATH} Connection: close: ${(rps / 1000).toFixed(1)} k requests/s, ${usPerRequest.toFixed(1)} CPU µs/request`);
  } finally {
    await bridge.stop();
  }
}

async function record() {
console.log(`Machine: ${machineLine()}`);
const bridge = await startBridge();
try {
  const driver = await openReader(bridge.wsUrl);
  await connectTreadmill(driver);
  const readers = await openReaders(bridge.wsUrl, CLIENTS - 1);
  await sleep(500);
  const perf = spawn('perf', ['record', '-e', 'cpu-clock', '--call-graph', CALL_GRAPH, '-p', String(bridge.pid), '-o', OUT], { stdio: ['ignore', 'ignore', 'inherit'] });
  await sleep(500);
  const pids = bridge.pids();
  const cpuSpent = cpuMeter(pids);
  const switchesBefore = contextSwitches(pids);
  const framesBefore = driver.arrivals.length;
  const timer = setInterval(() => driver.ws.send(STATUS_QUERY), 1000 / FRAME_RATE);
  await sleep(SECONDS * 1000);
  clearInterval(timer);
  await sleep(1000);
  const frames = driver.arrivals.length - framesBefore;
  const cpu = cpuSpent();
  const switches = contextSwitches(pids) - switchesBefore;
  perf.kill('SIGINT');
  await once(perf, 'exit');
  console.log(`${CLIENTS} clients, ${frames} frames: ${(cpu / frames).toFixed(3)} CPU ms/frame, ${(switches / frames).toFixed(1)} switches/frame`);
  for (const r of [driver, ...readers]) r.close();
} finally {
  await bridge.stop();
}
}
const report = execFileSync('perf', ['report', '-i', OUT, '--no-children', '--stdio', '-g', 'none', '--percent-limit', '0.7'], { encoding: 'utf8', maxBuffer: 1 << 26 });
console.log(report.split('\n').filter((l) => l && !l.startsWith('#')).slice(0, 40).map((l) => l.slice(0, 180)).join('\n'));
console.log('\nShare of samples by kind (whole stack for kernel time, the leaf function otherwise):');
for (const [kind, share] of summarise(execFileSync('perf', ['script', '-i', OUT, '-F', 'ip,sym,dso'], { encoding: 'utf8', maxBuffer: 1 << 30 }))) {
  console.log(`  ${(share * 100).toFixed(1).padStart(5)} %  ${kind}`);
}

// Sorts each sample into one kind. Kernel time goes by the call that led there: futex and
// the scheduler are locking and scheduling, socket calls are TCP, timerfd is timers; user
// time by its leaf function.
function summarise(script) {
  const kernelKinds = [
    [/futex|__schedule|schedule_hrtimeout|finish_task_switch|try_to_wake_up|sched_yield/, 'locking and scheduling (kernel: futex, wake-ups, switches)'],
    [/timerfd/, 'timers'],
    [/__sys_accept|do_accept|inet_accept|inet_csk_accept/, 'accept (kernel)'],
    [/__x64_sys_close|__fput|sock_close|tcp_close|inet_release/, 'close (kernel)'],
    [/getpeername|getsockname|setsockopt|sys_ioctl|sys_fcntl/, 'socket options and addresses (kernel: getpeername, TCP_NODELAY, FIONBIO)'],
    [/tcp_|sendmsg|recvmsg|sock_|inet_|ip_rcv|ip_output|skb|ksys_read|ksys_write|sock_read|sock_write/, 'TCP (kernel)'],
    [/epoll/, 'reactor (kernel: epoll)'],
  ];
  const userKinds = [
    [/pthread_mutex|__lll_lock|__lll_unlock|pthread_cond|futex|mutex|spin/, 'locking and scheduling (user: mutexes)'],
    [/malloc|free|_int_|operator new|operator delete|thread_info_base::(de)?allocate|tcache|memcpy|memmove/, 'allocation and copies'],
    [/timer|enforce|clock_gettime|chrono/, 'timers'],
    [/shared_count|_Sp_counted|weak_ptr|__shared_ptr|enable_shared/, 'reference counts'],
    [/Hub::/, 'hub'],
    [/beast::http|basic_parser|basic_fields|serializer|chunk_/, 'Beast HTTP parsing and serialising'],
    [/beast|websocket/, 'WebSocket framing and writes (user)'],
    [/boost::asio|awaitable|co_spawn/, 'asio dispatch (scheduler, strands, coroutines, channel)'],
  ];
  const counts = new Map();
  let total = 0;
  for (const block of script.split('\n\n')) {
    const frames = block.split('\n').map((l) => l.trim()).filter((l) => /^[0-9a-f]+ /.test(l));
    if (frames.length === 0) continue;
    total++;
    const kernel = frames.filter((f) => f.endsWith('([kernel.kallsyms])'));
    let kind = null;
    if (kernel.length > 0) {
      const stack = kernel.join('\n');
      kind = kernelKinds.find(([re]) => re.test(stack))?.[1] ?? 'kernel, other';
    } else {
      const leaf = frames[0];
      kind = userKinds.find(([re]) => re.test(leaf))?.[1] ?? 'other user code';
    }
    counts.set(kind, (counts.get(kind) ?? 0) + 1);
  }
  return [...counts].sort((a, b) => b[1] - a[1]).map(([k, n]) => [k, n / total]);
}
