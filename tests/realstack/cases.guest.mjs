// The bridge and ambla-pad through real bluetoothd, inside the VM that tests/realstack/run boots
// (hci0 for the bridge, hci1 for ambla-pad). Not run on this machine directly: its kernel has no
// Bluetooth. realstack.test.mjs reports each case to the host's runner.
import { test, before, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile, execFileSync } from 'node:child_process';
import { once } from 'node:events';
import { startBridge, openClient, eventually, statusOf, QUERY, actionFrame } from '../integration/support/bridge.mjs';

const padBinary = process.env.AMBLA_PAD_BIN;
const only = process.env.AMBLA_REALSTACK_ONLY ? new RegExp(process.env.AMBLA_REALSTACK_ONLY) : null;
const realTest = (name, body) => test(name, { skip: only && !only.test(name) ? 'not chosen' : false }, body);

// The link's real timings: the search window is what a person waits for.
const REAL_TIMINGS = { AMBLA_TEST_LINK_SEARCH_MS: '' };
// A loaded machine emulating the VM's processor: generous bounds, never timed asserts.
const ATTEMPT_MS = 40000;

// ---- bluetoothd over the bus, as a shell would ask it ----------------------------------------

// bluetoothd answers within milliseconds on a quiet machine, but in the emulated processor beside
// other work its answers to the rig's calls were seen to take more than 15 s (several cases failed
// on the wait alone): the same bound as the fitness cases' calls.
function busctl(...args) {
  return execFileSync('busctl', ['--system', '--timeout=40', ...args], { encoding: 'utf8', timeout: 45000 });
}

function managedObjects() {
  const out = JSON.parse(busctl('--json=short', 'call', 'org.bluez', '/', 'org.freedesktop.DBus.ObjectManager', 'GetManagedObjects'));
  return out.data[0];
}

function setPowered(adapter, on) {
  busctl('set-property', 'org.bluez', `/org/bluez/${adapter}`, 'org.bluez.Adapter1', 'Powered', 'b', on ? 'true' : 'false');
}

function powered(adapter) {
  return busctl('get-property', 'org.bluez', `/org/bluez/${adapter}`, 'org.bluez.Adapter1', 'Powered').trim() === 'b true';
}

async function power(adapter, on) {
  // The first set can come before the adapter is ready: ask again until it holds.
  await eventually(() => {
    try { setPowered(adapter, on); } catch { /* not ready yet */ }
    return powered(adapter) === on;
  }, `${adapter} powered ${on ? 'on' : 'off'}`, 20000);
}

// Devices of an adapter that bluetoothd holds a link to.
function connectedDevices(adapter) {
  return Object.entries(managedObjects())
    .filter(([path, interfaces]) => path.startsWith(`/org/bluez/${adapter}/dev_`) && interfaces['org.bluez.Device1']?.Connected?.data)
    .map(([path]) => path);
}

function disconnectAll(adapter) {
  for (const path of connectedDevices(adapter)) {
    try { busctl('call', 'org.bluez', path, 'org.bluez.Device1', 'Disconnect'); } catch { /* already gone */ }
  }
}

// bluetoothd forgets every device of an adapter. The treadmills of the cases share hci1's address,
// and bluetoothd keeps the services it read from a device over a connection in place of those it
// advertises later: without this, the next case's treadmill would carry the last one's services.
function forgetAll(adapter) {
  for (const path of Object.keys(managedObjects()).filter((p) => p.startsWith(`/org/bluez/${adapter}/dev_`) && p.split('/').length === 5)) {
    try { busctl('call', 'org.bluez', `/org/bluez/${adapter}`, 'org.bluez.Adapter1', 'RemoveDevice', 'o', path); } catch { /* already gone */ }
  }
}

// ---- the treadmill's advertising, repeated as a real controller repeats it ---------------------
// btvirt's controllers send an advertisement once, when advertising or scanning is switched on
// (a real controller repeats it every interval, 20 ms to 10 s), and the kernel drops a report
// that reaches it before its own discovery is under way: seen in btmon, the report 17 ms ahead
// of "Discovering: Enabled" and no "Device Found". So while a search is under way the treadmill's
// controller advertises again, switched off and on, and only when it was on: a treadmill that
// stopped advertising stays silent.

