import { test, describe, beforeEach, afterEach, mock } from 'node:test';
import assert from 'node:assert/strict';
import {
  Bridge, findBridge, probeBridge, toBytes, normalizePairingCode, takePairingCode, PAIRING_KEY,
} from '../../web/bridge.js';
import { hex } from '../../web/protocol.js';

// A WebSocket stand-in the tests open, feed and close by hand.
class FakeSocket {
  static all = [];
  static throwOnCreate = null;
  constructor(url, protocols) {
    if (FakeSocket.throwOnCreate) throw FakeSocket.throwOnCreate;
    this.url = url;
    this.protocols = protocols;
    this.readyState = 0;
    this.sent = [];
    FakeSocket.all.push(this);
  }
  send(text) {
    if (this.readyState !== 1) throw new Error('send on a socket that is not open');
    this.sent.push(JSON.parse(text));
  }
  close() { this.serverClose(); }
  // Test side.
  accept() { this.readyState = 1; this.onopen?.({}); }
  push(msg) { this.onmessage?.({ data: typeof msg === 'string' ? msg : JSON.stringify(msg) }); }
  serverClose(code = 1006) {
    if (this.readyState === 3) return;
    this.readyState = 3;
    this.onclose?.({ code });
  }
  static last() { return FakeSocket.all[FakeSocket.all.length - 1]; }
}

const env = { WebSocket: FakeSocket, location: { protocol: 'http:', host: '192.168.1.20:8080' } };
const ble = (status, extra = {}) => ({
  available: true, status, device: '', address: '', transport: '', service: '', notify: '', write: '', error: '', ...extra,
});
const SUPERUN = {
  device: 'SUPERUN-X1', address: 'AA:BB:CC:DD:EE:FF', transport: 'superun',
  service: '0000ffff-0000-1000-8000-00805f9b34fb',
  notify: '0000ff02-0000-1000-8000-00805f9b34fb',
  write: '0000ff01-0000-1000-8000-00805f9b34fb',
};
const flush = () => new Promise((r) => setImmediate(r));

beforeEach(() => { FakeSocket.all = []; FakeSocket.throwOnCreate = null; });

test('hex and toBytes write and read hex payload text', () => {
  assert.equal(hex(Uint8Array.of(0x6a, 0x05, 0xfd, 0xf8, 0x43)), '6a 05 fd f8 43');
  assert.equal(hex(new Uint8Array(0)), '');
  const cases = [
    ['6a 05 fd f8 43', [0x6a, 5, 0xfd, 0xf8, 0x43]],
    ['6A05FDF843', [0x6a, 5, 0xfd, 0xf8, 0x43]],
    ['6a:05-fd,f8\n43', [0x6a, 5, 0xfd, 0xf8, 0x43]],
    ['6 a', [0x6a]],
    ['6a 0', [0x6a]], // last unpaired digit dropped
    ['6aé05', [0x6a, 0x05]],
    ['xyz', []],
    ['', []],
    [undefined, []],
  ];
  for (const [text, want] of cases) assert.deepEqual([...toBytes(text)], want, String(text));
});

