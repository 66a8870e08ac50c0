// The bridge process end to end over real WebSockets, against simulated treadmills.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  startBridge, openClient, eventually, statusOf, actionFrame, QUERY, withBridge
} from './support/bridge.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
// What a step of the simulated treadmill may take on a machine busy with other builds, or under the
// sanitizers: a deadline for a state to be reached, never a figure the test checks.
const LOADED_MS = 30_000;
const EMPTY = { device: '', address: '', transport: '', service: '', notify: '', write: '', error: '' };

test('hello, then a whole connection to the simulated PitPat, then frames on query', () => withBridge({}, async (bridge) => {
  const client = await openClient(bridge);
  const hello = await client.waitFor((m) => m.type === 'hello', 'hello');
  assert.equal(client.messages[0].type, 'hello');
  assert.deepEqual(hello.ble, { available: true, status: 'idle', ...EMPTY });

  client.send({ type: 'connect' });
  const connected = await client.waitFor((m) => m.type === 'state' && m.ble.status === 'connected', 'connected', LOADED_MS);
  // The log line of a change follows its state message.
  await client.waitFor((m) => m.type === 'log' && m.message.startsWith('connecté — '), 'the connected log');
  assert.deepEqual(client.states().map((s) => s.status), ['scanning', 'connecting', 'connected']);
  assert.equal(connected.ble.device, 'PITPAT-T01');
  assert.match(connected.ble.address, /^([0-9A-F]{2}:){5}[0-9A-F]{2}$/);
  assert.equal(connected.ble.transport, 'pitpat');
  assert.equal(connected.ble.service, '0000fba0-0000-1000-8000-00805f9b34fb');
  assert.equal(connected.ble.notify, '0000fba2-0000-1000-8000-00805f9b34fb');
  assert.equal(connected.ble.write, '0000fba1-0000-1000-8000-00805f9b34fb');
  assert.deepEqual(client.logs().map((l) => `${l.level} ${l.message}`), [
    'i recherche d\'un tapis Bluetooth…',
    `i connexion à PITPAT-T01 (${connected.ble.address})…`,
    'i connecté — PitPat (FBA0)',
  ]);

  client.send({ type: 'write', data: QUERY });
  const frame = await client.waitFor((m) => m.type === 'frame', 'a frame', LOADED_MS);
  assert.deepEqual(Object.keys(frame), ['type', 'data']);
  assert.match(frame.data, /^68( [0-9a-f]{2})+$/);
  assert.equal(statusOf(frame.data).belt, 'stopped');
}));

test('action frames drive the simulated belt and every browser sees the frames', () => withBridge({}, async (bridge) => {
  const driver = await openClient(bridge);
  const watcher = await openClient(bridge);
  driver.send({ type: 'connect' });
  await driver.waitFor((m) => m.type === 'state' && m.ble.status === 'connected', 'connected');

  driver.send({ type: 'write', data: actionFrame(4, 3.0) });
  const running = await watcher.waitFor((m) => {
    if (m.type !== 'frame') return false;
    const s = statusOf(m.data);
    return s && s.belt === 'running' && s.speed > 0;
  }, 'the belt running', 12000);
  assert.equal(statusOf(running.data).target, 3);

  driver.send({ type: 'write', data: actionFrame(2, 3.0) });
  await watcher.waitFor((m) => m.type === 'frame' && statusOf(m.data)?.belt === 'paused', 'the belt paused', 6000);
  driver.send({ type: 'write', data: actionFrame(0, 0) });
  const mark = watcher.messages.length;
  driver.send({ type: 'write', data: QUERY });
  await watcher.waitFor((m) => m.type === 'frame' && statusOf(m.data)?.belt === 'stopped', 'the belt stopped', 6000, mark);
}));

test('the strongest of two treadmills is chosen', () => withBridge({ scenarioName: 'two-treadmills' }, async (bridge) => {
  const client = await openClient(bridge);
  client.send({ type: 'connect' });
  const connected = await client.waitFor((m) => m.type === 'state' && m.ble.status === 'connected', 'connected');
  assert.equal(connected.ble.device, 'PITPAT-T02');
}));

