// The "Tapis", "Réglages" and "Journal" views: live figures, target speed, start and stop, the connection
// chip, the settings form, tabs, toasts, sounds and the journal's painting. Created once by app.js.

import { storeSettings } from './state.js';
import { escapeHtml, fmtDuration, fr, frCount } from './format.js';
import { presetsFor, presetSteps, presetLabel, togglePreset } from './presets.js';
import { applyTheme } from './theme.js';
import { wireKeys } from './keys.js';
import { bridgeDownload } from './platform.js';

const SPEED_DEBOUNCE_MS = 220;
const COUNTDOWN_STEP_MS = 700;
const TOAST_MS = 3200;
// A belt that has not reported running this long after the start order is taken as not starting.
const START_WAIT_MS = 15000;
const TARGET_STEP_KMH = 0.1;
const RING_CIRCUMFERENCE = 2 * Math.PI * 88;
const BELT_LABELS = { running: 'En marche', paused: 'En pause', starting: 'Démarrage', stopped: 'Arrêté' };
const CHIP_NEWS = { connecting: 'Connexion au tapis…', retrying: 'Reconnexion au tapis…', demo: 'Mode démonstration', off: 'Tapis déconnecté' };
const LOG_CLASS = { '→': 'out', '!': 'err' };

const $ = (id) => document.getElementById(id);
const nearBottom = (box) => box.scrollHeight - box.scrollTop - box.clientHeight < 60;