describe('probeBridge', () => {
  const answer = (body, { status = 200, type = 'application/json' } = {}) => async () => ({
    ok: status >= 200 && status < 300,
    status,
    headers: { get: (k) => (k.toLowerCase() === 'content-type' ? type : null) },
    json: async () => JSON.parse(body),
  });
  const info = { app: 'ambla', ble: ble('idle'), bridge: true, transports: ['pitpat'], version: '1.2.0' };

  test('accepts only a JSON document whose bridge member is true', async () => {
    const cases = [
      ['bridge document', answer(JSON.stringify(info)), true],
      ['json with charset', answer(JSON.stringify(info), { type: 'application/json; charset=utf-8' }), true],
      ['404', answer('{}', { status: 404 }), false],
      ['html answer', answer('<!doctype html>', { type: 'text/html' }), false],
      ['bridge as text', answer(JSON.stringify({ ...info, bridge: 'true' })), false],
      ['not json', answer('{nope'), false],
      ['json null', answer('null'), false],
      ['network failure', async () => { throw new TypeError('Failed to fetch'); }, false],
    ];
    for (const [name, fetch, isBridge] of cases) {
      const b = await probeBridge({ ...env, fetch });
      assert.equal(b instanceof Bridge, isBridge, name);
      if (isBridge) assert.deepEqual(b.info, info);
      // Only a request that could not be made says the server is out of reach.
      assert.equal((await findBridge({ ...env, fetch })).unreachable, name === 'network failure', name);
    }
  });

  test('asks for api/info without the HTTP cache', async () => {
    const calls = [];
    await probeBridge({ fetch: async (url, opts) => { calls.push([url, opts]); throw new Error('x'); } });
    assert.deepEqual(calls, [['api/info', { cache: 'no-store', headers: { Accept: 'application/json' } }]]);
  });
});

describe('Bridge socket', () => {
  beforeEach(() => mock.timers.enable({ apis: ['setTimeout'] }));
  afterEach(() => mock.timers.reset());

  test('endpoint follows the page scheme and host', () => {
    assert.equal(new Bridge({}, env).endpoint(), 'ws://192.168.1.20:8080/ws');
    assert.equal(new Bridge({}, { location: { protocol: 'https:', host: 'pc.local:8443' } }).endpoint(), 'wss://pc.local:8443/ws');
  });

  test('starts from the document state, or an empty idle one', () => {
    const up = new Bridge({ ble: ble('connected', SUPERUN) }, env);
    assert.equal(up.wasConnected, true);
    assert.equal(up.state.device, 'SUPERUN-X1');
    const none = new Bridge({ bridge: true }, env);
    assert.equal(none.state.status, 'idle');
    assert.equal(none.wasConnected, false);
    assert.equal(FakeSocket.all.length, 0); // nothing opened yet
  });

  test('queued sends leave in order once the socket opens; one attempt at a time', async () => {
    const b = new Bridge({}, env);
    b.write(Uint8Array.of(0x6a, 0x05));
    b.disconnect();
    const p1 = b.open();
    const p2 = b.open();
    assert.equal(p1, p2);
    assert.equal(FakeSocket.all.length, 1);
    const ws = FakeSocket.last();
    assert.equal(ws.url, 'ws://192.168.1.20:8080/ws');
    ws.accept();
    await p1;
    b.write(Uint8Array.of(0xff));
    assert.deepEqual(ws.sent, [{ type: 'write', data: '6a 05' }, { type: 'disconnect' }, { type: 'write', data: 'ff' }]);
    assert.deepEqual(b.pending, []);
    await b.open(); // already open: no new socket
    assert.equal(FakeSocket.all.length, 1);
  });

  test('open fails with "le pont ne répond pas" after 8 s, or when the socket closes first', async () => {
    const b = new Bridge({}, env);
    const p = b.open();
    mock.timers.tick(7999);
    assert.equal(FakeSocket.last().readyState, 0);
    mock.timers.tick(1);
    await assert.rejects(p, { message: 'le pont ne répond pas' });
    assert.equal(FakeSocket.last().readyState, 3); // abandoned socket closed
    assert.equal(b.ws, null);

    const p2 = b.open();
    assert.equal(FakeSocket.all.length, 2);
    FakeSocket.last().serverClose();
    await assert.rejects(p2, { message: 'le pont ne répond pas' });
    assert.equal(b.opening, null);

    FakeSocket.throwOnCreate = new SyntaxError('bad url');
    await assert.rejects(b.open(), { message: 'bad url' });
    FakeSocket.throwOnCreate = null;
    const p3 = b.open(); // a later attempt is still possible
    FakeSocket.last().accept();
    await p3;
  });

  test('a late close of an abandoned socket does not disturb the next one', async () => {
    const b = new Bridge({}, env);
    const first = FakeSocket.all.length;
    const p = b.open();
    const stale = FakeSocket.all[first];
    stale.close = () => {}; // the abandoned socket closes only later
    mock.timers.tick(8000);
    await assert.rejects(p);
    const p2 = b.open();
    FakeSocket.last().accept();
    await p2;
    FakeSocket.last().push({ type: 'state', ble: ble('connected', SUPERUN) });
    let lost = 0;
    b.lostHandlers.add(() => lost++);
    stale.serverClose();
    assert.equal(lost, 0);
    assert.equal(b.ws, FakeSocket.last());
  });
});

