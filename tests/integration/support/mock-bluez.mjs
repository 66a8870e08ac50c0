// The test controls of the mock bluetoothd (tests/bluez/mock_bluez.py), called with busctl
// on the private system bus that scripts/with-mock-bluez provides.
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';

const run = promisify(execFile);

export const mockGiven = process.env.AMBLA_MOCK_BLUEZ === '1' && !!process.env.DBUS_SYSTEM_BUS_ADDRESS;
export const skipWithoutMock = mockGiven ? false : 'needs the mock BlueZ: run under scripts/with-mock-bluez';

export const SVC = {
  pitpat: '0000fba0-0000-1000-8000-00805f9b34fb',
  superun: '0000ffff-0000-1000-8000-00805f9b34fb',
  deerrun: '0000fff0-0000-1000-8000-00805f9b34fb',
  v1910: '00001910-0000-1000-8000-00805f9b34fb',
};

// busctl's argument syntax for the few D-Bus types the controls take.
function encode(signature, values) {
  const out = [];
  let i = 0;
  for (let s = 0; s < signature.length; s += 1) {
    const value = values[i++];
    if (signature[s] === 'a') {
      s += 1;
      out.push(String(value.length), ...value.map(String));
    } else if (signature[s] === 'b') {
      out.push(value ? 'true' : 'false');
    } else {
      out.push(String(value));
    }
  }
  return out;
}

export async function control(method, signature = '', ...values) {
  const argv = ['--system', '--json=short', 'call', 'org.ambla.MockBluez', '/', 'org.bluez.Mock', method];
  if (signature) argv.push(signature, '--', ...encode(signature, values));
  const { stdout } = await run('busctl', argv);
  return stdout.trim() ? JSON.parse(stdout).data : [];
}

export const mock = {
  reset: () => control('ResetWorld'),
  // options: a preset layout name ("pitpat"…) or an object (see AddPeripheral in the mock).
  addPeripheral: (address, name, rssi, uuids, options) =>
    control('AddPeripheral', 'ssnass', address, name, rssi, uuids,
      typeof options === 'string' ? options : JSON.stringify(options)),
  failNextConnect: (address, failure) => control('FailNextConnect', 'ss', address, failure),
  failStartNotify: (address, failure) => control('FailStartNotify', 'ss', address, failure),
  failServiceResolution: (address) => control('FailServiceResolution', 's', address),
  failNextStartDiscovery: (failure) => control('FailNextStartDiscovery', 's', failure),
  dropConnection: (address) => control('DropConnection', 's', address),
  setPowered: (adapter, powered) => control('SetPowered', 'sb', adapter, powered),
  addAdapter: (name) => control('AddAdapter', 's', name),
  vanish: () => control('Vanish'),
  restore: () => control('Restore'),
  async writes(address) {
    const [list] = await control('GetWrites', 's', address);
    return list.map(([characteristic, type, data]) => ({ characteristic, type, data }));
  },
  async treadmill(address) {
    const [json] = await control('GetTreadmill', 's', address);
    return JSON.parse(json);
  },
  // What the bridge serves as a peripheral: [{ kind: 'application' | 'advertisement', adapter, owner, path }].
  async registrations() {
    const [json] = await control('GetRegistrations');
    return JSON.parse(json);
  },
  // An app connects to the adapter (hci0) as to a peripheral.
  connectCentral: (address, name, adapter = 'hci0') => control('ConnectCentral', 'sss', adapter, address, name),
  async central(address) {
    const [json] = await control('GetCentral', 's', address);
    return JSON.parse(json);
  },
  async discoverySessions() {
    const [sessions] = await control('GetDiscoverySessions');
    return sessions;
  },
};
