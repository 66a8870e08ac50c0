// The history shared with a bridge: the merge of its list into the page's, the hand-over of the
// page's own walks (once), deletions passed on (and undone), the catch-up after a loss, and the API
// client's errors; run against a stand-in of the bridge's walk history through a fake fetch.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  SYNC_KEY, emptySync, loadSync, mergeWalks, handedOver, deleted, catchUpSince, forBridge, CATCH_UP_MARGIN_MS,
} from '../../web/walk-sync.js';
import { createSharedHistory, bridgeRecords } from '../../web/shared-history.js';
import { createWalksApi, STORE_BATCH } from '../../web/walks-api.js';
import { SESSIONS_KEY, loadSessions } from '../../web/sessions.js';
import { FakeWalkStore } from '../e2e/support/walks.mjs';

function memoryStorage(initial = {}) {
  const items = new Map(Object.entries(initial));
  return { items, getItem: (k) => (items.has(k) ? items.get(k) : null), setItem: (k, v) => items.set(k, String(v)) };
}

const T0 = Date.parse('2026-12-01T08:00:00Z');
/** A walk starting `h` hours after T0; `id` defaults to its start, as the page records them. */
const walk = (h, extra = {}) => {
  const start = T0 + h * 3600e3;
  return { id: start, start, end: start + 600e3, durationS: 600, distanceM: 700, steps: 1000, kcal: 40, avgKmh: 4.2, profile: [0, 42], ...extra };
};
const ids = (list) => list.map((s) => String(s.id));
const sync = (onBridge = [], deleting = []) => ({ onBridge: new Set(onBridge.map(String)), deleting: deleting.map(String) });

test('the merge: one copy of each walk, newest first; own walks handed over, demo walks never; the bridge deletes its own', () => {
  const own = walk(5);
  const demo = walk(4, { demo: true });
  const theirs = walk(3, { id: 'b-3' });
  const handed = walk(2, { laps: [0, 300] });
  const goneThere = walk(1, { id: 'b-1' });
  const deleting = walk(0, { id: 'b-0' });
  const newOnBridge = walk(6, { id: 'b-6' });
  const backwards = walk(7, { end: walk(7).start - 1 });
  const local = [backwards, own, demo, theirs, handed, goneThere, 'unreadable entry'];
  // The bridge's copy of a walk handed over carries its id as text and wins over the page's copy.
  const remote = [newOnBridge, { ...theirs, steps: 1001 }, forBridge(handed), deleting];
  const before = sync([theirs.id, handed.id, goneThere.id], [deleting.id]);

  const cases = [
    {
      what: 'the whole list: a walk of the bridge missing from it was deleted there',
      whole: true,
      list: [String(backwards.id), 'b-6', String(own.id), String(demo.id), 'b-3', String(handed.id), 'unreadable entry'],
      onBridge: ['b-6', 'b-3', String(handed.id)],
    },
    {
      what: 'a catch-up: walks not in the answer are kept as they are',
      whole: false,
      list: [String(backwards.id), 'b-6', String(own.id), String(demo.id), 'b-3', String(handed.id), 'b-1', 'unreadable entry'],
      onBridge: ['b-6', 'b-3', String(handed.id), 'b-1'],
    },
  ];
  for (const c of cases) {
    const r = mergeWalks(local, remote, before, { whole: c.whole });
    assert.deepEqual(r.list.map((s) => (typeof s === 'object' ? String(s.id) : s)), c.list, c.what);
    assert.deepEqual([...r.sync.onBridge].sort(), [...c.onBridge].sort(), c.what);
    assert.deepEqual(r.toSend, [own], `${c.what}: only the page's own readable real walk goes`);
    assert.equal(r.list.find((s) => s.id === 'b-3').steps, 1001, `${c.what}: the bridge's copy wins`);
    assert.deepEqual(r.list.find((s) => String(s.id) === String(handed.id)).laps, [0, 300], `${c.what}: what only the page keeps stays`);
    assert.deepEqual(r.sync.deleting, ['b-0'], `${c.what}: a deletion waits until the bridge confirms it`);
  }
});

test('the merge keeps what the bridge sends readable: bad records left out, an unreadable profile dropped', () => {
  const good = walk(1, { id: 'ok' });
  const remote = [
    good,
    { ...walk(2, { id: 'no-profile' }), profile: [] },
    { ...walk(3, { id: 'bad' }), steps: -1 },
    { ...walk(4, { id: 'demo' }), demo: true },
    null,
    [1, 2],
    walk(5, { id: '' }),
  ];
  const r = mergeWalks([], remote, emptySync(), { whole: true });
  assert.deepEqual(ids(r.list), ['no-profile', 'ok']);
  assert.equal('profile' in r.list[0], false);
});

