// Bridge adapter: when the page is served by the ambla bridge, the PC holds the
// Bluetooth link and this module makes it look like a Web Bluetooth device over
// the bridge's WebSocket. Used by app.js and link.js; no DOM. WebSocket and fetch default
// to the page's globals and can be replaced (tests hand in fakes).

import { TRANSPORTS, asBytes, hex } from './protocol.js';

// The layout a bridged device shows until the bridge says which one the treadmill has.
const PITPAT = TRANSPORTS[0];
const OPEN_LIMIT_MS = 8000;
const REQUEST_LIMIT_MS = 45000;
const WS_OPEN = 1;

/**
 * Reads hex payload text leniently: keeps only hex digits, pairs them in
 * order, and drops a last unpaired digit.
 */
export function toBytes(text) {
  const digits = String(text ?? '').replace(/[^0-9a-fA-F]/g, '');
  const out = new Uint8Array(digits.length >> 1);
  for (let i = 0; i < out.length; i++) out[i] = parseInt(digits.slice(2 * i, 2 * i + 2), 16);
  return out;
}

// Pairing: a browser off the bridge's own computer shows the bridge's code on the WebSocket
// upgrade, as a subprotocol, so that it never sits in a URL, a log or a Referer. The QR code
// carries it in the fragment (#code=K7F2-9QXD), which stays in the phone.
export const PAIRING_KEY = 'ambla.pairing.v1';
const PAIRING_ALPHABET = '23456789ABCDEFGHJKLMNPQRSTUVWXYZ';
const PAIRING_CLOSES = {
  4001: ['required', 'code d’appairage requis'],
  4003: ['wrong', 'code d’appairage erroné'],
  4029: ['waiting', 'trop de codes erronés : attends une minute'],
};

/** "k7f2 9qxd" or "K7F2-9QXD" as the bare code "K7F29QXD", or null when it cannot be one. */
export function normalizePairingCode(text) {
  const bare = String(text ?? '').replace(/[-\s.]/g, '').toUpperCase();
  if (bare.length !== 8) return null;
  for (const c of bare) if (!PAIRING_ALPHABET.includes(c)) return null;
  return bare;
}

/**
 * The code of this bridge: taken from the address's fragment when it came from the QR code
 * (kept, then removed from the address bar and the history entry), else the one kept before.
 * @param {{location?: Location, history?: History, storage?: Storage}} env
 */
export function takePairingCode(env = {}) {
  const loc = env.location ?? globals().location;
  const hist = env.history ?? globals().history;
  const storage = env.storage ?? globals().localStorage;
  const match = /^#code=([^&]*)$/.exec(loc?.hash ?? '');
  if (match) {
    const code = normalizePairingCode(decodeURIComponent(match[1]));
    try { hist?.replaceState(hist.state, '', `${loc.pathname}${loc.search}`); } catch { /* no history */ }
    if (code) {
      savePairingCode(code, storage);
      return code;
    }
  }
  try { return normalizePairingCode(storage?.getItem(PAIRING_KEY)); } catch { return null; }
}

/** Keeps the code for this page's origin (its storage is the origin's own). */
export function savePairingCode(code, storage = globals().localStorage) {
  try { storage?.setItem(PAIRING_KEY, code); } catch { /* private mode: kept for this visit only */ }
}

function globals() {
  return typeof globalThis !== 'undefined' ? globalThis : {};
}

/**
 * Asks the server whether it is the bridge. Resolves to a Bridge, or to null
 * when the page comes from anything else (plain web server, file, offline).
 * @param {{fetch?: Function, WebSocket?: Function, location?: {protocol: string, host: string}}} env
 */
export async function probeBridge(env = {}) {
  return (await findBridge(env)).bridge;
}

/**
 * Like probeBridge, and says whether the server could be reached at all: `unreachable` is true when
 * the request itself failed (no network, server stopped), as opposed to a server that is not the bridge.
 * @returns {Promise<{bridge: Bridge|null, unreachable: boolean}>}
 */
