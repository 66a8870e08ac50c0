// The bridge on a shared network: which Host names it answers, pairing on /ws, what one peer
// can make it hold, and faults that must end one connection only. Raw HTTP and WebSocket
// clients against the real process; "another machine" is a loopback peer that calls the bridge
// by a LAN address, which loopback alone does not exempt from pairing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { readFileSync, statSync, readdirSync, existsSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import WebSocket from 'ws';
import {
  startBridge, openClient, rawRequest, eventually, testConfigHome, bridgeBinary, QUERY, withBridge
} from './support/bridge.mjs';

const LAN = '192.168.77.1';  // an IP literal: an allowed Host, and not loopback

const bannerCode = (bridge) => /Code d'appairage des téléphones : ([2-9A-Z]{4}-[2-9A-Z]{4})\n/.exec(bridge.stdout)?.[1];

// Opens /ws as a browser on `host` would, offering `code`; resolves to "hello" or the close code.
function knock(bridge, { host = `${LAN}:${bridge.port}`, code, localAddress } = {}) {
  const protocols = code ? ['ambla', `ambla-pairing.${code}`] : undefined;
  const ws = new WebSocket(`ws://127.0.0.1:${bridge.port}/ws`, protocols, { headers: { Host: host }, localAddress });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no answer from /ws')), 8000);
    const done = (outcome) => { clearTimeout(timer); ws.terminate(); resolve(outcome); };
    ws.on('message', (data) => {
      if (JSON.parse(data.toString()).type === 'hello') done({ hello: true, protocol: ws.protocol });
    });
    ws.on('close', (closeCode, reason) => done({ closeCode, reason: reason.toString() }));
    ws.on('unexpected-response', (req, res) => done({ status: res.statusCode }));
    ws.on('error', () => {});
  });
}

async function get(bridge, pathName, host, extra = '') {
  const hostLine = host === null ? '' : `Host: ${host}\r\n`;
  return rawRequest(bridge, `GET ${pathName} HTTP/1.1\r\n${hostLine}Connection: close\r\n${extra}\r\n`);
}

