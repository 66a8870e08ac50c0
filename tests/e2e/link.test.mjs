// The control page in bridge mode against a stand-in bridge: the same link
// code as with Web Bluetooth (device object, transport choice, notifications,
// serialised writes, sequence numbers, polling, commands, link loss).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ARTIFACTS } from './support/browser.mjs';
import { FakeBridge } from './support/server.mjs';
import { BridgeTreadmill } from './support/treadmill.mjs';
import { text, waitText, journal, waitJournal, eventually } from './support/page.mjs';
import { fileBrowser, withPage, withSteppedBrowser, READY } from './support/setup.mjs';
import { buildCommand, buildStatus, hex, envelope } from '../../web/protocol.js';

const browser = fileBrowser();

/** A page through the stand-in bridge, with a treadmill behind it. */
function withBridge(body, { available = true, treadmill = {}, settings = null, context = browser.context, init = [] } = {}) {
  const bridge = new FakeBridge({ available });
  const mill = new BridgeTreadmill(bridge, treadmill);
  return withPage(context, ({ page }) => body({ page, bridge, mill }), { bridge, settings, init, ready: READY.bridge });
}

/** A screenshot from the top of the page once the ring has finished moving. */
async function snap(page, name) {
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.waitForTimeout(600);
  await page.screenshot({ path: `${ARTIFACTS}/${name}.png` });
}

async function connect(page, label = 'SupeRun') {
  await page.click('#connBtn');
  await waitText(page, 'connLbl', label);
}

const command = (type, kmh, seq, options = {}) => {
  const frame = buildCommand(type, kmh, options);
  return hex(seq === null ? frame : envelope(frame, seq));
};
const query = (seq) => (seq === null ? '6a 05 fd f8 43' : hex(envelope([0x6a, 0x05, 0xfd, 0xf8, 0x43], seq)));
const isQuery = (w) => w.endsWith('6a 05 fd f8 43');
/** The action frames written through an enveloped transport, without their envelope. */
const actions = (bridge) => bridge.writes().filter((w) => !isQuery(w)).map((w) => w.slice(12));
/** Every enveloped write, queries and actions alike, numbered 0, 1, 2, … in order. */
function assertNumbered(bridge, from = 0) {
  const seqs = bridge.writes().map((w) => parseInt(w.slice(6, 8), 16));
  assert.deepEqual(seqs, seqs.map((_, i) => (from + i) % 256), bridge.writes().join(' | '));
}