test('a lost link comes back as idle with "liaison perdue"', () => withBridge({ scenarioName: 'link-lost' }, async (bridge) => {
  const client = await openClient(bridge);
  client.send({ type: 'connect' });
  const connected = await client.waitFor((m) => m.type === 'state' && m.ble.status === 'connected', 'connected', LOADED_MS);
  // The link drops 4 s after connecting and the watch checks every 2 s: the deadline leaves a loaded
  // machine (or the sanitizer build) ample room, since only the state reached is the behaviour here.
  const idle = await client.waitFor((m) => m.type === 'state' && m.ble.status === 'idle', 'idle', 4000 + 2000 + LOADED_MS);
  assert.deepEqual(idle.ble, { ...connected.ble, status: 'idle', transport: '', error: 'liaison perdue' });
  await client.waitFor((m) => m.type === 'log' && m.level === '!' && m.message === 'liaison Bluetooth perdue', 'the loss log');

  client.send({ type: 'write', data: QUERY });
  await client.waitFor((m) => m.type === 'log' && m.message === "le tapis n'est pas connecté", 'the write refusal');
}));

test('disconnect during the search ends idle with every field empty and no cancellation shown', () => withBridge({ scenarioName: 'nothing-around' }, async (bridge) => {
  const client = await openClient(bridge);
  client.send({ type: 'connect' });
  await client.waitFor((m) => m.type === 'state' && m.ble.status === 'scanning', 'scanning');
  client.send({ type: 'disconnect' });
  await client.waitFor((m) => m.type === 'log' && m.message === 'déconnecté', 'déconnecté');
  await new Promise((r) => setTimeout(r, 3500));  // the search winds down
  const states = client.states();
  assert.deepEqual(states.at(-1), { available: true, status: 'idle', ...EMPTY });
  assert.equal(client.logs().at(-1).message, 'déconnecté');
  assert.ok(!client.logs().some((l) => l.message === 'recherche annulée'));
}));

test('each connection failure reaches every browser with its text', async () => {
  const cases = [
    ['nothing-around', "aucun tapis trouvé — vérifie qu'il est allumé et que l'app PitPat est fermée"],
    ['scan-fails', /^recherche Bluetooth : .+/],
    ['connect-refused', 'connexion refusée (le-connection-abort-by-local)'],
    ['connect-timeout', 'connexion refusée (timeout on Connect)'],
    ['service-discovery-fails', /^découverte des services : .+/],
    ['unknown-services', /^aucun service PitPat connu sur cet appareil \(vu : [0-9a-f]{4}(, [0-9a-f]{4})*\)$/],
    ['no-services', 'aucun service PitPat connu sur cet appareil (vu : )'],
    ['subscribe-fails', /^abonnement aux notifications : .+/],
  ];
  // The cases mostly wait for the simulated radio, so they run side by side.
  await Promise.all(cases.map(([name, expected]) => withBridge({ scenarioName: name }, async (bridge) => {
    const client = await openClient(bridge);
    const other = await openClient(bridge);
    client.send({ type: 'connect' });
    const failed = await other.waitFor((m) => m.type === 'state' && m.ble.status === 'error', `${name}: error`, 16000);
    const log = await other.waitFor((m) => m.type === 'log' && m.level === '!', `${name}: log`);
    if (typeof expected === 'string') assert.equal(failed.ble.error, expected, name);
    else assert.match(failed.ble.error, expected, name);
    assert.equal(log.message, failed.ble.error, name);
    assert.equal(failed.ble.transport, '', name);
  })));
});

