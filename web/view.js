// The "Tapis" view's live figures and belt label, the connection chip, the status line of a lost link,
// the notice, the bridge's download row and the tabs. Created once by app.js; the start buttons, the
// target speed, the settings and the journal have their own modules.

import { fmtDuration, fr, frCount } from './format.js';
import { chipOf } from './link-phase.js';
import { bridgeDownload } from './platform.js';

const RING_CIRCUMFERENCE = 2 * Math.PI * 88;
const BELT_LABELS = { running: 'En marche', paused: 'En pause', starting: 'Démarrage', stopped: 'Arrêté' };
const CHIP_LABELS = { connecting: 'Connexion…', retrying: 'Reconnexion…', demo: 'Démo', off: 'Connecter' };
const CHIP_NEWS = { connecting: 'Connexion au tapis…', retrying: 'Reconnexion au tapis…', demo: 'Mode démonstration', off: 'Tapis déconnecté' };
// How long "Reconnecté" stays on the status line.
const BACK_SHOWN_MS = 4000;

const $ = (id) => document.getElementById(id);

/**
 * @param {ReturnType<import('./state.js').createState>} state
 * @param {{link, start, journalView, notices}} app the other parts, looked up when used
 */
export function createView(state, app) {
  const settings = state.settings;
  // The belt label last announced to screen readers; null before the first drawing.
  let spokenBelt = null;
  // Repaints the countdown of the status line.
  let linkStatusTimer = null;
  // The power-on hint of this way of reaching the treadmill, or '' (see setHint).
  let hint = '';

  function render() {
    const link = app.link;
    // Figures of a link that is gone are not live: they read "—" rather than the last speed.
    const stale = link.stale && !link.connected;
    const st = stale ? null : state.latest;
    const live = (text) => (stale ? '—' : text);
    const belt = st?.belt ?? 'stopped';
    document.body.dataset.belt = belt;
    const speed = Number(st?.speedKmh ?? 0);
    $('speedVal').textContent = live(fr(speed, 1));
    const beltText = link.connected ? BELT_LABELS[belt] ?? BELT_LABELS.stopped : unlinkedLabel(link.phase);
    $('beltLbl').textContent = beltText;
    // The first drawing says nothing: only changes are news.
    if (spokenBelt !== null && spokenBelt !== beltText) app.notices.announce(`Tapis : ${beltText.toLowerCase()}`);
    spokenBelt = beltText;
    const max = Number(settings.maxSpeed);
    const pct = max > 0 ? Math.min(1, Math.max(0, speed / max)) : 0;
    $('ring').style.strokeDashoffset = String(RING_CIRCUMFERENCE * (1 - pct));
    $('mDist').textContent = live(fr((st?.distanceM ?? 0) / 1000, 2));
    $('mTime').textContent = live(fmtDuration(st?.durationS ?? 0));
    $('mSteps').textContent = live(frCount(st?.steps ?? 0));
    $('mKcal').textContent = live(frCount(st?.kcal ?? 0));
    app.start.render(belt);
  }

  /**
   * The belt label without a link: "Hors ligne" only when something that should answer does not (the
   * bridge serving the page, or a treadmill that was connected); before connecting, "Non connecté".
   */
  function unlinkedLabel({ phase, down }) {
    const unanswered = document.body.dataset.bridge === 'unreachable' || down !== null || phase === 'lost' || phase === 'retrying';
    return unanswered ? 'Hors ligne' : 'Non connecté';
  }

  /**
   * The power-on hint ("Allume le tapis, puis « Connecter »"): it is advice for before connecting, so
   * it goes for good once a treadmill is connected, and stands aside while the demo runs. Set, it
   * takes the notice's place as any notice does; brought back later, it never replaces another one.
   */
  function setHint(text) {
    hint = text;
    if (!app.link.connected) setNotice(hint);
    paintHint();
  }

  function paintHint() {
    if (!hint) return;
    const shown = $('notice').textContent === hint;
    const { phase, demo } = app.link.phase;
    const connected = phase === 'connected';
    if (connected && !demo) hint = '';
    if (connected || !hint) {
      if (shown) setNotice('');
    } else if (!shown && $('notice').textContent === '') {
      setNotice(hint);
    }
  }

  /** The chip, painted from the link's phase (link-phase.js): the transport's name once connected. */
  function showLink(phase) {
    paintHint();
    const kind = chipOf(phase);
    const chip = $('connBtn');
    chip.classList.toggle('on', kind === 'on');
    chip.classList.toggle('warn', kind === 'connecting' || kind === 'retrying');
    const label = kind === 'on' ? app.link.transportLabel.split(' ')[0] : CHIP_LABELS[kind];
    const news = kind === 'on' ? `Tapis connecté : ${label}` : CHIP_NEWS[kind];
    if ($('connLbl').textContent !== label) app.notices.announce(news);
    $('connLbl').textContent = label;
    // The belt label without a link says why there is none, which moves with the phase.
    render();
  }

  /**
   * The status line above the views, for as long as a lost link lasts: 'bridge' (the bridge is
   * unreachable; `retryAt` is the page time of the next try), 'treadmill' (it is being reconnected),
   * 'back' (shown a few seconds), or null (hidden).
   */
  function setLinkStatus(kind, retryAt = 0) {
    clearTimeout(linkStatusTimer);
    linkStatusTimer = null;
    const line = $('linkStatus');
    line.classList.toggle('back', kind === 'back');
    line.hidden = !kind;
    if (kind === 'treadmill') line.textContent = 'Tapis perdu — reconnexion…';
    else if (kind === 'back') line.textContent = 'Reconnecté';
    else if (!kind) line.textContent = '';
    if (kind === 'bridge') {
      const paint = () => {
        const left = Math.ceil((retryAt - performance.now()) / 1000);
        line.textContent = left > 0 ? `Pont injoignable — nouvel essai dans ${left} s` : 'Pont injoignable — nouvel essai…';
        if (left > 0) linkStatusTimer = setTimeout(paint, 250);
      };
      paint();
    } else if (kind === 'back') {
      linkStatusTimer = setTimeout(() => setLinkStatus(null), BACK_SHOWN_MS);
    }
  }

  function setNotice(text, warn = false) {
    const notice = $('notice');
    notice.classList.toggle('warn', warn);
    notice.textContent = text;
  }

  /** Names the download row after the platform the bridge reports ("linux/arm64"…). */
  function showBridge(platform) {
    const download = bridgeDownload(platform);
    if (!download) return;
    $('bridgeLbl').textContent = download.label;
    $('bridgeHint').textContent = download.hint;
    $('bridgeLink').setAttribute('download', download.file);
  }

  function showView(name) {
    for (const tab of document.querySelectorAll('.tab')) {
      const active = tab.dataset.view === name;
      tab.classList.toggle('active', active);
      if (active) tab.setAttribute('aria-current', 'page');
      else tab.removeAttribute('aria-current');
    }
    for (const view of document.querySelectorAll('.view')) view.classList.toggle('active', view.id === `view-${name}`);
    if (name === 'debug') app.journalView.shown();
    if (name === 'seances') app.summary.shown();
    // The views fade in when switched to, never at the first paint: a faded view would hold the
    // page's largest text back from it.
    document.querySelector('.content').classList.add('switched');
  }

  /** Whether the "Tapis" view is the one shown. */
  const onTreadmill = () => $('view-tapis').classList.contains('active');

  /** Ties the chip and the tabs to their actions; called once. */
  function wire() {
    $('connBtn').addEventListener('click', () => app.link.onChip());
    for (const tab of document.querySelectorAll('.tab')) tab.addEventListener('click', () => showView(tab.dataset.view));
  }

  return { render, showLink, setLinkStatus, setNotice, setHint, showBridge, showView, onTreadmill, wire };
}
