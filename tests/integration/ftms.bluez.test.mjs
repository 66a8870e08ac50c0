// The bridge as a fitness machine for training apps, against the mock bluetoothd: what it
// registers while a treadmill is connected, and its GATT objects driven over D-Bus as
// bluetoothd drives them for an app (read, notify, write to the control point).
// Run: scripts/with-mock-bluez node --test tests/integration/ftms.bluez.test.mjs
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { test, describe, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { startBridge, openClient, eventually } from './support/bridge.mjs';
import { mock, skipWithoutMock } from './support/mock-bluez.mjs';

const run = promisify(execFile);
const TREADMILL = 'AA:00:00:00:27:01';
const APP = '11:22:33:44:55:66';
const uuid = (short) => `0000${short}-0000-1000-8000-00805f9b34fb`;
const CHAR = 'org.bluez.GattCharacteristic1';

let bridge;
let client;

async function busctl(...args) {
  const { stdout } = await run('busctl', ['--system', '--json=short', ...args]);
  return stdout.trim() ? JSON.parse(stdout) : null;
}

// The bridge's GATT tree as bluetoothd reads it: characteristic UUID → { path, flags }.
async function characteristics(owner, root) {
  const { data: [objects] } = await busctl('call', owner, root, 'org.freedesktop.DBus.ObjectManager', 'GetManagedObjects');
  const found = {};
  for (const [path, interfaces] of Object.entries(objects)) {
    const c = interfaces[CHAR];
    if (c) found[c.UUID.data] = { path, flags: c.Flags.data };
  }
  return found;
}

const read = async (owner, path) => (await busctl('call', owner, path, CHAR, 'ReadValue', 'a{sv}', '0')).data[0];
const value = async (owner, path) => (await busctl('get-property', owner, path, CHAR, 'Value')).data;
const write = (owner, path, bytes) =>
  busctl('call', owner, path, CHAR, 'WriteValue', 'aya{sv}', String(bytes.length), ...bytes.map(String), '1', 'type', 's', 'request');

async function connectTreadmill() {
  await mock.addPeripheral(TREADMILL, 'PITPAT-T27', -50, [], 'pitpat');
  client = await openClient(bridge);
  await client.waitFor((m) => m.type === 'hello', 'hello');
  client.send({ type: 'connect' });
  await client.waitFor((m) => m.type === 'state' && m.ble.status === 'connected', 'connected', 15000);
}

async function registered(kind) {
  return eventually(async () => (await mock.registrations()).find((r) => r.kind === kind), `${kind} registered`);
}

describe('fitness machine on BlueZ', { skip: skipWithoutMock }, () => {
  beforeEach(async () => {
    await mock.reset();
    bridge = await startBridge({ backend: null, args: ['-v', '-pairing', 'off'] });
  });
  afterEach(async () => {
    client?.close();
    const exited = bridge.exited;
    await bridge.stop();
    assert.equal(exited, null, `the bridge ended by itself:\n${bridge.stderr}`);
    client = undefined;
  });

  test('nothing is advertised before a treadmill is connected; the banner says how apps see it', async () => {
    assert.match(bridge.stdout, /Applis de sport et montres : « Ambla » suivi du nom du tapis, sur hci0/);
    await new Promise((r) => setTimeout(r, 500));
    assert.deepEqual(await mock.registrations(), []);
  });

  test('an app finds the machine, is refused before Request Control, then drives the belt', async () => {
    await connectTreadmill();
    const application = await registered('application');
    const advertisement = await registered('advertisement');
    const { owner } = application;
    assert.equal(advertisement.owner, owner);

    // The advertisement: the name, both services, the fitness machine's service data.
    const property = async (name) =>
      (await busctl('get-property', owner, advertisement.path, 'org.bluez.LEAdvertisement1', name)).data;
    assert.equal(await property('LocalName'), 'Ambla PITPAT-T27');
    assert.deepEqual(await property('ServiceUUIDs'), [uuid('1826'), uuid('1814')]);
    assert.deepEqual((await property('ServiceData'))[uuid('1826')].data, [0x01, 0x01, 0x00]);
    // General discoverable: a search that names no service finds it too.
    assert.equal(await property('Discoverable'), true);
    assert.match(bridge.stderr, /FTMS : les applis de sport voient le tapis sous « Ambla PITPAT-T27 » \(hci0\)/);

    const c = await characteristics(owner, application.path);
    assert.deepEqual(c[uuid('2ad9')].flags, ['write', 'indicate']);
    assert.deepEqual(c[uuid('2acd')].flags, ['notify']);
    assert.deepEqual(await read(owner, c[uuid('2acc')].path), [0x04, 0x12, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00]);
    assert.deepEqual(await read(owner, c[uuid('2a54')].path), [0x06, 0x00]);
    assert.deepEqual(await read(owner, c[uuid('2a29')].path), [...Buffer.from('Ambla')]);

    // An app connects: -v tells it.
    await mock.connectCentral(APP, 'Zwift');
    await eventually(() => bridge.stderr.includes(`FTMS : application connectée : Zwift (${APP})`), 'the app in the log');

    const cp = c[uuid('2ad9')].path;
    // Before the app listens to the control point: refused outright, so no answer is lost and
    // the control is not taken.
    await assert.rejects(write(owner, cp, [0x00]), /indications du point de contrôle ne sont pas activées/);
    for (const short of ['2acd', '2ad9', '2ada', '2a53']) {
      await busctl('call', owner, c[uuid(short)].path, CHAR, 'StartNotify');
    }
    const answered = (bytes) => eventually(async () => {
      const got = await value(owner, cp);
      return JSON.stringify(got) === JSON.stringify(bytes) && got;
    }, `control point answer ${bytes}`);

    // Before Request Control: control not permitted, nothing reaches the belt.
    await write(owner, cp, [0x07]);
    await answered([0x80, 0x07, 0x05]);
    await write(owner, cp, [0x00]);
    await answered([0x80, 0x00, 0x01]);
    await client.waitFor((m) => m.type === 'driver' && m.driving === true && m.name === 'Zwift', 'the pages told');
    // 4.00 km/h on a standing belt is kept for the start, and told at once.
    await write(owner, cp, [0x02, 0x90, 0x01]);
    await answered([0x80, 0x02, 0x01]);
    assert.deepEqual(await value(owner, c[uuid('2ada')].path), [0x05, 0x90, 0x01]);
    await write(owner, cp, [0x07]);
    await answered([0x80, 0x07, 0x01]);

    // The treadmill runs at the app's speed, and the app hears it in its treadmill data.
    await eventually(async () => (await mock.treadmill(TREADMILL)).belt === 'running', 'the belt running', 10000);
    assert.equal((await mock.treadmill(TREADMILL)).target, 4000, 'started at the speed the app set');
    const speedSeen = await eventually(async () => {
      const data = await value(owner, c[uuid('2acd')].path);
      const kmh = (data[2] | (data[3] << 8)) / 100;
      return kmh > 0 && kmh;
    }, 'a speed in the treadmill data', 10000);
    assert.ok(speedSeen <= 4.0, `speed ${speedSeen}`);
    // The machine status last told: started, or the treadmill's own target that came with it.
    const told = JSON.stringify(await value(owner, c[uuid('2ada')].path));
    assert.ok([JSON.stringify([0x04]), JSON.stringify([0x05, 0x90, 0x01])].includes(told), told);
    // Running speed and cadence: the speed in 1/256 m/s, walking.
    const rsc = await value(owner, c[uuid('2a53')].path);
    assert.equal(rsc[0], 0x02);
    assert.ok((rsc[1] | (rsc[2] << 8)) > 0, `rsc ${rsc}`);

    // Stop: answered, and the belt stops.
    await write(owner, cp, [0x08, 0x01]);
    await answered([0x80, 0x08, 0x01]);
    await eventually(async () => (await mock.treadmill(TREADMILL)).belt !== 'running', 'the belt stopped', 10000);

    // Started again, then the app stops listening: its commands are refused, but a stop still
    // stops the belt.
    await write(owner, cp, [0x07]);
    await eventually(async () => (await mock.treadmill(TREADMILL)).belt === 'running', 'the belt running again', 10000);
    await busctl('call', owner, cp, CHAR, 'StopNotify');
    await assert.rejects(write(owner, cp, [0x02, 0x90, 0x01]), /indications du point de contrôle ne sont pas activées/);
    await write(owner, cp, [0x08, 0x01]);
    await eventually(async () => (await mock.treadmill(TREADMILL)).belt !== 'running', 'stopped without listening', 10000);
  });

  test('the treadmill drops: the advertisement and the services go, the app is let go', async () => {
    await connectTreadmill();
    await registered('advertisement');
    await mock.connectCentral(APP, 'Garmin');
    await eventually(() => bridge.stderr.includes('application connectée : Garmin'), 'the app in the log');
    await mock.dropConnection(TREADMILL);
    await eventually(async () => (await mock.registrations()).length === 0, 'nothing registered', 10000);
    await eventually(async () => {
      const app = await mock.central(APP);
      return !app.connected && app.disconnects === 1;
    }, 'the app disconnected by the bridge');
    await eventually(() => bridge.stderr.includes('application partie : Garmin'), 'its leaving in the log');
    assert.match(bridge.stderr, /FTMS : plus d'annonce, le tapis n'est plus connecté/);
  });

  test('-ftms hci1 serves on its own adapter, and advertises again once it is switched back on', async () => {
    await bridge.stop();
    await mock.addAdapter('hci1');
    bridge = await startBridge({ backend: null, args: ['-v', '-pairing', 'off', '-adapter', 'hci0', '-ftms', 'hci1'] });
    assert.match(bridge.stdout, /Applis de sport et montres : « Ambla » suivi du nom du tapis, sur hci1/);
    await connectTreadmill();
    const advertised = async () => (await mock.registrations()).filter((r) => r.kind === 'advertisement');
    await eventually(async () => (await advertised()).some((r) => r.adapter === '/org/bluez/hci1'), 'advertised on hci1');
    await mock.setPowered('hci1', false);
    assert.deepEqual(await advertised(), []);
    await mock.setPowered('hci1', true);
    await eventually(async () => (await advertised()).some((r) => r.adapter === '/org/bluez/hci1'), 'advertised again');
    assert.equal((await mock.registrations()).filter((r) => r.kind === 'application').length, 1);
  });

  test('-ftms off serves nothing', async () => {
    await bridge.stop();
    bridge = await startBridge({ backend: null, args: ['-ftms', 'off', '-pairing', 'off'] });
    assert.doesNotMatch(bridge.stdout, /Applis de sport/);
    await connectTreadmill();
    await new Promise((r) => setTimeout(r, 500));
    assert.deepEqual(await mock.registrations(), []);
  });
});
