// Ambla control page: settings, journal, the treadmill link (Web Bluetooth,
// the ambla bridge, or the demo), the screens and their controls.
// Loaded by index.html as a module; frames come from protocol.js, the bridge from bridge.js.

import {
  TRANSPORTS, SVC, NAME_PREFIXES, asBytes, envelope, hex,
  buildQuery, buildCommand, buildUnlock, buildStatus, parseStatus,
} from './protocol.js';
import { probeBridge } from './bridge.js';

const STORE = 'ambla.settings.v1';
const DEFAULTS = Object.freeze({
  transport: 'auto',
  maxSpeed: 6,
  weightKg: 80,
  userId: '40271139785',
  byte8: 5,
  unlock: false,
  keepAwake: true,
  beep: true,
  demo: false,
  target: 3,
});

const LOG_LIMIT = 400;
const POLL_MS = 1000;
const SILENCE_MS = 1400;
const SPEED_DEBOUNCE_MS = 220;
const UNLOCK_PAUSE_MS = 120;
const COUNTDOWN_STEP_MS = 700;
const TOAST_MS = 3200;
const RING_CIRCUMFERENCE = 2 * Math.PI * 88;
const BLUEFY_URL = 'https://apps.apple.com/app/bluefy-web-ble-browser/id1492822055';

const BELT_LABELS = { running: 'En marche', paused: 'En pause', starting: 'Démarrage', stopped: 'Arrêté' };

const $ = (id) => document.getElementById(id);

/* ---------- Settings ---------- */

const settings = loadSettings();

function loadSettings() {
  const s = { ...DEFAULTS };
  try {
    const stored = JSON.parse(localStorage.getItem(STORE) ?? '{}');
    if (stored && typeof stored === 'object' && !Array.isArray(stored)) {
      // Own keys only: a stored "__proto__" must not become the record's prototype.
      for (const [key, value] of Object.entries(stored)) if (key !== '__proto__') s[key] = value;
    }
  } catch {
    // Unreadable storage or a damaged record: the defaults stand.
  }
  return s;
}

let storageWarned = false;

function saveSettings() {
  try {
    localStorage.setItem(STORE, JSON.stringify(settings));
    storageWarned = false;
  } catch {
    // Keep working with the values in memory, but say once that they will not survive a reload.
    if (!storageWarned) toast('Réglages non enregistrés : stockage du navigateur indisponible.');
    storageWarned = true;
  }
}

/* ---------- Page-wide link state ---------- */

let device = null;
let server = null;
let transport = null;
let notifyChar = null;
let writeChar = null;
let connected = false;
let bridge = null;
let seq = 0;
let latest = null;
let lastFrameAt = 0;
let pollTimer = null;
let queue = Promise.resolve();
let sim = null;
let live = null;
let wakeLock = null;
// A chooser or connection attempt in progress; a second tap on the chip is ignored meanwhile.
let linking = false;
let speedTimer = null;

/* ---------- Journal ---------- */

const logLines = [];
let logPending = false;

function log(dir, text) {
  logLines.push({ dir, text: String(text), at: new Date().toTimeString().slice(0, 8) });
  if (logLines.length > LOG_LIMIT) logLines.splice(0, logLines.length - LOG_LIMIT);
  renderLog();
}

function renderLog() {
  if (logPending) return;
  logPending = true;
  requestAnimationFrame(paintLog);
}

function escapeHtml(s) {
  return String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

const LOG_CLASS = { '→': 'out', '!': 'err' };

// Whether the journal keeps the newest entry in sight. A hidden box measures
// nothing, so the last answer from a visible one (or from the user's scrolling) stands.
let logFollow = true;

const nearBottom = (box) => box.scrollHeight - box.scrollTop - box.clientHeight < 60;

function paintLog() {
  logPending = false;
  const box = $('log');
  const following = box.clientHeight > 0 ? nearBottom(box) : logFollow;
  logFollow = following;
  box.innerHTML = logLines
    .map((e) => {
      const mark = e.dir === 'i' ? '   ' : `${escapeHtml(e.dir)} `;
      return `<span class="${LOG_CLASS[e.dir] ?? ''}">${e.at} ${mark}${escapeHtml(e.text)}</span>`;
    })
    .join('\n');
  if (following) box.scrollTop = box.scrollHeight;
}

async function copyLog() {
  const text = logLines.map((e) => `${e.at} ${e.dir} ${e.text}`).join('\n');
  try {
    await navigator.clipboard.writeText(text);
    toast('Journal copié.');
  } catch {
    toast('Copie impossible.');
  }
}

function wipeLog() {
  logLines.length = 0;
  renderLog();
}

/* ---------- Small shared utilities ---------- */

let toastTimer = null;

function toast(msg) {
  const el = $('toast');
  el.textContent = msg;
  el.classList.add('show');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => el.classList.remove('show'), TOAST_MS);
}