test('bridge mode: connect, live values, countdown start, debounced speed, pause, stop, link loss, reconnection', async () => {
  await withBridge(async ({ page, bridge, mill }) => {
    assert.equal(await text(page, 'notice'), 'Pont local : c’est l’ordinateur qui parle au tapis. Allume-le, puis « Connecter ». Garde cette page ouverte pendant la séance.');
    assert.equal(await page.$eval('#setTransport', (s) => s.disabled), true);
    assert.equal(await text(page, 'transportHint'), 'Détecté automatiquement par le pont.');

    // Every look the chip takes, label and colour together, however short the attempt (300 ms) and busy the machine.
    await page.evaluate(() => {
      const chip = document.getElementById('connBtn');
      const look = () => `${document.getElementById('connLbl').textContent} ${chip.className}`;
      window.__chip = [look()];
      new MutationObserver(() => { if (window.__chip.at(-1) !== look()) window.__chip.push(look()); })
        .observe(chip, { attributes: true, childList: true, characterData: true, subtree: true });
    });
    // The bridge answers: not connected yet is not "Hors ligne".
    assert.equal(await text(page, 'beltLbl'), 'Non connecté');
    await page.click('#connBtn');
    await waitText(page, 'connLbl', 'SupeRun');
    assert.deepEqual(await page.evaluate(() => window.__chip), ['Connecter chip', 'Connexion… chip warn', 'SupeRun chip on']);
    // Switching the treadmill on was advice for before connecting: gone once connected.
    assert.equal(await text(page, 'notice'), '');
    await waitJournal(page, 'connecté — SupeRun (FFFF) (ff02 / ff01)');
    // The bridge's own log lines come through as information.
    await waitJournal(page, 'recherche d\'un tapis Bluetooth…');

    // First query of the page carries sequence 0; the treadmill answers it.
    await eventually(() => bridge.writes().length >= 1, { what: 'first query' });
    assert.equal(bridge.writes()[0], query(0));
    await waitText(page, 'beltLbl', 'Arrêté');
    assert.equal(await page.$eval('#startBtn', (b) => b.disabled), false);

    // Start: countdown 3, 2, 1, then the start frame with the target and the tone.
    // Each number is recorded as the page shows it: a busy machine may spend a whole step between two reads from here.
    await page.evaluate(() => {
      window.__shown = [];
      const num = document.getElementById('countdownNum');
      new MutationObserver(() => window.__shown.push(`${document.getElementById('countdown').hidden ? 'hidden' : 'shown'} ${num.textContent}`))
        .observe(num, { childList: true, characterData: true, subtree: true });
    });
    await page.click('#startBtn');
    await page.screenshot({ path: `${ARTIFACTS}/countdown.png` });
    await eventually(() => actions(bridge).includes(command('start', 3, null)), { what: 'start frame', timeout: 10000 });
    assert.equal(await page.$eval('#countdown', (o) => o.hidden), true);
    assert.deepEqual(await page.evaluate(() => window.__shown), ['shown 3', 'shown 2', 'shown 1']);
    await waitJournal(page, `${command('start', 3, null)}   start`);

    mill.notify({ belt: 'running', speedKmh: 2.9, targetKmh: 3, distanceM: 420, steps: 560, kcal: 21, durationS: 515 });
    await waitText(page, 'beltLbl', 'En marche');
    assert.deepEqual(
      await Promise.all(['speedVal', 'mDist', 'mTime', 'mSteps', 'mKcal', 'startBtn'].map((id) => text(page, id))),
      ['2,9', '0,42', '8:35', '560', '21', 'Pause'],
    );
    await snap(page, 'tapis-running');

    // A burst of changes writes one set_speed, 220 ms after the last.
    const before = actions(bridge).length;
    // Taps and the drag within one task: separate calls from here could leave 220 ms between two of them on a busy machine.
    await page.evaluate(() => {
      for (let i = 0; i < 5; i++) document.getElementById('incBtn').click();
      const slider = document.getElementById('speedSlider');
      slider.value = '4.5';
      slider.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await eventually(() => actions(bridge).length > before, { what: 'set_speed' });
    await new Promise((r) => setTimeout(r, 400));
    assert.deepEqual(actions(bridge).slice(before), [command('set_speed', 4.5, null)]);

    await page.click('#startBtn'); // "Pause"
    await eventually(() => actions(bridge).includes(command('pause', 4.5, null)), { what: 'pause frame' });
    mill.notify({ belt: 'paused', speedKmh: 0 });
    await waitText(page, 'startBtn', 'Reprendre');
    await waitText(page, 'beltLbl', 'En pause');
    await page.click('#stopBtn');
    await eventually(() => actions(bridge).includes(command('stop', 4.5, null)), { what: 'stop frame' });
    assert.deepEqual(actions(bridge), ['start', 'set_speed', 'pause', 'stop'].map((t) => command(t, t === 'start' ? 3 : 4.5, null)));
    assertNumbered(bridge);

    // The treadmill goes away while it reports running, and cannot be found for a while.
    mill.notify({ belt: 'running', speedKmh: 3.1 });
    await waitText(page, 'speedVal', '3,1');
    mill.connectError = 'aucun tapis trouvé';
    mill.lose();
    await waitText(page, 'beltLbl', 'Hors ligne');
    await waitText(page, 'linkStatus', 'Tapis perdu — reconnexion…');
    assert.equal(await page.$eval('#linkStatus', (l) => l.hidden), false);
    assert.equal(await text(page, 'connLbl'), 'Reconnexion…');
    // Nothing live is shown: no last speed, an empty ring, no counters.
    assert.deepEqual(await Promise.all(['speedVal', 'mDist', 'mTime', 'mSteps', 'mKcal'].map((id) => text(page, id))), ['—', '—', '—', '—', '—']);
    assert.ok(Math.abs(Number(await page.$eval('#ring', (r) => r.style.strokeDashoffset)) - 2 * Math.PI * 88) < 0.01, 'empty ring');
    assert.notEqual(await text(page, 'toast'), 'Tapis déconnecté.');
    assert.equal(await page.$eval('#startBtn', (b) => b.disabled), true);
    await waitJournal(page, '! déconnecté');
    await waitJournal(page, '! liaison Bluetooth perdue');
    await snap(page, 'tapis-lost');

    // latest still says running: a speed change is refused, nothing written.
    const afterLoss = bridge.writes().length;
    await page.click('#decBtn');
    await waitText(page, 'toast', 'Connecte le tapis d’abord.');
    assert.equal(bridge.writes().length, afterLoss);

    // The page asks the bridge again by itself, after 1 s then 2 s; the second try finds the treadmill,
    // and the numbering goes on where it stopped.
    await eventually(() => bridge.received.filter((m) => m.type === 'connect').length >= 2, { timeout: 10000, what: 'a first retry' });
    await waitJournal(page, 'aucun tapis trouvé');
    mill.connectError = '';
    await waitText(page, 'connLbl', 'SupeRun', 15000);
    await waitText(page, 'linkStatus', 'Reconnecté');
    await eventually(() => bridge.writes().length > afterLoss, { what: 'query after reconnection' });
    assert.equal(bridge.writes()[afterLoss], query(afterLoss));
    assertNumbered(bridge);
    mill.notify({ belt: 'running', speedKmh: 4 });
    await waitText(page, 'speedVal', '4,0');
    // The line goes once the news is told.
    await page.waitForFunction(() => document.getElementById('linkStatus').hidden, null, { timeout: 10000 });

    // The chip while connected asks the bridge to drop the link.
    await page.click('#connBtn');
    await eventually(() => bridge.received.some((m) => m.type === 'disconnect'), { what: 'disconnect message' });
    // Let go by the person, with the bridge answering: not connected, not "Hors ligne".
    await waitText(page, 'beltLbl', 'Non connecté');
    await waitText(page, 'connLbl', 'Connecter');
    await waitText(page, 'toast', 'Tapis déconnecté.');
    mill.notify({ belt: 'running', speedKmh: 5 });
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(await text(page, 'speedVal'), '—'); // a lost device delivers nothing more
    // Asked for: nothing is brought back.
    const connects = bridge.received.filter((m) => m.type === 'connect').length;
    await new Promise((r) => setTimeout(r, 2500));
    assert.equal(bridge.received.filter((m) => m.type === 'connect').length, connects);
    assert.equal(await page.$eval('#linkStatus', (l) => l.hidden), true);
  });
});

test('countdown tapped: no start frame, no action at all', async () => {
  await withBridge(async ({ page, bridge }) => {
    await connect(page);
    await waitText(page, 'beltLbl', 'Arrêté');
    await page.click('#startBtn');
    // Tapped while it shows 2, checked and tapped in one go: a busy machine may let a step pass between two calls.
    await page.waitForFunction(() => {
      const overlay = document.getElementById('countdown');
      if (overlay.hidden || document.getElementById('countdownNum').textContent !== '2') return false;
      overlay.click();
      return true;
    });
    assert.equal(await page.$eval('#countdown', (o) => o.hidden), true);
    await page.waitForTimeout(2000);
    assert.ok(bridge.writes().every((w) => w.endsWith('6a 05 fd f8 43')), bridge.writes().join(' | '));
  });
});

test('unlock setting: the unlock frame goes first, bare and unnumbered, 120 ms before the first query', async () => {
  await withBridge(async ({ page, bridge }) => {
    await connect(page);
    await eventually(() => bridge.writes().length >= 2, { what: 'unlock and query' });
    assert.deepEqual(bridge.writes().slice(0, 2), ['6b 05 9d 98 43', query(0)]);
    await waitJournal(page, `${query(0)}   état`);
    const writes = (await journal(page)).map((l) => l.slice(9)).filter((l) => l.startsWith('→'));
    assert.deepEqual(writes.slice(0, 2), ['→ 6b 05 9d 98 43   déverrouillage', `→ ${query(0)}   état`]);
  }, { settings: { unlock: true } });
});

test('bare transports and the local Protocole choice: the bridge decides the layout', async () => {
  // Protocole "deerrun" would match nothing on a PitPat treadmill over Web Bluetooth; through the bridge it is ignored.
  await withBridge(async ({ page, bridge }) => {
    await connect(page, 'PitPat');
    await waitJournal(page, 'connecté — PitPat (FBA0) (fba2 / fba1)');
    await eventually(() => bridge.writes().length >= 1);
    assert.equal(bridge.writes()[0], query(null));
    await page.click('#startBtn');
    await eventually(() => bridge.writes().includes(command('start', 3, null, { weightKg: 64, userId: '7', byte8: 1 })), { what: 'bare start frame', timeout: 4000 });
  }, { treadmill: { transport: 'pitpat', name: 'PITPAT-T01' }, settings: { transport: 'deerrun', weightKg: 64, userId: '7', byte8: '1' } });
});

test('a treadmill that only answers queries is asked about every two seconds; one that reports by itself is not', async () => {
  // The page clock is paused from before the connection and moved by hand, so each poll falls where it should
  // however busy the machine is. Queries and answers travel in real time: each is awaited before the clock moves on.
  const queries = (bridge) => bridge.writes().filter(isQuery);
  // What the page sent, counted in the page.
  const countWrites = () => {
    window.__sent = 0;
    const send = WebSocket.prototype.send;
    WebSocket.prototype.send = function counted(text) {
      if (String(text).includes('"write"')) window.__sent += 1;
      return send.call(this, text);
    };
  };
  await withSteppedBrowser((context) => withBridge(async ({ page, bridge, mill }) => {
    await page.evaluate(() => {
      window.__decoded = 0;
      let last = null;
      // Every decoded status is drawn, and is a new record.
      new MutationObserver(() => {
        if (window.__ambla.latest && window.__ambla.latest !== last) window.__decoded += 1;
        last = window.__ambla.latest;
      }).observe(document.getElementById('speedVal'), { childList: true, characterData: true, subtree: true });
    });
    // A minute ahead: the page clock runs on between reading it and pausing, longer on a loaded machine.
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 60_000));
    /** Waits until the treadmill has every write the page sent, and the page decoded every answer and `reported` statuses more. */
    const settled = async (reported = 0) => {
      const sent = await page.evaluate(() => window.__sent);
      await eventually(() => bridge.writes().length >= sent, { what: `${sent} writes at the treadmill`, timeout: 20_000 });
      await page.waitForFunction((n) => window.__decoded >= n, queries(bridge).length + reported, { timeout: 20_000 });
    };

    await page.click('#connBtn');
    await waitText(page, 'connLbl', 'SupeRun', 20_000);
    await settled();
    // Each answer restarts the silence: asked at connection, then at the checks of t = 2 s and t = 4 s.
    for (const ms of [1000, 1000, 1000, 1000, 300]) {
      await page.clock.runFor(ms);
      await settled();
    }
    assert.deepEqual(queries(bridge), [query(0), query(1), query(2)]);

    // A treadmill that reports by itself twice a second is never asked.
    const n = bridge.writes().length;
    for (let i = 1; i <= 6; i++) {
      mill.notify({ belt: 'running', speedKmh: 2 });
      await settled(i);
      await page.clock.runFor(500);
    }
    assert.equal(bridge.writes().length, n);
  }, { context, init: countWrites }));
});