function hciCommand(adapter, ogf, ocf, parameter) {
  return new Promise((resolve) => {
    execFile('hcitool', ['-i', adapter, 'cmd', ogf, ocf, parameter], { timeout: 5000 }, (error, stdout) => {
      // The Command Complete event: "01 <ocf> <ogf|ocf> <status>".
      const event = stdout?.split('> HCI Event:')[1]?.split('\n')[1]?.trim().split(/\s+/);
      resolve(error || !event ? null : Number.parseInt(event[3], 16));
    });
  });
}

async function advertiseAgain(adapter) {
  const wasOn = (await hciCommand(adapter, '0x08', '0x000a', '00')) === 0;
  if (wasOn) await hciCommand(adapter, '0x08', '0x000a', '01');
}

// Repeats the advertising of `adapter` (the treadmill's hci1 by default) until `searching()` is false.
async function repeatAdvertising(searching, adapter = 'hci1') {
  while (searching()) {
    await advertiseAgain(adapter);
    await new Promise((r) => setTimeout(r, 300));
  }
}

// ---- the two programs --------------------------------------------------------------------------

async function startPad(layout, name) {
  const child = spawn(padBinary, ['-adapter', 'hci1', '-layout', layout, '-name', name], { stdio: ['ignore', 'pipe', 'pipe'] });
  const pad = { child, out: '', exited: null };
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  child.stdout.on('data', (d) => { pad.out += d; });
  child.stderr.on('data', (d) => { pad.out += d; });
  child.on('exit', (code, signal) => { pad.exited = { code, signal }; });
  await eventually(() => {
    if (pad.exited) throw new Error(`ambla-pad ended: ${JSON.stringify(pad.exited)}\n${pad.out}`);
    return pad.out.includes('annonce sur hci1');
  }, 'ambla-pad advertising', 30000);
  pad.stop = async () => {
    if (!pad.exited) {
      child.kill('SIGTERM');
      await Promise.race([once(child, 'exit'), new Promise((r) => setTimeout(r, 10000))]);
      if (!pad.exited) child.kill('SIGKILL');
    }
  };
  return pad;
}

async function startRealBridge(env = {}) {
  const bridge = await startBridge({
    backend: null, args: ['-adapter', 'hci0', '-pairing', 'off'], env: { ...REAL_TIMINGS, ...env }, bannerMs: 30000,
  });
  bridge.signal = async (signal) => {
    const exited = once(bridge.child, 'exit');
    bridge.child.kill(signal);
    await Promise.race([exited, new Promise((r) => setTimeout(r, 15000))]);
    return bridge.exited;
  };
  return bridge;
}

// Sends "connect" and resolves with the attempt's end: the state "connected" or "error".
async function attempt(client) {
  const from = client.messages.length;
  const lastStatus = () => client.messages.slice(from).filter((m) => m.type === 'state').at(-1)?.ble.status;
  let ended = false;
  const repeating = repeatAdvertising(() => !ended && [undefined, 'idle', 'scanning'].includes(lastStatus()));
  client.send({ type: 'connect' });
  try {
    const end = await client.waitFor(
      (m) => m.type === 'state' && (m.ble.status === 'connected' || m.ble.status === 'error'),
      'the end of the attempt', ATTEMPT_MS, from);
    return end.ble;
  } finally {
    ended = true;
    await repeating;
  }
}

function envelope(frameHex, sequence = 0) {
  const bytes = frameHex.split(' ');
  const hex = (n) => n.toString(16).padStart(2, '0');
  return ['4d', '00', hex(sequence), hex(bytes.length), ...bytes].join(' ');
}

const LAYOUTS = {
  pitpat: { enveloped: false },
  superun: { enveloped: true },
  deerrun: { enveloped: true },
  v1910: { enveloped: false },
};

let pad;
let app;
let bridges = [];
let clients = [];

async function bridgeWithClient(env) {
  const bridge = await startRealBridge(env);
  bridges.push(bridge);
  const client = await openClient(bridge);
  clients.push(client);
  return { bridge, client };
}

before(async () => {
  await power('hci0', true);
  await power('hci1', true);
});