export async function findBridge(env = {}) {
  const doFetch = env.fetch ?? globals().fetch?.bind(globals());
  if (!doFetch) return { bridge: null, unreachable: false };
  let res;
  try {
    res = await doFetch('api/info', { cache: 'no-store', headers: { Accept: 'application/json' } });
  } catch {
    return { bridge: null, unreachable: true };
  }
  try {
    if (!res.ok) return { bridge: null, unreachable: false };
    if (!String(res.headers.get('content-type') ?? '').includes('json')) return { bridge: null, unreachable: false };
    const info = await res.json();
    if (!info || info.bridge !== true) return { bridge: null, unreachable: false };
    return { bridge: new Bridge(info, env), unreachable: false };
  } catch {
    return { bridge: null, unreachable: false };
  }
}

function emptyState() {
  return {
    available: false, status: 'idle', device: '', address: '', transport: '',
    service: '', notify: '', write: '', error: '',
  };
}

export class Bridge {
  /**
   * @param {object} info the /api/info document
   * @param {{WebSocket?: Function, location?: {protocol: string, host: string}}} env
   */
  constructor(info, env = {}) {
    this.info = info;
    this.env = env;
    this.ws = null;
    this.opening = null;
    this.pending = [];
    this.waiters = new Set();
    this.frameHandlers = new Set();
    this.logHandlers = new Set();
    this.lostHandlers = new Set();
    this.downHandlers = new Set();
    // Requests in flight, failed at once if the socket closes under them.
    this.requests = new Set();
    this.pairingHandlers = new Set();
    this.stateHandlers = new Set();
    this.walkHandlers = new Set();
    this.driverHandlers = new Set();
    this.pairingCode = normalizePairingCode(env.pairingCode);
    this.state = info && info.ble && typeof info.ble === 'object' ? { ...info.ble } : emptyState();
    this.wasConnected = this.state.status === 'connected';
  }

  /** ws://host/ws, or wss:// when the page came over https. */
  endpoint() {
    const loc = this.env.location ?? globals().location;
    const scheme = loc.protocol === 'https:' ? 'wss:' : 'ws:';
    return `${scheme}//${loc.host}/ws`;
  }

  /** Resolves once the socket is open; one attempt at a time. */
  open() {
    if (this.ws && this.ws.readyState === WS_OPEN) return Promise.resolve();
    if (this.opening) return this.opening;
    const WS = this.env.WebSocket ?? globals().WebSocket;
    let ws;
    try {
      const code = this.pairingCode;
      ws = code ? new WS(this.endpoint(), ['ambla', `ambla-pairing.${code}`]) : new WS(this.endpoint());
    } catch (err) {
      return Promise.reject(err);
    }
    this.ws = ws;
    this.opening = new Promise((resolve, reject) => {
      let settled = false;
      const fail = () => {
        if (settled) return;
        settled = true;
        reject(new Error('le pont ne répond pas'));
      };
      const timer = setTimeout(() => {
        fail();
        if (this.ws === ws) {
          this.ws = null;
          this.opening = null;
        }
        try { ws.close(); } catch { /* already closing */ }
      }, OPEN_LIMIT_MS);

      ws.onopen = () => {
        if (settled) return;
        clearTimeout(timer);
        settled = true;
        this.opening = null;
        const queued = this.pending;
        this.pending = [];
        for (const text of queued) ws.send(text);
        resolve();
      };
      ws.onmessage = (ev) => this.receive(ev.data);
      // An error is always followed by a close, which is what we act on.
      ws.onerror = () => {};
      ws.onclose = (ev) => {
        clearTimeout(timer);
        const wasOpen = this.opening === null;
        fail();
        // A socket abandoned after the time limit has already been replaced.
        if (this.ws !== ws) return;
        this.ws = null;
        this.opening = null;
        const refusal = PAIRING_CLOSES[ev?.code];
        if (refusal) {
          // Refused for its code, not gone: no retrying until the person gives the code.
          this.closed(false, Object.assign(new Error(refusal[1]), { pairing: refusal[0] }));
          for (const cb of [...this.pairingHandlers]) {
            try { cb(refusal[0], refusal[1]); } catch (err) { console.error(err); }
          }
          return;
        }
        this.closed(wasOpen);
      };
    });
    return this.opening;
  }

  // The socket is gone: whatever was waiting on the bridge will not hear back. The page hears that
  // the bridge went away before it hears that the treadmill did, so it knows which one to bring back.
  closed(wasOpen, reason = new Error('le pont ne répond pas')) {
    for (const r of [...this.requests]) r.fail(reason);
    if (wasOpen) {
      for (const cb of [...this.downHandlers]) {
        try { cb(); } catch (err) { console.error(err); }
      }
    }
    if (this.wasConnected || this.state.status === 'connected') {
      this.wasConnected = false;
      this.state = { ...this.state, status: 'idle', error: '' };
      this.signalLost();
    }
  }

