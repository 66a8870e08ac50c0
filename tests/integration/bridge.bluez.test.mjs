// The real bridge with its BlueZ backend (AMBLA_BLE unset) against the mock bluetoothd.
// Run: scripts/with-mock-bluez node --test tests/integration/bridge.bluez.test.mjs
import { once } from 'node:events';
import { test, describe, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { startBridge, openClient, eventually, statusOf, QUERY, actionFrame } from './support/bridge.mjs';
import { mock, SVC, skipWithoutMock } from './support/mock-bluez.mjs';

const NOT_FOUND = "aucun tapis trouvé — vérifie qu'il est allumé et que l'app PitPat est fermée";
const NO_BLUETOOTHD = 'bluetoothd ne tourne pas (le service org.bluez est absent du bus système)';

let bridge;
let client;

async function start(options = {}) {
  bridge = await startBridge({ backend: null, ...options });
  client = await openClient(bridge);
  await client.waitFor((m) => m.type === 'hello', 'hello');
  return client;
}

// Sends "connect" and resolves with the attempt's outcome: the state "connected" or "error".
async function attempt(ms = 15000) {
  const from = client.messages.length;
  client.send({ type: 'connect' });
  const end = await client.waitFor(
    (m) => m.type === 'state' && (m.ble.status === 'connected' || m.ble.status === 'error'),
    'the end of the attempt', ms, from);
  return end.ble;
}

describe('bridge on BlueZ', { skip: skipWithoutMock }, () => {
  beforeEach(async () => { await mock.reset(); });
  afterEach(async () => {
    client?.close();
    if (bridge) {
      const exited = bridge.exited;
      await bridge.stop();
      assert.equal(exited, null, `the bridge ended by itself:\n${bridge.stderr}`);
    }
    bridge = undefined;
    client = undefined;
    assert.deepEqual(await mock.discoverySessions(), [], 'a discovery was left running');
  });

  describe('search', () => {
    const cases = [
      {
        what: 'a name prefix in any case, with blanks',
        peripherals: [['AA:00:00:00:01:01', '  pitpat-t1 ', -60, [], 'pitpat']],
        chosen: 'AA:00:00:00:01:01', device: '  pitpat-t1 ',
      },
      {
        what: 'a known service without a name',
        peripherals: [['AA:00:00:00:01:02', '', -60, [SVC.deerrun], 'deerrun']],
        chosen: 'AA:00:00:00:01:02', device: '', transport: 'deerrun',
      },
      {
        what: 'the strongest of two treadmills',
        peripherals: [
          ['AA:00:00:00:01:03', 'PITPAT-FAR', -75, [SVC.pitpat], 'pitpat'],
          ['AA:00:00:00:01:04', 'SUPERUN-NEAR', -50, [], 'superun'],
        ],
        chosen: 'AA:00:00:00:01:04', device: 'SUPERUN-NEAR', transport: 'superun',
      },
      {
        what: 'a stronger device remembered from earlier but silent today is not chosen',
        peripherals: [
          ['AA:00:00:00:01:05', 'PITPAT-OLD', -30, [SVC.pitpat], { services: ['pitpat'], remembered: true, advertising: false }],
          ['AA:00:00:00:01:06', 'PITPAT-HERE', -70, [SVC.pitpat], 'pitpat'],
        ],
        chosen: 'AA:00:00:00:01:06', device: 'PITPAT-HERE',
      },
      {
        what: 'a name that only contains a prefix further in',
        peripherals: [['AA:00:00:00:01:07', 'MY PITPAT', -40, [], 'pitpat']],
        error: NOT_FOUND,
      },
    ];
    for (const c of cases) {
      test(c.what, async () => {
        for (const p of c.peripherals) await mock.addPeripheral(...p);
        await start();
        const end = await attempt();
        if (c.error) {
          assert.equal(end.status, 'error');
          assert.equal(end.error, c.error);
          return;
        }
        assert.equal(end.status, 'connected', end.error);
        assert.equal(end.address, c.chosen);
        assert.equal(end.device, c.device);
        assert.equal(end.transport, c.transport ?? 'pitpat');
      });
    }

    test('a refused discovery is the search error', async () => {
      await mock.addPeripheral('AA:00:00:00:01:08', 'PITPAT-T8', -60, [], 'pitpat');
      await mock.setPowered('hci0', false);
      await start();
      const end = await attempt();
      assert.equal(end.error,
        "recherche Bluetooth : l'adaptateur Bluetooth n'est pas prêt (est-il allumé ?) : Resource Not Ready");
    });
  });

  describe('connection failures', () => {
    const address = 'AA:00:00:00:02:01';
    const cases = [
      {
        what: 'a refused connection',
        arrange: () => mock.failNextConnect(address, 'org.bluez.Error.Failed: le-connection-abort-by-local'),
        error: 'connexion refusée (échec signalé par BlueZ : le-connection-abort-by-local)',
      },
      {
        what: 'a connection that never comes up',
        arrange: () => mock.failNextConnect(address, 'hang'),
        error: 'connexion refusée (timeout on Connect)',
        ms: 25000,
      },
      {
        what: 'a link lost during service discovery',
        arrange: () => mock.failServiceResolution(address),
        error: "découverte des services : l'appareil s'est déconnecté avant la fin de la découverte des services",
      },
      {
        what: 'a refused subscription',
        arrange: () => mock.failStartNotify(address, 'org.bluez.Error.NotPermitted: Notify not permitted'),
        error: "abonnement aux notifications : opération refusée par l'appareil : Notify not permitted",
      },
      {
        what: 'only unknown services',
        layout: { services: [
          { uuid: '180d', characteristics: [{ uuid: '2a37', flags: ['notify'] }] },
          { uuid: 'abcd', characteristics: [{ uuid: 'abce', flags: ['write'] }] }] },
        error: 'aucun service PitPat connu sur cet appareil (vu : 180d, abcd)',
      },
    ];
    for (const c of cases) {
      test(c.what, { timeout: 40000 }, async () => {
        await mock.addPeripheral(address, 'PITPAT-F', -60, [], c.layout ?? 'pitpat');
        await c.arrange?.();
        await start();
        const end = await attempt(c.ms);
        assert.equal(end.status, 'error');
        assert.equal(end.error, c.error);
        assert.equal(end.device, 'PITPAT-F');
        assert.equal(end.address, address);
        await client.waitFor((m) => m.type === 'log' && m.level === '!' && m.message === c.error, 'the failure in the log');
        // bluetoothd holds no link for the failed attempt.
        await eventually(async () => !(await mock.treadmill(address)).connected, 'the link released');
        // And the next attempt works.
        const again = await attempt(c.ms);
        if (!c.layout) assert.equal(again.status, 'connected', again.error);
      });
    }
  });

  describe('transport choice', () => {
    const cases = [
      { what: 'pitpat before deerrun', services: ['deerrun', 'pitpat'], transport: 'pitpat',
        notify: '0000fba2-0000-1000-8000-00805f9b34fb', write: '0000fba1-0000-1000-8000-00805f9b34fb' },
      {
        what: 'v1910 when deerrun lacks a characteristic that notifies',
        services: [
          { uuid: 'fff0', characteristics: [{ uuid: 'fff1', flags: ['read'] }, { uuid: 'fff2', flags: ['write'] }] },
          'v1910'],
        transport: 'v1910',
        notify: '00002b10-0000-1000-8000-00805f9b34fb', write: '00002b11-0000-1000-8000-00805f9b34fb',
      },
    ];
    for (const c of cases) {
      test(c.what, async () => {
        await mock.addPeripheral('AA:00:00:00:03:01', 'DEERRUN-T', -60, [], { services: c.services });
        await start();
        const end = await attempt();
        assert.equal(end.status, 'connected', end.error);
        assert.equal(end.transport, c.transport);
        assert.equal(end.notify, c.notify);
        assert.equal(end.write, c.write);
      });
    }
  });

  describe('relay', () => {
    const cases = [
      { what: 'without response on pitpat', layout: 'pitpat', type: 'command', first: '68' },
      { what: 'with response on v1910', layout: 'v1910', type: 'request', first: '68' },
      { what: 'enveloped both ways on superun', layout: 'superun', type: 'command', first: '4d',
        query: '4d 00 00 05 6a 05 fd f8 43' },
    ];
    for (const c of cases) {
      test(`writes ${c.what} reach the treadmill and its answers come back as frames`, async () => {
        const address = 'AA:00:00:00:04:01';
        await mock.addPeripheral(address, 'PITPAT-R', -60, [], c.layout);
        await start();
        assert.equal((await attempt()).status, 'connected');
        const query = c.query ?? QUERY;
        client.send({ type: 'write', data: query });
        const frame = await client.waitFor((m) => m.type === 'frame', 'a status frame');
        assert.equal(frame.data.slice(0, 2), c.first);
        assert.equal(statusOf(frame.data).belt, 'stopped');
        const writes = await mock.writes(address);
        assert.equal(writes.length, 1);
        assert.equal(writes[0].type, c.type);
        assert.deepEqual(writes[0].data.map((b) => b.toString(16).padStart(2, '0')).join(' '), query);
      });
    }

    test('a running belt keeps notifying about once a second', async () => {
      const address = 'AA:00:00:00:04:02';
      await mock.addPeripheral(address, 'PITPAT-RUN', -60, [SVC.pitpat], 'pitpat');
      await start();
      assert.equal((await attempt()).status, 'connected');
      client.send({ type: 'write', data: actionFrame(4, 3) });
      await eventually(async () => (await mock.treadmill(address)).belt === 'running', 'the belt running', 5000);
      const from = client.frames().length;
      await eventually(() => client.frames().slice(from).filter((f) => statusOf(f.data).belt === 'running').length >= 2,
        'frames of the running belt', 6000);
      const last = statusOf(client.frames().at(-1).data);
      assert.equal(last.target, 3);
    });
  });

  describe('link loss', () => {
    const cases = [
      { what: 'the treadmill switched off', cut: (address) => mock.dropConnection(address) },
      { what: 'bluetoothd stopping', cut: () => mock.vanish() },
    ];
    for (const c of cases) {
      test(`${c.what} is noticed by the link watch`, async () => {
        const address = 'AA:00:00:00:05:01';
        await mock.addPeripheral(address, 'PITPAT-L', -60, [SVC.pitpat], 'pitpat');
        await start();
        const connected = await attempt();
        assert.equal(connected.status, 'connected');
        const from = client.messages.length;
        const cutAt = Date.now();
        await c.cut(address);
        const idle = await client.waitFor((m) => m.type === 'state' && m.ble.status === 'idle',
          'the loss', 8000, from);
        assert.ok(Date.now() - cutAt < 6000, 'noticed within a tick or two of the 2 s watch');
        assert.equal(idle.ble.error, 'liaison perdue');
        assert.equal(idle.ble.transport, '');
        assert.equal(idle.ble.device, 'PITPAT-L');
        // The log line follows the state message.
        await client.waitFor((m) => m.type === 'log' && m.level === '!' && m.message === 'liaison Bluetooth perdue',
          'the loss in the log', 3000, from);
        // The bridge still serves, and reconnects once bluetoothd is back.
        await mock.restore();
        const info = await (await fetch(`${bridge.base}/api/info`)).json();
        assert.equal(info.ble.status, 'idle');
        const again = await attempt();
        assert.equal(again.status, 'connected', again.error);
      });
    }
  });

  describe('the end', () => {
    test('Ctrl+C releases the treadmill, then the bridge exits cleanly', async () => {
      const address = 'AA:00:00:00:06:01';
      await mock.addPeripheral(address, 'PITPAT-END', -60, [SVC.pitpat], 'pitpat');
      await start();
      assert.equal((await attempt()).status, 'connected');
      assert.equal((await mock.treadmill(address)).connected, true);
      // A browser still connected does not hold the end back.
      const exited = once(bridge.child, 'exit');
      bridge.child.kill('SIGINT');
      const [code, signal] = await exited;
      const ended = bridge;
      bridge = undefined;  // ended here, on purpose
      assert.deepEqual({ code, signal }, { code: 0, signal: null }, ended.stderr);
      // Only a Disconnect from the bridge ends the link in bluetoothd: its client leaving does not.
      assert.equal((await mock.treadmill(address)).connected, false, 'the treadmill is still held');
      assert.doesNotMatch(ended.stderr, /n'a pas fini/);
    });
  });

  describe('start-up', () => {
    test('without bluetoothd Bluetooth is unavailable, with the reason', async () => {
      await mock.vanish();
      await start();
      const info = await (await fetch(`${bridge.base}/api/info`)).json();
      assert.equal(info.ble.available, false);
      assert.equal(info.ble.error, NO_BLUETOOTHD);
      assert.ok(bridge.stdout.includes(NO_BLUETOOTHD) || bridge.stderr.includes(NO_BLUETOOTHD),
        `the banner tells why:\n${bridge.stdout}`);
      const end = await attempt();
      assert.equal(end.error, `Bluetooth indisponible : ${NO_BLUETOOTHD}`);
    });

    test('without a system bus Bluetooth is unavailable, with the reason', async () => {
      await start({ env: { DBUS_SYSTEM_BUS_ADDRESS: 'unix:path=/nonexistent/ambla-no-bus' } });
      const info = await (await fetch(`${bridge.base}/api/info`)).json();
      assert.equal(info.ble.available, false);
      assert.match(info.ble.error, /^le bus système D-Bus est injoignable \(/);
    });
  });
});