afterEach(async () => {
  for (const client of clients) client.close();
  for (const bridge of bridges) await bridge.stop();
  await pad?.stop();
  await app?.stop();
  clients = [];
  bridges = [];
  pad = undefined;
  app = undefined;
  // Each case starts without a link, whatever the last one left.
  await power('hci1', true);
  disconnectAll('hci0');
  await eventually(() => connectedDevices('hci0').length === 0, 'no link left on hci0', 20000);
  forgetAll('hci0');
  // The app's side of the fitness cases: each meets the bridge's machine anew.
  disconnectAll('hci1');
  forgetAll('hci1');
});

// ---- the cases ----------------------------------------------------------------------------------

for (const [layout, { enveloped }] of Object.entries(LAYOUTS)) {
  realTest(`${layout}: found by its service, connected, subscribed, a query answered with a status frame`, async () => {
    // A name that matches no prefix: only the advertised service can lead to it.
    pad = await startPad(layout, `TAPIS-${layout}`);
    const { client } = await bridgeWithClient();
    const linked = await attempt(client);
    assert.equal(linked.status, 'connected', linked.error);
    assert.equal(linked.transport, layout);
    client.send({ type: 'write', data: enveloped ? envelope(QUERY) : QUERY });
    const frame = await client.waitFor((m) => m.type === 'frame', 'a status frame', 20000);
    assert.equal(frame.data.slice(0, 2), enveloped ? '4d' : '68');
    assert.equal(statusOf(frame.data).belt, 'stopped');
  });
}

realTest('a walk driven over /ws moves the belt and its status frames come back', async () => {
  pad = await startPad('pitpat', 'PITPAT-T01');
  const { client } = await bridgeWithClient();
  const linked = await attempt(client);
  assert.equal(linked.status, 'connected', linked.error);
  assert.equal(linked.device, 'PITPAT-T01');
  const beltIs = async (wanted, what) => eventually(() => {
    client.send({ type: 'write', data: QUERY });
    const last = client.frames().at(-1);
    return last && wanted(statusOf(last.data));
  }, what, 30000);
  client.send({ type: 'write', data: actionFrame(4, 3) });
  await beltIs((s) => s.belt === 'running' && s.speed > 0, 'the belt running');
  client.send({ type: 'write', data: actionFrame(4, 4.5) });
  await beltIs((s) => s.target === 4.5, 'the new target speed');
  client.send({ type: 'write', data: actionFrame(0, 0) });
  await beltIs((s) => s.belt === 'stopped', 'the belt stopped');
});

realTest('two searches in a row find the treadmill every time, released by "disconnect" in between', async () => {
  pad = await startPad('pitpat', 'PITPAT-T01');
  const { client } = await bridgeWithClient();
  for (let round = 1; round <= 3; round++) {
    const linked = await attempt(client);
    assert.equal(linked.status, 'connected', `search ${round}: ${linked.error}`);
    const from = client.messages.length;
    client.send({ type: 'disconnect' });
    await client.waitFor((m) => m.type === 'state' && m.ble.status === 'idle', 'idle after disconnect', 20000, from);
    await eventually(() => connectedDevices('hci0').length === 0, 'the link released', 20000);
  }
});

for (const signal of ['SIGTERM', 'SIGINT']) {
  realTest(`${signal} releases the treadmill: a second bridge finds it within one search`, async () => {
    pad = await startPad('pitpat', 'PITPAT-T01');
    const first = await bridgeWithClient();
    assert.equal((await attempt(first.client)).status, 'connected');
    const exited = await first.bridge.signal(signal);
    assert.deepEqual(exited, { code: 0, signal: null }, first.bridge.stderr);
    // Released, not taken over: btvirt's treadmill advertises even while connected, so a second
    // bridge could find it anyway; bluetoothd's own view says whether the link was let go.
    await eventually(() => connectedDevices('hci0').length === 0, 'the link released by the exit', 10000);
    const second = await bridgeWithClient();
    const linked = await attempt(second.client);
    assert.equal(linked.status, 'connected', linked.error);
  });
}

