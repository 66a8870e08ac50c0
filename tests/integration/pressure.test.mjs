// The bridge under pressure from browsers that flood it: the walker's stop still gets through,
// the journal still tells the treadmill's story, a page repeating itself troubles nobody else,
// and the pairing code's file is kept private. Loopback only; other machines are 127.x sources.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { chmodSync, chownSync, mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import WebSocket from 'ws';
import path from 'node:path';
import {
  startBridge, openClient, eventually, rawRequest, testConfigHome, QUERY, actionFrame, withBridge
} from './support/bridge.mjs';

// AMBLA_TEST_LOAD=1: the whole file runs beside `stress-ng --cpu 2`, as on a machine busy with
// other work; the load ends with the file (and by its own timeout if the file is killed).
if (process.env.AMBLA_TEST_LOAD === '1') {
  const load = spawn('stress-ng', ['--cpu', '2', '--timeout', '900s', '--quiet'], { stdio: 'ignore' });
  load.on('error', (e) => { throw new Error(`stress-ng could not start (scripts/setup --tests installs it): ${e.message}`); });
  after(() => load.kill('SIGTERM'));
}

const BUSY = /Bluetooth occupé/;
const busyLogs = (client) => client.logs().filter((m) => BUSY.test(m.message)).length;

// An upgrade request sent as raw bytes from `localAddress`; resolves once the bridge has
// answered and closed.
async function rawUpgrade(bridge, localAddress, origin) {
  const socket = net.connect({ port: bridge.port, host: '127.0.0.1', localAddress });
  socket.on('error', () => {});
  socket.on('data', () => {});
  await once(socket, 'connect');
  socket.end(Buffer.concat([
    Buffer.from(`GET /ws HTTP/1.1\r\nHost: 127.0.0.1:${bridge.port}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n`
      + 'Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: '),
    Buffer.isBuffer(origin) ? origin : Buffer.from(origin),
    Buffer.from('\r\n\r\n'),
  ]));
  await once(socket, 'close');
}

test('with 120 sessions flooding the link with queries, no stop or pause is refused as busy', { timeout: 120000 }, () => withBridge({ scenarioName: 'slow-writes' }, async (bridge) => {
  const walker = await openClient(bridge);
  walker.send({ type: 'connect' });
  await walker.waitFor((m) => m.type === 'state' && m.ble.status === 'connected', 'connected', 20000);

  const flooders = [];
  // Other programs on this computer, from 60 loopback addresses (64 connections per address at most).
  for (let i = 0; i < 120; i++) flooders.push(await openClient(bridge, { localAddress: `127.0.1.${(i % 60) + 2}` }));
  // Each session has one write in the link at a time and reads on behind it: 40 queued each.
  for (const f of flooders) for (let k = 0; k < 40; k++) f.send({ type: 'write', data: QUERY });
  // The queue is full once queries start being refused.
  await eventually(() => flooders.some((f) => busyLogs(f) > 0), 'a refused query', 20000);

  for (let i = 0; i < 30; i++) {
    walker.send({ type: 'write', data: actionFrame(i % 3 === 2 ? 2 : 0, 0) });
    await new Promise((r) => setTimeout(r, 50));
  }
  // Sent behind the stops, a write that is not hex: its refusal comes once every stop before it
  // was carried out (one session's writes go in order).
  walker.send({ type: 'write', data: 'zz' });
  await walker.until(() => walker.logs().some((m) => m.message === 'aucun chiffre hexadécimal dans la trame'), 'the marker\'s refusal', 20000);
  assert.equal(busyLogs(walker), 0, JSON.stringify(walker.logs().slice(0, 3)));
  for (const f of flooders) f.close();
  walker.close();
}));

