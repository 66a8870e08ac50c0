// The treadmill link in its three modes (Web Bluetooth, the ambla bridge, the demo): connection,
// the status poll, the write queue, commands, and the decoding of every status into the screens and sessions.
// Created once by app.js; reaches the view, the history and the journal through the `app` parts it is given.
// Its members are its own: where the link stands is one phase (link-phase.js), moved only from here.

import {
  TRANSPORTS, SVC, NAME_PREFIXES, asBytes, envelope, hex,
  buildQuery, buildCommand, buildUnlock, buildStatus, parseStatus,
} from './protocol.js';
import { RESUME_LIMIT_MS, endWalk, expireWalk, suspendWalk, trackStatus, walking } from './sessions.js';
import { tellWalkEnd } from './walk-end.js';
import { createRetry } from './retry.js';
import { createLinkPhase } from './link-phase.js';
import { bridgeRecords } from './shared-history.js';
import { DEMO_TRANSPORT, SIM_TICK_MS, createSim, simStep, simCommand } from './demo.js';
import { fr } from './format.js';

const POLL_MS = 1000;
const SILENCE_MS = 1400;
const UNLOCK_PAUSE_MS = 120;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const shortUuid = (uuid) => String(uuid).slice(4, 8);

/**
 * @param {ReturnType<import('./state.js').createState>} state
 * @param {{journal, view, notices, history, summary, target, wake, workouts, settingsForm}} app the other parts, looked up when used
 */
