// Walks kept by the bridge: recorded from the simulated treadmill's frames with or without a page,
// /api/walks and its refusals, the walk cut by kill -9 closed at the next start, the walk in
// progress stored on SIGTERM with the treadmill released.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import {
  startBridge, openClient, eventually, actionFrame, rawRequest, testConfigHome, testStateHome, withBridge
} from './support/bridge.mjs';

const LAN = '192.168.77.1';

const api = async (bridge, pathName, init = {}) => {
  const res = await fetch(`${bridge.base}${pathName}`, init);
  const text = await res.text();
  return { status: res.status, type: res.headers.get('content-type'), body: text ? JSON.parse(text) : null };
};
const post = (bridge, records, headers = { 'Content-Type': 'application/json' }) => api(bridge, '/api/walks', {
  method: 'POST', headers, body: typeof records === 'string' ? records : JSON.stringify(records),
});

const record = (id, start, extra = {}) => ({
  id, start, end: start + 600_000, durationS: 600, distanceM: 520, steps: 780, kcal: 31, avgKmh: 3.1, profile: [0, 31, 600, 31], ...extra,
});

test('/api/walks keeps what pages send, by id, newest first, and refuses bad input whole', () => withBridge({}, async (bridge) => {
  assert.deepEqual((await api(bridge, '/api/walks')).body, []);
  const first = await post(bridge, [record('a', 1_000_000), record('b', 5_000_000, { program: 'Intervalles' })]);
  assert.deepEqual([first.status, first.body], [200, { stored: 2, known: 0 }]);
  assert.deepEqual((await post(bridge, [record('b', 5_000_000), record('c', 9_000_000)])).body, { stored: 1, known: 1 });

  const all = await api(bridge, '/api/walks');
  assert.equal(all.type, 'application/json; charset=utf-8');
  assert.deepEqual(all.body.map((w) => w.id), ['c', 'b', 'a']);
  assert.deepEqual(all.body[1], record('b', 5_000_000, { program: 'Intervalles' }));
  assert.deepEqual((await api(bridge, `/api/walks?since=${5_600_000}`)).body.map((w) => w.id), ['c', 'b']);

  const refusals = [
    ['{', /JSON/],
    [JSON.stringify({ id: 'x' }), /liste/],
    [JSON.stringify([record('d', 1), record('e', 2, { distanceM: -1 })]), /^séance 2 : « distanceM »/],
    [JSON.stringify([record('f', 1, { demo: true })]), /démonstration/],
    [JSON.stringify([record('', 1)]), /« id »/],
    [JSON.stringify([record('g', 10, { end: 5 })]), /« end » précède « start »/],
    [JSON.stringify([record('h', 1, { profile: [1, 2, 3] })]), /« profile »/],
    [JSON.stringify(Array.from({ length: 1001 }, (_, i) => record(`n${i}`, i))), /trop de séances/],
  ];
  for (const [body, reason] of refusals) {
    const answer = await post(bridge, body);
    assert.equal(answer.status, 400, body.slice(0, 80));
    assert.match(answer.body.error, reason);
  }
  // Nothing of a refused array was kept.
  assert.equal((await api(bridge, '/api/walks')).body.length, 3);
  assert.equal((await post(bridge, [record('t', 1)], { 'Content-Type': 'text/plain' })).status, 415);
  assert.equal((await post(bridge, [record('o', 1)], { 'Content-Type': 'application/json', Origin: 'http://evil.example' })).status, 403);
  assert.equal((await api(bridge, '/api/walks?since=hier')).status, 400);

  assert.equal((await api(bridge, '/api/walks/b', { method: 'DELETE' })).status, 204);
  const gone = await api(bridge, '/api/walks/b', { method: 'DELETE' });
  assert.equal(gone.status, 404);
  assert.match(gone.body.error, /séance inconnue/);
  assert.deepEqual((await api(bridge, '/api/walks')).body.map((w) => w.id), ['c', 'a']);
}));

