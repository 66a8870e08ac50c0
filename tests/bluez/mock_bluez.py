'''Mock bluetoothd for the tests: one adapter, LE peripherals that advertise only while a
discovery runs, GATT objects after Connect, and treadmills that answer their frames.

Run with: /usr/bin/python3 -m dbusmock --system -t tests/bluez/mock_bluez.py
(scripts/with-mock-bluez does it on a private system bus.)

It behaves like bluetoothd where our clients can tell: discovery sessions belong to the
D-Bus client that started them and end when it leaves the bus; a device appears
(InterfacesAdded with Address, AddressType, Name, RSSI, UUIDs) only while a discovery runs,
and devices remembered from earlier carry no RSSI until they are heard again; RSSI is
repeated while the filter asks for duplicate data; after Connect the GATT objects appear
and then ServicesResolved turns true, UUIDs becoming the services read (later advertisements
no longer change them, as in bluetoothd); on disconnection they are removed; every
characteristic that can notify has a 0x2902 descriptor; WriteValue checks its "type"
against the Flags; ReadValue is followed by a Value change (Chromium relies on it).
The adapter also takes GATT applications and LE advertisements (GattManager1,
LEAdvertisingManager1) and lets a test connect a central to it, as an app on a phone would.

Test controls are methods of org.bluez.Mock on "/", also reachable under the bus name
org.ambla.MockBluez so that they keep working while org.bluez is gone (Vanish).
'''

import json
import random
import sys
import time
import traceback

import dbus
import dbus.service
from gi.repository import GLib

from dbusmock import OBJECT_MANAGER_IFACE, mockobject
from dbusmock.templates import bluez5

BUS_NAME = 'org.bluez'
MAIN_OBJ = '/'
SYSTEM_BUS = True
IS_OBJECT_MANAGER = True

CONTROL_NAME = 'org.ambla.MockBluez'
MOCK_IFACE = 'org.bluez.Mock'
ADAPTER_IFACE = 'org.bluez.Adapter1'
DEVICE_IFACE = 'org.bluez.Device1'
SERVICE_IFACE = 'org.bluez.GattService1'
CHAR_IFACE = 'org.bluez.GattCharacteristic1'
DESC_IFACE = 'org.bluez.GattDescriptor1'
GATT_MANAGER_IFACE = 'org.bluez.GattManager1'
ADV_MANAGER_IFACE = 'org.bluez.LEAdvertisingManager1'
PROPS_IFACE = dbus.PROPERTIES_IFACE

BASE_UUID_TAIL = '-0000-1000-8000-00805f9b34fb'
GAP_UUID = '00001800' + BASE_UUID_TAIL
GATT_UUID = '00001801' + BASE_UUID_TAIL
CCCD_UUID = '00002902' + BASE_UUID_TAIL

ENVELOPED_SERVICES = {'0000ffff' + BASE_UUID_TAIL, '0000fff0' + BASE_UUID_TAIL}

# The four treadmill layouts, as a real treadmill of each family exposes them.
PRESETS = {
    'pitpat': {'uuid': 'fba0', 'characteristics': [
        {'uuid': 'fba1', 'flags': ['write-without-response', 'write']},
        {'uuid': 'fba2', 'flags': ['notify']}]},
    'superun': {'uuid': 'ffff', 'characteristics': [
        {'uuid': 'ff01', 'flags': ['write-without-response', 'write']},
        {'uuid': 'ff02', 'flags': ['notify']}]},
    'deerrun': {'uuid': 'fff0', 'characteristics': [
        {'uuid': 'fff1', 'flags': ['notify']},
        {'uuid': 'fff2', 'flags': ['write-without-response', 'write']}]},
    'v1910': {'uuid': '1910', 'characteristics': [
        {'uuid': '2b10', 'flags': ['notify']},
        {'uuid': '2b11', 'flags': ['write']}]},
}

FLAG_BITS = ['broadcast', 'read', 'write-without-response', 'write', 'notify', 'indicate']

ADV_PERIOD_MS = 250     # how often an advertiser is heard while a discovery runs
BELT_PERIOD_MS = 1000   # status frames while the belt runs
CONNECT_DELAY_MS = 30
RESOLVE_DELAY_MS = 120

STATUS_QUERY = bytes([0x6A, 0x05, 0xFD, 0xF8, 0x43])


def full_uuid(text):
    text = str(text).lower()
    if len(text) == 4:
        return '0000' + text + BASE_UUID_TAIL
    if len(text) == 8:
        return text + BASE_UUID_TAIL
    return text


def log(msg):
    sys.stdout.write(f'{time.time():.3f} mock: {msg}\n')
    sys.stdout.flush()


def guarded(fn):
    '''GLib callbacks must not raise; a broken one is logged and dropped.'''
    def run(*args):
        try:
            return fn(*args)
        except Exception:  # pylint: disable=broad-except
            traceback.print_exc()
            return False
    return run


def error(name, message):
    return dbus.exceptions.DBusException(message, name=name)


def byte_array(data):
    return dbus.Array([dbus.Byte(b) for b in data], signature='y')


# ---- Treadmill ---------------------------------------------------------------------------

def checksum(frame_without_tail):
    value = 0
    for b in frame_without_tail[1:]:
        value ^= b
    return value


