// The page's Web Bluetooth link, end to end: Debian's Chromium talks to the mock
// bluetoothd through its own BlueZ client, and every byte the page writes is read back
// from the mock (GetWrites). Covers the chooser filters, the four GATT layouts with and
// without envelope, notifications on screen, action frames, the sequence number across a
// reconnection, polling, the unlock frame and link loss.
// Run: scripts/with-mock-bluez node --test tests/e2e/webbluetooth-link.bluez.test.mjs
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage } from './support/browser.mjs';
import { fileBrowser } from './support/setup.mjs';
import { text, waitText, waitJournal, journal, eventually, realErrors, watchLoss, figuresAtLoss } from './support/page.mjs';
import { startServer } from './support/server.mjs';
import { mock, control, SVC, skipWithoutMock } from '../integration/support/mock-bluez.mjs';

const skip = skipWithoutMock;

const QUERY = [0x6a, 0x05, 0xfd, 0xf8, 0x43];
const UNLOCK = [0x6b, 0x05, 0x9d, 0x98, 0x43];
const full = (short) => `0000${short}-0000-1000-8000-00805f9b34fb`;

// The four layouts as the page must find them: label and characteristics in its journal
// line, the characteristic written to and how (the 1910 variant has no write-without-response).
const LAYOUTS = [
  { id: 'pitpat', name: 'PITPAT-T01', label: 'PitPat (FBA0)', notify: 'fba2', write: 'fba1', type: 'command', enveloped: false },
  { id: 'superun', name: 'SUPERUN-T02', label: 'SupeRun (FFFF)', notify: 'ff02', write: 'ff01', type: 'command', enveloped: true },
  { id: 'deerrun', name: 'DEERRUN-T03', label: 'Deerrun (FFF0)', notify: 'fff1', write: 'fff2', type: 'command', enveloped: true },
  { id: 'v1910', name: 'PITPAT-T04', label: 'Variante 1910', notify: '2b10', write: '2b11', type: 'request', enveloped: false },
];
const layout = (id) => LAYOUTS.find((l) => l.id === id);

// Chromium reaches the mock through DBUS_SYSTEM_BUS_ADDRESS, inherited from this process.
const browser = fileBrowser({ skip, extraArgs: ['--enable-features=WebBluetooth'] });
let server;
let nextAddress = 0x10;

before(async () => {
  if (skip) return;
  server = await startServer();
});

after(async () => {
  await server?.close().catch(() => {});
});

/** A fresh world with one treadmill of the given layout; returns its address. */
async function oneTreadmill(l, options = {}) {
  await mock.reset();
  const address = `C4:7C:8D:6A:10:${(nextAddress++).toString(16).toUpperCase().padStart(2, '0')}`;
  await mock.addPeripheral(address, l.name, -55, [SVC[l.id]], { services: [l.id], addressType: 'random', ...options });
  return address;
}

/**
 * Answers the page's device chooser through CDP. Each prompt is answered at most once
 * (answering one twice crashes Chromium); `choose` arms the next answer.
 */
async function chooserOf(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('DeviceAccess.enable');
  const answered = new Set();
  const prompts = new Map(); // prompt id -> devices of its latest update
  let want = null;
  cdp.on('DeviceAccess.deviceRequestPrompted', ({ id, devices }) => {
    prompts.set(id, devices);
    if (!want || answered.has(id)) return;
    const pick = want.pick(devices);
    if (!pick) return;
    answered.add(id);
    const { resolve, reject } = want;
    want = null;
    cdp.send('DeviceAccess.selectPrompt', { id, deviceId: pick.id }).then(() => resolve(devices), reject);
  });
  return {
    prompts,
    /** Picks the first device accepted by `pick` (a name or a predicate over the list). */
    choose(pick) {
      const fn = typeof pick === 'function' ? pick : (devices) => devices.find((d) => d.name === pick);
      return new Promise((resolve, reject) => { want = { pick: fn, resolve, reject }; });
    },
  };
}

/** A new page load (so a new sequence counter) with its chooser answered through CDP. */
async function newPage(url = server.url, init = null) {
  const opened = await openPage(browser.context);
  if (init) await opened.page.addInitScript(init);
  await opened.page.goto(url);
  const chooser = await chooserOf(opened.page);
  await opened.page.waitForFunction(() => !!window.__ambla);
  return { ...opened, chooser };
}