test('a write failure and bad hex go to the writing browser as "!" log messages', () => withBridge({ scenarioName: 'write-fails' }, async (bridge) => {
  const writer = await openClient(bridge);
  const other = await openClient(bridge);
  writer.send({ type: 'write', data: '' });
  await writer.waitFor((m) => m.type === 'log' && m.level === '!' && m.message === 'aucun chiffre hexadécimal dans la trame', 'no digit');
  writer.send({ type: 'write', data: '6a 0' });
  await writer.waitFor((m) => m.type === 'log' && m.message === 'nombre impair de chiffres hexadécimaux', 'odd digits');
  writer.send({ type: 'write', data: QUERY });
  await writer.waitFor((m) => m.type === 'log' && m.message === "le tapis n'est pas connecté", 'not connected');

  writer.send({ type: 'connect' });
  await writer.waitFor((m) => m.type === 'state' && m.ble.status === 'connected', 'connected');
  writer.send({ type: 'write', data: QUERY });
  await writer.waitFor((m) => m.type === 'log' && m.level === '!' && /ATT error/.test(m.message), 'the write failure');
  await other.waitFor((m) => m.type === 'state' && m.ble.status === 'connected', 'connected');
  assert.ok(!other.logs().some((l) => l.level === '!'), JSON.stringify(other.logs()));
}));

test('messages are read whatever their kind and case rules', () => withBridge({}, async (bridge) => {
  const client = await openClient(bridge);
  client.ws.send(Buffer.from(JSON.stringify({ TYPE: 'connect' })), { binary: true });
  await client.waitFor((m) => m.type === 'state' && m.ble.status === 'connected', 'connected by a binary message');
  for (const skipped of ['{"type":"Connect"}', 'not json', '[1]', '{"type":"write","data":5}', '{"type":"disconnect","name":3}']) {
    client.send(skipped);
  }
  client.ws.send(Buffer.from('{"type":"disconnect"}'), { binary: true });
  await client.waitFor((m) => m.type === 'log' && m.message === 'déconnecté', 'déconnecté');
  await new Promise((r) => setTimeout(r, 300));
  // Only the one disconnect was acted upon.
  assert.equal(client.logs().filter((l) => l.message === 'déconnecté').length, 1);
}));

test('the origin check and the message size limit', () => withBridge({}, async (bridge) => {
  await assert.rejects(openClient(bridge, { origin: 'http://evil.example:8080' }), (e) => e.status === 403);
  await eventually(() => /^\d\d:\d\d:\d\d websocket : .+/m.test(bridge.stderr), 'the websocket log line');
  const same = await openClient(bridge, { origin: `HTTP://LOCALHOST:${bridge.port}`.replace('LOCALHOST', '127.0.0.1') });
  same.close();

  const client = await openClient(bridge);
  const exact = JSON.stringify({ type: 'write', data: 'z'.repeat(8192 - 26) });
  assert.equal(Buffer.byteLength(exact), 8192);
  client.send(exact);
  await client.waitFor((m) => m.type === 'log' && m.message === 'aucun chiffre hexadécimal dans la trame', 'the 8192-byte message acted upon');
  client.send(exact + ' ');
  await eventually(() => client.closed, 'the close');
  assert.equal(client.closed.code, 1009);
}));

// How many frames `client` has received, counted as they come (checked on every message, a
// count over the whole list each time would grow with the square of the stream).
function frameCounter(client) {
  let read = 0;
  let count = 0;
  return () => {
    for (; read < client.messages.length; read++) if (client.messages[read].type === 'frame') count++;
    return count;
  };
}

/**
 * A browser that opens /ws and stops reading; told `go` on its standard input, it drains what
 * reached it and prints how many "frame" messages that was (`said()`).
 */
async function startStalledClient(bridge) {
  const child = spawn('python3', [path.join(here, 'support/stalled_client.py'), String(bridge.port), '"frame"'], { stdio: ['pipe', 'pipe', 'inherit'] });
  child.stdout.setEncoding('utf8');
  let said = '';
  child.stdout.on('data', (d) => { said += d; });
  await eventually(() => said.includes('ready'), 'the stalled client');
  return { process: child, said: () => said };
}