class Treadmill:
    '''The belt of one peripheral: obeys action frames, ramps its speed and counts.'''

    def __init__(self):
        self.belt = 'stopped'
        self.speed = 0          # metres per hour
        self.target = 0
        self.max_speed = 6000
        self.distance = 0.0     # metres
        self.duration = 0.0     # seconds
        self.firmware = 27
        self.sequence = 0
        self.frames = []        # every bare frame received, as hex text

    def status_frame(self, length=52):
        frame = bytearray(length)
        frame[0] = 0x68
        frame[1] = length % 256
        frame[3:5] = int(self.speed).to_bytes(2, 'big')
        frame[5:7] = int(self.target).to_bytes(2, 'big')
        frame[7:11] = int(self.distance).to_bytes(4, 'big')
        frame[14:18] = int(self.distance / 0.65).to_bytes(4, 'big')
        frame[18:20] = int(self.distance * 0.06).to_bytes(2, 'big')
        frame[20:24] = int(self.duration * 1000).to_bytes(4, 'big')
        frame[25] = self.firmware
        frame[26] = {'starting': 0x18, 'running': 0x08, 'paused': 0x10}.get(self.belt, 0)
        frame[27:29] = self.max_speed.to_bytes(2, 'big')
        frame[length - 2] = checksum(frame[:length - 2])
        frame[length - 1] = 0x43
        return bytes(frame)

    def receive(self, data):
        '''Takes written bytes; returns True when a status frame is owed in reply.'''
        data = bytes(data)
        if len(data) > 5 and data[0] == 0x4D:
            data = data[4:4 + data[3]]
        if len(data) < 5 or data[-1] != 0x43 or checksum(data[:-2]) != data[-2]:
            log(f'treadmill ignores {data.hex(" ")}')
            return False
        self.frames.append(data.hex(' '))
        if data == STATUS_QUERY:
            return True
        if data[0] == 0x6A and len(data) == 23:
            speed = min(int.from_bytes(data[6:8], 'big'), self.max_speed)
            command = data[12] & ~0x08
            if command == 4:
                if self.belt == 'stopped':
                    self.distance = 0.0
                    self.duration = 0.0
                if self.belt in ('stopped', 'paused'):
                    self.belt = 'starting'
                self.target = speed
            elif command == 2:
                self.belt = 'paused' if self.belt != 'stopped' else 'stopped'
                self.speed = 0
            elif command == 0:
                self.belt = 'stopped'
                self.speed = 0
                self.target = 0
            return True
        return False

    def tick(self, seconds):
        '''Advances the belt; returns True while it runs.'''
        if self.belt == 'starting':
            self.belt = 'running'
        if self.belt != 'running':
            return False
        step = 500 * seconds
        if self.speed < self.target:
            self.speed = min(self.target, self.speed + step)
        elif self.speed > self.target:
            self.speed = max(self.target, self.speed - step)
        self.distance += self.speed * seconds / 3600.0
        self.duration += seconds
        return True

    def envelope(self, frame):
        wrapped = bytes([0x4D, 0x00, self.sequence % 256, len(frame) % 256]) + frame
        self.sequence += 1
        return wrapped

    def describe(self):
        return {'belt': self.belt, 'speed': self.speed, 'target': self.target,
                'distance': self.distance, 'frames': list(self.frames)}


# ---- World ---------------------------------------------------------------------------

class Peripheral:
    '''One LE device in the room, with its advertising and GATT layout.'''

    def __init__(self, address, name, rssi, uuids, options):
        self.address = address.upper()
        self.name = name
        self.rssi = rssi
        self.uuids = [full_uuid(u) for u in uuids]
        self.address_type = options.get('addressType', 'public')
        self.advertising = options.get('advertising', True)
        # Most peripherals fall silent once connected; some accept several centrals.
        self.advertise_connected = options.get('advertiseWhileConnected', False)
        self.services = self.parse_layout(options.get('services', []))
        self.path = None            # device object, once bluetoothd knows the device
        # Once bluetoothd has read a device's services over a link, its UUIDs are those services
        # and later advertisements no longer change them (until the device is removed).
        self.services_read = False
        self.connected = False
        self.connecting = []        # (reply, error) of Connect calls not answered yet
        self.gatt_paths = []        # exported GATT objects, parents first
        self.fail_connect = None    # 'hang' or (error name, message), for the next Connect
        self.fail_start_notify = None
        self.fail_resolve = False   # the next link drops before its services are resolved
        self.notify_clients = {}    # characteristic path -> set of senders
        self.writes = []            # (characteristic uuid, type, bytes) accepted
        self.treadmill = Treadmill()
        self.belt_timer = None
        self.last_tick = time.monotonic()

    @staticmethod
    def parse_layout(services):
        layout = []
        handle = 0x0010
        for entry in services:
            service = dict(PRESETS[entry]) if isinstance(entry, str) else dict(entry)
            service_handle = service.get('handle', handle)
            chars = []
            char_handle = service_handle + 1
            for char in service.get('characteristics', []):
                flags = list(char.get('flags', []))
                chars.append({'uuid': full_uuid(char['uuid']), 'flags': flags,
                              'handle': char.get('handle', char_handle)})
                char_handle += 3 if ('notify' in flags or 'indicate' in flags) else 2
            layout.append({'uuid': full_uuid(service['uuid']), 'handle': service_handle,
                           'characteristics': chars})
            handle = max(handle, char_handle) + 0x10
        return layout


class World:
    def __init__(self):
        self.mock = None
        self.adapters = {}          # path -> {'sessions': {sender: filter}, 'timer': id}
        self.filters = {}           # (adapter path, sender) -> filter dict
        self.peripherals = {}       # address -> Peripheral
        self.fail_next_discovery = None
        self.vanished = False
        self.control_name = None
        self.registrations = []     # {'kind', 'adapter', 'owner', 'path'}: what serves as a peripheral
        self.centrals = {}          # address -> {'path', 'disconnects'}: apps connected to us

    def adapter_obj(self, path):
        return mockobject.objects[path]


WORLD = World()