test('a page repeating connect is answered alone: the other browsers hear nothing of it', () => withBridge({}, async (bridge) => {
  const owner = await openClient(bridge);
  owner.send({ type: 'connect' });
  await owner.waitFor((m) => m.type === 'state' && m.ble.status === 'connected', 'connected', 20000);
  const observer = await openClient(bridge);
  const flooding = await openClient(bridge);
  const before = { owner: owner.states().length, observer: observer.states().length };

  for (let i = 0; i < 500; i++) flooding.send({ type: 'connect' });
  // A write that is not hex behind them: once it is refused, the session has handed every
  // connect before it to the link. The flooding page's own answers can outrun its reading on a
  // loaded machine, and what its full queue cannot take is dropped (as for any browser that
  // reads too slowly), the refusal among them: so the marker goes again until one comes back.
  const refused = () => flooding.logs().some((m) => m.message === 'aucun chiffre hexadécimal dans la trame');
  for (const deadline = Date.now() + 60000; !refused();) {
    if (Date.now() > deadline) throw new Error('timed out waiting for the marker\'s refusal');
    flooding.send({ type: 'write', data: 'zz' });
    await flooding.until(refused, 'the marker\'s refusal', 2000).catch(() => {});
  }
  // A disconnect after the flood is published to everyone: once each has it, every connect
  // before it was dealt with (each browser's copy arrives on its own).
  owner.send({ type: 'disconnect' });
  for (const c of [observer, owner]) await c.until(() => c.states().some((s) => s.status === 'idle'), 'the disconnect');
  assert.equal(observer.states().length - before.observer, 1, JSON.stringify(observer.states().slice(before.observer)));
  assert.equal(owner.states().length - before.owner, 1);
  assert.ok(flooding.states().length > 1, 'the flooding page had its answers');
  assert.ok(flooding.states().slice(1, -1).every((s) => s.status === 'connected'));
  for (const c of [owner, observer, flooding]) c.close();
}));