realTest('the treadmill switched off is noticed by the link watch, and found again once back on', async () => {
  pad = await startPad('pitpat', 'PITPAT-T01');
  const { client } = await bridgeWithClient();
  assert.equal((await attempt(client)).status, 'connected');
  const from = client.messages.length;
  await power('hci1', false);
  const idle = await client.waitFor((m) => m.type === 'state' && m.ble.status === 'idle', 'the loss', 30000, from);
  assert.equal(idle.ble.error, 'liaison perdue');
  // bluetoothd keeps the advertisement across the power cycle and the kernel advertises it again
  // once the controller is on, as a treadmill switched back on does.
  await power('hci1', true);
  const again = await attempt(client);
  assert.equal(again.status, 'connected', again.error);
});

// ---- the bridge as a fitness machine: the bridge serves on hci0, an app's side on hci1 --------
// One role per controller: the treadmill is the simulated one (AMBLA_BLE=sim), so that hci0 is
// only the peripheral apps see, and hci1 only the app's central.

const uuid16 = (short) => `0000${short}-0000-1000-8000-00805f9b34fb`;
const GATT_CHAR = 'org.bluez.GattCharacteristic1';


// The app's side: what bluetoothd on hci1 holds of the device named like the bridge's machine.
function appDevice(prefix) {
  return Object.entries(managedObjects()).find(([path, interfaces]) =>
    path.startsWith('/org/bluez/hci1/dev_') && interfaces['org.bluez.Device1']?.Name?.data?.startsWith(prefix));
}

function appCharacteristics(devicePath) {
  const found = {};
  for (const [path, interfaces] of Object.entries(managedObjects())) {
    const c = interfaces[GATT_CHAR];
    if (c && path.startsWith(`${devicePath}/`)) found[c.UUID.data] = path;
  }
  return found;
}

const readValue = (path) => JSON.parse(busctl('--json=short', 'call', 'org.bluez', path, GATT_CHAR, 'ReadValue', 'a{sv}', '0')).data[0];
const cachedValue = (path) => JSON.parse(busctl('--json=short', 'get-property', 'org.bluez', path, GATT_CHAR, 'Value')).data;
const writeValue = (path, bytes) => busctl('call', 'org.bluez', path, GATT_CHAR, 'WriteValue', 'aya{sv}',
  String(bytes.length), ...bytes.map(String), '1', 'type', 's', 'request');
const speedOf = (treadmillData) => (treadmillData[2] | (treadmillData[3] << 8)) / 100;

// The bridge with the simulated treadmill, serving apps on hci0, with -v.
async function simulatedBridgeWithClient() {
  const bridge = await startBridge({
    backend: 'sim', args: ['-adapter', 'hci0', '-pairing', 'off', '-v'], env: REAL_TIMINGS, bannerMs: 30000,
  });
  bridges.push(bridge);
  const client = await openClient(bridge);
  clients.push(client);
  return { bridge, client };
}

// The app's side: bluetoothctl on hci1, kept running for the whole case. bluetoothd ends a
// discovery and withdraws notifications when the bus client that asked for them leaves, and a
// busctl call leaves as soon as it is answered.
async function startApp() {
  const address = JSON.parse(busctl('--json=short', 'get-property', 'org.bluez', '/org/bluez/hci1', 'org.bluez.Adapter1', 'Address')).data;
  const child = spawn('bluetoothctl', [], { stdio: ['pipe', 'pipe', 'pipe'] });
  const side = { child, out: '', exited: null };
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  child.stdout.on('data', (d) => { side.out += d; });
  child.stderr.on('data', (d) => { side.out += d; });
  child.on('exit', (code, signal) => { side.exited = { code, signal }; });
  side.say = (line) => child.stdin.write(`${line}\n`);
  side.stop = async () => {
    if (!side.exited) {
      child.stdin.end();
      child.kill('SIGTERM');
      await Promise.race([once(child, 'exit'), new Promise((r) => setTimeout(r, 10000))]);
      if (!side.exited) child.kill('SIGKILL');
    }
  };
  // Its controllers are listed once it has met bluetoothd; only then can one be chosen.
  await eventually(() => {
    if (side.exited) throw new Error(`bluetoothctl ended: ${JSON.stringify(side.exited)}\n${side.out}`);
    return side.out.includes(address);
  }, 'bluetoothctl ready', 30000);
  side.say(`select ${address}`);
  return side;
}