def emit_added(path):
    obj = mockobject.objects[path]
    WORLD.mock.EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesAdded', 'oa{sa{sv}}', [
        dbus.ObjectPath(path), dbus.Dictionary(obj.props, signature='sa{sv}')])


def emit_removed(path):
    obj = mockobject.objects[path]
    WORLD.mock.EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesRemoved', 'oas', [
        dbus.ObjectPath(path), dbus.Array(list(obj.props.keys()), signature='s')])


def set_props(path, interface, changed, invalidated=()):
    '''Stores property changes and announces them like bluetoothd.'''
    obj = mockobject.objects[path]
    props = obj.props.setdefault(interface, {})
    really_changed = {}
    for key, value in changed.items():
        if key not in props or props[key] != value or key == 'Value' or key == 'RSSI':
            really_changed[key] = value
        props[key] = value
    gone = [key for key in invalidated if key in props]
    for key in gone:
        del props[key]
    if not really_changed and not gone:
        return
    if WORLD.vanished:
        return
    obj.EmitSignal(PROPS_IFACE, 'PropertiesChanged', 'sa{sv}as', [
        interface, dbus.Dictionary(really_changed, signature='sv'), dbus.Array(gone, signature='s')])


def export(obj, interface, name, in_sig, out_sig, impl, async_reply=False):
    '''Puts a method on a mock object with what AddMethod cannot give: the caller's unique
    name, and a reply that may come later.'''
    def method(self, *args, **keywords):
        self.call_log.append((int(time.time()), name, list(args)))
        return impl(self, *args, **keywords)
    wrapped = dbus.service.method(interface, out_signature=out_sig)(method)
    wrapped.__name__ = name
    wrapped._dbus_in_signature = in_sig
    wrapped._dbus_args = [f'arg{i}' for i in range(1, len(dbus.Signature(in_sig)) + 1)]
    wrapped._dbus_sender_keyword = 'sender'
    if async_reply:
        wrapped._dbus_async_callbacks = ('reply', 'error')
    obj.methods.setdefault(interface, {})[name] = (in_sig, out_sig, '', wrapped)


# ---- Adapter --------------------------------------------------------------------------

def add_adapter(name, powered=True):
    path = '/org/bluez/' + name
    if path in mockobject.objects:
        return path
    index = int(name[-1]) if name[-1].isdigit() else 0
    props = {
        'Address': dbus.String(f'00:1A:7D:DA:71:{index:02X}'),
        'AddressType': dbus.String('public'),
        'Name': dbus.String('ambla-test'),
        'Alias': dbus.String('ambla-test'),
        'Class': dbus.UInt32(0x10010c),
        'Powered': dbus.Boolean(powered),
        'Discoverable': dbus.Boolean(False),
        'DiscoverableTimeout': dbus.UInt32(180),
        'Pairable': dbus.Boolean(True),
        'PairableTimeout': dbus.UInt32(0),
        'Discovering': dbus.Boolean(False),
        'UUIDs': dbus.Array(['00001800' + BASE_UUID_TAIL, '00001801' + BASE_UUID_TAIL], signature='s'),
        'Modalias': dbus.String('usb:v1D6Bp0246d0540'),
        'Roles': dbus.Array(['central', 'peripheral'], signature='s'),
    }
    WORLD.mock.AddObject(path, ADAPTER_IFACE, props, [])
    obj = mockobject.objects[path]
    export(obj, ADAPTER_IFACE, 'StartDiscovery', '', '', adapter_start_discovery)
    export(obj, ADAPTER_IFACE, 'StopDiscovery', '', '', adapter_stop_discovery)
    export(obj, ADAPTER_IFACE, 'SetDiscoveryFilter', 'a{sv}', '', adapter_set_filter)
    export(obj, ADAPTER_IFACE, 'GetDiscoveryFilters', '', 'as',
           lambda self, sender=None: ['UUIDs', 'RSSI', 'Pathloss', 'Transport', 'DuplicateData'])
    export(obj, ADAPTER_IFACE, 'RemoveDevice', 'o', '', adapter_remove_device)
    obj.props[GATT_MANAGER_IFACE] = {}
    obj.props[ADV_MANAGER_IFACE] = {
        'ActiveInstances': dbus.Byte(0),
        'SupportedInstances': dbus.Byte(4),
        'SupportedIncludes': dbus.Array(['local-name'], signature='s'),
    }
    for kind, iface, register, unregister in (
            ('application', GATT_MANAGER_IFACE, 'RegisterApplication', 'UnregisterApplication'),
            ('advertisement', ADV_MANAGER_IFACE, 'RegisterAdvertisement', 'UnregisterAdvertisement')):
        export(obj, iface, register, 'oa{sv}', '',
               lambda self, p, options, sender=None, kind=kind: peripheral_register(self, kind, p, sender))
        export(obj, iface, unregister, 'o', '',
               lambda self, p, sender=None, kind=kind: peripheral_unregister(self, kind, p, sender))
    WORLD.adapters[path] = {'sessions': {}, 'timer': None}
    emit_added(path)
    return path


def adapter_start_discovery(adapter, sender=None):
    state = WORLD.adapters[adapter.path]
    if WORLD.fail_next_discovery:
        name, message = WORLD.fail_next_discovery
        WORLD.fail_next_discovery = None
        raise error(name, message)
    if not adapter.props[ADAPTER_IFACE]['Powered']:
        raise error('org.bluez.Error.NotReady', 'Resource Not Ready')
    if sender in state['sessions']:
        raise error('org.bluez.Error.InProgress', 'Operation already in progress')
    state['sessions'][sender] = WORLD.filters.get((adapter.path, sender), {})
    update_discovery(adapter.path)