/** Taps "Connecter", picks `name` in the chooser and waits for the journal's line. */
async function connectTo(p, name, l) {
  const chosen = p.chooser.choose(name);
  await p.page.click('#connBtn');
  await Promise.race([chosen, new Promise((_, no) => setTimeout(() => no(new Error(`the chooser never listed ${name}`)), 15000))]);
  await waitJournal(p.page, `connecté — ${l.label} (${l.notify} / ${l.write})`, 15000);
}

const latest = (page) => page.evaluate(() => window.__ambla.latest);
const hexOf = (bytes) => bytes.map((b) => b.toString(16).padStart(2, '0')).join(' ');

/** Envelope fields of a write, or null when it went bare. */
const envelopeOf = (data) => (data.length > 5 && data[0] === 0x4d && data[1] === 0x00
  ? { seq: data[2], length: data[3], frame: data.slice(4) } : null);

// A treadmill that falls silent while its link stays up: with window.__silent set, the
// page's notification handlers no longer hear anything.
function silencer() {
  const proto = BluetoothRemoteGATTCharacteristic.prototype;
  const add = proto.addEventListener;
  proto.addEventListener = function addEventListener(type, fn, ...rest) {
    if (type !== 'characteristicvaluechanged') return add.call(this, type, fn, ...rest);
    return add.call(this, type, (event) => { if (!window.__silent) fn.call(this, event); }, ...rest);
  };
}

// Every write the page makes, stamped with the page's own clock when it makes it: timings read
// there hold on a loaded machine, where the mock's answers and node's polling lag behind.
function writeClock() {
  const proto = BluetoothRemoteGATTCharacteristic.prototype;
  window.__writes = [];
  for (const name of ['writeValue', 'writeValueWithResponse', 'writeValueWithoutResponse']) {
    const write = proto[name];
    proto[name] = function stamped(value, ...rest) {
      const bytes = value instanceof ArrayBuffer ? new Uint8Array(value) : new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
      window.__writes.push({ at: performance.now(), data: [...bytes] });
      return write.call(this, value, ...rest);
    };
  }
}
const pageWrites = (page) => page.evaluate(() => window.__writes);
const gapsOf = (writes) => writes.slice(1).map((w, i) => Math.round(w.at - writes[i].at));

/** Records each new write the mock accepts, with the time it was first seen. */
function watchWrites(address) {
  const seen = [];
  let stopped = false;
  const done = (async () => {
    while (!stopped) {
      const all = await mock.writes(address);
      const now = performance.now();
      for (const w of all.slice(seen.length)) seen.push({ ...w, at: now });
      await new Promise((r) => setTimeout(r, 20));
    }
  })();
  return { seen, stop: async () => { stopped = true; await done; return seen; } };
}

test('the chooser offers treadmills by name prefix or PitPat service, nothing else', { skip, timeout: 30000 }, async () => {
  await mock.reset();
  // Signals from the mock reach Chromium in the order the devices are heard, which is the
  // order they are added: once the last offered one is listed, every device above it has
  // reached Chromium, so an absent one was filtered out, not merely unheard.
  const devices = [
    { address: 'C4:7C:8D:6A:20:01', name: '', uuids: [SVC.deerrun], services: ['deerrun'], offered: false },
    { address: 'C4:7C:8D:6A:20:02', name: 'Pitpat-lower', uuids: [], services: ['pitpat'], offered: false },
    { address: 'C4:7C:8D:6A:20:03', name: 'KETTLE', uuids: [SVC.superun], services: ['superun'], offered: false },
    { address: 'C4:7C:8D:6A:20:04', name: 'XPITPAT', uuids: [SVC.v1910], services: ['v1910'], offered: false },
    { address: 'C4:7C:8D:6A:20:05', name: 'PITPAT-C1', uuids: [], services: ['pitpat'], offered: true },
    { address: 'C4:7C:8D:6A:20:06', name: 'SUPERUN-C2', uuids: [SVC.superun], services: ['superun'], offered: true },
    { address: 'C4:7C:8D:6A:20:07', name: 'DEERRUN-C3', uuids: [SVC.deerrun], services: ['deerrun'], offered: true },
    { address: 'C4:7C:8D:6A:20:08', name: '', uuids: [SVC.pitpat], services: ['pitpat'], offered: true },
  ];
  for (const d of devices) {
    await mock.addPeripheral(d.address, d.name, -60, d.uuids, { services: d.services, addressType: 'random' });
  }
  const p = await newPage();
  const offered = devices.filter((d) => d.offered).map((d) => d.address);
  // The nameless PitPat is reachable only through the service filter: open it.
  const chosen = p.chooser.choose((list) => offered.every((a) => list.some((d) => d.id === a))
    && list.find((d) => d.id === 'C4:7C:8D:6A:20:08'));
  await p.page.click('#connBtn');
  const listed = await Promise.race([chosen, new Promise((_, no) => setTimeout(
    () => no(new Error(`the chooser never listed all of ${offered}: ${JSON.stringify([...p.chooser.prompts.values()])}`)), 15000))]);
  assert.deepEqual(listed.map((d) => d.id).sort(), offered.sort(), JSON.stringify(listed));
  await waitJournal(p.page, 'connecté — PitPat (FBA0) (fba2 / fba1)', 15000);
  assert.deepEqual(realErrors(p.errors), []);
  await p.page.close();
});