test('/api/walks from another computer needs the pairing code in its header', async () => {
  const configHome = testConfigHome();
  await withBridge({ configHome }, async (bridge) => {
    const code = readFileSync(path.join(configHome, 'ambla', 'pairing-code'), 'utf8').trim();
    const ask = (extra = '') => rawRequest(bridge, `GET /api/walks HTTP/1.1\r\nHost: ${LAN}:${bridge.port}\r\nConnection: close\r\n${extra}\r\n`);
    const missing = await ask();
    assert.equal(missing.status, 401);
    assert.match(JSON.parse(missing.body).error, /code d'appairage requis/);
    assert.equal((await ask('Ambla-Pairing: AAAA-AAAA\r\n')).status, 403);
    assert.equal((await ask(`Ambla-Pairing: ${code}\r\n`)).status, 200);
    // The code in the URL is not read.
    const inUrl = await rawRequest(bridge, `GET /api/walks?pairing=${code} HTTP/1.1\r\nHost: ${LAN}:${bridge.port}\r\nConnection: close\r\n\r\n`);
    assert.equal(inUrl.status, 401);
    // Wrong guesses wait at the same gate as /ws.
    for (let i = 0; i < 4; i++) await ask('Ambla-Pairing: BBBB-BBBB\r\n');
    assert.equal((await ask(`Ambla-Pairing: ${code}\r\n`)).status, 429);
  });
});

// Starts the belt from a page, then lets the bridge follow it alone.
async function startWalking(bridge, client, kmh = 6) {
  client.send({ type: 'connect' });
  await client.waitFor((m) => m.type === 'state' && m.ble.status === 'connected', 'connected');
  client.send({ type: 'write', data: actionFrame(4, kmh) });
  return client.waitFor((m) => m.type === 'walk' && m.walk, 'the walk message', 15000);
}

test('a walk goes on with no page open, is shown in /api/info and kept when the belt stops', () => withBridge({}, async (bridge) => {
  const page = await openClient(bridge);
  assert.deepEqual(page.messages.find((m) => m.type === 'walk'), { type: 'walk', walk: null });
  const started = await startWalking(bridge, page);
  assert.deepEqual(Object.keys(started.walk).sort(), ['avgKmh', 'distanceM', 'durationS', 'id', 'kcal', 'paused', 'start', 'steps']);
  page.close();

  // Nobody queries now: the bridge asks by itself, and the walk's figures go on.
  const info = await eventually(async () => {
    const doc = await (await fetch(`${bridge.base}/api/info`)).json();
    return doc.walk && doc.walk.durationS >= 22 && doc.walk;
  }, 'the walk past 22 s', 40000);
  assert.equal(info.id, started.walk.id);
  assert.ok(info.distanceM >= 20, JSON.stringify(info));

  const back = await openClient(bridge);
  const joined = back.messages.find((m) => m.type === 'walk');
  assert.equal(joined.walk.id, started.walk.id);
  back.send({ type: 'write', data: actionFrame(0, 0) });
  const ended = await back.waitFor((m) => m.type === 'walkEnded', 'walkEnded', 15000);
  assert.equal(ended.kept, true);
  assert.equal(ended.walk.id, started.walk.id);
  await back.waitFor((m) => m.type === 'walk' && m.walk === null, 'no walk any more');
  const kept = (await api(bridge, '/api/walks')).body;
  assert.equal(kept.length, 1);
  assert.deepEqual(kept[0], ended.walk);
  assert.ok(Array.isArray(kept[0].profile) && kept[0].profile.length >= 2);
}));

test('a walk too short is announced as not kept and not stored', () => withBridge({}, async (bridge) => {
  const page = await openClient(bridge);
  await startWalking(bridge, page, 2);
  page.send({ type: 'write', data: actionFrame(0, 0) });
  const ended = await page.waitFor((m) => m.type === 'walkEnded', 'walkEnded', 15000);
  assert.equal(ended.kept, false);
  assert.deepEqual((await api(bridge, '/api/walks')).body, []);
}));

test('a walk cut by kill -9 is closed at the next start; SIGTERM stores the walk and exits', async () => {
  const stateHome = testStateHome();
  const configHome = testConfigHome();
  const first = await startBridge({ stateHome, configHome });
  let id;
  try {
    const page = await openClient(first);
    id = (await startWalking(first, page)).walk.id;
    // Past the 20 m a walk needs, and past a checkpoint after them.
    await eventually(async () => {
      const doc = await (await fetch(`${first.base}/api/info`)).json();
      return doc.walk && doc.walk.distanceM >= 25;
    }, 'the walk past 25 m', 40000);
    await new Promise((r) => { setTimeout(r, 6000); });
  } finally {
    await first.stop(); // SIGKILL
  }
  await withBridge({ stateHome, configHome }, async (second) => {
    const kept = (await api(second, '/api/walks')).body;
    assert.deepEqual(kept.map((w) => w.id), [id]);
    assert.ok(kept[0].distanceM >= 20, JSON.stringify(kept[0]));
    assert.match(second.stderr, /arrêt brutal/);

    // The simulated treadmill restarted with the bridge: a new walk, then SIGTERM mid-walk.
    const page = await openClient(second);
    const live = (await startWalking(second, page)).walk;
    await eventually(async () => {
      const doc = await (await fetch(`${second.base}/api/info`)).json();
      return doc.walk && doc.walk.distanceM >= 25;
    }, 'the second walk past 25 m', 40000);
    const asked = Date.now();
    second.child.kill('SIGTERM');
    await once(second.child, 'exit');
    assert.ok(Date.now() - asked < 3500, 'exits within 3 s');
    assert.equal(second.exited.code, 0);
    const third = await startBridge({ stateHome, configHome });
    try {
      const after = (await api(third, '/api/walks')).body;
      assert.deepEqual(after.map((w) => w.id), [live.id, id]);
      assert.doesNotMatch(third.stderr, /arrêt brutal/);
    } finally {
      await third.stop();
    }
  });
});

test('-auto connects with no page asking; a page\'s disconnect holds it back until a page connects', () => withBridge({ args: ['-auto'] }, async (bridge) => {
  const page = await openClient(bridge);
  await page.waitFor((m) => m.type === 'state' && m.ble.status === 'connected', 'connected by itself', 15000);
  page.send({ type: 'disconnect' });
  await page.waitFor((m) => m.type === 'state' && m.ble.status === 'idle', 'idle');
  const mark = page.messages.length;
  await new Promise((r) => { setTimeout(r, 4000); });
  assert.ok(!page.messages.slice(mark).some((m) => m.type === 'state' && m.ble.status !== 'idle'), 'stays idle');
}));