def adapter_stop_discovery(adapter, sender=None):
    state = WORLD.adapters[adapter.path]
    if sender not in state['sessions']:
        raise error('org.bluez.Error.Failed', 'No discovery started')
    del state['sessions'][sender]
    update_discovery(adapter.path)


def adapter_set_filter(adapter, discovery_filter, sender=None):
    known = {'UUIDs', 'RSSI', 'Pathloss', 'Transport', 'DuplicateData', 'Discoverable', 'Pattern'}
    for key in discovery_filter:
        if key not in known:
            raise error('org.bluez.Error.InvalidArguments', 'Invalid arguments in method call')
    WORLD.filters[(adapter.path, sender)] = dict(discovery_filter)
    state = WORLD.adapters[adapter.path]
    if sender in state['sessions']:
        state['sessions'][sender] = dict(discovery_filter)


def adapter_remove_device(adapter, path, sender=None):
    for peripheral in WORLD.peripherals.values():
        if peripheral.path == path:
            if peripheral.connected:
                drop_link(peripheral, 'remove')
            remove_device(peripheral)
            return
    raise error('org.bluez.Error.DoesNotExist', 'Does Not Exist')


def update_discovery(adapter_path):
    '''Starts or stops the advertising of the room to match the discovery sessions.'''
    state = WORLD.adapters[adapter_path]
    discovering = bool(state['sessions'])
    set_props(adapter_path, ADAPTER_IFACE, {'Discovering': dbus.Boolean(discovering)})
    if discovering and state['timer'] is None:
        state['timer'] = GLib.timeout_add(ADV_PERIOD_MS, guarded(lambda: advertise(adapter_path)))
        GLib.idle_add(guarded(lambda: advertise(adapter_path) and False))
    elif not discovering and state['timer'] is not None:
        GLib.source_remove(state['timer'])
        state['timer'] = None
        # bluetoothd forgets the signal strength of every device it is not connected to.
        for peripheral in WORLD.peripherals.values():
            if peripheral.path and not peripheral.connected and peripheral.path in mockobject.objects:
                set_props(peripheral.path, DEVICE_IFACE, {}, ['RSSI'])


def wants_duplicates(adapter_path):
    return any(f.get('DuplicateData', False) for f in WORLD.adapters[adapter_path]['sessions'].values())


def advertise(adapter_path):
    '''One round of advertisements heard by the adapter.'''
    state = WORLD.adapters.get(adapter_path)
    if not state or not state['sessions'] or WORLD.vanished:
        return False
    duplicates = wants_duplicates(adapter_path)
    for peripheral in list(WORLD.peripherals.values()):
        if not peripheral.advertising or (peripheral.connected and not peripheral.advertise_connected):
            continue
        if peripheral.path is None:
            create_device(peripheral, adapter_path, heard=True)
            continue
        props = mockobject.objects[peripheral.path].props[DEVICE_IFACE]
        if 'RSSI' not in props:
            changed = {'RSSI': dbus.Int16(peripheral.rssi)}
            if peripheral.name and props.get('Name') != peripheral.name:
                changed['Name'] = dbus.String(peripheral.name)
                changed['Alias'] = dbus.String(peripheral.name)
            if not peripheral.services_read and list(props.get('UUIDs', [])) != peripheral.uuids:
                changed['UUIDs'] = dbus.Array(peripheral.uuids, signature='s')
            set_props(peripheral.path, DEVICE_IFACE, changed)
        elif duplicates:
            jitter = random.choice([-2, -1, 1, 2])
            set_props(peripheral.path, DEVICE_IFACE, {'RSSI': dbus.Int16(peripheral.rssi + jitter)})
    return True


# ---- Devices --------------------------------------------------------------------------

def device_path(adapter_path, address):
    return adapter_path + '/dev_' + address.replace(':', '_')


def create_device(peripheral, adapter_path, heard):
    path = device_path(adapter_path, peripheral.address)
    props = {
        'Address': dbus.String(peripheral.address),
        'AddressType': dbus.String(peripheral.address_type),
        'Alias': dbus.String(peripheral.name or peripheral.address.replace(':', '-')),
        'Paired': dbus.Boolean(False),
        'Bonded': dbus.Boolean(False),
        'Trusted': dbus.Boolean(False),
        'Blocked': dbus.Boolean(False),
        'LegacyPairing': dbus.Boolean(False),
        'Connected': dbus.Boolean(False),
        'UUIDs': dbus.Array(peripheral.uuids, signature='s'),
        'Adapter': dbus.ObjectPath(adapter_path),
        'ServicesResolved': dbus.Boolean(False),
    }
    if peripheral.name:
        props['Name'] = dbus.String(peripheral.name)
    if heard:
        props['RSSI'] = dbus.Int16(peripheral.rssi)
    WORLD.mock.AddObject(path, DEVICE_IFACE, props, [])
    obj = mockobject.objects[path]
    obj.peripheral = peripheral
    export(obj, DEVICE_IFACE, 'Connect', '', '', device_connect, async_reply=True)
    export(obj, DEVICE_IFACE, 'Disconnect', '', '', device_disconnect)
    export(obj, DEVICE_IFACE, 'Pair', '', '', lambda self, sender=None: None)
    export(obj, DEVICE_IFACE, 'CancelPairing', '', '', lambda self, sender=None: None)
    export(obj, DEVICE_IFACE, 'ConnectProfile', 's', '', lambda self, uuid, sender=None: None)
    export(obj, DEVICE_IFACE, 'DisconnectProfile', 's', '', lambda self, uuid, sender=None: None)
    peripheral.path = path
    emit_added(path)