test('a walk sent to the bridge carries only the record fields, its id as text, and an end', () => {
  const old = { id: 5, start: 1000, durationS: 30, distanceM: 25, steps: 40, kcal: 1, avgKmh: 3 };
  assert.deepEqual(forBridge(old), { id: '5', start: 1000, end: 31000, durationS: 30, distanceM: 25, steps: 40, kcal: 1, avgKmh: 3 });
  const full = walk(0, { program: 'Collines', extra: 'x' });
  assert.deepEqual(Object.keys(forBridge(full)).sort(), ['avgKmh', 'distanceM', 'durationS', 'end', 'id', 'kcal', 'profile', 'program', 'start', 'steps']);
});

test('bookkeeping: a deletion is owed only for a walk of the bridge; the catch-up asks from the latest of its walks', () => {
  const s = handedOver(emptySync(), [walk(0), walk(2, { id: 'b' })]);
  assert.deepEqual(deleted(s, 'never-sent'), s, 'nothing owed for a walk the bridge never had');
  const d = deleted(s, 'b');
  assert.deepEqual(d.deleting, ['b']);
  assert.equal(d.onBridge.has('b'), false);
  assert.deepEqual(deleted(deleted(s, 'b'), 'b').deleting, ['b'], 'owed once');

  assert.equal(catchUpSince([walk(9)], emptySync()), null, 'no walk of the bridge held: the whole list is needed');
  const latest = walk(2, { id: 'b' });
  assert.equal(catchUpSince([walk(9), latest, walk(0)], s), latest.end - CATCH_UP_MARGIN_MS);
});

test('a damaged bookkeeping record reads as none', () => {
  for (const text of ['{', 'null', '[]', '{"onBridge":7,"deleting":"x"}']) {
    const s = loadSync(memoryStorage({ [SYNC_KEY]: text }));
    assert.deepEqual([s.onBridge.size, s.deleting], [0, []], text);
  }
});

/** One page: its storage and journal, a shared history running against `store`. */
function page(store, { code = null, list = [] } = {}) {
  const storage = memoryStorage({ [SESSIONS_KEY]: JSON.stringify(list) });
  const lines = [];
  let renders = 0;
  const state = { storage, walk: { live: null, source: null, mirror: null } };
  const app = { journal: { log: (level, text) => lines.push(`${level} ${text}`) }, history: { render: () => { renders += 1; } } };
  const shared = createSharedHistory(state, app, { fetch: store.fetch });
  return {
    storage, lines, state, shared,
    bridge: { pairingCode: code },
    held: () => ids(loadSessions(storage)),
    get renders() { return renders; },
  };
}
const posts = (store) => store.requests.filter((r) => r.method === 'POST').length;

test('a phone and a desk share one history: each hands its walks over once and sees the other\'s', async () => {
  const store = new FakeWalkStore();
  store.add(walk(10, { id: 'recorded-by-the-bridge' }));
  const phone = page(store, { list: [walk(3), walk(2, { demo: true })] });
  const desk = page(store, { list: [walk(1)] });

  await phone.shared.attach(phone.bridge);
  await desk.shared.attach(desk.bridge);
  await phone.shared.sync({ whole: true });
  assert.deepEqual(ids(store.list()), ['recorded-by-the-bridge', String(walk(3).id), String(walk(1).id)], 'demo walk never sent');
  assert.deepEqual(desk.held(), ids(store.list()));
  assert.deepEqual(phone.held(), [...ids(store.list()).slice(0, 2), String(walk(2).id), String(walk(1).id)]);
  assert.equal(posts(store), 2, 'one hand-over per page');
  assert.match(phone.lines.join('\n'), /1 séance transmise au pont/);

  // Later visits hand nothing over again.
  await phone.shared.sync({ whole: true });
  await desk.shared.sync();
  assert.equal(posts(store), 2);
});

test('a deletion reaches the bridge and the other page; its undo brings the walk back everywhere', async () => {
  const store = new FakeWalkStore();
  const target = walk(5, { id: 'w5' });
  store.add(target, walk(4, { id: 'w4' }));
  const phone = page(store);
  const desk = page(store);
  await phone.shared.attach(phone.bridge);
  await desk.shared.attach(desk.bridge);

  // As history.js does: the record leaves the list, then the bridge is told.
  const drop = (p, id) => p.storage.setItem(SESSIONS_KEY, JSON.stringify(loadSessions(p.storage).filter((s) => s.id !== id)));
  drop(phone, 'w5');
  await phone.shared.removed(target);
  assert.deepEqual(ids(store.list()), ['w4']);
  await desk.shared.sync({ whole: true });
  assert.deepEqual(desk.held(), ['w4']);

  phone.storage.setItem(SESSIONS_KEY, JSON.stringify([target, ...loadSessions(phone.storage)]));
  await phone.shared.restored(target);
  assert.deepEqual(ids(store.list()), ['w5', 'w4']);
  await desk.shared.sync({ whole: true });
  assert.deepEqual(desk.held(), ['w5', 'w4']);
});