test('only the bridge\'s own names reach it, over HTTP and on the upgrade', () => withBridge({ args: ['-host', 'pad.lan,Walk.Example'] }, async (bridge) => {
  const p = bridge.port;
  const name = os.hostname();
  const allowed = [`127.0.0.1:${p}`, `localhost:${p}`, `${LAN}:${p}`, `[::1]:${p}`, `${name}:${p}`,
    `${name}.local:${p}`, `${name.toUpperCase()}.LOCAL.:${p}`, 'pad.lan', `walk.example:${p}`];
  for (const host of allowed) {
    const answer = await get(bridge, '/api/info', host);
    assert.equal(answer.status, 200, String(host));
  }
  // HTTP/1.1 requires one Host; a target in absolute form names the host itself.
  const cases = [
    ['GET /api/info HTTP/1.1\r\nConnection: close\r\n\r\n', 400],
    ['GET /api/info HTTP/1.0\r\n\r\n', 200],
    [`GET /api/info HTTP/1.1\r\nHost: 127.0.0.1:${p}\r\nHost: 127.0.0.1:${p}\r\nConnection: close\r\n\r\n`, 400],
    [`GET http://evil.example/api/info HTTP/1.1\r\nHost: 127.0.0.1:${p}\r\nConnection: close\r\n\r\n`, 400],
    [`GET http://pad.lan:${p}/api/info HTTP/1.1\r\nHost: pad.lan:${p}\r\nConnection: close\r\n\r\n`, 200],
  ];
  for (const [text, status] of cases) assert.equal((await rawRequest(bridge, text)).status, status, text);
  for (const host of [`evil.example:${p}`, `${name}.evil.example`, `localhost.evil.example:${p}`]) {
    for (const pathName of ['/api/info', '/', '/ambla.exe']) {
      const answer = await get(bridge, pathName, host);
      assert.equal(answer.status, 403, `${host} ${pathName}`);
      assert.equal(answer.headers['content-type'], 'text/plain; charset=utf-8');
      const text = answer.body.toString();
      assert.match(text, /^Nom d'hôte refusé : « .+ »\. Ce pont ne répond qu'à ses propres adresses et noms\. Pour l'autoriser, relance le pont avec -host .+\.\n$/);
      assert.ok(text.includes(host.replace(`:${p}`, '')), text);
    }
  }
  // A rebinding page: Origin and Host agree, and both are the attacker's name.
  const rebinding = new WebSocket(`ws://127.0.0.1:${p}/ws`, { headers: { Host: `evil.example:${p}` }, origin: `http://evil.example:${p}` });
  rebinding.on('error', () => {});
  const [, res] = await once(rebinding, 'unexpected-response');
  assert.equal(res.statusCode, 403);
  rebinding.terminate();
  // The same page by a name given with -host is the bridge's own.
  assert.deepEqual(await knock(bridge, { host: `walk.example:${p}`, code: bannerCode(bridge) }), { hello: true, protocol: 'ambla' });
}));

test('pairing: no code, a wrong one, the right one, and the computer itself', () => withBridge({}, async (bridge) => {
  const code = bannerCode(bridge);
  assert.ok(code, bridge.stdout);
  assert.deepEqual(await knock(bridge), { closeCode: 4001, reason: 'code d\'appairage requis' });
  assert.deepEqual(await knock(bridge, { code: 'AAAA-AAAA' }), { closeCode: 4003, reason: 'code d\'appairage erroné' });
  assert.deepEqual(await knock(bridge, { code }), { hello: true, protocol: 'ambla' });
  assert.deepEqual(await knock(bridge, { code: code.toLowerCase().replace('-', '') }), { hello: true, protocol: 'ambla' });
  // Loopback peer and loopback Host: no code needed; a loopback peer naming a LAN address is not exempt.
  assert.deepEqual(await knock(bridge, { host: `localhost:${bridge.port}` }), { hello: true, protocol: '' });
  assert.deepEqual(await knock(bridge, { host: `127.0.0.1:${bridge.port}` }), { hello: true, protocol: '' });
  assert.equal((await knock(bridge, { host: `${os.hostname()}:${bridge.port}` })).closeCode, 4001);
  // The page, its files and the info document stay open to everyone.
  for (const pathName of ['/', '/api/info', '/bridge.js']) assert.equal((await get(bridge, pathName, `${LAN}:${bridge.port}`)).status, 200);

  // Five wrong codes in a minute: this address waits, even with the right code; another does not.
  for (let i = 0; i < 4; i++) assert.equal((await knock(bridge, { code: 'BBBB-BBBB' })).closeCode, 4003);
  assert.deepEqual(await knock(bridge, { code }), { closeCode: 4029, reason: 'trop de codes erronés : attends une minute' });
  assert.equal((await knock(bridge)).closeCode, 4029);
  assert.deepEqual(await knock(bridge, { code, localAddress: '127.0.0.2' }), { hello: true, protocol: 'ambla' });

  // The code is in no log line, in either form.
  await eventually(() => /code d'appairage erroné depuis 127\.0\.0\.1/.test(bridge.stderr), 'the wrong-code line');
  assert.ok(!bridge.stderr.includes(code) && !bridge.stderr.includes(code.replace('-', '')), bridge.stderr);
}));

test('the code is kept owner-only across restarts, renewed on request, and off with -pairing off', async () => {
  const configHome = testConfigHome();
  const file = path.join(configHome, 'ambla', 'pairing-code');
  const first = await startBridge({ configHome });
  const code = bannerCode(first);
  await first.stop();
  assert.ok(code);
  assert.equal(readFileSync(file, 'utf8'), `${code}\n`);
  assert.equal(statSync(file).mode & 0o777, 0o600);
  assert.equal(statSync(path.dirname(file)).mode & 0o777, 0o700);
  // The network addresses of the banner carry it in their fragment.
  for (const url of first.stdout.match(/http:\/\/(?!localhost)[^\s)]+/g) ?? []) assert.ok(url.endsWith(`/#code=${code}`), url);

  const again = await startBridge({ configHome });
  assert.equal(bannerCode(again), code);
  await again.stop();

  const renewed = await startBridge({ configHome, args: ['-pairing', 'new'] });
  const newCode = bannerCode(renewed);
  assert.ok(newCode && newCode !== code);
  assert.equal((await knock(renewed, { code })).closeCode, 4003);
  assert.deepEqual(await knock(renewed, { code: newCode }), { hello: true, protocol: 'ambla' });
  await renewed.stop();
  assert.equal(readFileSync(file, 'utf8'), `${newCode}\n`);

  await withBridge({ configHome, args: ['-pairing', 'off'] }, async (open) => {
    assert.equal(bannerCode(open), undefined);
    assert.deepEqual(await knock(open), { hello: true, protocol: '' });
  });
  assert.equal(readFileSync(file, 'utf8'), `${newCode}\n`, '-pairing off keeps the code for later');
});

test('an oversized header field gets 431 and the bridge still stops cleanly', () => withBridge({}, async (bridge) => {
  for (let i = 0; i < 20; i++) {
    const answer = await get(bridge, '/', `127.0.0.1:${bridge.port}`, `X-Big: ${'a'.repeat(70 * 1024)}\r\n`);
    assert.equal(answer.status, 431);
  }
  assert.equal((await get(bridge, '/api/info', `127.0.0.1:${bridge.port}`)).status, 200);
  bridge.child.kill('SIGTERM');
  const exit = await eventually(() => bridge.exited, 'the exit', 6000);
  assert.deepEqual(exit, { code: 0, signal: null });
}));

// A socket that sends `text` and keeps the connection open; resolves when the bridge closes it.
async function holdOpen(port, text, localAddress) {
  const socket = net.connect({ port, host: '127.0.0.1', localAddress });
  await once(socket, 'connect');
  socket.write(text);
  socket.received = '';
  socket.on('data', (d) => { socket.received += d; });
  socket.ended = new Promise((resolve) => socket.on('close', resolve));
  socket.on('error', () => {});
  return socket;
}

test('a body that never comes is cut off by its deadline', () => withBridge({ env: { AMBLA_TEST_HTTP_READ_MS: '400' } }, async (bridge) => {
  const slow = await holdOpen(bridge.port, `POST /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n12345`);
  await slow.ended;
  assert.equal(slow.received, '');
  assert.equal((await get(bridge, '/api/info', '127.0.0.1')).status, 200);
}));

test('connections that belong are capped in all and per peer, answered 503 beyond, others still served', () => withBridge({
  env: { AMBLA_TEST_MAX_CONNECTIONS: '6', AMBLA_TEST_MAX_CONNECTIONS_PER_PEER: '3', AMBLA_TEST_COUNTERS: '1' },
}, async (bridge) => {
  // Browsers on this computer: each session holds a place once its upgrade is complete.
  const held = [];
  for (let i = 0; i < 3; i++) held.push(await openClient(bridge, { localAddress: '127.0.0.1' }));
  const fourth = await rawRequest(bridge, 'GET /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n', { localAddress: '127.0.0.1' });
  assert.equal(fourth.status, 503);
  assert.match(fourth.body.toString(), /^Le pont a trop de connexions ouvertes/);
  // Another peer is served, and its sessions fill the total.
  assert.equal((await rawRequest(bridge, 'GET /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n', { localAddress: '127.0.0.2' })).status, 200);
  for (let i = 0; i < 3; i++) held.push(await openClient(bridge, { localAddress: '127.0.0.2' }));
  assert.equal((await rawRequest(bridge, 'GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n', { localAddress: '127.0.0.3' })).status, 503);
  // A place given back serves the next one.
  held.shift().close();
  await eventually(async () => (await rawRequest(bridge, 'GET /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n', { localAddress: '127.0.0.3' })).status === 200, 'a freed place');
  for (const c of held) c.close();
}));

test('a flood of held requests from one peer keeps a bounded number waiting, and others are served, without log spam', () => withBridge({ env: { AMBLA_TEST_COUNTERS: '1' } }, async (bridge) => {
  const headersOnly = 'POST /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n';
  const sockets = [];
  let closedByBridge = 0;
  for (let i = 0; i < 1100; i++) {
    const socket = net.connect({ port: bridge.port, host: '127.0.0.1', localAddress: '127.0.0.5' });
    socket.on('error', () => {});
    socket.on('connect', () => socket.write(headersOnly));
    socket.on('close', () => { closedByBridge += 1; });
    sockets.push(socket);
  }
  // Once the newcomers' room is full, each one pushes out that address's longest waiting.
  await eventually(() => closedByBridge >= 1100 - 128, 'the held requests pushed out', 30000);
  const counters = await (await fetch(`${bridge.base}/api/test/counters`)).json();
  assert.ok(counters.newcomers <= 128, JSON.stringify(counters));
  assert.equal((await rawRequest(bridge, 'GET /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n', { localAddress: '127.0.0.2' })).status, 200);
  for (const s of sockets) s.destroy();
  assert.ok(!/accept/.test(bridge.stderr), bridge.stderr);
}));

test('out of descriptors, accept waits and says so once, then serves again', async () => {
  // The bridge under a low descriptor limit, below its connection cap.
  const child = spawn('sh', ['-c', `ulimit -n 128 && exec "${bridgeBinary}" -addr 127.0.0.1:0`], {
    env: { ...process.env, AMBLA_BLE: 'sim', XDG_CONFIG_HOME: testConfigHome() },
  });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => { stdout += d; });
  child.stderr.on('data', (d) => { stderr += d; });
  try {
    const port = Number(await eventually(() => /localhost:(\d+)/.exec(stdout)?.[1], 'the banner'));
    const bridge = { port };
    const sockets = [];
    for (let i = 0; i < 200; i++) {
      const socket = net.connect({ port, host: '127.0.0.1', localAddress: `127.0.${1 + (i >> 6)}.${1 + (i & 63)}` });
      socket.on('error', () => {});
      socket.on('connect', () => socket.write('POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 9\r\n\r\n'));
      sockets.push(socket);
    }
    await eventually(() => /accept : too many open files/.test(stderr), 'the accept line', 10000);
    await new Promise((r) => setTimeout(r, 1500));
    assert.equal(stderr.match(/accept/g).length, 1, stderr);
    for (const s of sockets) s.destroy();
    await eventually(async () => {
      try {
        return (await rawRequest(bridge, 'GET /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n')).status === 200;
      } catch { return false; }
    }, 'serving again', 10000);
  } finally {
    child.kill('SIGKILL');
  }
});