  signalLost() {
    for (const cb of [...this.lostHandlers]) {
      try { cb(); } catch (err) { console.error(err); }
    }
  }

  /** Sends a message record now, or queues it until the next successful open. */
  send(payload) {
    const text = JSON.stringify(payload);
    if (this.ws && this.ws.readyState === WS_OPEN) this.ws.send(text);
    else this.pending.push(text);
  }

  /** Handles one message from the bridge. */
  receive(text) {
    let msg;
    try {
      msg = JSON.parse(text);
    } catch {
      return;
    }
    if (!msg || typeof msg !== 'object') return;
    if ((msg.type === 'state' || msg.type === 'hello') && msg.ble && typeof msg.ble === 'object') {
      const wasUp = this.wasConnected || this.state.status === 'connected';
      this.state = msg.ble;
      this.wasConnected = msg.ble.status === 'connected';
      for (const w of [...this.waiters]) w(msg.ble, msg.type);
      if (wasUp && !this.wasConnected) this.signalLost();
      for (const cb of [...this.stateHandlers]) {
        try { cb(msg.ble, msg.type); } catch (err) { console.error(err); }
      }
    } else if (msg.type === 'walk' || msg.type === 'walkEnded') {
      for (const cb of [...this.walkHandlers]) {
        try { cb(msg); } catch (err) { console.error(err); }
      }
    } else if (msg.type === 'frame' && msg.data) {
      const bytes = toBytes(msg.data);
      for (const cb of [...this.frameHandlers]) {
        try { cb(bytes); } catch (err) { console.error(err); }
      }
    } else if (msg.type === 'driver') {
      for (const cb of [...this.driverHandlers]) {
        try { cb(typeof msg.name === 'string' ? msg.name : '', msg.driving === true); } catch (err) { console.error(err); }
      }
    } else if (msg.type === 'log') {
      for (const cb of [...this.logHandlers]) {
        try { cb(msg.level ?? 'i', msg.message ?? ''); } catch { /* a broken listener must not stop the others */ }
      }
    }
  }

  /** Whether the socket is open now. */
  isOpen() {
    return this.ws !== null && this.ws.readyState === WS_OPEN;
  }

  /** Adds a listener for an open socket that closed; returns its remover. */
  onDown(cb) {
    this.downHandlers.add(cb);
    return () => this.downHandlers.delete(cb);
  }

  /**
   * Adds a listener for a refused pairing: kind "required", "wrong" or "waiting", and the text
   * to show. Returns its remover.
   */
  onPairing(cb) {
    this.pairingHandlers.add(cb);
    return () => this.pairingHandlers.delete(cb);
  }

  /** The code for the next opening of the socket (typed by the person, or from the QR code). */
  setPairingCode(code) {
    this.pairingCode = normalizePairingCode(code);
  }

  /**
   * Adds a listener for every link state the bridge tells (state, and "hello" when a socket
   * joins or "state" on a change); returns its remover.
   */
  onState(cb) {
    this.stateHandlers.add(cb);
    return () => this.stateHandlers.delete(cb);
  }

  /**
   * Adds a listener for the walk the bridge records: the message itself, `{type: "walk", walk}`
   * (the walk in progress, null when none) or `{type: "walkEnded", walk, kept}`. Returns its remover.
   */
  onWalk(cb) {
    this.walkHandlers.add(cb);
    return () => this.walkHandlers.delete(cb);
  }

  /**
   * Adds a listener for a fitness app (FTMS) that takes the belt or gives it back: (name, driving),
   * the name empty when the bridge does not know it. Returns its remover.
   */
  onDriver(cb) {
    this.driverHandlers.add(cb);
    return () => this.driverHandlers.delete(cb);
  }

  /** Adds a log listener (level, message); returns its remover. */
  onLog(cb) {
    this.logHandlers.add(cb);
    return () => this.logHandlers.delete(cb);
  }