test('a stalled browser loses messages while another gets them all', () => withBridge({}, async (bridge) => {
  const stalled = await startStalledClient(bridge);

  const active = await openClient(bridge);
  active.send({ type: 'connect' });
  await active.waitFor((m) => m.type === 'state' && m.ble.status === 'connected', 'connected');
  // Each status query is answered by one status frame that every browser receives. More than
  // the stalled connection's buffers can hold, in batches from several sessions at once (a
  // session sends its next write once its last is done). The bridge's own query, when no page
  // asked for a while, may add one.
  const writers = [active];
  for (let i = 0; i < 3; i++) writers.push(await openClient(bridge));
  const frames = frameCounter(active);
  const count = 40000;
  const batch = 25;
  const before = frames();
  for (let sent = 0; sent < count; sent += batch * writers.length) {
    for (const w of writers) for (let i = 0; i < batch; i++) w.send({ type: 'write', data: QUERY });
    const due = sent + batch * writers.length;
    await active.until(() => frames() - before >= due, `${due} frames`, 30000);
  }
  assert.ok(frames() - before >= count);
  assert.ok(writers.every((w) => !w.logs().some((m) => m.level === '!')), 'no query refused');

  stalled.process.stdin.write('go\n');
  await once(stalled.process, 'exit');
  const received = Number(stalled.said().trim().split('\n').at(-1));
  assert.ok(received >= 128 && received < count, `the stalled client got ${received} of ${count}`);
}));

test('the write deadline ends a browser that stopped reading, never one that reads a long stream', () => withBridge({
  env: { AMBLA_TEST_WS_WRITE_DEADLINE_MS: '1000', AMBLA_TEST_COUNTERS: '1' },
}, async (bridge) => {
  const sessions = async () => (await (await fetch(`${bridge.base}/api/test/counters`)).json()).sessions;
  const stalled = await startStalledClient(bridge);
  try {
    const active = await openClient(bridge);
    active.send({ type: 'connect' });
    await active.waitFor((m) => m.type === 'state' && m.ble.status === 'connected', 'connected');
    assert.equal(await sessions(), 2);
    // Broadcasts (the status frames that answer queries) in batches, for several deadlines and
    // until the stalled session is gone: the reading browser writes all along, each write far
    // shorter than the deadline.
    const frames = frameCounter(active);
    const before = frames();
    const started = Date.now();
    let sent = 0;
    while (Date.now() - started < 3000 || (await sessions()) > 1) {
      assert.ok(Date.now() - started < 60000, 'the stalled session still open after 60 s');
      for (let i = 0; i < 50; i++) active.send({ type: 'write', data: QUERY });
      sent += 50;
      await active.until(() => frames() - before >= sent, `${sent} frames`, 30000);
    }
    assert.ok(frames() - before >= sent);
    assert.equal(active.closed, null);
    assert.equal(await sessions(), 1);
  } finally {
    stalled.process.kill();
  }
}));

test('keep-alive pings never cost a message, and a silent browser is dropped', () => withBridge({
  env: { AMBLA_TEST_WS_PING_MS: '20', AMBLA_TEST_WS_READ_DEADLINE_MS: '1500' },
}, async (bridge) => {
  const client = await openClient(bridge);
  let pings = 0;
  client.ws.on('ping', () => { pings += 1; });
  const count = 10000;
  const batch = 125;
  const before = client.messages.length;
  // The walk keeper's own broadcasts may come at any time: what counts is the answers (counted
  // as they arrive, not over the whole list on every message).
  let seen = before;
  let answered = 0;
  const answers = () => {
    for (; seen < client.messages.length; seen++) if (client.messages[seen].type !== 'walk') answered += 1;
    return answered;
  };
  for (let sent = 0; sent < count; sent += batch) {
    for (let i = 0; i < batch; i++) client.send('{"type":"write","data":"zz"}');
    await client.until(() => answers() >= sent + batch, `${sent + batch} logs`);
  }
  assert.ok(pings > 0);
  assert.equal(answers(), count);
  // Answering pings keeps the session well past the read deadline...
  await new Promise((r) => setTimeout(r, 2500));
  assert.equal(client.closed, null);
  // ...and one that stops answering loses it.
  const silent = await openClient(bridge);
  silent.ws._receiver.removeAllListeners('ping');  // no more pong replies
  silent.ws.pong = () => {};
  await eventually(() => silent.closed, 'the silent browser dropped', 6000);
}));