def remove_device(peripheral):
    if peripheral.path and peripheral.path in mockobject.objects:
        if not WORLD.vanished:
            emit_removed(peripheral.path)
        WORLD.mock.RemoveObject(peripheral.path)
    peripheral.path = None
    peripheral.services_read = False


def device_connect(device, sender=None, reply=None, error=None):  # pylint: disable=redefined-outer-name
    peripheral = device.peripheral
    if peripheral.connected:
        reply()
        return
    if peripheral.connecting:
        error(dbus.exceptions.DBusException('Operation already in progress', name='org.bluez.Error.InProgress'))
        return
    failure = peripheral.fail_connect
    peripheral.fail_connect = None
    if failure is not None and failure != 'hang':
        error(dbus.exceptions.DBusException(failure[1], name=failure[0]))
        return
    peripheral.connecting.append((reply, error))
    if failure == 'hang' or not peripheral.advertising:
        # A device that does not advertise cannot be reached: the page scan goes on until
        # the client gives up and cancels with Disconnect.
        log(f'connect to {peripheral.address} left pending')
        return
    GLib.timeout_add(CONNECT_DELAY_MS, guarded(lambda: link_up(peripheral) and False))


def link_up(peripheral):
    if not peripheral.connecting or peripheral.path is None:
        return False
    waiting, peripheral.connecting = peripheral.connecting, []
    peripheral.connected = True
    set_props(peripheral.path, DEVICE_IFACE, {'Connected': dbus.Boolean(True)})
    for reply, _ in waiting:
        reply()
    if peripheral.fail_resolve:
        peripheral.fail_resolve = False
        GLib.timeout_add(RESOLVE_DELAY_MS, guarded(lambda: drop_link(peripheral, 'lost during discovery') and False))
        return False
    GLib.timeout_add(RESOLVE_DELAY_MS, guarded(lambda: resolve_services(peripheral) and False))
    return False


def resolve_services(peripheral):
    if not peripheral.connected or peripheral.path is None:
        return False
    for service in peripheral.services:
        service_path = f'{peripheral.path}/service{service["handle"]:04x}'
        WORLD.mock.AddObject(service_path, SERVICE_IFACE, {
            'UUID': dbus.String(service['uuid']),
            'Device': dbus.ObjectPath(peripheral.path),
            'Primary': dbus.Boolean(True),
            'Includes': dbus.Array([], signature='o'),
            'Handle': dbus.UInt16(service['handle']),
        }, [])
        peripheral.gatt_paths.append(service_path)
        emit_added(service_path)
        for char in service['characteristics']:
            char_path = f'{service_path}/char{char["handle"]:04x}'
            WORLD.mock.AddObject(char_path, CHAR_IFACE, {
                'UUID': dbus.String(char['uuid']),
                'Service': dbus.ObjectPath(service_path),
                'Value': byte_array(b''),
                'Notifying': dbus.Boolean(False),
                'Flags': dbus.Array(char['flags'], signature='s'),
                'Handle': dbus.UInt16(char['handle'] + 1),
                'MTU': dbus.UInt16(247),
            }, [])
            obj = mockobject.objects[char_path]
            obj.peripheral = peripheral
            obj.service_uuid = service['uuid']
            export(obj, CHAR_IFACE, 'ReadValue', 'a{sv}', 'ay', char_read)
            export(obj, CHAR_IFACE, 'WriteValue', 'aya{sv}', '', char_write)
            export(obj, CHAR_IFACE, 'StartNotify', '', '', char_start_notify)
            export(obj, CHAR_IFACE, 'StopNotify', '', '', char_stop_notify)
            peripheral.gatt_paths.append(char_path)
            emit_added(char_path)
            if 'notify' in char['flags'] or 'indicate' in char['flags']:
                desc_path = f'{char_path}/desc{char["handle"] + 2:04x}'
                WORLD.mock.AddObject(desc_path, DESC_IFACE, {
                    'UUID': dbus.String(CCCD_UUID),
                    'Characteristic': dbus.ObjectPath(char_path),
                    'Value': byte_array(b'\x00\x00'),
                    'Flags': dbus.Array(['read', 'write'], signature='s'),
                    'Handle': dbus.UInt16(char['handle'] + 2),
                }, [])
                desc = mockobject.objects[desc_path]
                export(desc, DESC_IFACE, 'ReadValue', 'a{sv}', 'ay',
                       lambda self, options, sender=None: self.props[DESC_IFACE]['Value'])
                export(desc, DESC_IFACE, 'WriteValue', 'aya{sv}', '',
                       lambda self, value, options, sender=None: None)
                peripheral.gatt_paths.append(desc_path)
                emit_added(desc_path)
    peripheral.services_read = True
    read = list(dict.fromkeys([GAP_UUID, GATT_UUID] + [service['uuid'] for service in peripheral.services]))
    set_props(peripheral.path, DEVICE_IFACE, {'UUIDs': dbus.Array(read, signature='s'),
                                              'ServicesResolved': dbus.Boolean(True)})
    peripheral.last_tick = time.monotonic()
    peripheral.belt_timer = GLib.timeout_add(BELT_PERIOD_MS, guarded(lambda: belt_tick(peripheral)))
    return False


