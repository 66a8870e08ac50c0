// The page's link driven end to end in node, through a stand-in bridge and treadmill: the phases it goes
// through, what the chip and the status line are told, and what a loss and giving up leave behind.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createLink } from '../../web/link.js';
import { createState } from '../../web/state.js';
import { chipOf } from '../../web/link-phase.js';
import { TRANSPORTS, buildStatus } from '../../web/protocol.js';

const SUPERUN = TRANSPORTS.find((t) => t.id === 'superun');

/** A treadmill behind a bridge that is always reachable: connects at once, records writes. */
function standInBridge() {
  const listeners = { value: new Set(), gone: new Set() };
  const writes = [];
  const notify = {
    uuid: SUPERUN.notify,
    properties: { notify: true },
    addEventListener: (_t, cb) => listeners.value.add(cb),
    removeEventListener: (_t, cb) => listeners.value.delete(cb),
    startNotifications: async () => {},
  };
  const write = { uuid: SUPERUN.write, properties: { writeWithoutResponse: true }, writeValueWithoutResponse: async (b) => { writes.push([...b]); } };
  const device = {
    name: 'SUPERUN-T1',
    gatt: {
      connected: false,
      connect: async () => {
        device.gatt.connected = true;
        return { getPrimaryServices: async () => [{ uuid: SUPERUN.service, getCharacteristics: async () => [notify, write] }] };
      },
      disconnect: () => bridge.drop(),
    },
    addEventListener: (_t, cb) => listeners.gone.add(cb),
    removeEventListener: (_t, cb) => listeners.gone.delete(cb),
  };
  const bridge = {
    info: { ble: { available: true } },
    state: { address: 'C0:FF:EE:00:00:01' },
    device: () => device,
    onDown() {},
    onPairing() {},
    isOpen: () => true,
    disconnect: () => bridge.drop(),
    writes,
    /** A status frame from the treadmill, as a notification. */
    notify(fields) {
      const bytes = Uint8Array.from(buildStatus(fields));
      for (const cb of [...listeners.value]) cb({ target: { value: new DataView(bytes.buffer) } });
    },
    /** The link goes, as the browser reports it. */
    drop() {
      if (!device.gatt.connected) return;
      device.gatt.connected = false;
      for (const cb of [...listeners.gone]) cb({ target: device });
    },
  };
  return bridge;
}

/** The link with every other part of the page recorded: chip looks, status lines, toasts. */
function pageWithLink() {
  const seen = { chips: [], lines: [], toasts: [] };
  const storage = { getItem: () => null, setItem() {} };
  const state = createState(storage);
  const app = {
    journal: { log() {} },
    view: {
      showLink: (phase) => seen.chips.push(`${phase.phase}${phase.wanted ? ' (wanted)' : ''} → ${chipOf(phase)}`),
      setLinkStatus: (kind) => seen.lines.push(kind),
      render() {},
    },
    notices: { toast: (text) => seen.toasts.push(text), error: (text) => seen.toasts.push(text) },
    history: { record() {} },
    summary: { onStatus() {} },
    target: { follow() {} },
    wake: { hold() {} },
    workouts: { onLink() {}, onStatus() {}, onCommand() {} },
  };
  app.link = createLink(state, app);
  return { state, link: app.link, seen };
}

const settle = () => new Promise((r) => setImmediate(r));

test('connect, lose the treadmill, give up: each phase once, the chip and the status line told in order', async (t) => {
  // The retry's waits and the status poll never run here: the test gives up before either is due.
  t.mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
  const { state, link, seen } = pageWithLink();
  const bridge = standInBridge();
  link.useBridge(bridge);

  link.connectAgain();
  link.connectAgain(); // a second tap while connecting changes nothing
  await settle();
  assert.equal(link.phase.phase, 'connected');
  assert.equal(link.transportLabel, SUPERUN.label);
  assert.equal(bridge.writes.length, 1, 'one status query');
  bridge.notify({ belt: 'running', speedKmh: 3 });
  assert.equal(state.latest.speedKmh, 3);

  bridge.drop();
  assert.deepEqual(link.phase, { phase: 'lost', demo: false, wanted: true, down: 'treadmill' });
  assert.equal(link.stale, true);
  // A notification still queued when the link went: the figures stay those of a gone link.
  const before = state.latest;
  bridge.notify({ belt: 'running', speedKmh: 4 });
  assert.equal(state.latest, before);
  assert.equal(link.stale, true);

  link.onChip();
  assert.equal(link.phase.phase, 'idle');
  assert.deepEqual(seen.chips, ['connecting → connecting', 'connected (wanted) → on', 'lost (wanted) → retrying', 'idle → off']);
  assert.deepEqual(seen.lines, ['treadmill', null]);
  assert.deepEqual(seen.toasts, []);
});

test('"Déconnecter" is not a loss: the link ends at its loss, with a toast, and nothing is brought back', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
  const { link, seen } = pageWithLink();
  const bridge = standInBridge();
  link.useBridge(bridge);
  link.connectAgain();
  await settle();

  link.onChip(); // the stand-in reports the loss at once, as the bridge's "idle" would
  assert.deepEqual(link.phase, { phase: 'idle', demo: false, wanted: false, down: null });
  assert.deepEqual(seen.chips, ['connecting → connecting', 'connected (wanted) → on', 'connected → on', 'idle → off']);
  assert.deepEqual(seen.toasts, ['Tapis déconnecté.']);
  t.mock.timers.tick(60_000);
  assert.equal(link.phase.phase, 'idle', 'no retry');
});

test('the demo takes over a link being brought back in one step, and hands the chip back on its end', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
  const { link, seen } = pageWithLink();
  const bridge = standInBridge();
  link.useBridge(bridge);
  link.connectAgain();
  await settle();
  bridge.drop();

  link.startDemo();
  assert.deepEqual(link.phase, { phase: 'connected', demo: true, wanted: false, down: null });
  link.stopDemo();
  assert.deepEqual(seen.chips.slice(-3), ['lost (wanted) → retrying', 'connected → demo', 'idle → off']);
  t.mock.timers.tick(60_000);
  assert.equal(link.phase.phase, 'idle', 'the lost treadmill is not brought back behind the demo');
});