test('offline: the page keeps its copy, owes its deletion, and catches up once the bridge answers', async () => {
  const store = new FakeWalkStore();
  store.add(walk(1, { id: 'w1' }), walk(2, { id: 'w2' }));
  const phone = page(store);
  await phone.shared.attach(phone.bridge);

  store.down = true;
  const w2 = loadSessions(phone.storage).find((s) => s.id === 'w2');
  phone.storage.setItem(SESSIONS_KEY, JSON.stringify(loadSessions(phone.storage).filter((s) => s.id !== 'w2')));
  await phone.shared.removed(w2);
  await phone.shared.sync();
  await phone.shared.sync();
  assert.deepEqual(phone.held(), ['w1'], 'the copy stands while the bridge is away');
  assert.equal(phone.lines.filter((l) => l.startsWith('!')).length, 1, 'said once, not at every try');
  assert.deepEqual(JSON.parse(phone.storage.getItem(SYNC_KEY)).deleting, ['w2']);

  // Meanwhile the bridge kept a walk (no page saw it end). Back: the deletion goes first, then
  // only what ended lately is asked for.
  store.down = false;
  store.add(walk(3, { id: 'w3' }));
  store.requests.length = 0;
  await phone.shared.sync();
  assert.deepEqual(store.requests.map((r) => `${r.method} ${r.path}${r.search}`), [
    'DELETE /api/walks/w2',
    `GET /api/walks?since=${walk(1).end - CATCH_UP_MARGIN_MS}`,
  ]);
  assert.deepEqual(phone.held(), ['w3', 'w1']);
  assert.deepEqual(ids(store.list()), ['w3', 'w1']);
});

test('the walk the bridge records: mirrored while it goes, one copy once it ends, none when too short', async () => {
  const store = new FakeWalkStore();
  const phone = page(store);
  await phone.shared.attach(phone.bridge);
  phone.shared.walkInProgress({ id: 'live', start: T0, durationS: 30, distanceM: 20, steps: 40, kcal: 1, avgKmh: 3, paused: false });
  assert.equal(phone.state.walk.mirror.id, 'live');
  phone.shared.walkEnded(walk(0, { id: 'live' }), true);
  phone.shared.walkEnded(walk(0, { id: 'live' }), true);
  assert.equal(phone.state.walk.mirror, null);
  assert.deepEqual(phone.held(), ['live']);
  phone.shared.walkEnded(walk(1, { id: 'short' }), false);
  assert.deepEqual(phone.held(), ['live']);
  // The bridge's own walk is not handed back to it.
  await phone.shared.sync();
  assert.equal(posts(store), 0);
  phone.shared.walkInProgress('garbage');
  assert.equal(phone.state.walk.mirror, null);
});

test('a page off the bridge\'s computer shows its pairing code in a header; a refusal is said in French', async () => {
  const store = new FakeWalkStore({ pairingCode: 'K7F29QXD' });
  store.add(walk(1, { id: 'w1' }));
  const stranger = page(store);
  await stranger.shared.attach(stranger.bridge);
  assert.deepEqual(stranger.held(), []);
  assert.match(stranger.lines.join('\n'), /historique du pont indisponible : code d’appairage requis/);

  const paired = page(store, { code: 'K7F29QXD', list: [walk(0)] });
  await paired.shared.attach(paired.bridge);
  assert.deepEqual(paired.held(), ['w1', String(walk(0).id)]);
  assert.ok(store.requests.slice(1).every((r) => r.pairing === 'K7F29QXD' && !r.search.includes('K7F2')));
});

test('the API client: batches, refusals with the bridge\'s reason, unreadable answers, a walk already gone', async () => {
  const store = new FakeWalkStore();
  const api = createWalksApi({ fetch: store.fetch });
  const many = Array.from({ length: STORE_BATCH * 2 + 1 }, (_, i) => forBridge(walk(i)));
  const r = await api.store(many);
  assert.deepEqual([r.ok, r.stored, r.known, r.sent.length, posts(store)], [true, many.length, 0, many.length, 3]);

  const refused = await api.store([{ ...forBridge(walk(100)), steps: 'beaucoup' }]);
  assert.deepEqual([refused.ok, refused.status, refused.message, refused.sent.length], [false, 400, 'séance 1 : steps invalide', 0]);

  assert.deepEqual(await api.remove('nope'), { ok: true, gone: true });
  assert.deepEqual(await api.remove(String(walk(0).id)), { ok: true, gone: false });

  const answering = (status, text) => createWalksApi({ fetch: async () => ({ ok: status < 300, status, text: async () => text }) });
  const cases = [
    [answering(500, 'oops'), 'réponse 500 du pont'],
    [answering(200, '{"not":"a list"}'), 'liste des séances illisible'],
    [answering(200, '<html>'), 'liste des séances illisible'],
    [createWalksApi({ fetch: async () => { throw new TypeError('Failed to fetch'); } }), 'pont injoignable'],
  ];
  for (const [client, message] of cases) {
    const got = await client.list();
    assert.deepEqual([got.ok, got.message], [false, message]);
  }
});

test('a bridge records walks when its info tells the walk in progress, even none', () => {
  assert.equal(bridgeRecords({ bridge: true, walk: null }), true);
  assert.equal(bridgeRecords({ bridge: true, walk: { id: 'x' } }), true);
  assert.equal(bridgeRecords({ bridge: true }), false);
  assert.equal(bridgeRecords(null), false);
});