def drop_link(peripheral, why):
    '''The link ends: by Disconnect, by the device, or because bluetoothd went away.'''
    log(f'link to {peripheral.address} ends ({why})')
    waiting, peripheral.connecting = peripheral.connecting, []
    for _, fail in waiting:
        fail(dbus.exceptions.DBusException('Operation aborted', name='org.bluez.Error.Failed'))
    if peripheral.belt_timer is not None:
        GLib.source_remove(peripheral.belt_timer)
        peripheral.belt_timer = None
    was_connected = peripheral.connected
    peripheral.connected = False
    peripheral.notify_clients = {}
    if peripheral.path is None or peripheral.path not in mockobject.objects:
        peripheral.gatt_paths = []
        return
    if was_connected:
        set_props(peripheral.path, DEVICE_IFACE, {'ServicesResolved': dbus.Boolean(False)})
    for path in reversed(peripheral.gatt_paths):
        if path in mockobject.objects:
            if not WORLD.vanished:
                emit_removed(path)
            WORLD.mock.RemoveObject(path)
    peripheral.gatt_paths = []
    if was_connected:
        set_props(peripheral.path, DEVICE_IFACE, {'Connected': dbus.Boolean(False)})


def device_disconnect(device, sender=None):
    peripheral = device.peripheral
    if not peripheral.connected and not peripheral.connecting:
        raise error('org.bluez.Error.NotConnected', 'Not Connected')
    drop_link(peripheral, 'Disconnect')


# ---- The adapter as a peripheral ---------------------------------------------------------

def peripheral_register(adapter, kind, path, sender):
    entry = {'kind': kind, 'adapter': adapter.path, 'owner': str(sender), 'path': str(path)}
    if entry in WORLD.registrations:
        raise error('org.bluez.Error.AlreadyExists', 'Already Exists')
    WORLD.registrations.append(entry)


def peripheral_unregister(adapter, kind, path, sender):
    entry = {'kind': kind, 'adapter': adapter.path, 'owner': str(sender), 'path': str(path)}
    if entry not in WORLD.registrations:
        raise error('org.bluez.Error.DoesNotExist', 'Does Not Exist')
    WORLD.registrations.remove(entry)


def central_disconnect(device, sender=None):
    central = WORLD.centrals[device.central_address]
    if not device.props[DEVICE_IFACE]['Connected']:
        raise error('org.bluez.Error.NotConnected', 'Not Connected')
    central['disconnects'] += 1
    set_props(device.path, DEVICE_IFACE, {'Connected': dbus.Boolean(False)})


# ---- GATT -----------------------------------------------------------------------------

def char_read(char, options, sender=None):
    value = char.props[CHAR_IFACE]['Value']
    GLib.idle_add(guarded(lambda: set_props(char.path, CHAR_IFACE, {'Value': value}) and False))
    return value


def write_type_allowed(flags, write_type):
    if write_type == 'command':
        return 'write-without-response' in flags
    if write_type == 'request':
        return 'write' in flags
    return False


def char_write(char, value, options, sender=None):
    flags = list(char.props[CHAR_IFACE]['Flags'])
    write_type = str(options.get('type', ''))
    if not write_type:
        write_type = 'request' if 'write' in flags else 'command'
    if not write_type_allowed(flags, write_type):
        raise error('org.bluez.Error.NotPermitted', 'Write not permitted')
    peripheral = char.peripheral
    data = bytes(value)
    peripheral.writes.append((str(char.props[CHAR_IFACE]['UUID']), write_type, data))
    if peripheral.treadmill.receive(data):
        service_uuid = char.service_uuid
        GLib.idle_add(guarded(lambda: send_status(peripheral, service_uuid) and False))


def char_start_notify(char, sender=None):
    peripheral = char.peripheral
    failure = peripheral.fail_start_notify
    if failure is not None:
        peripheral.fail_start_notify = None
        raise error(failure[0], failure[1])
    flags = list(char.props[CHAR_IFACE]['Flags'])
    if 'notify' not in flags and 'indicate' not in flags:
        raise error('org.bluez.Error.NotSupported', 'Operation is not supported')
    clients = peripheral.notify_clients.setdefault(char.path, set())
    if sender in clients:
        raise error('org.bluez.Error.InProgress', 'Operation already in progress')
    clients.add(sender)
    set_props(char.path, CHAR_IFACE, {'Notifying': dbus.Boolean(True)})


def char_stop_notify(char, sender=None):
    clients = char.peripheral.notify_clients.get(char.path, set())
    if sender not in clients:
        raise error('org.bluez.Error.Failed', 'No notify session started')
    clients.discard(sender)
    if not clients:
        set_props(char.path, CHAR_IFACE, {'Notifying': dbus.Boolean(False)})


def notify(peripheral, char_path, data):
    '''A notification from the device: reaches clients only while someone subscribed.'''
    if not peripheral.notify_clients.get(char_path) or char_path not in mockobject.objects:
        return False
    set_props(char_path, CHAR_IFACE, {'Value': byte_array(data)})
    return True


def notify_char_of(peripheral, service_uuid):
    for path in peripheral.gatt_paths:
        obj = mockobject.objects.get(path)
        if obj is None or CHAR_IFACE not in obj.props or obj.service_uuid != service_uuid:
            continue
        flags = list(obj.props[CHAR_IFACE]['Flags'])
        if 'notify' in flags or 'indicate' in flags:
            return path
    return None


def send_status(peripheral, service_uuid):
    path = notify_char_of(peripheral, service_uuid)
    if path is None:
        return False
    frame = peripheral.treadmill.status_frame()
    if service_uuid in ENVELOPED_SERVICES:
        frame = peripheral.treadmill.envelope(frame)
    return notify(peripheral, path, frame)


def belt_tick(peripheral):
    if not peripheral.connected:
        peripheral.belt_timer = None
        return False
    now = time.monotonic()
    seconds, peripheral.last_tick = now - peripheral.last_tick, now
    if peripheral.treadmill.tick(seconds):
        for path in list(peripheral.notify_clients):
            if peripheral.notify_clients[path] and path in mockobject.objects:
                send_status(peripheral, mockobject.objects[path].service_uuid)
    return True