test('a browser\'s own write errors reach that browser only; link lines reach everyone', () => withBridge({ scenarioName: 'write-fails' }, async (bridge) => {
  const writer = await openClient(bridge);
  const other = await openClient(bridge);
  writer.send({ type: 'write', data: 'zz' });
  writer.send({ type: 'write', data: QUERY });  // not connected yet
  await writer.until(() => writer.logs().length >= 2, 'the writer\'s two errors');
  assert.deepEqual(writer.logs().map((l) => `${l.level} ${l.message}`), [
    '! aucun chiffre hexadécimal dans la trame',
    "! le tapis n'est pas connecté",
  ]);
  other.send({ type: 'connect' });
  await other.waitFor((m) => m.type === 'state' && m.ble.status === 'connected', 'connected');
  await writer.waitFor((m) => m.type === 'state' && m.ble.status === 'connected', 'connected');
  const before = other.logs().length;
  writer.send({ type: 'write', data: QUERY });
  await writer.waitFor((m) => m.type === 'log' && /ATT error/.test(m.message), 'the write failure');
  // The other browser saw the link's lines, and none of the writer's errors.
  other.send({ type: 'write', data: '' });
  await other.waitFor((m) => m.type === 'log' && m.message === 'aucun chiffre hexadécimal dans la trame', 'its own error');
  const seen = other.logs().map((l) => l.message);
  assert.ok(seen.some((m) => m.startsWith('connecté — ')), seen.join('\n'));
  assert.deepEqual(other.logs().slice(before).map((l) => l.message), ['aucun chiffre hexadécimal dans la trame']);
  assert.ok(!seen.includes("le tapis n'est pas connecté"));
}));

