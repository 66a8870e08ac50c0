// The "Tapis", "Réglages" and "Journal" views: live figures, target speed, start and stop, the connection
// chip, the settings form, tabs, toasts, sounds and the journal's painting. Created once by app.js.

import { storeSettings } from './state.js';
import { escapeHtml, fmtDuration, fr } from './format.js';

const SPEED_DEBOUNCE_MS = 220;
const COUNTDOWN_STEP_MS = 700;
const TOAST_MS = 3200;
const RING_CIRCUMFERENCE = 2 * Math.PI * 88;
const BELT_LABELS = { running: 'En marche', paused: 'En pause', starting: 'Démarrage', stopped: 'Arrêté' };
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

  function toast(msg) {
    const el = $('toast');
    el.textContent = msg;
    el.classList.add('show');
    clearTimeout(ui.toastTimer);
    ui.toastTimer = setTimeout(() => el.classList.remove('show'), TOAST_MS);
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
    const st = state.latest;
    const belt = st?.belt ?? 'stopped';
    document.body.dataset.belt = belt;
    const speed = Number(st?.speedKmh ?? 0);
    $('speedVal').textContent = fr(speed, 1);
    $('beltLbl').textContent = link.connected ? BELT_LABELS[belt] ?? BELT_LABELS.stopped : 'Hors ligne';
    const max = Number(settings.maxSpeed);
    const pct = max > 0 ? Math.min(1, Math.max(0, speed / max)) : 0;
    $('ring').style.strokeDashoffset = String(RING_CIRCUMFERENCE * (1 - pct));
    $('mDist').textContent = fr((st?.distanceM ?? 0) / 1000, 2);
    $('mTime').textContent = fmtDuration(st?.durationS ?? 0);
    $('mSteps').textContent = String(Math.round(st?.steps ?? 0));
    $('mKcal').textContent = String(Math.round(st?.kcal ?? 0));
    const startBtn = $('startBtn');
    startBtn.textContent = belt === 'running' ? 'Pause' : belt === 'paused' ? 'Reprendre' : 'Démarrer';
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
    const max = Number(settings.maxSpeed);
    let values = [2, 3, 4, 5, 6].filter((v) => v <= max);
    if (!values.length) values = [max];
    const buttons = values.map((v) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'preset';
      b.textContent = fr(v, 0);
      b.dataset.value = String(v);
      b.addEventListener('click', () => setSpeed(v));
      return b;
    });
    $('presets').replaceChildren(...buttons);
    renderTarget();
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
      overlay.hidden = false;
      overlay.addEventListener('click', onTap);
      timer = setInterval(() => {
        n -= 1;
        if (n <= 0) finish(true);
        else show();
      }, COUNTDOWN_STEP_MS);
    });
  }

  /** The chip: 'on' (transport name), 'connecting', 'demo' or 'off'. */
  function setConn(kind) {
    const chip = $('connBtn');
    chip.classList.toggle('on', kind === 'on');
    chip.classList.toggle('warn', kind === 'connecting');
    const labels = { connecting: 'Connexion…', demo: 'Démo', off: 'Connecter' };
    $('connLbl').textContent = kind === 'on' ? String(link.transport?.label ?? '').split(' ')[0] : labels[kind] ?? labels.off;
  }

  async function onStart() {
    if (!link.connected) return;
    if (state.latest?.belt === 'running') {
      app.link.command('pause');
      beep(520);
      return;
    }
    if (!(await countdown(3))) return;
    app.link.command('start', settings.target);
    beep(760);
  }

  function onStop() {
    if (!link.connected) return;
    app.link.command('stop');
    beep(400);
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
      } else if (key === 'keepAwake' && el.checked) {
        app.wake.acquire();
      }
      renderTarget();
    });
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
    $('decBtn').addEventListener('click', () => setSpeed(settings.target - 0.1));
    $('incBtn').addEventListener('click', () => setSpeed(settings.target + 0.1));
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
    buildPresets();
  }

  return { toast, render, renderTarget, renderLog, setConn, setNotice, wire };
}