describe('Bridge messages', () => {
  beforeEach(() => mock.timers.enable({ apis: ['setTimeout'] }));
  afterEach(() => mock.timers.reset());

  async function openBridge(info = {}) {
    const b = new Bridge(info, env);
    const p = b.open();
    FakeSocket.last().accept();
    await p;
    return [b, FakeSocket.last()];
  }

  test('state changes reach waiters and a loss from "connected" is signalled once', async () => {
    const [b, ws] = await openBridge();
    const seen = [];
    let lost = 0;
    b.waiters.add((s) => seen.push(s.status));
    b.lostHandlers.add(() => lost++);
    ws.push({ type: 'hello', ble: ble('idle') });
    ws.push({ type: 'state', ble: ble('scanning') });
    ws.push({ type: 'state', ble: ble('connected', SUPERUN) });
    assert.equal(b.wasConnected, true);
    ws.push({ type: 'state', ble: ble('error', { error: 'x' }) });
    ws.push({ type: 'state', ble: ble('idle') });
    assert.deepEqual(seen, ['idle', 'scanning', 'connected', 'error', 'idle']);
    assert.equal(lost, 1);
    ws.push({ type: 'state', ble: ble('connected') });
    ws.push({ type: 'state', ble: ble('idle', { error: 'liaison perdue' }) });
    assert.equal(lost, 2);
    // Junk and unknown kinds change nothing.
    for (const junk of ['{', '"text"', 'null', '[]', JSON.stringify({ type: 'state' }), JSON.stringify({ type: 'other', ble: ble('connected') })]) ws.push(junk);
    assert.equal(b.state.status, 'idle');
  });

  test('frames reach every frame callback as bytes, even when one throws', async () => {
    const [b, ws] = await openBridge();
    const got = [];
    const errors = mock.method(console, 'error', () => {});
    b.frameHandlers.add(() => { throw new Error('boom'); });
    b.frameHandlers.add((bytes) => got.push([...bytes]));
    ws.push({ type: 'frame', data: '6a 05 fd f8 4' });
    ws.push({ type: 'frame', data: '' });
    ws.push({ type: 'frame' });
    assert.deepEqual(got, [[0x6a, 0x05, 0xfd, 0xf8]]);
    assert.equal(errors.mock.callCount(), 1);
    errors.mock.restore();
  });

  test('log messages carry their level and text, with defaults; onLog returns a remover', async () => {
    const [b, ws] = await openBridge();
    const got = [];
    b.onLog(() => { throw new Error('ignored'); });
    const off = b.onLog((level, message) => got.push([level, message]));
    ws.push({ type: 'log', level: '!', message: 'le tapis n\'est pas connecté' });
    ws.push({ type: 'log' });
    off();
    ws.push({ type: 'log', level: 'i', message: 'after removal' });
    assert.deepEqual(got, [['!', 'le tapis n\'est pas connecté'], ['i', '']]);
  });

  test('link states and the bridge\'s walk reach their listeners after the bridge took them in', async () => {
    const [b, ws] = await openBridge();
    const states = [];
    const walks = [];
    b.onState((s, type) => states.push([type, s.status, b.state.status]));
    const off = b.onWalk((msg) => walks.push(msg));
    ws.push({ type: 'state', ble: ble('connected', SUPERUN) });
    const live = { id: 'w1', start: 1000, durationS: 5, distanceM: 4, steps: 9, kcal: 0, avgKmh: 3, paused: false };
    ws.push({ type: 'walk', walk: live });
    ws.push({ type: 'walkEnded', walk: { ...live, end: 9000 }, kept: false });
    off();
    ws.push({ type: 'walk', walk: null });
    assert.deepEqual(states, [['state', 'connected', 'connected']]);
    assert.deepEqual(walks, [{ type: 'walk', walk: live }, { type: 'walkEnded', walk: { ...live, end: 9000 }, kept: false }]);
  });

  test('a fitness app taking the belt or giving it back reaches the driver listeners', async () => {
    const [b, ws] = await openBridge();
    const got = [];
    const off = b.onDriver((name, driving) => got.push([name, driving]));
    ws.push({ type: 'driver', driver: 'ftms', name: 'Zwift', driving: true });
    ws.push({ type: 'driver', driver: 'ftms', name: '', driving: false });
    ws.push({ type: 'driver', driver: 'ftms' });
    off();
    ws.push({ type: 'driver', driver: 'ftms', name: 'Kinomap', driving: true });
    assert.deepEqual(got, [['Zwift', true], ['', false], ['', false]]);
  });

  test('request resolves on the first passing state, at once when the known state passes, else fails after its limit', async () => {
    const [b, ws] = await openBridge();
    const p = b.request({ type: 'connect' }, (s) => s.status === 'connected', 1000);
    ws.push({ type: 'state', ble: ble('scanning') });
    ws.push({ type: 'state', ble: ble('connected') });
    assert.equal((await p).status, 'connected');
    assert.equal(b.waiters.size, 0);

    const p2 = b.request({ type: 'connect' }, (s) => s.status === 'connected', 1000);
    assert.equal((await p2).status, 'connected'); // known state passes
    assert.equal(ws.sent.length, 2); // but the message is still sent

    const p3 = b.request({ type: 'x' }, (s) => s.status === 'error', 1000);
    mock.timers.tick(1000);
    await assert.rejects(p3, { message: 'délai dépassé' });
    assert.equal(b.waiters.size, 0);
  });

  test('connect: the bridge\'s error text, its fallback, and the 45 s limit', async () => {
    const [b, ws] = await openBridge();
    const p = b.connect();
    await flush();
    assert.deepEqual(ws.sent, [{ type: 'connect' }]);
    ws.push({ type: 'state', ble: ble('scanning') });
    ws.push({ type: 'state', ble: ble('error', { error: 'aucun tapis trouvé' }) });
    await assert.rejects(p, { message: 'aucun tapis trouvé' });

    const p2 = b.connect();
    await flush();
    ws.push({ type: 'state', ble: ble('error') });
    await assert.rejects(p2, { message: 'connexion au tapis impossible' });

    const p3 = b.connect();
    await flush();
    mock.timers.tick(44999);
    await flush();
    ws.push({ type: 'state', ble: ble('scanning') });
    mock.timers.tick(1);
    await assert.rejects(p3, { message: 'délai dépassé' });
  });

  test('connect ignores an error left over from an earlier attempt and waits for this one', async () => {
    // The document and the hello both still carry the previous failure.
    const b = new Bridge({ ble: ble('error', { error: 'ancienne erreur' }) }, env);
    const p = b.connect();
    const ws = FakeSocket.last();
    ws.accept();
    ws.push({ type: 'hello', ble: ble('error', { error: 'ancienne erreur' }) });
    await flush();
    ws.push({ type: 'state', ble: ble('scanning') });
    ws.push({ type: 'state', ble: ble('connecting', SUPERUN) });
    ws.push({ type: 'state', ble: ble('connected', SUPERUN) });
    assert.equal((await p).device, 'SUPERUN-X1');
    assert.equal(b.wasConnected, true);
  });

  test('connect with the link already up resolves without waiting for the bridge', async () => {
    const [b] = await openBridge({ ble: ble('connected', SUPERUN) });
    assert.equal((await b.connect()).transport, 'superun');
  });

  test('socket closing: pending requests fail at once, a connected link becomes idle and is signalled once', async () => {
    const [b, ws] = await openBridge();
    let lost = 0;
    b.lostHandlers.add(() => lost++);
    ws.push({ type: 'state', ble: ble('connected', SUPERUN) });
    const p = b.request({ type: 'x' }, () => false, 45000);
    ws.serverClose();
    await assert.rejects(p, { message: 'le pont ne répond pas' });
    assert.equal(lost, 1);
    assert.equal(b.state.status, 'idle');
    assert.equal(b.state.error, '');
    assert.equal(b.state.device, 'SUPERUN-X1');
    assert.equal(b.wasConnected, false);
    assert.equal(b.ws, null);
    // Sends while closed are queued for the next open.
    b.write(Uint8Array.of(1));
    assert.equal(b.pending.length, 1);
  });

  test('an open socket that closes is reported as down, before the treadmill\'s loss; one that never opened is not', async () => {
    const [b, ws] = await openBridge();
    const heard = [];
    const remove = b.onDown(() => heard.push(`down, open: ${b.isOpen()}`));
    b.lostHandlers.add(() => heard.push('lost'));
    assert.equal(b.isOpen(), true);
    ws.push({ type: 'state', ble: ble('connected', SUPERUN) });
    ws.serverClose();
    assert.deepEqual(heard, ['down, open: false', 'lost']);
    // A reopening attempt that fails is the caller's failure, not a second "down".
    const again = b.open();
    FakeSocket.last().serverClose();
    await assert.rejects(again, { message: 'le pont ne répond pas' });
    assert.deepEqual(heard, ['down, open: false', 'lost']);
    remove();
    const third = b.open();
    FakeSocket.last().accept();
    await third;
    FakeSocket.last().serverClose();
    assert.equal(heard.length, 2, 'a removed listener hears nothing');
  });
});