def forget_client(name):
    '''bluetoothd ends what a client started when it leaves the bus.'''
    for adapter_path, state in WORLD.adapters.items():
        if name in state['sessions']:
            log(f'{name} left with a discovery running; stopping it')
            del state['sessions'][name]
            update_discovery(adapter_path)
    for key in [k for k in WORLD.filters if k[1] == name]:
        del WORLD.filters[key]
    WORLD.registrations = [r for r in WORLD.registrations if r['owner'] != name]
    for peripheral in WORLD.peripherals.values():
        for path, clients in peripheral.notify_clients.items():
            if name in clients:
                clients.discard(name)
                if not clients and path in mockobject.objects:
                    set_props(path, CHAR_IFACE, {'Notifying': dbus.Boolean(False)})


# ---- Test controls (org.bluez.Mock on /) ------------------------------------------------

def find(address):
    try:
        return WORLD.peripherals[address.upper()]
    except KeyError as e:
        raise error('org.bluez.Mock.NoSuchDevice', f'no peripheral {address}') from e


@dbus.service.method(MOCK_IFACE, in_signature='ssnass', out_signature='s')
def AddPeripheral(self, address, name, rssi, uuids, gatt_json):
    '''A device in the room. gatt_json: a JSON object with "services" (preset names
    "pitpat", "superun", "deerrun", "v1910" or {"uuid", "handle"?, "characteristics":
    [{"uuid", "flags", "handle"?}]}), and optionally "addressType" ("public" or "random"),
    "advertising" (default true), "advertiseWhileConnected" (default false) and
    "remembered" (bluetoothd knows it from earlier: its object exists now, without RSSI). A preset name alone is also accepted.
    Returns the device path when the object exists, else "".'''
    options = gatt_json.strip()
    if options in PRESETS:
        options = {'services': [options]}
    else:
        options = json.loads(options) if options else {}
    peripheral = Peripheral(str(address), str(name), int(rssi), [str(u) for u in uuids], options)
    if peripheral.address in WORLD.peripherals:
        raise error('org.bluez.Mock.Exists', f'peripheral {address} exists')
    WORLD.peripherals[peripheral.address] = peripheral
    adapter_path = next(iter(sorted(WORLD.adapters)), None)
    if options.get('remembered') and adapter_path:
        create_device(peripheral, adapter_path, heard=False)
    return peripheral.path or ''


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='')
def RemovePeripheral(self, address):
    peripheral = find(address)
    drop_link(peripheral, 'removed')
    remove_device(peripheral)
    del WORLD.peripherals[peripheral.address]


@dbus.service.method(MOCK_IFACE, in_signature='sb', out_signature='')
def SetAdvertising(self, address, advertising):
    find(address).advertising = bool(advertising)


@dbus.service.method(MOCK_IFACE, in_signature='sn', out_signature='')
def SetRssi(self, address, rssi):
    find(address).rssi = int(rssi)


@dbus.service.method(MOCK_IFACE, in_signature='ss', out_signature='')
def FailNextConnect(self, address, failure):
    '''failure: "hang" (no answer until Disconnect) or "org.bluez.Error.Name: message".'''
    find(address).fail_connect = 'hang' if failure == 'hang' else tuple(failure.split(': ', 1))


@dbus.service.method(MOCK_IFACE, in_signature='ss', out_signature='')
def FailStartNotify(self, address, failure):
    '''The next StartNotify on this device fails with "org.bluez.Error.Name: message".'''
    find(address).fail_start_notify = tuple(failure.split(': ', 1))


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='')
def FailServiceResolution(self, address):
    '''The next link to this device drops before its services are resolved.'''
    find(address).fail_resolve = True


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='')
def FailNextStartDiscovery(self, failure):
    WORLD.fail_next_discovery = tuple(failure.split(': ', 1))


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='')
def DropConnection(self, address):
    '''The device goes away while connected (switched off, out of range).'''
    drop_link(find(address), 'dropped by the device')


@dbus.service.method(MOCK_IFACE, in_signature='ssay', out_signature='b')
def Notify(self, address, char_uuid, data):
    peripheral = find(address)
    for path in peripheral.gatt_paths:
        obj = mockobject.objects.get(path)
        if obj is not None and CHAR_IFACE in obj.props and obj.props[CHAR_IFACE]['UUID'] == full_uuid(char_uuid):
            return notify(peripheral, path, bytes(data))
    return False


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='a(ssay)')
def GetWrites(self, address):
    return dbus.Array([(u, t, byte_array(d)) for u, t, d in find(address).writes], signature='(ssay)')


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='s')
def GetTreadmill(self, address):
    '''The belt model and who listens, as JSON text.'''
    peripheral = find(address)
    state = peripheral.treadmill.describe()
    state['connected'] = peripheral.connected
    state['notifying'] = sorted(
        str(mockobject.objects[p].props[CHAR_IFACE]['UUID'])
        for p, clients in peripheral.notify_clients.items() if clients and p in mockobject.objects)
    return json.dumps(state)


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='as')
def GetDiscoverySessions(self):
    return dbus.Array([f'{path} {sender}' for path, state in sorted(WORLD.adapters.items())
                       for sender in state['sessions']], signature='s')