export function createLink(state, app) {
  const link = {
    bridge: null,
    device: null,
    server: null,
    transport: null,
    notifyChar: null,
    writeChar: null,
    seq: 0,
    lastFrameAt: 0,
    pollTimer: null,
    writes: Promise.resolve(),
    sim: null,
    // The link that fed `state.latest` is gone: its figures are no longer shown as live.
    stale: false,
    // Ends a walk left waiting for its treadmill when the wait is over.
    walkTimer: null,
    // The bridge serving the page keeps the walks (it tells the walk in progress): the page mirrors
    // its walk rather than recording a second copy.
    bridgeRecords: false,
  };
  const settings = state.settings;
  const log = (dir, text) => app.journal.log(dir, text);
  const toast = (text) => app.notices.toast(text);
  const fail = (text) => app.notices.error(text);
  // Every move of the phase repaints the chip, so that each phase has one look whatever led to it.
  const phase = createLinkPhase((now) => {
    app.view.showLink(now);
    app.workouts.onLink(now.phase);
  });
  // Brings a lost link back: the bridge's socket first when it is the one that went, then the treadmill.
  const retry = createRetry(reconnectOnce, {
    onWait: (ms) => {
      phase.wait();
      if (phase.down === 'bridge') app.view.setLinkStatus('bridge', performance.now() + ms);
    },
  });

  /** The page runs through the bridge: its socket's loss is brought back like the treadmill's. */
  function useBridge(bridge) {
    link.bridge = bridge;
    link.bridgeRecords = bridgeRecords(bridge.info);
    bridge.onDown(onBridgeDown);
    bridge.onPairing(onPairingRefused);
  }

  // The bridge is there but wants its code: trying again without it would only count as one more
  // wrong code. Retrying waits for the person (the pairing prompt calls `connectAgain`).
  function onPairingRefused() {
    if (link.sim) return;
    retry.stop();
    phase.refused();
    app.view.setLinkStatus(null);
  }

  /** The person typed the bridge's pairing code: it is used from the next opening, at once. */
  function usePairingCode(code) {
    link.bridge?.setPairingCode(code);
    connectAgain();
  }

  async function connect() {
    if (settings.demo) {
      startDemo();
      return;
    }
    if (link.bridge) {
      if (link.bridge.info?.ble?.available !== true) {
        fail('Aucun Bluetooth sur l’ordinateur qui héberge le pont.');
        return;
      }
      phase.connect();
      // One device for the page's whole life: its listeners stay with it across reconnections.
      link.device ??= link.bridge.device();
      await openDevice();
      return;
    }
    if (!navigator.bluetooth) {
      toast('Bluetooth Web indisponible sur ce navigateur.');
      return;
    }
    let chosen;
    phase.search();
    try {
      chosen = await navigator.bluetooth.requestDevice({
        filters: [...NAME_PREFIXES.map((namePrefix) => ({ namePrefix })), { services: [SVC.pitpat] }],
        optionalServices: Object.values(SVC),
      });
    } catch (err) {
      // NotFoundError is the user closing the chooser: nothing to say.
      if (err?.name !== 'NotFoundError') toast('Sélection annulée.');
      phase.failed();
      return;
    }
    link.device = chosen;
    phase.connect();
    await openDevice();
  }

  /**
   * Connects `link.device` and starts the link; resolves true once it is up. A `retrying` attempt
   * (the link was lost) says nothing in a toast: the status line tells the story.
   */
  async function openDevice({ retrying = false } = {}) {
    const device = link.device;
    try {
      link.server = await device.gatt.connect();
      const t = await selectTransport(link.server);
      if (link.sim || (retrying && !phase.recovering)) {
        // The demo was switched on, or the person gave up, while this treadmill was connecting.
        device.gatt.disconnect();
        return false;
      }
      if (!t) throw new Error('Aucun service Bluetooth connu sur cet appareil.');
      link.transport = t;
      link.notifyChar = t.notify;
      link.writeChar = t.write;
      link.notifyChar.addEventListener('characteristicvaluechanged', onNotify);
      await link.notifyChar.startNotifications();
      device.addEventListener('gattserverdisconnected', onGone);
      link.lastFrameAt = performance.now();
      // A walk left waiting goes on only on the treadmill it started on.
      state.walk.source = link.bridge ? link.bridge.state.address || link.bridge.state.device || 'pont' : device.id ?? device.name;
      if (phase.down || retrying) {
        retry.stop();
        app.view.setLinkStatus('back');
      }
      phase.up();
      app.view.render();
      log('i', `connecté — ${t.label} (${shortUuid(link.notifyChar.uuid)} / ${shortUuid(link.writeChar.uuid)})`);
      if (settings.unlock) {
        // Sent bare on every transport and outside the sequence numbering.
        await send(buildUnlock(), 'déverrouillage');
        await sleep(UNLOCK_PAUSE_MS);
      }
      sendQuery();
      if (phase.connected) startPolling();
      return true;
    } catch (err) {
      log('!', err?.message || String(err));
      // A demo started meanwhile owns the chip and the link state.
      if (link.sim) return false;
      if (retrying) return false;
      // A refusal for the code shows the pairing prompt rather than a toast.
      if (!err?.pairing) fail(err?.message || 'Connexion impossible.');
      phase.failed();
      return false;
    }
  }

  /** One try at bringing the lost link back; resolves true when nothing is left to bring back. */
  async function reconnectOnce() {
    phase.retry();
    const bridge = link.bridge;
    if (bridge && !bridge.isOpen()) {
      try {
        await bridge.open();
      } catch (err) {
        log('!', `pont injoignable : ${err?.message || err}`);
        return false;
      }
      log('i', 'pont joint de nouveau');
      phase.bridgeBack();
      if (!phase.wanted) {
        app.view.setLinkStatus('back');
        return true;
      }
      app.view.setLinkStatus('treadmill');
    }
    if (!phase.wanted || phase.connected) return true;
    log('i', 'nouvel essai de connexion au tapis');
    return openDevice({ retrying: true });
  }

  function onBridgeDown() {
    // The demo owns the page: nothing of the bridge is brought back meanwhile.
    if (link.sim) return;
    // A connected link hears its own loss right after this, and the chip follows it.
    phase.bridgeDown();
    log('!', 'pont injoignable');
    retry.start();
  }

  /** Holds a walk whose link went away, and ends it once it has waited too long for its treadmill. */
  function holdWalk() {
    suspendWalk(state.walk);
    clearTimeout(link.walkTimer);
    link.walkTimer = setTimeout(() => {
      link.walkTimer = null;
      const ended = expireWalk(state.walk);
      if (ended) app.history.record(ended);
      walkChanged();
    }, RESUME_LIMIT_MS + 1000);
  }

  /**
   * Ends all retrying ("Déconnecter", the demo): a walk left waiting is closed as it stood.
   * `move` is the phase's move that goes with it: letting go, or the demo coming up in one step.
   */
  function giveUp(move = () => phase.letGo()) {
    retry.stop();
    const wasDown = phase.down;
    move();
    app.view.setLinkStatus(null);
    clearTimeout(link.walkTimer);
    link.walkTimer = null;
    const ended = expireWalk(state.walk, Date.now(), true);
    if (ended) app.history.record(ended);
    walkChanged();
    // The bridge may be searching for the treadmill on the page's behalf: it stops too.
    if (wasDown === 'treadmill' && link.bridge?.isOpen()) link.bridge.disconnect();
  }

  /** Back online, or the page visible again: a pending retry goes at once. */
  function nudge() {
    retry.nudge();
  }

  async function selectTransport(srv) {
    let services;
    try {
      services = await srv.getPrimaryServices();
    } catch (err) {
      // Chrome reports a device offering none of the requested services this way.
      if (err?.name === 'NotFoundError') return null;
      throw err;
    }
    const byUuid = new Map(services.map((s) => [String(s.uuid).toLowerCase(), s]));
    // Through the bridge the PC already chose the layout: the local choice must not filter it out.
    const rows = settings.transport === 'auto' || link.bridge
      ? TRANSPORTS
      : TRANSPORTS.filter((t) => t.id === settings.transport);
    for (const row of rows) {
      const service = byUuid.get(row.service);
      if (!service) continue;
      let chars;
      try {
        chars = await service.getCharacteristics();
      } catch {
        continue;
      }
      const notify = chars.find((c) => c.properties.notify || c.properties.indicate)
        ?? chars.find((c) => c.uuid === row.notify);
      const write = chars.find((c) => c.properties.write || c.properties.writeWithoutResponse)
        ?? chars.find((c) => c.uuid === row.write);
      if (notify && write) return { ...row, notify, write };
    }
    return null;
  }

  function onNotify(event) {
    // A notification still queued when the link went away must not bring its figures back as live.
    if (!phase.connected) return;
    ingest(event.target.value, true);
  }

  /** One notification or simulated frame: journalled (when `logIt`), decoded, shown and tracked. */
  function ingest(bytes, logIt) {
    const b = asBytes(bytes);
    if (logIt) log('←', hex(b));
    const st = parseStatus(b);
    if (!st.frame) {
      if (logIt) log('!', st.error);
      return;
    }
    if (!st.checksumOk) log('!', 'somme de contrôle invalide');
    link.lastFrameAt = performance.now();
    link.stale = false;
    state.latest = st;
    const demo = link.transport?.id === 'demo';
    // A bridge that keeps walks is the one recorder of its treadmill's: the page mirrors its walk.
    if (demo || !link.bridgeRecords) {
      const was = state.walk.live !== null;
      const ended = trackStatus(state.walk, st, Date.now(), demo);
      // The belt stopped: the person hears how the walk ended, before it is stored, so that a
      // storage failure's own message takes its place. A link that ends stays quiet about it.
      if (was && state.walk.live === null) tellWalkEnd(app, ended, ended !== null);
      if (ended) app.history.record(ended);
      if (was !== (state.walk.live !== null)) walkChanged();
    }
    // A programme follows the belt (and marks its laps on the walk just tracked).
    app.workouts.onStatus(st);
    app.view.render();
    app.summary.onStatus();
  }

  /** Closes the walk in progress, if any, as the link that fed it ends. */
  function closeWalk() {
    const ended = endWalk(state.walk);
    if (ended) app.history.record(ended);
    walkChanged();
  }

  // The screen stays on for as long as a walk is going, a walk waiting for its treadmill included.
  function walkChanged() {
    app.wake.hold(walking(state.walk));
  }

  function onGone() {
    // A retry's half-made connection going away again: the retry loop carries on by itself.
    if (!phase.connected) return;
    link.stale = true;
    stopPolling();
    log('!', 'déconnecté');
    if (phase.wanted) {
      // Not asked for: the walk waits and the link is brought back.
      holdWalk();
      const bridgeDown = phase.down === 'bridge';
      phase.gone();
      if (!bridgeDown) app.view.setLinkStatus('treadmill');
      retry.start();
    } else {
      closeWalk();
      phase.gone();
      toast('Tapis déconnecté.');
    }
    app.view.render();
  }

  /** The chip: connects, or ends the link or the demo in place. */
  function onChip() {
    if (phase.connected && link.transport?.id === 'demo') {
      // Left by its chip, the demo is over: the setting goes off too, or the next load would start it again.
      app.settingsForm.put('demo', false);
      stopDemo();
      return;
    }
    if (phase.recovering) {
      giveUp();
      app.view.render();
      return;
    }
    if (phase.connected) {
      // Asked for: nothing is brought back. The link-loss event that follows does the rest.
      giveUp();
      if (link.device?.gatt?.connected) link.device.gatt.disconnect();
      return;
    }
    connectAgain();
  }

  /**
   * The bridge holds a treadmill (connected by itself, for another page, or before this page was
   * loaded): the page takes it up as if connected here, unless the demo runs, a connection is
   * under way, a lost link is being brought back, or the bridge waits for its pairing code.
   */
  function follow() {
    if (phase.connected || phase.busy || phase.recovering || phase.phase === 'refused' || link.sim || settings.demo) return;
    connectAgain();
  }

  /** Connects as « Connecter » does, one attempt at a time; also used once a pairing code is given. */
  function connectAgain() {
    if (phase.busy || phase.connected) return;
    connect().catch((err) => {
      fail(err?.message || 'Connexion impossible.');
      phase.failed();
    });
  }

  /** Queues one write after the previous one; never fails, a failure is journalled. */
  function send(bytes, note) {
    const data = Uint8Array.from(asBytes(bytes));
    log('→', note ? `${hex(data)}   ${note}` : hex(data));
    link.writes = link.writes
      .then(() => rawWrite(data))
      .catch((err) => log('!', err?.message || String(err)));
    return link.writes;
  }

  async function rawWrite(bytes) {
    const c = link.writeChar;
    if (!c) return;
    if (c.properties?.writeWithoutResponse && c.writeValueWithoutResponse) await c.writeValueWithoutResponse(bytes);
    else if (c.writeValueWithResponse) await c.writeValueWithResponse(bytes);
    else await c.writeValue(bytes);
  }

  function wrap(bytes) {
    if (!link.transport?.enveloped) return bytes;
    return envelope(bytes, link.seq++);
  }

  function sendQuery() {
    if (!phase.connected || !link.transport) return;
    // Every query takes a number, even where the bare transport does not send it.
    const q = buildQuery(link.transport.enveloped, link.seq);
    link.seq++;
    send(q, 'état');
  }

  function startPolling() {
    stopPolling();
    link.pollTimer = setInterval(() => {
      if (phase.connected && performance.now() - link.lastFrameAt > SILENCE_MS) sendQuery();
    }, POLL_MS);
  }

  function stopPolling() {
    clearInterval(link.pollTimer);
    link.pollTimer = null;
  }

  /** An action for the treadmill (or the demo's belt); the speed defaults to the target. */
  function command(type, speedKmh) {
    // A stop, from wherever it comes, ends a programme before it can send anything more.
    app.workouts.onCommand(type);
    if (settings.demo && link.sim) {
      demoCommand(type, speedKmh);
      return;
    }
    if (!phase.connected) {
      toast('Connecte le tapis d’abord.');
      return;
    }
    let frame;
    try {
      frame = buildCommand(type, speedKmh ?? settings.target, {
        weightKg: settings.weightKg,
        userId: settings.userId,
        byte8: Number(settings.byte8),
      });
    } catch (err) {
      // Only a user identifier that is not an integer gets here: nothing is sent.
      log('!', err.message);
      fail(err.message);
      return;
    }
    send(wrap(frame), type);
  }

  /** Back on the page: a status at once rather than at the next poll. */
  function refresh() {
    if (phase.connected && link.transport && link.transport.id !== 'demo') sendQuery();
  }

  /* ----- Demo: a belt simulated in the page, fed through ingest like a treadmill ----- */

  /** Starts (or restarts) the simulated treadmill, with its counters at zero. */
  function startDemo() {
    stopSim();
    // A real treadmill still connected is let go first; the phase then moves once, straight to the demo.
    giveUp(releaseTreadmill);
    link.transport = DEMO_TRANSPORT;
    link.sim = createSim();
    phase.up({ demo: true });
    log('i', 'mode démonstration');
    // Shows a connected, stopped belt, and closes a session left open by what came before.
    ingest(buildStatus(), true);
    link.sim.timer = setInterval(demoTick, SIM_TICK_MS);
  }

  // A real treadmill still connected when the demo takes over would feed the same
  // screens and session: it is let go, quietly, so its loss is not reported either.
  function releaseTreadmill() {
    if (!phase.connected || link.transport?.id === 'demo') return;
    stopPolling();
    link.notifyChar?.removeEventListener('characteristicvaluechanged', onNotify);
    link.device?.removeEventListener('gattserverdisconnected', onGone);
    if (link.device?.gatt?.connected) link.device.gatt.disconnect();
  }

  /** Stops the simulator's tick and drops it. */
  function stopSim() {
    if (link.sim) clearInterval(link.sim.timer);
    link.sim = null;
  }

  function demoTick() {
    if (!link.sim) return;
    const fields = simStep(link.sim, {
      target: Number(settings.target),
      weightKg: settings.weightKg,
      maxSpeed: settings.maxSpeed,
    });
    ingest(buildStatus(fields), false);
  }

  /** Actions handed over by `command` while the demo runs; the belt follows at the next tick. */
  function demoCommand(type, speedKmh) {
    if (!link.sim) return;
    const target = simCommand(link.sim, type, speedKmh);
    // The belt follows the page's target speed: an action that names another one moves it.
    if (target !== undefined) app.target.follow(target);
    const speed = Number(speedKmh);
    const given = Number.isFinite(speed) && speed !== 0;
    log('→', `simulation ${type}${given ? ` ${fr(speed, 1)}` : ''}`);
  }

  /** Chip tap during the demo, or the demo setting switched off. */
  function stopDemo() {
    stopSim();
    link.stale = true;
    closeWalk();
    phase.ended();
    app.view.render();
  }

  /** The page is leaving: the demo's tick stops with it. */
  function pause() {
    if (settings.demo) stopSim();
  }

  /** Back from the back-forward cache, a demo stopped on the way out starts afresh. */
  function resume() {
    if (settings.demo && phase.connected && link.transport?.id === 'demo' && !link.sim) startDemo();
  }

  return {
    connect, connectAgain, follow, usePairingCode, onChip, command, ingest, refresh, nudge, useBridge, startDemo, stopDemo, pause, resume,
    /** Whether a treadmill (or the demo) is connected now. */
    get connected() { return phase.connected; },
    /** The figures on screen came from a link that is gone. */
    get stale() { return link.stale; },
    /** The name of the way the treadmill is reached ("SupeRun (FFF0)"…), or ''. */
    get transportLabel() { return String(link.transport?.label ?? ''); },
    /** Whether the bridge serving the page keeps the walks (the page then mirrors its walk). */
    get bridgeRecords() { return link.bridgeRecords; },
    /** Where the link stands: see link-phase.js. */
    get phase() { return phase.snapshot(); },
  };
}