describe('bridge device', () => {
  beforeEach(() => mock.timers.enable({ apis: ['setTimeout'] }));
  afterEach(() => mock.timers.reset());

  async function connectedDevice(b, state = SUPERUN) {
    const dev = b.device();
    const p = dev.gatt.connect();
    if (b.ws.readyState === 0) b.ws.accept();
    await flush();
    FakeSocket.last().push({ type: 'state', ble: ble('connected', state) });
    const server = await p;
    return [dev, server, FakeSocket.last()];
  }

  test('without names from the bridge it is "DARIR" with the PitPat UUIDs; with them, the bridge\'s', async () => {
    const b = new Bridge({ ble: ble('idle') }, env);
    const dev = b.device();
    assert.equal(dev.name, 'DARIR');
    assert.equal(dev.gatt.connected, false);
    // A connected state that names nothing keeps every fallback.
    const [bare, bareServer] = await connectedDevice(b, {});
    assert.equal(bare.name, 'DARIR');
    const [bareSvc] = await bareServer.getPrimaryServices();
    const [n0, w0] = await bareSvc.getCharacteristics();
    assert.deepEqual([bareSvc.uuid, n0.uuid, w0.uuid], [
      '0000fba0-0000-1000-8000-00805f9b34fb', '0000fba2-0000-1000-8000-00805f9b34fb', '0000fba1-0000-1000-8000-00805f9b34fb',
    ]);

    const b2 = new Bridge({ ble: ble('idle') }, env);
    const [dev2, server] = await connectedDevice(b2);
    assert.equal(dev2.gatt.connected, true);
    assert.equal(dev2.name, 'SUPERUN-X1');
    const services = await server.getPrimaryServices();
    assert.equal(services.length, 1);
    assert.equal(services[0].uuid, SUPERUN.service);
    const [notify, write] = await services[0].getCharacteristics();
    assert.equal(notify.uuid, SUPERUN.notify);
    assert.equal(write.uuid, SUPERUN.write);
    assert.deepEqual(notify.properties, { notify: true, indicate: false, write: false, writeWithoutResponse: false });
    assert.equal(write.properties.write && write.properties.writeWithoutResponse, true);
  });

  test('frames reach value listeners as data views; writes go out as hex', async () => {
    const b = new Bridge({ ble: ble('idle') }, env);
    const [, server, ws] = await connectedDevice(b);
    const [svc] = await server.getPrimaryServices();
    const [notify, write] = await svc.getCharacteristics();
    const got = [];
    const other = [];
    notify.addEventListener('characteristicvaluechanged', (ev) => got.push(new Uint8Array(ev.target.value.buffer, ev.target.value.byteOffset, ev.target.value.byteLength)));
    notify.addEventListener('somethingelse', () => other.push(1));
    await notify.startNotifications();
    ws.push({ type: 'frame', data: '6a 05 fd f8 43' });
    assert.equal(got.length, 1);
    assert.ok(got[0] instanceof Uint8Array);
    assert.deepEqual([...got[0]], [0x6a, 5, 0xfd, 0xf8, 0x43]);
    assert.equal(other.length, 0);
    await notify.stopNotifications();
    ws.push({ type: 'frame', data: '01' });
    assert.equal(got.length, 1);

    ws.sent.length = 0;
    await write.writeValueWithoutResponse(Uint8Array.of(1, 2));
    await write.writeValueWithResponse(new DataView(Uint8Array.of(3).buffer));
    await write.writeValue(Uint8Array.of(4, 5).buffer);
    assert.deepEqual(ws.sent, [{ type: 'write', data: '01 02' }, { type: 'write', data: '03' }, { type: 'write', data: '04 05' }]);
  });

  test('gatt.disconnect asks the bridge; its idle state ends the device once and stops its frames', async () => {
    const b = new Bridge({ ble: ble('idle') }, env);
    const [dev, server, ws] = await connectedDevice(b);
    const [notify] = await (await server.getPrimaryServices())[0].getCharacteristics();
    const frames = [];
    const gone = [];
    notify.addEventListener('characteristicvaluechanged', () => frames.push(1));
    await notify.startNotifications();
    dev.addEventListener('gattserverdisconnected', (ev) => gone.push(ev.target));
    const removed = () => gone.push('removed listener called');
    dev.addEventListener('gattserverdisconnected', removed);
    dev.removeEventListener('whatever', removed);
    dev.addEventListener('other', () => gone.push('wrong event'));
    ws.sent.length = 0;
    dev.gatt.disconnect();
    assert.deepEqual(ws.sent, [{ type: 'disconnect' }]);
    ws.push({ type: 'state', ble: ble('idle') });
    assert.deepEqual(gone, [dev]);
    assert.equal(dev.gatt.connected, false);
    ws.push({ type: 'frame', data: '01' });
    ws.push({ type: 'state', ble: ble('idle') });
    assert.equal(frames.length, 0);
    assert.equal(gone.length, 1);
  });

  test('after a loss, a new device gets every frame exactly once', async () => {
    const b = new Bridge({ ble: ble('idle') }, env);
    const frames = [];
    const listen = async (server) => {
      const [notify] = await (await server.getPrimaryServices())[0].getCharacteristics();
      notify.addEventListener('characteristicvaluechanged', () => frames.push(1));
      await notify.startNotifications();
    };
    const [, server1, ws] = await connectedDevice(b);
    await listen(server1);
    ws.serverClose(); // the bridge went away: lost
    const [dev2, server2] = await connectedDevice(b);
    await listen(server2);
    assert.equal(FakeSocket.all.at(-1), b.ws);
    b.ws.push({ type: 'frame', data: '6a' });
    b.ws.push({ type: 'frame', data: '6b' });
    assert.equal(frames.length, 2);
    assert.equal(dev2.gatt.connected, true);
  });
});

