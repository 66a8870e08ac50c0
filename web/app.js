// Ambla control page: creates the one state object and the page's parts, wires them together, finds out
// how the page reaches the treadmill (bridge, Web Bluetooth or demo) and registers the service worker.
// Started by load.js once the page's first contentful paint is on screen.

import { buildStatus } from './protocol.js';
import { findBridge, takePairingCode } from './bridge.js';
import { createRetry } from './retry.js';
import { createState } from './state.js';
import { createJournal } from './journal.js';
import { createLink } from './link.js';
import { createHistory } from './history.js';
import { createSummary } from './summary.js';
import { createExporting } from './exporting.js';
import { createView } from './view.js';
import { createNotices } from './notices.js';
import { createSound } from './sound.js';
import { createJournalView } from './journal-view.js';
import { createTarget } from './target.js';
import { createStart } from './start.js';
import { createSettingsForm } from './settings-form.js';
import { wireKeys } from './keys.js';
import { createWake } from './wake.js';
import { createPairing } from './pairing.js';
import { createCues } from './cues.js';
import { createWorkouts } from './workouts.js';
import { createSharedHistory } from './shared-history.js';
import { walking } from './sessions.js';
import { tellWalkEnd } from './walk-end.js';
import { noBluetoothAdvice } from './platform.js';

const BLUEFY_URL = 'https://apps.apple.com/app/bluefy-web-ble-browser/id1492822055';

// The QR code's address carries the bridge's pairing code in its fragment: taken and kept for this
// origin, and wiped from the address bar, before anything else looks at the address.
const pairingCode = takePairingCode();

const state = createState(localStorage);
// The parts reach each other through this record, filled once here.
const app = {};
app.journal = createJournal(state, () => app.journalView.render());
app.notices = createNotices();
app.sound = createSound(state.settings);
app.journalView = createJournalView(state, app);
app.view = createView(state, app);
app.target = createTarget(state, app);
app.start = createStart(state, app);
app.settingsForm = createSettingsForm(state, app);
app.history = createHistory(state, app);
app.summary = createSummary(state, app);
app.exporting = createExporting(state, app);
app.wake = createWake(state);
app.link = createLink(state, app);
app.pairing = createPairing(state, app);
app.cues = createCues(state.settings, app);
app.workouts = createWorkouts(state, app);
app.sharedHistory = createSharedHistory(state, app);

function isIos() {
  return /iPad|iPhone|iPod/.test(navigator.userAgent) || (navigator.platform === 'MacIntel' && navigator.maxTouchPoints > 1);
}

// The server of this page could not be reached at start (the page came from the worker's copy):
// it is asked again with the link's waits until it answers.
const findAgain = createRetry(async () => {
  const found = await findBridge();
  if (found.unreachable) return false;
  app.view.setLinkStatus('back');
  start(found.bridge);
  return true;
}, { onWait: (ms) => app.view.setLinkStatus('bridge', performance.now() + ms) });

/** Finds out how this page reaches a treadmill and says what to do next. */
async function boot() {
  const found = await findBridge();
  if (found.unreachable) {
    document.body.dataset.bridge = 'unreachable';
    app.view.setNotice('Hors ligne : le pont qui sert cette page ne répond pas. Vérifie que l’ordinateur est allumé et sur le même réseau ; la page le retrouvera seule.', true);
    app.journal.log('!', 'pont injoignable');
    app.view.render();
    findAgain.start();
    return;
  }
  start(found.bridge);
}

/**
 * The bridge keeps the walks: its history joins the page's, its walk in progress is shown as it goes,
 * and every time the socket joins again the page catches up with what it missed.
 */
function shareWalks(bridge) {
  const shared = app.sharedHistory;
  shared.walkInProgress(bridge.info.walk ?? null);
  bridge.onWalk((msg) => {
    if (msg.type === 'walk') shared.walkInProgress(msg.walk ?? null);
    else {
      tellWalkEnd(app, msg.walk, msg.kept === true);
      shared.walkEnded(msg.walk, msg.kept === true);
    }
    app.wake.hold(walking(state.walk));
    app.summary.onStatus();
  });
  let joined = false;
  bridge.onState((ble, type) => {
    // Each joining catches up, the first too when the history was refused before it (no code yet).
    if (type === 'hello') {
      if (joined || shared.owesWhole()) shared.catchUp();
      joined = true;
    }
    if (ble.status === 'connected') app.link.follow();
  });
  shared.attach(bridge);
}