test('each layout: transport, status query, notifications on screen, start frame', { skip, timeout: 60000 }, async (t) => {
  for (const l of LAYOUTS) {
    await t.test(l.id, async () => {
      const address = await oneTreadmill(l);
      const p = await newPage();
      await connectTo(p, l.name, l);
      await waitText(p.page, 'connLbl', l.label.split(' ')[0]);

      // The first write of the page's first connection: the status query, number 0 when enveloped.
      const writes = await eventually(async () => { const w = await mock.writes(address); return w.length && w; },
        { what: 'a first write' });
      assert.deepEqual(writes[0], {
        characteristic: full(l.write),
        type: l.type,
        data: l.enveloped ? [0x4d, 0x00, 0x00, 0x05, ...QUERY] : QUERY,
      });
      // The mock's reply comes back enveloped on FFFF and FFF0: it must still decode.
      await eventually(async () => (await latest(p.page))?.belt === 'stopped', { what: 'the reply to the query' });
      await waitText(p.page, 'beltLbl', 'Arrêté');

      // A status frame pushed by the treadmill reaches the screens.
      const frame = await p.page.evaluate(() => [...window.__ambla.buildStatus({
        speedKmh: 2.7, targetKmh: 2.7, distanceM: 1234, steps: 1800, kcal: 77, durationS: 754, belt: 'paused',
      })]);
      const pushed = l.enveloped ? [0x4d, 0x00, 0x7f, frame.length, ...frame] : frame;
      assert.deepEqual(await control('Notify', 'ssay', address, full(l.notify), pushed), [true]);
      await waitText(p.page, 'speedVal', '2,7');
      assert.equal(await text(p.page, 'beltLbl'), 'En pause');
      assert.equal(await text(p.page, 'mDist'), '1,23');
      assert.equal(await text(p.page, 'mSteps'), '1\u202f800');
      assert.equal(await text(p.page, 'mKcal'), '77');
      await waitJournal(p.page, `← ${hexOf(pushed)}`);

      // "Démarrer", then the countdown, then one start frame at the target speed (3 km/h).
      const before = (await mock.writes(address)).length;
      await p.page.click('#startBtn');
      await waitText(p.page, 'beltLbl', 'En marche', 10000);
      const after = await mock.writes(address);
      const starts = after.slice(before).map((w) => ({ ...w, bare: envelopeOf(w.data)?.frame ?? w.data }))
        .filter((w) => w.bare.length === 23);
      assert.equal(starts.length, 1, `one action frame: ${JSON.stringify(after.slice(before))}`);
      const [start] = starts;
      assert.equal(start.characteristic, full(l.write));
      assert.equal(start.type, l.type);
      assert.equal(start.bare[0], 0x6a);
      assert.equal(start.bare[12], 4, 'command byte: start');
      assert.equal((start.bare[6] << 8) | start.bare[7], 3000, 'target speed in m/h');
      assert.equal(start.bare[22], 0x43);

      // Enveloped layouts number every write 0, 1, 2… in order; bare layouts never envelope.
      if (l.enveloped) {
        assert.deepEqual(after.map((w) => envelopeOf(w.data)?.seq), after.map((_, i) => i));
        assert.ok(after.every((w) => envelopeOf(w.data).length === w.data.length - 4));
      } else {
        assert.ok(after.every((w) => w.data[0] !== 0x4d), JSON.stringify(after));
      }
      const frames = (await mock.treadmill(address)).frames;
      assert.ok(frames.includes(hexOf(start.bare)), 'the treadmill decoded the start frame');
      assert.deepEqual(realErrors(p.errors), []);
      await p.page.close();
    });
  }
});