// The app finds "Ambla …" from hci1, connects and waits for its services; resolves with the
// device's path and the name it was heard under. As for the treadmill, the bridge's one-shot
// advertising on hci0 is repeated while the app searches.
async function appConnects() {
  app = await startApp();
  app.say('scan le');
  let devicePath;
  let heardAs;
  let searching = true;
  const repeating = repeatAdvertising(() => searching, 'hci0');
  try {
    [devicePath] = await eventually(() => appDevice('Ambla'), 'the machine heard from hci1', ATTEMPT_MS);
    heardAs = managedObjects()[devicePath]['org.bluez.Device1'].Name.data;
  } catch (error) {
    error.message += `\n--- bluetoothctl\n${app.out.slice(-2000)}`;
    throw error;
  } finally {
    searching = false;
    await repeating;
    app.say('scan off');
  }
  // Connected by bluetoothctl itself: it chooses its attributes only on the device it connected
  // (or saw connect), and a connection made by another bus client was not always seen in time:
  // "No device connected" to every select-attribute, and no notification asked for.
  const address = managedObjects()[devicePath]['org.bluez.Device1'].Address.data;
  const from = app.out.length;
  app.say(`connect ${address}`);
  try {
    await eventually(() => app.out.slice(from).includes('Connection successful'), 'bluetoothctl connected', ATTEMPT_MS);
    await eventually(() => managedObjects()[devicePath]?.['org.bluez.Device1']?.ServicesResolved?.data, 'the services resolved', ATTEMPT_MS);
  } catch (error) {
    error.message += `\n--- bluetoothctl\n${app.out.slice(from).slice(-3000)}`;
    throw error;
  }
  return { devicePath, heardAs };
}

// The app listens to these characteristics (through bluetoothctl, which holds the subscriptions).
async function appListens(paths) {
  app.say('menu gatt');
  for (const path of paths) {
    app.say(`select-attribute ${path}`);
    app.say('notify on');
  }
  app.say('back');
  try {
    for (const path of paths) {
      await eventually(() => managedObjects()[path]?.[GATT_CHAR]?.Notifying?.data, `notifications of ${path}`, ATTEMPT_MS);
    }
  } catch (error) {
    error.message += `\n--- bluetoothctl\n${app.out.slice(-3000)}`;
    throw error;
  }
}