test('refused upgrades from one address cannot blind the -v journal; what they carry is escaped', { timeout: 60000 }, () => withBridge({ args: ['-v'] }, async (bridge) => {
  // About 40 refused upgrades a second from one machine, for three seconds, while the owner
  // connects the treadmill.
  let flooding = true;
  const flood = (async () => {
    let sent = 0;
    while (flooding) {
      await Promise.all(Array.from({ length: 4 }, () => rawUpgrade(bridge, '127.0.0.9', 'http://evil.example')));
      sent += 4;
      await new Promise((r) => setTimeout(r, 100));
    }
    return sent;
  })();
  await new Promise((r) => setTimeout(r, 1500));
  const owner = await openClient(bridge);
  owner.send({ type: 'connect' });
  await owner.waitFor((m) => m.type === 'state' && m.ble.status === 'connected', 'connected', 20000);
  await new Promise((r) => setTimeout(r, 1500));
  flooding = false;
  const sent = await flood;
  // Bytes that are not UTF-8 and a tab (the one control character a header value may hold).
  await rawUpgrade(bridge, '127.0.0.10', Buffer.from([0x68, 0x74, 0x74, 0x70, 0x3a, 0x2f, 0x2f, 0xff, 0xfe, 0x09, 0x41]));

  const journal = await eventually(() => /\\xFF\\xFE/.test(bridge.stderr) && bridge.stderr, 'the escaped origin line');
  for (const line of [/ tapis : recherche d'un tapis Bluetooth…\n/, / tapis : connexion à PITPAT-T01 \(.+\)…\n/, / tapis : connecté à PITPAT-T01 \(.+\)\n/]) {
    assert.match(journal, line);
  }
  // One line for the flood (it lasted less than the 10-s period), which names the address.
  const told = journal.match(/websocket : origine refusée : http:\/\/evil\.example \(depuis 127\.0\.0\.9\)/g) ?? [];
  assert.ok(sent >= 40, `${sent} sent`);
  assert.equal(told.length, 1, journal);
  assert.match(journal, /websocket : origine refusée : http:\/\/\\xFF\\xFE\\x09A \(depuis 127\.0\.0\.10\)\n/);
  owner.close();
}));

test('a pairing code file others can read is made private; one another account owns is refused', async () => {
  const configHome = testConfigHome();
  const folder = path.join(configHome, 'ambla');
  mkdirSync(folder, { mode: 0o700 });
  const file = path.join(folder, 'pairing-code');
  writeFileSync(file, 'K7F2-9QXD\n');
  chmodSync(file, 0o644);
  const bridge = await startBridge({ configHome });
  try {
    assert.match(bridge.stdout, /K7F2-9QXD/);
    assert.equal(statSync(file).mode & 0o777, 0o600);
    await eventually(() => /code d'appairage : .+pairing-code était lisible par d'autres comptes ; il est désormais réservé au propriétaire\n/.test(bridge.stderr), 'the line saying so');
  } finally {
    await bridge.stop();
  }

  if (process.getuid?.() !== 0) return;  // only root can give the file to another account
  chownSync(file, 65534, 65534);
  await assert.rejects(startBridge({ configHome }), (e) => {
    assert.match(e.message, /bridge ended early: \{"code":1,"signal":null\}/);
    assert.match(e.message, /code d'appairage : .+pairing-code appartient à un autre compte \(uid 65534\) : refusé/);
    return true;
  });
});

// Connections held open from many addresses, each opened again a while after the bridge cuts
// it, as a stranger on the network would: `text` is what each sends, then nothing more.
function holdMany(bridge, { addresses, perAddress, text, reopenMs = 3000 }) {
  let holding = true;
  const open = new Set();
  const timers = new Set();
  const connect = (localAddress) => {
    if (!holding) return;
    const socket = net.connect({ port: bridge.port, host: '127.0.0.1', localAddress });
    open.add(socket);
    socket.on('error', () => {});
    socket.on('data', () => {});  // read and ignored, as a browser that never answers
    socket.on('connect', () => { if (text) socket.write(text); });
    socket.on('close', () => {
      open.delete(socket);
      const timer = setTimeout(() => { timers.delete(timer); connect(localAddress); }, reopenMs);
      timers.add(timer);
    });
  };
  for (const address of addresses) for (let i = 0; i < perAddress; i++) connect(address);
  return {
    stop() {
      holding = false;
      for (const t of timers) clearTimeout(t);
      for (const s of open) s.destroy();
    },
  };
}

const LAN = '192.168.77.1';
const addressesFrom = (first, count) => Array.from({ length: count }, (_, i) => `127.0.${Math.floor((first + i) / 250)}.${(first + i) % 250 + 2}`);

// A phone asking for the page's data by the LAN address, and the owner's page opening /ws on
// this computer; each probe answered within 5 s or counted as not served.
async function probe(bridge, kind, localAddress) {
  const within = (promise) => Promise.race([promise, new Promise((r) => setTimeout(() => r(false), 5000))]);
  if (kind === 'phone') {
    return within(rawRequest(bridge, `GET /api/info HTTP/1.1\r\nHost: ${LAN}:${bridge.port}\r\nConnection: close\r\n\r\n`, { localAddress })
      .then((a) => a.status === 200, () => false));
  }
  return within(openClient(bridge, { localAddress: '127.0.0.1' }).then((c) => { c.close(); return true; }, () => false));
}

const upgradeWithoutCode = (port) => `GET /ws HTTP/1.1\r\nHost: ${LAN}:${port}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n`
  + 'Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n';

const attacks = [
  { name: '8 addresses × 64 bare connections', addresses: addressesFrom(10, 8), perAddress: 64, text: () => '' },
  { name: '8 addresses × 64 headers dripped', addresses: addressesFrom(10, 8), perAddress: 64, text: () => 'GET / HTTP/1.1\r\nHo' },
  { name: '8 addresses × 64 bodies held', addresses: addressesFrom(10, 8), perAddress: 64, text: (p) => `POST /api/info HTTP/1.1\r\nHost: ${LAN}:${p}\r\nContent-Length: 10\r\n\r\n12345` },
  { name: '8 addresses × 64 WebSockets without a code, never read', addresses: addressesFrom(10, 8), perAddress: 64, text: upgradeWithoutCode },
  { name: '60 addresses × 10 bodies held', addresses: addressesFrom(100, 60), perAddress: 10, text: (p) => `POST /api/info HTTP/1.1\r\nHost: ${LAN}:${p}\r\nContent-Length: 10\r\n\r\n12345` },
];

for (const attack of attacks) {
  test(`held connections (${attack.name}) leave a new phone and the owner served`, { timeout: 120000 }, () => withBridge({}, async (bridge) => {
    const held = holdMany(bridge, { addresses: attack.addresses, perAddress: attack.perAddress, text: attack.text(bridge.port) });
    try {
      await new Promise((r) => setTimeout(r, 2000));  // the connections are in place
      const served = { phone: 0, owner: 0 };
      const rounds = 20;
      for (let i = 0; i < rounds; i++) {
        if (await probe(bridge, 'phone', '127.0.9.50')) served.phone += 1;
        if (await probe(bridge, 'owner')) served.owner += 1;
      }
      assert.ok(served.phone >= 0.95 * rounds && served.owner >= 0.95 * rounds, JSON.stringify(served));
    } finally {
      held.stop();
    }
  }));
}

// Opens /ws from 127.0.0.1 by `localhost` with extra headers; resolves to "hello" or the close code.
function knockLocally(bridge, headers) {
  const ws = new WebSocket(`ws://127.0.0.1:${bridge.port}/ws`, ['ambla'], { headers: { Host: `localhost:${bridge.port}`, ...headers } });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no answer from /ws')), 8000);
    const done = (outcome) => { clearTimeout(timer); ws.terminate(); resolve(outcome); };
    ws.on('message', (data) => { if (JSON.parse(data.toString()).type === 'hello') done('hello'); });
    ws.on('close', (code) => done(code));
    ws.on('error', () => {});
  });
}