test('a dropped link comes back by itself on the same device, without the chooser: the walk and the numbering go on', { skip, timeout: 120000 }, async () => {
  const l = layout('superun');
  const address = await oneTreadmill(l);
  const p = await newPage();
  await connectTo(p, l.name, l);
  await p.page.click('#startBtn');
  // Long enough together for the session to be kept (20 s), too short apart.
  await eventually(async () => (await latest(p.page))?.durationS >= 12, { timeout: 30000, what: '12 s walked' });
  const prompts = p.chooser.prompts.size;

  // The first try after the loss fails as an out-of-range treadmill would; the next one finds it.
  await mock.failNextConnect(address, 'org.bluez.Error.Failed: Page Timeout');
  await watchLoss(p.page);
  await mock.dropConnection(address);
  await waitText(p.page, 'linkStatus', 'Tapis perdu — reconnexion…');
  // As the loss showed them: the link may be back before this reads the screen.
  const atLoss = await figuresAtLoss(p.page);
  assert.equal(atLoss.beltLbl, 'Hors ligne');
  assert.equal(atLoss.connLbl, 'Reconnexion…');
  assert.equal(atLoss.speedVal, '—', 'no last speed while the link is down');
  assert.equal(atLoss.startDisabled, true);
  const before = await latest(p.page);
  const firstLink = await mock.writes(address);

  await waitText(p.page, 'connLbl', 'SupeRun', 40000);
  await waitText(p.page, 'linkStatus', 'Reconnecté');
  assert.equal(p.chooser.prompts.size, prompts, 'no chooser was opened');
  // Same page, so the same counter: the first write after reconnecting takes the next number.
  const all = await eventually(async () => { const w = await mock.writes(address); return w.length > firstLink.length && w; },
    { what: 'a write after reconnecting', timeout: 20_000 });
  assert.deepEqual(all[firstLink.length].data, [0x4d, 0x00, firstLink.length, 0x05, ...QUERY], 'numbering goes on, not from 0');
  assert.deepEqual(all.map((w) => envelopeOf(w.data)?.seq), all.map((_, i) => i));
  await waitText(p.page, 'beltLbl', 'En marche', 10000);
  await eventually(async () => (await latest(p.page))?.durationS >= Math.max(22, before.durationS + 2), { timeout: 30000, what: 'the walk going on' });
  const after = await latest(p.page);

  await p.page.click('#stopBtn');
  await waitText(p.page, 'beltLbl', 'Arrêté', 10000);
  const sessions = JSON.parse(await p.page.evaluate(() => localStorage.getItem('ambla.sessions.v1')));
  assert.equal(sessions.length, 1, JSON.stringify(sessions));
  // The treadmill's counters went on from where the loss left them: the session is what they say, once.
  assert.ok(sessions[0].durationS >= after.durationS - 4 && sessions[0].durationS <= after.durationS + 2,
    `${JSON.stringify(sessions[0])}, treadmill at ${after.durationS} s`);
  await waitJournal(p.page, 'nouvel essai de connexion au tapis');
  assert.deepEqual(realErrors(p.errors), []);

  // "Déconnecter" is not a loss: nothing is brought back.
  await p.page.click('#connBtn');
  await waitText(p.page, 'connLbl', 'Connecter');
  const writes = (await mock.writes(address)).length;
  await new Promise((r) => setTimeout(r, 2500));
  assert.equal(await text(p.page, 'connLbl'), 'Connecter');
  assert.equal((await mock.writes(address)).length, writes);
  await p.page.close();
});