realTest('FTMS: an app on another controller finds the machine, reads it, is refused before Request Control, then sets a speed the treadmill reaches', async () => {
  const { bridge, client } = await simulatedBridgeWithClient();
  // Where bluetoothd names the adapter later than the start-up waits, the banner says so.
  assert.match(bridge.stdout, /Applis de sport et montres : « Ambla » suivi du nom du tapis(, sur hci0| \(bluetoothd tarde)/);
  const linked = await attempt(client);
  assert.equal(linked.status, 'connected', linked.error);
  await eventually(() => bridge.stderr.includes('voient le tapis sous « Ambla'), 'the machine advertised', ATTEMPT_MS);

  // Heard under « Ambla » and the treadmill's name. Once connected, bluetoothd names the device
  // after its GAP name, which is the bridge's adapter's own (not checked).
  const { devicePath, heardAs } = await appConnects();
  assert.match(heardAs, /^Ambla \S/);
  const c = appCharacteristics(devicePath);
  for (const short of ['2acc', '2acd', '2ad4', '2ad9', '2ada', '2a53', '2a54', '2a29']) {
    assert.ok(c[uuid16(short)], `characteristic ${short} discovered`);
  }
  assert.deepEqual(readValue(c[uuid16('2acc')]), [0x04, 0x12, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00]);
  // The simulated treadmill's own maximum, 0.1 km/h steps.
  const range = readValue(c[uuid16('2ad4')]);
  assert.deepEqual(range.slice(0, 2), [0x64, 0x00]);
  assert.ok((range[2] | (range[3] << 8)) >= 600, `range ${range}`);
  assert.deepEqual(range.slice(4), [0x0A, 0x00]);

  await appListens(['2acd', '2a53', '2ad9', '2ada'].map((short) => c[uuid16(short)]));
  const cp = c[uuid16('2ad9')];
  const answered = (bytes) => eventually(() => JSON.stringify(cachedValue(cp)) === JSON.stringify(bytes), `the answer ${bytes}`, ATTEMPT_MS);

  // Treadmill Data and RSC keep coming while the belt stands.
  await eventually(() => cachedValue(c[uuid16('2acd')]).length === 14, 'treadmill data', ATTEMPT_MS);
  await eventually(() => cachedValue(c[uuid16('2a53')]).length === 8, 'an RSC measurement', ATTEMPT_MS);

  // Before Request Control, a start and a speed are both refused: control not permitted.
  for (const refused of [[0x07], [0x02, 0xC2, 0x01]]) {
    writeValue(cp, refused);
    await answered([0x80, refused[0], 0x05]);
  }
  writeValue(cp, [0x00]);
  await answered([0x80, 0x00, 0x01]);
  await client.waitFor((m) => m.type === 'driver' && m.driving === true, 'the pages told an app drives', ATTEMPT_MS);
  writeValue(cp, [0x07]);
  await answered([0x80, 0x07, 0x01]);
  await eventually(() => speedOf(cachedValue(c[uuid16('2acd')])) > 0, 'the belt moving in the treadmill data', ATTEMPT_MS);
  // 4.50 km/h on the running belt: reached, as the app sees it.
  writeValue(cp, [0x02, 0xC2, 0x01]);
  await answered([0x80, 0x02, 0x01]);
  await eventually(() => speedOf(cachedValue(c[uuid16('2acd')])) === 4.5, 'the treadmill at 4.5 km/h', 60000);
  // The walk goes on in the data that keeps coming: elapsed time and distance move on from one
  // notification to the next, each second of the walk told.
  const seen = [];
  await eventually(() => {
    const data = cachedValue(c[uuid16('2acd')]);
    const elapsed = data[12] | (data[13] << 8);
    if (!seen.length || elapsed !== seen.at(-1).elapsed) seen.push({ elapsed, distance: data[4] | (data[5] << 8) | (data[6] << 16) });
    return seen.length >= 4;
  }, 'four readings of the walk', 60000);
  for (let i = 1; i < seen.length; i++) {
    assert.ok(seen[i].elapsed > seen[i - 1].elapsed && seen[i].distance >= seen[i - 1].distance, JSON.stringify(seen));
  }
  const rsc = cachedValue(c[uuid16('2a53')]);
  assert.ok(Math.abs((rsc[1] | (rsc[2] << 8)) / 256 - 4.5 / 3.6) < 0.05, `rsc ${rsc}`);
  writeValue(cp, [0x08, 0x01]);
  await answered([0x80, 0x08, 0x01]);
  await eventually(() => speedOf(cachedValue(c[uuid16('2acd')])) === 0, 'the belt stopped', ATTEMPT_MS);
  disconnectAll('hci1');
});

realTest('FTMS: the treadmill link ends, the advertisement stops and the app is let go', async () => {
  // hci0's advertising instances, counted against what it had before this bridge: in a whole run,
  // hci0 was once seen still counting one after the treadmill cases, whose bridges had all ended.
  const active = () => Number(busctl('get-property', 'org.bluez', '/org/bluez/hci0', 'org.bluez.LEAdvertisingManager1', 'ActiveInstances').trim().split(/\s+/)[1]);
  const before = active();
  const { bridge, client } = await simulatedBridgeWithClient();
  const linked = await attempt(client);
  assert.equal(linked.status, 'connected', linked.error);
  await eventually(() => bridge.stderr.includes('voient le tapis sous « Ambla'), 'the machine advertised', ATTEMPT_MS);
  await eventually(() => active() > before, `an advertisement active on hci0 beyond the ${before} before`, ATTEMPT_MS);
  const { devicePath } = await appConnects();
  await eventually(() => bridge.stderr.includes('application connectée'), 'the app in the log', ATTEMPT_MS);
  client.send({ type: 'disconnect' });
  await eventually(() => !managedObjects()[devicePath]?.['org.bluez.Device1']?.Connected?.data, 'the app let go', ATTEMPT_MS);
  await eventually(() => bridge.stderr.includes("plus d'annonce"), 'the advertisement withdrawn', ATTEMPT_MS);
  // Nothing is heard of the machine any more.
  await eventually(() => active() === before, `hci0 back to the ${before} advertisements it had before`, ATTEMPT_MS);
  disconnectAll('hci1');
});