@dbus.service.method(MOCK_IFACE, in_signature='sb', out_signature='')
def SetPowered(self, adapter_name, powered):
    path = '/org/bluez/' + adapter_name
    if not powered:
        # bluetoothd drops the advertisements with the power, and tells their owners (Release).
        for entry in [r for r in WORLD.registrations if r['adapter'] == path and r['kind'] == 'advertisement']:
            WORLD.registrations.remove(entry)
            WORLD.mock.connection.call_async(entry['owner'], entry['path'], 'org.bluez.LEAdvertisement1',
                                             'Release', '', [], None, None)
        WORLD.adapters[path]['sessions'].clear()
        update_discovery(path)
        for peripheral in WORLD.peripherals.values():
            if peripheral.connected or peripheral.connecting:
                drop_link(peripheral, 'adapter powered off')
    set_props(path, ADAPTER_IFACE, {'Powered': dbus.Boolean(bool(powered))})


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='s')
def AddAdapter(self, adapter_name):
    return add_adapter(str(adapter_name))


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='')
def RemoveAdapter(self, adapter_name):
    path = '/org/bluez/' + adapter_name
    for peripheral in WORLD.peripherals.values():
        if peripheral.path and peripheral.path.startswith(path + '/'):
            drop_link(peripheral, 'adapter removed')
            remove_device(peripheral)
    state = WORLD.adapters.pop(path)
    if state['timer'] is not None:
        GLib.source_remove(state['timer'])
    emit_removed(path)
    WORLD.mock.RemoveObject(path)


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='')
def Vanish(self):
    '''bluetoothd stops: the name org.bluez leaves the bus, links and discoveries end
    without a word.'''
    WORLD.vanished = True
    for peripheral in WORLD.peripherals.values():
        drop_link(peripheral, 'bluetoothd stopped')
    for path, state in WORLD.adapters.items():
        state['sessions'].clear()
        if state['timer'] is not None:
            GLib.source_remove(state['timer'])
            state['timer'] = None
        WORLD.adapter_obj(path).props[ADAPTER_IFACE]['Discovering'] = dbus.Boolean(False)
    WORLD.mock.connection.release_name(BUS_NAME)


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='')
def Restore(self):
    '''bluetoothd is back, remembering the devices it knew (without their RSSI).'''
    if not WORLD.vanished:
        return
    for peripheral in WORLD.peripherals.values():
        if peripheral.path and peripheral.path in mockobject.objects:
            mockobject.objects[peripheral.path].props[DEVICE_IFACE].pop('RSSI', None)
    WORLD.mock.connection.request_name(BUS_NAME, dbus.bus.NAME_FLAG_REPLACE_EXISTING)
    WORLD.vanished = False


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='s')
def GetRegistrations(self):
    '''The GATT applications and advertisements registered, as JSON.'''
    return json.dumps(WORLD.registrations)


@dbus.service.method(MOCK_IFACE, in_signature='sss', out_signature='s')
def ConnectCentral(self, adapter_name, address, name):
    '''An app on another device connects to the adapter, as to a peripheral. As bluetoothd does,
    an app met for the first time is announced already connected (InterfacesAdded only); one
    met before changes its Connected property.'''
    address = str(address).upper()
    path = '/org/bluez/' + str(adapter_name) + '/dev_' + address.replace(':', '_')
    WORLD.centrals.setdefault(address, {'path': path, 'disconnects': 0})
    if path not in mockobject.objects:
        WORLD.mock.AddObject(path, DEVICE_IFACE, {
            'Address': dbus.String(address), 'AddressType': dbus.String('random'),
            'Name': dbus.String(name), 'Alias': dbus.String(name),
            'Adapter': dbus.ObjectPath('/org/bluez/' + str(adapter_name)),
            'Connected': dbus.Boolean(True), 'Paired': dbus.Boolean(False),
        }, [])
        obj = mockobject.objects[path]
        obj.central_address = address
        export(obj, DEVICE_IFACE, 'Disconnect', '', '', central_disconnect)
        emit_added(path)
        return path
    set_props(path, DEVICE_IFACE, {'Connected': dbus.Boolean(True)})
    return path


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='s')
def GetCentral(self, address):
    '''Whether the app is connected, and how often the adapter's side ended its link, as JSON.'''
    central = WORLD.centrals[str(address).upper()]
    connected = bool(mockobject.objects[central['path']].props[DEVICE_IFACE]['Connected'])
    return json.dumps({'connected': connected, 'disconnects': central['disconnects']})


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='')
def ResetWorld(self):
    '''Back to one powered adapter "hci0" with nothing around it and no faults.'''
    Restore(self)
    for peripheral in list(WORLD.peripherals.values()):
        drop_link(peripheral, 'reset')
        remove_device(peripheral)
    WORLD.peripherals.clear()
    for path in list(WORLD.adapters):
        if path != '/org/bluez/hci0':
            RemoveAdapter(self, path.rsplit('/', 1)[1])
    if '/org/bluez/hci0' not in WORLD.adapters:
        add_adapter('hci0')
    state = WORLD.adapters['/org/bluez/hci0']
    state['sessions'].clear()
    update_discovery('/org/bluez/hci0')
    set_props('/org/bluez/hci0', ADAPTER_IFACE, {'Powered': dbus.Boolean(True)})
    WORLD.filters.clear()
    WORLD.fail_next_discovery = None
    WORLD.registrations = []
    for central in WORLD.centrals.values():
        if central['path'] in mockobject.objects:
            emit_removed(central['path'])
            WORLD.mock.RemoveObject(central['path'])
    WORLD.centrals.clear()


def load(mock, parameters):
    # bluez5's helpers look the manager up here; dbusmock only sets it after load().
    mockobject.objects['/'] = mock
    WORLD.mock = mock
    bluez5.load(mock, {})
    if parameters.get('adapter', True):
        add_adapter('hci0', powered=parameters.get('powered', True))
    WORLD.control_name = dbus.service.BusName(CONTROL_NAME, mock.connection)
    mock.connection.add_signal_receiver(
        guarded(lambda name, old, new: forget_client(str(name)) if old and not new else None),
        signal_name='NameOwnerChanged', dbus_interface='org.freedesktop.DBus',
        path='/org/freedesktop/DBus')
