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

function busctl(...args) {
  return execFileSync('busctl', ['--system', ...args], { encoding: 'utf8', timeout: 15000 });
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

// Repeats hci1's advertising until `searching()` is false.
async function repeatAdvertising(searching) {
  while (searching()) {
    await advertiseAgain('hci1');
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
  clients = [];
  bridges = [];
  pad = undefined;
  // Each case starts without a link, whatever the last one left.
  await power('hci1', true);
  disconnectAll('hci0');
  await eventually(() => connectedDevices('hci0').length === 0, 'no link left on hci0', 20000);
  forgetAll('hci0');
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