describe('Pairing', () => {
  beforeEach(() => mock.timers.enable({ apis: ['setTimeout'] }));
  afterEach(() => mock.timers.reset());
  const memoryStorage = (items = {}) => ({
    items,
    getItem(k) { return k in this.items ? this.items[k] : null; },
    setItem(k, v) { this.items[k] = String(v); },
  });
  const pageAt = (hash) => {
    const replaced = [];
    return {
      location: { hash, pathname: '/', search: '?x=1' },
      history: { state: null, replaceState: (_s, _t, url) => replaced.push(url) },
      replaced,
    };
  };

  test('codes are read as people type them', () => {
    const cases = [
      ['K7F2-9QXD', 'K7F29QXD'], ['k7f2 9qxd', 'K7F29QXD'], ['K7F29QXD', 'K7F29QXD'],
      ['K7F2-9QX', null], ['K0F2-9QXD', null], ['', null], [null, null], ['K7F2-9QXD-2', null],
    ];
    for (const [typed, code] of cases) assert.equal(normalizePairingCode(typed), code, String(typed));
  });

  test('the code of the QR address is kept and leaves the address bar; without one, the kept code', () => {
    const storage = memoryStorage();
    const page = pageAt('#code=K7F2-9QXD');
    assert.equal(takePairingCode({ ...page, storage }), 'K7F29QXD');
    assert.deepEqual(page.replaced, ['/?x=1']);
    assert.equal(storage.items[PAIRING_KEY], 'K7F29QXD');

    const later = pageAt('');
    assert.equal(takePairingCode({ ...later, storage }), 'K7F29QXD');
    assert.deepEqual(later.replaced, []);

    // A broken code in the address is removed too, and does not replace the kept one.
    const broken = pageAt('#code=nope');
    assert.equal(takePairingCode({ ...broken, storage }), 'K7F29QXD');
    assert.deepEqual(broken.replaced, ['/?x=1']);
    assert.equal(takePairingCode({ ...pageAt(''), storage: memoryStorage() }), null);
  });

  test('the code goes with the upgrade as a subprotocol, never in the address', async () => {
    const withCode = new Bridge({}, { ...env, pairingCode: 'k7f2-9qxd' });
    withCode.open().catch(() => {});
    assert.equal(FakeSocket.last().url, 'ws://192.168.1.20:8080/ws');
    assert.deepEqual(FakeSocket.last().protocols, ['ambla', 'ambla-pairing.K7F29QXD']);
    const without = new Bridge({}, env);
    without.open().catch(() => {});
    assert.equal(FakeSocket.last().protocols, undefined);
  });

  test('a refused code fails the connection with its reason and tells the listeners; a new code is used next', async () => {
    const b = new Bridge({}, env);
    const told = [];
    b.onPairing((kind, text) => told.push([kind, text]));
    for (const [code, kind, text] of [
      [4001, 'required', 'code d’appairage requis'],
      [4003, 'wrong', 'code d’appairage erroné'],
      [4029, 'waiting', 'trop de codes erronés : attends une minute'],
    ]) {
      const p = b.connect();
      const ws = FakeSocket.last();
      ws.accept();
      await flush();
      ws.serverClose(code);
      await assert.rejects(p, (err) => err.pairing === kind && err.message === text);
    }
    assert.deepEqual(told.map(([kind]) => kind), ['required', 'wrong', 'waiting']);

    // An ordinary close is no pairing matter.
    const p = b.connect();
    FakeSocket.last().accept();
    await flush();
    FakeSocket.last().serverClose(1006);
    await assert.rejects(p, (err) => err.pairing === undefined && err.message === 'le pont ne répond pas');
    assert.equal(told.length, 3);

    b.setPairingCode('K7F2-9QXD');
    b.open().catch(() => {});
    assert.deepEqual(FakeSocket.last().protocols, ['ambla', 'ambla-pairing.K7F29QXD']);
  });
});
