// How long the bridge takes for what its tests only wait for: the first frame after a connect, noticing
// a lost link, and stopping on Ctrl+C (idle, and with a request that never finishes). The tests hold
// the behaviour with deadlines a loaded machine meets; the durations are figures, printed here.
//   node bench/timings.mjs [--rounds 5]
import net from 'node:net';
import path from 'node:path';
import { machineLine, root, spread, startBridge, table, takeOption, waitFor, openReader, STATUS_QUERY } from './lib.mjs';

const args = process.argv.slice(2);
const rounds = Number(takeOption(args, 'rounds', 5));
const LINK_LOST = path.join(root, 'tests/scenarios/link-lost.json');

/** ms from the connect request to the first status frame that answers a query. */
async function firstFrame() {
  const bridge = await startBridge();
  try {
    const reader = await openReader(bridge.wsUrl);
    const asked = performance.now();
    reader.ws.send(JSON.stringify({ type: 'connect' }));
    await waitFor(() => reader.connected, 'connected', 60000);
    reader.ws.send(STATUS_QUERY);
    await waitFor(() => reader.arrivals.length > 0, 'a frame', 60000);
    reader.close();
    return reader.arrivals[0] - asked;
  } finally {
    await bridge.stop();
  }
}

/** ms from "connected" to "idle" with a treadmill that drops its link 4 s after connecting. */
async function lossNoticed() {
  const bridge = await startBridge({ scenario: LINK_LOST });
  try {
    const reader = await openReader(bridge.wsUrl);
    let connectedAt = 0;
    let idleAt = 0;
    reader.ws.on('message', (data) => {
      const text = data.toString();
      if (!connectedAt && text.includes('"status":"connected"')) connectedAt = performance.now();
      else if (connectedAt && !idleAt && text.includes('"status":"idle"')) idleAt = performance.now();
    });
    reader.ws.send(JSON.stringify({ type: 'connect' }));
    await waitFor(() => idleAt, 'idle after the loss', 60000);
    reader.close();
    return idleAt - connectedAt;
  } finally {
    await bridge.stop();
  }
}

/** ms from SIGINT to the exit; with `stuck`, a request whose body never ends is in progress. */
async function stop({ stuck }) {
  const bridge = await startBridge();
  let socket = null;
  try {
    if (stuck) {
      socket = net.connect(bridge.port, '127.0.0.1');
      socket.on('error', () => {});
      await new Promise((resolve) => socket.once('connect', resolve));
      socket.write('POST /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n12345');
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
    const signalled = performance.now();
    bridge.child.kill('SIGINT');
    await waitFor(() => bridge.exited, 'the exit', 60000);
    return performance.now() - signalled;
  } finally {
    socket?.destroy();
    await bridge.stop();
  }
}

const figures = { first: [], loss: [], idle: [], stuck: [] };
for (let i = 0; i < rounds; i++) {
  figures.first.push(await firstFrame());
  figures.loss.push(await lossNoticed());
  figures.idle.push(await stop({ stuck: false }));
  figures.stuck.push(await stop({ stuck: true }));
}
console.log(machineLine());
table(`Timings of the bridge with the simulated treadmill, ms, median (min–max) of ${rounds}`, ['what', 'ms'], [
  ['connect → first frame answering a query', spread(figures.first, 0)],
  ['link dropped 4 s after connecting → idle (watch every 2 s)', spread(figures.loss, 0)],
  ['Ctrl+C, idle → exit', spread(figures.idle, 0)],
  ['Ctrl+C, a request never finished → exit (held up to 3 s)', spread(figures.stuck, 0)],
]);