test('a request a proxy passed on is not this computer\'s: driving the belt asks for the code', () => withBridge({}, async (bridge) => {
  const cases = [
    [{}, 'hello'],
    [{ 'X-Forwarded-For': '203.0.113.7' }, 4001],
    [{ 'X-Real-IP': '203.0.113.7' }, 4001],
    [{ Forwarded: 'for=203.0.113.7;proto=http' }, 4001],
    [{ 'x-forwarded-for': '127.0.0.1' }, 4001],  // whatever it claims
  ];
  for (const [headers, outcome] of cases) assert.equal(await knockLocally(bridge, headers), outcome, JSON.stringify(headers));
}));

// The bridge's resident size, from /proc (kB).
function residentKb(bridge) {
  return Number(readFileSync(`/proc/${bridge.child.pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+)/m)[1]);
}

test('after a burst of 1000 browsers has left, the bridge comes back near its idle size', { timeout: 180000 }, () => withBridge({
  // Every browser here comes from 127.0.0.1: the caps that hold one address back are lifted,
  // as if they came from 1000 machines.
  env: { AMBLA_TEST_MAX_CONNECTIONS: '2000', AMBLA_TEST_MAX_CONNECTIONS_PER_PEER: '2000', AMBLA_TEST_NEWCOMERS: '2000', AMBLA_TEST_COUNTERS: '1' },
}, async (bridge) => {
  const counters = async () => JSON.parse((await rawRequest(bridge, `GET /api/test/counters HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n`)).body);
  await counters();
  const idle = residentKb(bridge);
  const browsers = [];
  try {
    for (let i = 0; i < 1000; i += 50) {
      browsers.push(...await Promise.all(Array.from({ length: 50 }, () => openClient(bridge))));
    }
  } finally {
    for (const browser of browsers) browser.close();
  }
  assert.equal(browsers.length, 1000);
  await eventually(async () => (await counters()).sessions === 0, 'every session to end', 30000);
  // Given back by the bridge itself once the burst is over (the burst adds about 15 MB); Asio's
  // records for connections were made at start, for the caps, so none was made among the
  // burst's session memory to keep its page; and the server's threads were replaced, so that
  // no thread's allocator cache (glibc's tcache) still holds blocks of the burst, each keeping
  // its page (2.3 MB in all with 4 server threads, when they stayed). What stays, about 0.9 MB:
  // the code the sessions first ran, and in each arena the pages of the blocks still in use
  // and of the free space at its top.
  const slack = 2 * 1024;
  let last;
  try {
    await eventually(() => (last = residentKb(bridge)) <= idle + slack, 'the size to come back', 15000);
  } catch (e) {
    e.message += ` (idle ${idle} kB, now ${last} kB)`;
    throw e;
  }
}));