function start(bridge) {
  const { view, link } = app;
  delete document.body.dataset.bridge;
  if (bridge) {
    if (pairingCode) bridge.setPairingCode(pairingCode);
    link.useBridge(bridge);
    // Refused for its code: the prompt asks for it (the reason, never the code, is shown). Until the
    // person taps « Connecter », the page's own openings (to follow the bridge and take up the
    // treadmill it holds) ask nothing: a page reached from another device without its code stays
    // quiet until then.
    let personAsked = false;
    bridge.onPairing((kind, text) => {
      if (!personAsked && kind === 'required') return;
      app.pairing.show(kind, text);
    });
    document.getElementById('connBtn').addEventListener('click', () => { personAsked = true; });
    document.body.dataset.bridge = 'on';
    bridge.onLog((level, message) => app.journal.log(level === '!' ? '!' : 'i', message));
    // A fitness app drives the belt through the bridge: said here, while the buttons keep working.
    bridge.onDriver((name, driving) => {
      const who = name || 'Une application de sport';
      if (driving) view.setNotice(`${who} pilote le tapis. Tes boutons restent actifs, et « Arrêt » l’arrête toujours.`);
      else app.notices.toast(`${who} ne pilote plus le tapis.`);
    });
    document.getElementById('setTransport').disabled = true;
    document.getElementById('transportHint').textContent = 'Détecté automatiquement par le pont.';
    view.showBridge(bridge.info?.platform);
    if (app.link.bridgeRecords) shareWalks(bridge);
    if (bridge.info?.ble?.available !== true) {
      view.setNotice('Le pont tourne, mais l’ordinateur n’a pas de Bluetooth utilisable. Le mode démonstration reste disponible.', true);
    } else if (state.settings.demo) {
      link.startDemo();
    } else if (app.link.bridgeRecords) {
      view.setHint('Pont local : c’est l’ordinateur qui parle au tapis et garde les séances, même page fermée. Allume le tapis, puis « Connecter » si le pont ne l’a pas déjà trouvé.');
      // The page follows the bridge: a treadmill it holds, now or later, is taken up without a tap.
      if (bridge.info.ble.status === 'connected') link.follow();
      else bridge.open().catch(() => {});
    } else if (bridge.info.ble.status === 'connected') {
      // The bridge already holds the treadmill (the page was reloaded mid-walk): taken up at once.
      link.follow();
    } else {
      view.setHint('Pont local : c’est l’ordinateur qui parle au tapis. Allume-le, puis « Connecter ». Garde cette page ouverte pendant la séance.');
    }
    return;
  }
  if (!navigator.bluetooth) {
    if (isIos()) {
      view.setNotice('', true);
      const anchor = document.createElement('a');
      anchor.href = BLUEFY_URL;
      anchor.target = '_blank';
      anchor.rel = 'noopener';
      anchor.textContent = 'Bluefy';
      document.getElementById('notice').append(
        'Safari, Chrome et Brave sur iPhone ne gèrent pas le Bluetooth. Ouvre cette page dans ',
        anchor,
        ' (gratuit sur l’App Store), puis reviens ici depuis Bluefy.',
      );
    } else {
      view.setNotice(noBluetoothAdvice({ userAgent: navigator.userAgent, secure: window.isSecureContext }), true);
    }
    return;
  }
  if (state.settings.demo) link.startDemo();
  else view.setHint('Allume le tapis, puis « Connecter ». Garde le téléphone à portée pendant la séance.');
}

document.addEventListener('visibilitychange', () => {
  if (document.visibilityState !== 'visible') return;
  // The browser let go of any wake lock while the page was hidden.
  app.wake.hold(walking(state.walk));
  app.link.refresh();
  app.link.nudge();
  findAgain.nudge();
});
// Back on the network: a lost link is tried again at once rather than at the end of its wait.
window.addEventListener('online', () => {
  app.link.nudge();
  findAgain.nudge();
});
app.view.wire();
app.start.wire();
app.target.wire();
app.journalView.wire();
app.settingsForm.wire();
wireKeys(document, {
  isCounting: () => app.start.counting,
  isOnTreadmill: () => app.view.onTreadmill(),
  handlers: {
    toggle: () => app.start.toggle(),
    faster: () => app.target.faster(),
    slower: () => app.target.slower(),
    cancel: () => app.start.cancel(),
  },
});
app.pairing.wire();
app.history.wire();
app.summary.wire();
app.exporting.wire();
app.workouts.wire();
app.history.render();
app.view.render();
app.journalView.render();
boot().catch((err) => app.journal.log('!', err?.message || String(err)));
window.addEventListener('pagehide', () => app.link.pause());
window.addEventListener('pageshow', (event) => {
  if (event.persisted) app.link.resume();
});

if ('serviceWorker' in navigator) {
  const register = () => navigator.serviceWorker.register('./sw.js').catch(() => {});
  if (document.readyState === 'complete') register();
  else window.addEventListener('load', register, { once: true });
}

// Diagnostic handle for the developer console.
Object.defineProperty(window, '__ambla', {
  value: Object.freeze({
    ingest: (bytes) => app.link.ingest(bytes, true),
    buildStatus,
    get latest() { return state.latest ?? null; },
    get settings() { return state.settings; },
    // How the screen is kept on: 'lock', 'video', 'off', or 'none' when neither way is allowed.
    get wake() { return state.wake.mode; },
    // The programme under way ({ name, phase, status }), or null.
    get program() { return app.workouts.current; },
  }),
  enumerable: true,
});