  /**
   * Sends `payload` and resolves to the first link state that passes `test`
   * (called with the state and the message type). `immediate` decides whether
   * the state already known counts as an answer.
   */
  request(payload, test, limitMs = REQUEST_LIMIT_MS, immediate = test) {
    return new Promise((resolve, reject) => {
      let timer = null;
      const entry = {
        done: (state) => { cleanup(); resolve(state); },
        fail: (err) => { cleanup(); reject(err); },
      };
      const waiter = (state, type) => { if (test(state, type)) entry.done(state); };
      const cleanup = () => {
        this.waiters.delete(waiter);
        this.requests.delete(entry);
        clearTimeout(timer);
      };
      this.waiters.add(waiter);
      this.requests.add(entry);
      timer = setTimeout(() => entry.fail(new Error('délai dépassé')), limitMs);
      this.send(payload);
      if (this.waiters.has(waiter) && immediate(this.state, 'known')) entry.done(this.state);
    });
  }

  /** Opens the socket and asks the bridge for a treadmill; resolves to the connected state. */
  async connect() {
    await this.open();
    // A link already up answers at once. An "error" already known, or one
    // repeated by the hello, belongs to an earlier attempt: only a state
    // broadcast after this request can say this one failed.
    const state = await this.request(
      { type: 'connect' },
      (s, type) => s.status === 'connected' || (s.status === 'error' && type === 'state'),
      REQUEST_LIMIT_MS,
      (s) => s.status === 'connected',
    );
    if (state.status !== 'connected') throw new Error(state.error || 'connexion au tapis impossible');
    this.wasConnected = true;
    return state;
  }

  /** Asks the bridge to drop the link; the following "idle" state signals the loss. */
  disconnect() {
    this.send({ type: 'disconnect' });
  }

  /** Sends bytes to the treadmill; a failure comes back as a log message. */
  write(bytes) {
    this.send({ type: 'write', data: hex(bytes) });
  }

  /** A new object that behaves like a Web Bluetooth device bound to this bridge. */
  device() {
    return makeDevice(this);
  }
}

function makeDevice(bridge) {
  const valueListeners = new Set();
  const goneListeners = new Set();
  const s = bridge.state;
  const notifyChar = {
    uuid: s.notify || PITPAT.notify,
    properties: { notify: true, indicate: false, write: false, writeWithoutResponse: false },
    addEventListener(type, cb) { if (type === 'characteristicvaluechanged') valueListeners.add(cb); },
    removeEventListener(_type, cb) { valueListeners.delete(cb); },
    async startNotifications() { bridge.frameHandlers.add(dispatch); return notifyChar; },
    async stopNotifications() { bridge.frameHandlers.delete(dispatch); return notifyChar; },
  };
  const writeOp = async (data) => { bridge.write(asBytes(data)); };
  const writeChar = {
    uuid: s.write || PITPAT.write,
    properties: { notify: false, indicate: false, write: true, writeWithoutResponse: true },
    writeValue: writeOp,
    writeValueWithResponse: writeOp,
    writeValueWithoutResponse: writeOp,
  };
  const service = {
    uuid: s.service || PITPAT.service,
    async getCharacteristics() { return [notifyChar, writeChar]; },
  };
  const server = {
    async getPrimaryServices() { return [service]; },
  };
  const device = {
    name: s.device || 'DARIR',
    gatt: {
      connected: false,
      async connect() {
        const st = await bridge.connect();
        if (st.service) service.uuid = st.service;
        if (st.notify) notifyChar.uuid = st.notify;
        if (st.write) writeChar.uuid = st.write;
        if (st.device) device.name = st.device;
        device.gatt.connected = true;
        return server;
      },
      disconnect() { bridge.disconnect(); },
    },
    addEventListener(type, cb) { if (type === 'gattserverdisconnected') goneListeners.add(cb); },
    removeEventListener(_type, cb) { goneListeners.delete(cb); },
  };
  server.device = device;
  function dispatch(bytes) {
    const value = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    for (const cb of [...valueListeners]) {
      try {
        cb({ type: 'characteristicvaluechanged', target: { value, uuid: notifyChar.uuid } });
      } catch (err) {
        console.error(err);
      }
    }
  }
  bridge.lostHandlers.add(() => {
    // A lost link delivers nothing more, as with a real device.
    bridge.frameHandlers.delete(dispatch);
    if (!device.gatt.connected) return;
    device.gatt.connected = false;
    for (const cb of [...goneListeners]) cb({ type: 'gattserverdisconnected', target: device });
  });
  return device;
}