function processCounts(pid) {
  return {
    threads: readdirSync(`/proc/${pid}/task`).length,
    descriptors: readdirSync(`/proc/${pid}/fd`).length,
  };
}

test('2,000 sessions opened and closed leave no session, thread or descriptor behind', { skip: !existsSync('/proc/self/fd') && 'needs /proc', timeout: 180000 }, () => withBridge({
  env: { AMBLA_TEST_COUNTERS: '1' },
}, async (bridge) => {
  const counters = async () => (await fetch(`${bridge.base}/api/test/counters`)).json();
  // Warm up: the server's threads and the link exist before the first count.
  (await openClient(bridge)).close();
  await eventually(async () => (await counters()).sessions === 0, 'no session', 10000);
  const before = processCounts(bridge.child.pid);

  const oneSession = async (i) => {
    const client = await openClient(bridge);
    if (i % 3 === 0) {
      client.close();  // the browser vanishes
    } else if (i % 3 === 1) {
      client.ws.close();  // a clean closing handshake
      await once(client.ws, 'close');
    } else {
      client.send({ type: 'write', data: 'zz' });  // a session that did something first
      await client.waitFor((m) => m.type === 'log', 'its error');
      client.close();
    }
  };
  for (let batch = 0; batch < 100; batch++) {
    await Promise.all(Array.from({ length: 20 }, (_, k) => oneSession(batch * 20 + k)));
  }
  await eventually(async () => (await counters()).sessions === 0, 'every session ended', 20000);
  await eventually(async () => (await counters()).connections <= 1, 'every connection given back', 10000);
  const after = processCounts(bridge.child.pid);
  assert.ok(after.threads <= before.threads, `threads ${before.threads} -> ${after.threads}`);
  assert.ok(after.descriptors <= before.descriptors + 2, `descriptors ${before.descriptors} -> ${after.descriptors}`);
}));

test('sessions the bridge ends itself are freed too', () => withBridge({
  env: { AMBLA_TEST_COUNTERS: '1', AMBLA_TEST_WS_PING_MS: '100', AMBLA_TEST_WS_READ_DEADLINE_MS: '300' },
}, async (bridge) => {
  const counters = async () => (await fetch(`${bridge.base}/api/test/counters`)).json();
  const clients = [];
  for (let i = 0; i < 20; i++) {
    const client = await openClient(bridge);
    client.ws._socket.pause();  // reads nothing more: no pong, the read deadline passes
    clients.push(client);
  }
  await eventually(async () => (await counters()).sessions === 0, 'sessions dropped by the bridge', 10000);
  for (const c of clients) c.close();
}));