export function createView(state, app) {
  const settings = state.settings;
  const link = state.link;
  const ui = state.view;

  /** Stores the settings; says once that they will not survive a reload when the browser refuses. */
  function saveSettings() {
    if (storeSettings(state.storage, settings)) {
      state.settingsUnsaved = false;
      return;
    }
    if (!state.settingsUnsaved) toast('Réglages non enregistrés : stockage du navigateur indisponible.');
    state.settingsUnsaved = true;
  }

  /**
   * Shows `msg` for a moment. With `action` ({ label, run, ms }) the toast carries a button that
   * runs it once, for `ms`; a later toast takes its place and the offer ends with it.
   */
  function toast(msg, action = null) {
    const el = $('toast');
    el.textContent = msg;
    el.classList.toggle('has-action', action !== null);
    if (action) {
      const button = document.createElement('button');
      button.type = 'button';
      button.textContent = action.label;
      button.addEventListener('click', () => {
        hideToast();
        action.run();
      }, { once: true });
      el.append(button);
    }
    el.classList.add('show');
    clearTimeout(ui.toastTimer);
    ui.toastTimer = setTimeout(hideToast, action?.ms ?? TOAST_MS);
  }

  function hideToast() {
    const el = $('toast');
    clearTimeout(ui.toastTimer);
    el.classList.remove('show', 'has-action');
    // An offer that ran out can no longer be taken.
    el.querySelector('button')?.remove();
  }

  function beep(freq) {
    if (!settings.beep) return;
    try {
      const Ctx = window.AudioContext || window.webkitAudioContext;
      ui.audio ??= new Ctx();
      const audio = ui.audio;
      const osc = audio.createOscillator();
      const gain = audio.createGain();
      osc.type = 'sine';
      osc.frequency.value = freq;
      osc.connect(gain).connect(audio.destination);
      const t = audio.currentTime;
      gain.gain.setValueAtTime(0.07, t);
      gain.gain.exponentialRampToValueAtTime(0.0001, t + 0.22);
      osc.start();
      osc.stop(t + 0.24);
    } catch {
      // No sound is better than a broken control.
    }
  }

  /**
   * Says `message` through the polite live region. Messages of one task are read together,
   * so that a connection change and the belt label that follows it are both heard.
   */
  function announce(message) {
    ui.spoken.push(message);
    if (ui.spoken.length > 1) return;
    queueMicrotask(() => {
      $('announce').textContent = ui.spoken.join('. ');
      ui.spoken = [];
    });
  }

  /* ----- Journal ----- */

  /** Asks for one repaint of the journal at the next frame, however many entries arrive before it. */
  function renderLog() {
    if (ui.logPending) return;
    ui.logPending = true;
    requestAnimationFrame(paintLog);
  }

  function paintLog() {
    ui.logPending = false;
    const box = $('log');
    // A hidden box measures nothing, so the last answer from a visible one (or from the user's scrolling) stands.
    const following = box.clientHeight > 0 ? nearBottom(box) : ui.logFollow;
    ui.logFollow = following;
    box.innerHTML = state.journal.lines
      .map((e) => {
        const mark = e.dir === 'i' ? '   ' : `${escapeHtml(e.dir)} `;
        return `<span class="${LOG_CLASS[e.dir] ?? ''}">${e.at} ${mark}${escapeHtml(e.text)}</span>`;
      })
      .join('\n');
    if (following) box.scrollTop = box.scrollHeight;
  }

  async function copyLog() {
    try {
      await navigator.clipboard.writeText(app.journal.text());
      toast('Journal copié.');
    } catch {
      toast('Copie impossible.');
    }
  }

  /* ----- Tapis ----- */

  function render() {
    // Figures of a link that is gone are not live: they read "—" rather than the last speed.
    const stale = link.stale && !link.connected;
    const st = stale ? null : state.latest;
    const live = (text) => (stale ? '—' : text);
    const belt = st?.belt ?? 'stopped';
    document.body.dataset.belt = belt;
    const speed = Number(st?.speedKmh ?? 0);
    $('speedVal').textContent = live(fr(speed, 1));
    const beltText = link.connected ? BELT_LABELS[belt] ?? BELT_LABELS.stopped : 'Hors ligne';
    $('beltLbl').textContent = beltText;
    // The first drawing says nothing: only changes are news.
    if (ui.spokenBelt !== null && ui.spokenBelt !== beltText) announce(`Tapis : ${beltText.toLowerCase()}`);
    ui.spokenBelt = beltText;
    const max = Number(settings.maxSpeed);
    const pct = max > 0 ? Math.min(1, Math.max(0, speed / max)) : 0;
    $('ring').style.strokeDashoffset = String(RING_CIRCUMFERENCE * (1 - pct));
    $('mDist').textContent = live(fr((st?.distanceM ?? 0) / 1000, 2));
    $('mTime').textContent = live(fmtDuration(st?.durationS ?? 0));
    $('mSteps').textContent = live(frCount(st?.steps ?? 0));
    $('mKcal').textContent = live(frCount(st?.kcal ?? 0));
    if (ui.starting && (belt === 'running' || !link.connected)) endStarting();
    const startBtn = $('startBtn');
    const starting = ui.starting !== null;
    startBtn.textContent = starting ? 'Démarrage…' : belt === 'running' ? 'Pause' : belt === 'paused' ? 'Reprendre' : 'Démarrer';
    startBtn.classList.toggle('starting', starting);
    if (starting) startBtn.setAttribute('aria-disabled', 'true');
    else startBtn.removeAttribute('aria-disabled');
    startBtn.disabled = !link.connected;
    $('stopBtn').disabled = !link.connected;
  }

  function renderTarget() {
    const max = Number(settings.maxSpeed);
    settings.target = Math.max(1, Math.min(max, Number(settings.target)));
    const target = settings.target;
    $('targetVal').textContent = `${fr(target, 1)} km/h`;
    const slider = $('speedSlider');
    slider.max = String(max);
    slider.value = String(target);
    const fill = Math.min(100, Math.max(0, ((target - 1) / Math.max(0.1, max - 1)) * 100));
    slider.style.setProperty('--fill', `${fill}%`);
    for (const b of $('presets').children) b.classList.toggle('sel', Number(b.dataset.value) === target);
  }

  function setSpeed(kmh) {
    settings.target = Math.round(Number(kmh) * 10) / 10;
    saveSettings();
    renderTarget();
    // One frame for a whole drag or burst of taps, and only while the belt runs.
    clearTimeout(link.speedTimer);
    link.speedTimer = setTimeout(() => {
      link.speedTimer = null;
      if (state.latest && state.latest.belt === 'running') app.link.command('set_speed', settings.target);
    }, SPEED_DEBOUNCE_MS);
  }

  function buildPresets() {
    const buttons = presetsFor(settings.presets, settings.maxSpeed).map((v) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'preset';
      b.textContent = presetLabel(v);
      b.dataset.value = String(v);
      b.addEventListener('click', () => setSpeed(v));
      return b;
    });
    $('presets').replaceChildren(...buttons);
    renderPresetChoice();
    renderTarget();
  }

  /** The settings' choice of presets: one toggle per half km/h from 1 to the maximum. */
  function renderPresetChoice() {
    const chosen = new Set(presetsFor(settings.presets, Infinity));
    const buttons = presetSteps(settings.maxSpeed).map((v) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.textContent = presetLabel(v);
      b.dataset.value = String(v);
      b.setAttribute('aria-pressed', String(chosen.has(v)));
      b.setAttribute('aria-label', `${presetLabel(v)} km/h`);
      return b;
    });
    $('presetChoice').replaceChildren(...buttons);
  }

  function onPresetChoice(event) {
    const value = event.target.closest?.('button[data-value]')?.dataset.value;
    if (value === undefined) return;
    const next = togglePreset(settings.presets, Number(value), settings.maxSpeed);
    if (!next) {
      toast('Six vitesses au plus : retire d’abord une autre.');
      return;
    }
    settings.presets = next;
    saveSettings();
    buildPresets();
  }

  /** Shows 3, 2, 1; resolves true when it ran out, false when the overlay was tapped. */
  function countdown(seconds) {
    const overlay = $('countdown');
    const num = $('countdownNum');
    return new Promise((resolve) => {
      let n = seconds;
      let timer = null;
      const finish = (ran) => {
        clearInterval(timer);
        ui.cancelCountdown = null;
        overlay.hidden = true;
        overlay.removeEventListener('click', onTap);
        resolve(ran);
      };
      const onTap = () => finish(false);
      const show = () => {
        num.textContent = String(n);
        // Restart the pop animation for each number.
        num.classList.remove('pop');
        void num.offsetWidth;
        num.classList.add('pop');
      };
      show();
      ui.cancelCountdown = onTap;
      overlay.hidden = false;
      overlay.addEventListener('click', onTap);
      timer = setInterval(() => {
        n -= 1;
        if (n <= 0) finish(true);
        else show();
      }, COUNTDOWN_STEP_MS);
    });
  }

  /** The chip: 'on' (transport name), 'connecting', 'retrying', 'demo' or 'off'. */
  function setConn(kind) {
    const chip = $('connBtn');
    chip.classList.toggle('on', kind === 'on');
    chip.classList.toggle('warn', kind === 'connecting' || kind === 'retrying');
    const labels = { connecting: 'Connexion…', retrying: 'Reconnexion…', demo: 'Démo', off: 'Connecter' };
    const label = kind === 'on' ? String(link.transport?.label ?? '').split(' ')[0] : labels[kind] ?? labels.off;
    const news = kind === 'on' ? `Tapis connecté : ${label}` : CHIP_NEWS[kind] ?? CHIP_NEWS.off;
    if ($('connLbl').textContent !== label) announce(news);
    $('connLbl').textContent = label;
  }

  async function onStart() {
    // A countdown on screen or a start under way: a second tap (or Space) changes nothing.
    if (!link.connected || ui.cancelCountdown || ui.starting) return;
    if (state.latest?.belt === 'running') {
      app.link.command('pause');
      beep(520);
      return;
    }
    if (!(await countdown(3))) return;
    app.link.command('start', settings.target);
    beep(760);
    // The belt takes a few seconds to move: until it reports running, the button says it is starting.
    if (link.connected && state.latest?.belt !== 'running') beginStarting();
  }

  function beginStarting() {
    const timer = setTimeout(() => {
      endStarting();
      toast('Le tapis n’a pas démarré.');
      render();
    }, START_WAIT_MS);
    ui.starting = { timer };
    render();
  }

  function endStarting() {
    if (!ui.starting) return;
    clearTimeout(ui.starting.timer);
    ui.starting = null;
  }

  function onStop() {
    if (!link.connected) return;
    endStarting();
    app.link.command('stop');
    beep(400);
    render();
  }

  function showView(name) {
    for (const tab of document.querySelectorAll('.tab')) {
      const active = tab.dataset.view === name;
      tab.classList.toggle('active', active);
      if (active) tab.setAttribute('aria-current', 'page');
      else tab.removeAttribute('aria-current');
    }
    for (const view of document.querySelectorAll('.view')) view.classList.toggle('active', view.id === `view-${name}`);
    // Entries that arrived while the journal was hidden could not scroll it.
    if (name === 'debug' && ui.logFollow) $('log').scrollTop = $('log').scrollHeight;
  }

  /* ----- Réglages ----- */

  function bindSetting(selector, key, kind) {
    const el = document.querySelector(selector);
    if (kind === 'bool') el.checked = settings[key] === true;
    else el.value = String(settings[key]);
    el.addEventListener('change', () => {
      if (kind === 'bool') settings[key] = el.checked;
      else if (kind === 'num') settings[key] = Number(el.value);
      else settings[key] = el.value;
      saveSettings();
      if (key === 'demo') {
        if (el.checked) app.link.startDemo();
        else app.link.stopDemo();
      } else if (key === 'maxSpeed') {
        buildPresets();
        render();
      } else if (key === 'keepAwake') {
        app.wake.hold(state.walk.live !== null);
      } else if (key === 'theme') {
        applyTheme(document, settings.theme);
      }
      renderTarget();
    });
  }

  /** Names the download row after the platform the bridge reports ("linux/arm64"…). */
  function showBridge(platform) {
    const download = bridgeDownload(platform);
    if (!download) return;
    $('bridgeLbl').textContent = download.label;
    $('bridgeHint').textContent = download.hint;
    $('bridgeLink').setAttribute('download', download.file);
  }

  const BACK_SHOWN_MS = 4000;

  /**
   * The status line above the views, for as long as a lost link lasts: 'bridge' (the bridge is
   * unreachable; `retryAt` is the page time of the next try), 'treadmill' (it is being reconnected),
   * 'back' (shown a few seconds), or null (hidden).
   */
  function setLinkStatus(kind, retryAt = 0) {
    clearTimeout(ui.linkStatusTimer);
    ui.linkStatusTimer = null;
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
        if (left > 0) ui.linkStatusTimer = setTimeout(paint, 250);
      };
      paint();
    } else if (kind === 'back') {
      ui.linkStatusTimer = setTimeout(() => setLinkStatus(null), BACK_SHOWN_MS);
    }
  }

  function setNotice(text, warn = false) {
    const notice = $('notice');
    notice.classList.toggle('warn', warn);
    notice.textContent = text;
  }

  /** Ties every control to its action; called once. */
  function wire() {
    $('connBtn').addEventListener('click', () => app.link.onChip());
    $('startBtn').addEventListener('click', onStart);
    $('stopBtn').addEventListener('click', onStop);
    $('decBtn').addEventListener('click', () => setSpeed(settings.target - TARGET_STEP_KMH));
    $('incBtn').addEventListener('click', () => setSpeed(settings.target + TARGET_STEP_KMH));
    $('speedSlider').addEventListener('input', (e) => setSpeed(e.target.value));
    for (const tab of document.querySelectorAll('.tab')) tab.addEventListener('click', () => showView(tab.dataset.view));
    $('log').addEventListener('scroll', (e) => {
      if (e.target.clientHeight > 0) ui.logFollow = nearBottom(e.target);
    });
    $('copyBtn').addEventListener('click', copyLog);
    $('wipeBtn').addEventListener('click', () => app.journal.wipe());
    bindSetting('#setTransport', 'transport', 'str');
    bindSetting('#setMax', 'maxSpeed', 'num');
    bindSetting('#setWeight', 'weightKg', 'num');
    bindSetting('#setUser', 'userId', 'str');
    bindSetting('#setByte8', 'byte8', 'num');
    bindSetting('#setUnlock', 'unlock', 'bool');
    bindSetting('#setAwake', 'keepAwake', 'bool');
    bindSetting('#setBeep', 'beep', 'bool');
    bindSetting('#setDemo', 'demo', 'bool');
    bindSetting('#setTheme', 'theme', 'str');
    applyTheme(document, settings.theme);
    $('presetChoice').addEventListener('click', onPresetChoice);
    wireKeys(document, {
      isCounting: () => ui.cancelCountdown !== null,
      isOnTreadmill: () => $('view-tapis').classList.contains('active'),
      handlers: {
        toggle: onStart,
        faster: () => setSpeed(settings.target + TARGET_STEP_KMH),
        slower: () => setSpeed(settings.target - TARGET_STEP_KMH),
        cancel: () => ui.cancelCountdown?.(),
      },
    });
    buildPresets();
  }

  return { toast, saveSettings, render, renderTarget, renderLog, setConn, setLinkStatus, setNotice, showBridge, wire };
}