test('polling: an answering treadmill is asked every 2 s, a reporting one never, a silent one every second', { skip, timeout: 40000 }, async () => {
  const l = layout('pitpat');
  const address = await oneTreadmill(l);
  const p = await newPage(server.url, `(${silencer})(); (${writeClock})();`);
  await connectTo(p, l.name, l);

  // The belt is stopped: the treadmill speaks only when asked, and answers at once. The
  // page checks every 1000 ms for more than 1400 ms of silence, so queries come 2000 ms apart
  // (3000 when an answer takes more than 600 ms, as on a loaded machine), never at every check.
  const watch = watchWrites(address);
  await eventually(() => watch.seen.length >= 4, { timeout: 15000, what: 'four status queries' });
  const queries = await watch.stop();
  assert.ok(queries.every((w) => hexOf(w.data) === hexOf(QUERY)), JSON.stringify(queries));
  const stamped = (await pageWrites(p.page)).slice(0, queries.length);
  const gaps = gapsOf(stamped);
  // The first gap runs from the query sent on connecting, off the poll clock.
  for (const gap of gaps.slice(1)) assert.ok(gap > 1700 && gap < 3300, `gaps ${gaps}`);

  // Running, the treadmill reports every second by itself: no more queries.
  await p.page.click('#startBtn');
  await waitText(p.page, 'beltLbl', 'En marche', 10000);
  const sofar = (await mock.writes(address)).length;
  await new Promise((r) => setTimeout(r, 3500));
  const later = (await mock.writes(address)).slice(sofar);
  assert.deepEqual(later.map((w) => hexOf(w.data)), [], 'no query while the belt reports');
  assert.ok((await latest(p.page)).speedKmh > 0);

  // Silence: once 1400 ms have passed without a frame, every poll tick (1000 ms) asks.
  const silent = watchWrites(address);
  await eventually(() => silent.seen.length > 0, { what: 'the writes so far' });
  const quietFrom = silent.seen.length;
  const stampedFrom = (await pageWrites(p.page)).length;
  await p.page.evaluate(() => { window.__silent = true; });
  await eventually(() => silent.seen.length >= quietFrom + 5, { timeout: 15000, what: 'queries to a silent treadmill' });
  const asked = (await silent.stop()).slice(quietFrom);
  assert.ok(asked.every((w) => hexOf(w.data) === hexOf(QUERY)), JSON.stringify(asked));
  // On the page clock, a late check shortens the next gap by as much: each poll tick asks
  // (no gap near two ticks), and the mean stays one tick.
  const ticks = gapsOf((await pageWrites(p.page)).slice(stampedFrom, stampedFrom + 5));
  const mean = ticks.reduce((a, b) => a + b, 0) / ticks.length;
  assert.ok(ticks.every((gap) => gap > 250 && gap < 1750) && mean > 850 && mean < 1150, `gaps ${ticks}`);
  assert.deepEqual(realErrors(p.errors), []);
  await p.page.close();
});

test('unlock setting: the bare unlock frame, a pause, then the status query', { skip, timeout: 40000 }, async (t) => {
  // A server of its own: the setting lives in this origin's storage only.
  const own = await startServer();
  try {
    for (const l of [layout('pitpat'), layout('deerrun')]) {
      await t.test(l.id, async () => {
        const address = await oneTreadmill(l);
        const p = await newPage(own.url, writeClock);
        await p.page.evaluate(() => localStorage.setItem('ambla.settings.v1', JSON.stringify({ unlock: true })));
        await p.page.reload();
        await p.page.waitForFunction(() => window.__ambla?.settings.unlock === true);
        const watch = watchWrites(address);
        await connectTo(p, l.name, l);
        await eventually(() => watch.seen.length >= 2, { what: 'two writes' });
        const [unlock, query] = await watch.stop();
        assert.deepEqual(unlock.data, UNLOCK, 'unlock frame first, never enveloped');
        assert.equal(unlock.characteristic, full(l.write));
        // The unlock frame takes no number: the query is still number 0.
        assert.deepEqual(query.data, l.enveloped ? [0x4d, 0x00, 0x00, 0x05, ...QUERY] : QUERY);
        const [unlockAt, queryAt] = (await pageWrites(p.page)).map((w) => w.at);
        assert.ok(queryAt - unlockAt >= 115, `${Math.round(queryAt - unlockAt)} ms between unlock and query`);
        await waitJournal(p.page, `→ ${hexOf(UNLOCK)}   déverrouillage`);
        assert.deepEqual(realErrors(p.errors), []);
        await p.page.close();
      });
    }
  } finally {
    await own.close();
  }
});