test('frames that do not decode, and a wrong checksum', async () => {
  await withBridge(async ({ page, bridge }) => {
    await connect(page);
    await waitText(page, 'beltLbl', 'Arrêté');
    bridge.frame([0x6a, 0x05, 0x01, 0x04, 0x43]);
    await waitJournal(page, '! trame trop courte (5 o)');
    await waitJournal(page, '← 6a 05 01 04 43');
    const bad = buildStatus({ speedKmh: 2.4, belt: 'running' });
    bad[50] ^= 1;
    bridge.frame(bad);
    await waitText(page, 'speedVal', '2,4'); // still used
    await waitJournal(page, '! somme de contrôle invalide');
  });
});

test('texts from the bridge reach the page as text, never as markup', async () => {
  await withBridge(async ({ page, bridge }) => {
    await page.click('.tab[data-view=debug]');
    await page.click('#connBtn');
    await waitText(page, 'connLbl', 'SupeRun');
    const evil = '<img src=x onerror="window.__pwned=1">&amp; <b>gras</b>';
    bridge.log('!', evil);
    bridge.log('i', 'Tapis <SUPERUN & co>');
    await waitJournal(page, evil);
    await waitJournal(page, '   Tapis <SUPERUN & co>');
    assert.equal(await page.$$eval('#log img, #log b', (els) => els.length), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    const lines = await journal(page);
    assert.ok(lines.some((l) => /^\d\d:\d\d:\d\d ! <img src=x/.test(l)));
    assert.ok(lines.some((l) => /^\d\d:\d\d:\d\d {4}Tapis <SUPERUN & co>$/.test(l)));
  });
});

test('connection failures: the bridge\'s error text, a bridge without Bluetooth, an unreadable user identifier', async () => {
  await withBridge(async ({ page }) => {
    await page.click('#connBtn');
    // The bridge's own words, as a sentence.
    await waitText(page, 'toast', 'Aucun tapis trouvé');
    assert.equal(await text(page, 'connLbl'), 'Connecter');
    await waitJournal(page, '! aucun tapis trouvé');
  }, { treadmill: { connectError: 'aucun tapis trouvé' } });

  await withBridge(async ({ page, bridge }) => {
    assert.equal(await text(page, 'notice'), 'Le pont tourne, mais l’ordinateur n’a pas de Bluetooth utilisable. Le mode démonstration reste disponible.');
    assert.equal(await page.$eval('#notice', (n) => n.className), 'notice warn');
    await page.click('#connBtn');
    await waitText(page, 'toast', 'Aucun Bluetooth sur l’ordinateur qui héberge le pont.');
    assert.deepEqual(bridge.received, []);
  }, { available: false });

  await withBridge(async ({ page, bridge }) => {
    await connect(page);
    await page.click('#startBtn');
    await waitText(page, 'toast', /^Identifiant utilisateur invalide/, 4000);
    await waitJournal(page, '! Identifiant utilisateur invalide');
    assert.ok(bridge.writes().every((w) => w.endsWith('6a 05 fd f8 43')));
  }, { settings: { userId: '12abc' } });
});

test('tones: stop plays 400 Hz with "Signal sonore" on, and nothing at all with it off', async () => {
  await withBridge(async ({ page, bridge }) => {
    await page.evaluate(() => {
      window.__tones = [];
      window.__contexts = 0;
      const Real = window.AudioContext;
      window.AudioContext = class extends Real {
        constructor() { super(); window.__contexts++; }
        createOscillator() {
          const osc = super.createOscillator();
          queueMicrotask(() => window.__tones.push(osc.frequency.value));
          return osc;
        }
      };
    });
    await connect(page);
    await page.click('#stopBtn');
    await eventually(() => actions(bridge).length === 1, { what: 'stop frame' });
    assert.deepEqual(await page.evaluate(() => [window.__contexts, window.__tones]), [0, []]);

    await page.click('.tab[data-view=reglages]');
    await page.check('#setBeep');
    await page.click('.tab[data-view=tapis]');
    await page.click('#stopBtn');
    await page.click('#stopBtn');
    await page.waitForFunction(() => window.__tones.length === 2);
    assert.deepEqual(await page.evaluate(() => [window.__contexts, window.__tones]), [1, [400, 400]]);
  }, { settings: { beep: false } });
});
