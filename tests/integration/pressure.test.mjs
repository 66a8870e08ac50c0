// The bridge under pressure from browsers that flood it: the walker's stop still gets through,
// the journal still tells the treadmill's story, a page repeating itself troubles nobody else,
// and the pairing code's file is kept private. Loopback only; other machines are 127.x sources.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { chmodSync, chownSync, mkdirSync, statSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import {
  startBridge, openClient, eventually, testConfigHome, QUERY, actionFrame,
} from './support/bridge.mjs';

async function withBridge(options, body) {
  const bridge = await startBridge(options);
  try {
    return await body(bridge);
  } catch (e) {
    e.message += `\nbridge: ${JSON.stringify(bridge.exited)}\n${bridge.stderr.slice(-3000)}`;
    throw e;
  } finally {
    await bridge.stop();
  }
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
  await walker.waitFor((m) => m.type === 'state' && m.ble.Status === 'connected', 'connected', 20000);

  const flooders = [];
  for (let i = 0; i < 120; i++) flooders.push(await openClient(bridge));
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
  await owner.waitFor((m) => m.type === 'state' && m.ble.Status === 'connected', 'connected', 20000);
  const observer = await openClient(bridge);
  const flooding = await openClient(bridge);
  const before = { owner: owner.states().length, observer: observer.states().length };

  for (let i = 0; i < 500; i++) flooding.send({ type: 'connect' });
  await flooding.until(() => flooding.states().length >= 400, 'the flooding page\'s own answers', 20000);
  assert.ok(flooding.states().every((s) => s.Status === 'connected'));
  // A disconnect after the flood is published to everyone: once the observer has it, every
  // connect before it was dealt with.
  owner.send({ type: 'disconnect' });
  await observer.until(() => observer.states().some((s) => s.Status === 'idle'), 'the disconnect');
  assert.equal(observer.states().length - before.observer, 1, JSON.stringify(observer.states().slice(before.observer)));
  assert.equal(owner.states().length - before.owner, 1);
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
  await owner.waitFor((m) => m.type === 'state' && m.ble.Status === 'connected', 'connected', 20000);
  await new Promise((r) => setTimeout(r, 1500));
  flooding = false;
  const sent = await flood;
  await rawUpgrade(bridge, '127.0.0.10', Buffer.from([0x68, 0x74, 0x74, 0x70, 0x3a, 0x2f, 0x2f, 0xff, 0xfe, 0x0a, 0x41]));

  const journal = await eventually(() => /\\xFF\\xFE/.test(bridge.stderr) && bridge.stderr, 'the escaped origin line');
  for (const line of [/ tapis : recherche d'un tapis Bluetooth…\n/, / tapis : connexion à PITPAT-T01 \(.+\)…\n/, / tapis : connecté à PITPAT-T01 \(.+\)\n/]) {
    assert.match(journal, line);
  }
  // One line for the flood (it lasted less than the 10-s period), which names the address.
  const told = journal.match(/websocket : origine refusée : http:\/\/evil\.example \(depuis 127\.0\.0\.9\)/g) ?? [];
  assert.ok(sent >= 40, `${sent} sent`);
  assert.equal(told.length, 1, journal);
  assert.match(journal, /websocket : origine refusée : http:\/\/\\xFF\\xFE\\x0AA \(depuis 127\.0\.0\.10\)\n/);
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