let audio = null;

function beep(freq) {
  if (!settings.beep) return;
  try {
    const Ctx = window.AudioContext || window.webkitAudioContext;
    audio ??= new Ctx();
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

/** French number text: fixed decimals, comma, no grouping. */
function fr(n, digits = 1) {
  return Number(n).toFixed(digits).replace('.', ',');
}

/** Clock-style duration: 0:07, 59:59, 1:05:09. */
function fmtDuration(seconds) {
  let s = Math.round(Number(seconds));
  if (!(s > 0)) s = 0;
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = String(s % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${sec}` : `${m}:${sec}`;
}

async function acquireWakeLock() {
  if (!settings.keepAwake || !('wakeLock' in navigator)) return;
  try {
    wakeLock = await navigator.wakeLock.request('screen');
  } catch {
    // Refused (hidden page, power saving): the screen may sleep, nothing else changes.
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/* ---------- Treadmill link ---------- */

async function connect() {
  if (settings.demo) {
    startSim();
    return;
  }
  if (bridge) {
    if (bridge.info?.ble?.available !== true) {
      toast('Aucun Bluetooth sur l’ordinateur qui héberge le pont.');
      return;
    }
    device = bridge.device();
    await openDevice();
    return;
  }
  if (!navigator.bluetooth) {
    toast('Bluetooth Web indisponible sur ce navigateur.');
    return;
  }
  let chosen;
  try {
    chosen = await navigator.bluetooth.requestDevice({
      filters: [...NAME_PREFIXES.map((namePrefix) => ({ namePrefix })), { services: [SVC.pitpat] }],
      optionalServices: Object.values(SVC),
    });
  } catch (err) {
    // NotFoundError is the user closing the chooser: nothing to say.
    if (err?.name !== 'NotFoundError') toast('Sélection annulée.');
    return;
  }
  device = chosen;
  await openDevice();
}

async function openDevice() {
  setConn('connecting');
  try {
    server = await device.gatt.connect();
    const t = await selectTransport(server);
    if (sim) {
      // The demo was switched on while this treadmill was connecting: it keeps the page.
      device.gatt.disconnect();
      return;
    }
    if (!t) throw new Error('Aucun service Bluetooth connu sur cet appareil.');
    transport = t;
    notifyChar = t.notify;
    writeChar = t.write;
    notifyChar.addEventListener('characteristicvaluechanged', onNotify);
    await notifyChar.startNotifications();
    device.addEventListener('gattserverdisconnected', onGone);
    connected = true;
    lastFrameAt = performance.now();
    setConn('on');
    render();
    log('i', `connecté — ${t.label} (${shortUuid(notifyChar.uuid)} / ${shortUuid(writeChar.uuid)})`);
    if (settings.unlock) {
      // Sent bare on every transport and outside the sequence numbering.
      await send(buildUnlock(), 'déverrouillage');
      await sleep(UNLOCK_PAUSE_MS);
    }
    sendQuery();
    if (connected) startPolling();
    acquireWakeLock();
  } catch (err) {
    log('!', err?.message || String(err));
    // A demo started meanwhile owns the chip and the link state.
    if (sim) return;
    toast(err?.message || 'Connexion impossible.');
    setConn('off');
    connected = false;
  }
}

const shortUuid = (uuid) => String(uuid).slice(4, 8);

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
  const rows = settings.transport === 'auto' || bridge ? TRANSPORTS : TRANSPORTS.filter((t) => t.id === settings.transport);
  for (const row of rows) {
    const service = byUuid.get(row.service);
    if (!service) continue;
    let chars;
    try {
      chars = await service.getCharacteristics();
    } catch {
      continue;
    }
    const notify = chars.find((c) => c.properties.notify || c.properties.indicate) ?? chars.find((c) => c.uuid === row.notify);
    const write = chars.find((c) => c.properties.write || c.properties.writeWithoutResponse) ?? chars.find((c) => c.uuid === row.write);
    if (notify && write) return { ...row, notify, write };
  }
  return null;
}

function onNotify(event) {
  ingest(asBytes(event.target.value), true);
}

function ingest(bytes, logIt) {
  const b = asBytes(bytes);
  if (logIt) log('←', hex(b));
  const st = parseStatus(b);
  if (!st.frame) {
    if (logIt) log('!', st.error);
    return;
  }
  if (!st.checksumOk) log('!', 'somme de contrôle invalide');
  lastFrameAt = performance.now();
  latest = st;
  trackSession(st);
  render();
}

function onGone() {
  connected = false;
  stopPolling();
  if (live && live.last) finishSession(live.last);
  setConn('off');
  log('!', 'déconnecté');
  toast('Tapis déconnecté.');
  render();
}

function onChip() {
  if (connected && transport?.id === 'demo') {
    stopDemo();
    return;
  }
  if (connected) {
    // The link-loss event that follows does the rest.
    if (device?.gatt?.connected) device.gatt.disconnect();
    return;
  }
  if (linking) return;
  linking = true;
  connect()
    .catch((err) => toast(err?.message || 'Connexion impossible.'))
    .finally(() => { linking = false; });
}

/** Queues one write after the previous one; never fails, a failure is journalled. */
function send(bytes, note) {
  const data = Uint8Array.from(asBytes(bytes));
  log('→', note ? `${hex(data)}   ${note}` : hex(data));
  queue = queue
    .then(() => rawWrite(data))
    .catch((err) => log('!', err?.message || String(err)));
  return queue;
}

async function rawWrite(bytes) {
  const c = writeChar;
  if (!c) return;
  if (c.properties?.writeWithoutResponse && c.writeValueWithoutResponse) await c.writeValueWithoutResponse(bytes);
  else if (c.writeValueWithResponse) await c.writeValueWithResponse(bytes);
  else await c.writeValue(bytes);
}

function wrap(bytes) {
  if (!transport?.enveloped) return bytes;
  return envelope(bytes, seq++);
}

function sendQuery() {
  if (!connected || !transport) return;
  // Every query takes a number, even where the bare transport does not send it.
  const q = buildQuery(transport.enveloped, seq);
  seq++;
  send(q, 'état');
}

function startPolling() {
  stopPolling();
  pollTimer = setInterval(() => {
    if (connected && performance.now() - lastFrameAt > SILENCE_MS) sendQuery();
  }, POLL_MS);
}

function stopPolling() {
  clearInterval(pollTimer);
  pollTimer = null;
}

function command(type, speedKmh) {
  if (settings.demo && sim) {
    simCommand(type, speedKmh);
    return;
  }
  if (!connected) {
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
    toast(err.message);
    return;
  }
  send(wrap(frame), type);
}

function setSpeed(kmh) {
  settings.target = Math.round(Number(kmh) * 10) / 10;
  saveSettings();
  renderTarget();
  // One frame for a whole drag or burst of taps, and only while the belt runs.
  clearTimeout(speedTimer);
  speedTimer = setTimeout(() => {
    speedTimer = null;
    if (latest && latest.belt === 'running') command('set_speed', settings.target);
  }, SPEED_DEBOUNCE_MS);
}

/* ---------- Screens ---------- */

function render() {
  const st = latest;
  const belt = st?.belt ?? 'stopped';
  document.body.dataset.belt = belt;
  const speed = Number(st?.speedKmh ?? 0);
  $('speedVal').textContent = fr(speed, 1);
  $('beltLbl').textContent = connected ? BELT_LABELS[belt] ?? BELT_LABELS.stopped : 'Hors ligne';
  const max = Number(settings.maxSpeed);
  const pct = max > 0 ? Math.min(1, Math.max(0, speed / max)) : 0;
  $('ring').style.strokeDashoffset = String(RING_CIRCUMFERENCE * (1 - pct));
  $('mDist').textContent = fr((st?.distanceM ?? 0) / 1000, 2);
  $('mTime').textContent = fmtDuration(st?.durationS ?? 0);
  $('mSteps').textContent = String(Math.round(st?.steps ?? 0));
  $('mKcal').textContent = String(Math.round(st?.kcal ?? 0));
  const startBtn = $('startBtn');
  startBtn.textContent = belt === 'running' ? 'Pause' : belt === 'paused' ? 'Reprendre' : 'Démarrer';
  startBtn.disabled = !connected;
  $('stopBtn').disabled = !connected;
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

function setConn(state) {
  const chip = $('connBtn');
  chip.classList.toggle('on', state === 'on');
  chip.classList.toggle('warn', state === 'connecting');
  const labels = { connecting: 'Connexion…', demo: 'Démo', off: 'Connecter' };
  $('connLbl').textContent = state === 'on' ? String(transport?.label ?? '').split(' ')[0] : labels[state] ?? labels.off;
}

async function onStart() {
  if (!connected) return;
  if (latest?.belt === 'running') {
    command('pause');
    beep(520);
    return;
  }
  if (!(await countdown(3))) return;
  command('start', settings.target);
  beep(760);
}

function onStop() {
  if (!connected) return;
  command('stop');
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
  if (name === 'debug' && logFollow) $('log').scrollTop = $('log').scrollHeight;
}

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
      if (el.checked) startSim();
      else stopDemo();
    } else if (key === 'maxSpeed') {
      buildPresets();
      render();
    } else if (key === 'keepAwake' && el.checked) {
      acquireWakeLock();
    }
    renderTarget();
  });
}

function wireControls() {
  $('connBtn').addEventListener('click', onChip);
  $('startBtn').addEventListener('click', onStart);
  $('stopBtn').addEventListener('click', onStop);
  $('decBtn').addEventListener('click', () => setSpeed(settings.target - 0.1));
  $('incBtn').addEventListener('click', () => setSpeed(settings.target + 0.1));
  $('speedSlider').addEventListener('input', (e) => setSpeed(e.target.value));
  for (const tab of document.querySelectorAll('.tab')) tab.addEventListener('click', () => showView(tab.dataset.view));
  $('log').addEventListener('scroll', (e) => {
    if (e.target.clientHeight > 0) logFollow = nearBottom(e.target);
  });
  $('copyBtn').addEventListener('click', copyLog);
  $('wipeBtn').addEventListener('click', wipeLog);
  $('exportBtn').addEventListener('click', exportCsv);
  $('clearBtn').addEventListener('click', clearHistory);
  $('history').addEventListener('click', onHistoryTap);
  bindSetting('#setTransport', 'transport', 'str');
  bindSetting('#setMax', 'maxSpeed', 'num');
  bindSetting('#setWeight', 'weightKg', 'num');
  bindSetting('#setUser', 'userId', 'str');
  bindSetting('#setByte8', 'byte8', 'num');
  bindSetting('#setUnlock', 'unlock', 'bool');
  bindSetting('#setAwake', 'keepAwake', 'bool');
  bindSetting('#setBeep', 'beep', 'bool');
  bindSetting('#setDemo', 'demo', 'bool');
}

/* ---------- Page start ---------- */

function isIos() {
  return /iPad|iPhone|iPod/.test(navigator.userAgent) || (navigator.platform === 'MacIntel' && navigator.maxTouchPoints > 1);
}

function setNotice(text, warn = false) {
  const notice = $('notice');
  notice.classList.toggle('warn', warn);
  notice.textContent = text;
}

async function boot() {
  bridge = await probeBridge();
  if (bridge) {
    document.body.dataset.bridge = 'on';
    bridge.onLog((level, message) => log(level === '!' ? '!' : 'i', message));
    $('setTransport').disabled = true;
    $('transportHint').textContent = 'Détecté automatiquement par le pont.';
    if (bridge.info?.ble?.available !== true) {
      setNotice('Le pont tourne, mais l’ordinateur n’a pas de Bluetooth utilisable. Le mode démonstration reste disponible.', true);
    } else if (settings.demo) {
      startSim();
    } else {
      setNotice('Pont local : c’est l’ordinateur qui parle au tapis. Allume-le, puis « Connecter ». Garde cette page ouverte pendant la séance.');
    }
    return;
  }
  if (!navigator.bluetooth) {
    if (isIos()) {
      setNotice('', true);
      const link = document.createElement('a');
      link.href = BLUEFY_URL;
      link.target = '_blank';
      link.rel = 'noopener';
      link.textContent = 'Bluefy';
      $('notice').append(
        'Safari, Chrome et Brave sur iPhone ne gèrent pas le Bluetooth. Ouvre cette page dans ',
        link,
        ' (gratuit sur l’App Store), puis reviens ici depuis Bluefy.',
      );
    } else {
      setNotice('Ce navigateur ne gère pas le Bluetooth Web. Utilise Chrome ou Edge sur Android, ou Chrome sur ordinateur.', true);
    }
    return;
  }
  if (settings.demo) startSim();
  else setNotice('Allume le tapis, puis « Connecter ». Garde le téléphone à portée pendant la séance.');
}

function onVisible() {
  if (document.visibilityState !== 'visible') return;
  acquireWakeLock();
  if (connected && transport && transport.id !== 'demo') sendQuery();
}

/* ---------- Walking sessions ----------
 * Status frames become sessions: open on the first running frame, closed on a
 * stopped frame, a lost link or the end of the demo; kept ones go to storage. */

const SESSIONS = 'ambla.sessions.v1';
const SESSION_LIMIT = 500;
const KEEP_MIN_S = 20;
const KEEP_MIN_M = 20;
const WEEK_MS = 7 * 24 * 60 * 60 * 1000;
const CSV_HEADER = ['date', 'duree_s', 'distance_m', 'pas', 'kcal', 'vitesse_moyenne_kmh'];
const CSV_URL_LIFE_MS = 2000;

/** The stored list, newest first; anything that is not a list reads as none (and is left in place). */
function loadSessions() {
  try {
    const list = JSON.parse(localStorage.getItem(SESSIONS) ?? '[]');
    return Array.isArray(list) ? list : [];
  } catch {
    return [];
  }
}

/** Stores the first 500 records of `list`; false when the browser refuses (storage full or disabled). */
function saveSessions(list) {
  try {
    localStorage.setItem(SESSIONS, JSON.stringify(list.slice(0, SESSION_LIMIT)));
    return true;
  } catch {
    return false;
  }
}

const HISTORY_UNCHANGED = 'Historique non modifié : stockage du navigateur indisponible.';

/** Every decoded status record, in arrival order. */
function trackSession(st) {
  if (st.belt === 'running') {
    live ??= {
      start: Date.now(),
      base: { steps: st.steps, dist: st.distanceM, dur: st.durationS, kcal: st.kcal },
      speedSum: 0,
      n: 0,
      last: null,
    };
    live.last = st;
    live.speedSum += st.speedKmh;
    live.n += 1;
  } else if (st.belt === 'stopped' && live) {
    // Some treadmills zero their counters in the stop frame: the last running one holds the walk.
    finishSession(live.last);
  }
}

/** Closes the walking session in progress on `st`, its last running frame. */
function finishSession(st) {
  const session = live;
  live = null;
  if (!session || !st) return;
  // A treadmill that reset its counters mid-walk gives nothing rather than a negative figure.
  const gain = (now, then) => Math.max(0, Number(now) - Number(then)) || 0;
  const durationS = gain(st.durationS, session.base.dur);
  const distanceM = gain(st.distanceM, session.base.dist);
  if (durationS < KEEP_MIN_S && distanceM < KEEP_MIN_M) return;
  const record = {
    id: session.start,
    start: session.start,
    end: Date.now(),
    durationS: Math.round(durationS),
    distanceM: Math.round(distanceM),
    steps: Math.round(gain(st.steps, session.base.steps)),
    kcal: Math.round(gain(st.kcal, session.base.kcal)),
    avgKmh: Math.round((session.speedSum / session.n) * 10) / 10,
  };
  const list = loadSessions();
  list.unshift(record);
  // Each walk that cannot be kept is worth saying so: it is gone with the page.
  if (!saveSessions(list)) toast('Séance non enregistrée : stockage du navigateur plein ou indisponible.');
  renderHistory();
}

// Stored records are read defensively: a hand-edited or foreign entry must not
// break the view or the export, and is kept as it is.
const isRecord = (s) => s !== null && typeof s === 'object';
const figure = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const validTime = (t) => typeof t === 'number' && Number.isFinite(new Date(t).getTime());

/** Redraws the "Séances" view from storage. */
function renderHistory() {
  const list = loadSessions();
  const records = list.filter(isRecord);
  const since = Date.now() - WEEK_MS;
  const week = records.filter((s) => figure(s.start) >= since);
  const weekM = week.reduce((sum, s) => sum + figure(s.distanceM), 0);
  $('sWeek').textContent = fr(weekM / 1000, 1);
  $('sCount').textContent = String(week.length);
  $('sAvg').textContent = fr(week.length ? weekM / week.length / 1000 : 0, 1);

  const box = $('history');
  if (!records.length) {
    const empty = document.createElement('div');
    empty.className = 'empty';
    empty.append('Aucune séance enregistrée.', document.createElement('br'), 'Elles s’ajoutent ici à l’arrêt du tapis.');
    box.replaceChildren(empty);
    return;
  }
  const when = new Intl.DateTimeFormat('fr-FR', {
    weekday: 'short', day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit',
  });
  box.replaceChildren(...records.map((s) => historyCard(s, when)));
}

function historyCard(s, when) {
  const part = (tag, className, text) => {
    const el = document.createElement(tag);
    el.className = className;
    if (text !== undefined) el.textContent = text;
    return el;
  };
  const card = part('div', 'entry');
  card.append(
    part('div', 'when', validTime(s.start) ? when.format(s.start) : '—'),
    part('div', 'nums', [
      fmtDuration(figure(s.durationS)),
      `${figure(s.steps)} pas`,
      `${figure(s.kcal)} kcal`,
      `${fr(figure(s.avgKmh), 1)} km/h`,
    ].join(' · ')),
  );
  const big = part('div', 'big', fr(figure(s.distanceM) / 1000, 2));
  big.append(part('small', '', 'km'));
  const del = part('button', 'del', 'supprimer');
  del.type = 'button';
  del.dataset.del = String(s.id);
  card.append(big, del);
  return card;
}

/** Taps in the history list; a tapped "supprimer" carries the session id in data-del. */
function onHistoryTap(event) {
  const id = event.target.closest?.('[data-del]')?.dataset.del;
  if (id === undefined) return;
  const list = loadSessions();
  const kept = list.filter((s) => !isRecord(s) || String(s.id) !== id);
  if (kept.length !== list.length && !saveSessions(kept)) toast(HISTORY_UNCHANGED);
  renderHistory();
}

/** "Tout effacer". */
function clearHistory() {
  if (!window.confirm('Effacer tout l’historique des séances ?')) return;
  if (!saveSessions([])) toast(HISTORY_UNCHANGED);
  renderHistory();
}

// No quoting in the file: only numbers reach a field, so nothing can carry a separator.
const csvNumber = (v) => (typeof v === 'number' && Number.isFinite(v) ? String(v) : '');
const csvDate = (t) => (validTime(t) ? new Date(t).toISOString() : '');

/** "Exporter CSV": the stored list as a UTF-8 file with a byte order mark, for spreadsheets. */
function exportCsv() {
  const records = loadSessions().filter(isRecord);
  if (!records.length) {
    toast('Aucune séance à exporter.');
    return;
  }
  const rows = records.map((s) => [
    csvDate(s.start),
    ...[s.durationS, s.distanceM, s.steps, s.kcal, s.avgKmh].map(csvNumber),
  ].join(';'));
  const text = [CSV_HEADER.join(';'), ...rows].join('\n');
  const blob = new Blob(['\uFEFF', text], { type: 'text/csv;charset=utf-8' });
  const url = URL.createObjectURL(blob);
  const now = new Date();
  const day = [
    String(now.getUTCFullYear()).padStart(4, '0'),
    String(now.getUTCMonth() + 1).padStart(2, '0'),
    String(now.getUTCDate()).padStart(2, '0'),
  ].join('-');
  const link = document.createElement('a');
  link.href = url;
  link.download = `seances-ambla-${day}.csv`;
  link.click();
  // The download has taken its copy long before this.
  setTimeout(() => URL.revokeObjectURL(url), CSV_URL_LIFE_MS);
}

/* ---------- Demo simulator ----------
 * A belt simulated in the page: it answers the actions like a treadmill and
 * feeds real status frames through ingest, so screens and sessions behave the same. */

const SIM_TICK_MS = 250;
const SIM_STEP_S = 0.25;
const SIM_ACCEL_KMH = 0.2;
const SIM_COAST_KMH = 0.35;
const SIM_SNAP_KMH = 0.03;
const STRIDE_M = 1.15;
const DEMO_TRANSPORT = Object.freeze({ id: 'demo', label: 'Démonstration', enveloped: false });

/** Starts (or restarts) the simulated treadmill, with its counters at zero. */
function startSim() {
  stopSim();
  releaseTreadmill();
  connected = true;
  transport = DEMO_TRANSPORT;
  sim = { speed: 0, distance: 0, steps: 0, kcal: 0, duration: 0, belt: 'stopped', timer: null };
  setConn('demo');
  log('i', 'mode démonstration');
  // Shows a connected, stopped belt, and closes a session left open by what came before.
  ingest(buildStatus(), true);
  sim.timer = setInterval(simTick, SIM_TICK_MS);
}

// A real treadmill still connected when the demo takes over would feed the same
// screens and session: it is let go, quietly, so its loss is not reported either.
function releaseTreadmill() {
  if (!connected || transport?.id === 'demo') return;
  stopPolling();
  notifyChar?.removeEventListener('characteristicvaluechanged', onNotify);
  device?.removeEventListener('gattserverdisconnected', onGone);
  if (device?.gatt?.connected) device.gatt.disconnect();
}

/** Stops the simulator's tick and drops `sim`. */
function stopSim() {
  if (sim) clearInterval(sim.timer);
  sim = null;
}

/** One 0.25 s step of the belt, whatever the real interval was. */
function simTick() {
  const s = sim;
  if (!s) return;
  // Read at every tick: a new target acts before its "set_speed" arrives.
  const target = Number(settings.target);
  if (s.belt === 'running') {
    s.speed += Math.max(-SIM_ACCEL_KMH, Math.min(SIM_ACCEL_KMH, target - s.speed));
    if (Math.abs(target - s.speed) < SIM_SNAP_KMH) s.speed = target;
    s.duration += SIM_STEP_S;
    const metres = ((s.speed * 1000) / 3600) * SIM_STEP_S;
    s.distance += metres;
    s.steps += metres / STRIDE_M;
    s.kcal += metres * 0.0006 * Number(settings.weightKg) * 0.35;
  } else {
    s.speed = Math.max(0, s.speed - SIM_COAST_KMH);
  }
  ingest(buildStatus({
    speedKmh: s.speed,
    targetKmh: target,
    distanceM: s.distance,
    steps: s.steps,
    kcal: s.kcal,
    durationS: s.duration,
    belt: s.belt,
    maxKmh: settings.maxSpeed,
  }), false);
}

/** Actions handed over by `command` while the demo runs; the belt follows at the next tick. */
function simCommand(type, speedKmh) {
  if (!sim) return;
  const speed = Number(speedKmh);
  const given = Number.isFinite(speed) && speed !== 0;
  if (type === 'start') {
    sim.belt = 'running';
    if (given) settings.target = speed;
  } else if (type === 'pause') {
    sim.belt = 'paused';
  } else if (type === 'stop') {
    sim.belt = 'stopped';
  } else if (type === 'set_speed' && Number.isFinite(speed)) {
    settings.target = speed;
  }
  log('→', `simulation ${type}${given ? ` ${fr(speed, 1)}` : ''}`);
}

/** Chip tap during the demo, or the demo setting switched off. */
function stopDemo() {
  stopSim();
  connected = false;
  if (live && live.last) finishSession(live.last);
  setConn('off');
  render();
}

/* ---------- Start ---------- */

document.addEventListener('visibilitychange', onVisible);
wireControls();
buildPresets();
renderHistory();
render();
renderLog();
boot().catch((err) => log('!', err?.message || String(err)));
window.addEventListener('pagehide', () => {
  if (settings.demo) stopSim();
});
// Back from the back-forward cache, a demo stopped on the way out starts afresh.
window.addEventListener('pageshow', (event) => {
  if (event.persisted && settings.demo && connected && transport?.id === 'demo' && !sim) startSim();
});

if ('serviceWorker' in navigator) {
  const register = () => navigator.serviceWorker.register('./sw.js').catch(() => {});
  if (document.readyState === 'complete') register();
  else window.addEventListener('load', register, { once: true });
}

// Diagnostic handle for the developer console.
Object.defineProperty(window, '__ambla', {
  value: Object.freeze({
    ingest: (bytes) => ingest(bytes, true),
    buildStatus,
    get latest() { return latest ?? null; },
    get settings() { return settings; },
  }),
  enumerable: true,
});

export { fr, fmtDuration, escapeHtml };
