// Treadmill frame protocol of the PitPat / SupeRun / Deerrun walking pads:
// GATT layouts, envelope, frame building and decoding. Used by link.js, bridge.js and app.js; no DOM.

/** GATT layouts, most likely first: wherever several could serve, the first wins. */
export const TRANSPORTS = Object.freeze([
  Object.freeze({
    id: 'pitpat',
    label: 'PitPat (FBA0)',
    service: '0000fba0-0000-1000-8000-00805f9b34fb',
    write: '0000fba1-0000-1000-8000-00805f9b34fb',
    notify: '0000fba2-0000-1000-8000-00805f9b34fb',
    enveloped: false,
  }),
  Object.freeze({
    id: 'superun',
    label: 'SupeRun (FFFF)',
    service: '0000ffff-0000-1000-8000-00805f9b34fb',
    write: '0000ff01-0000-1000-8000-00805f9b34fb',
    notify: '0000ff02-0000-1000-8000-00805f9b34fb',
    enveloped: true,
  }),
  Object.freeze({
    id: 'deerrun',
    label: 'Deerrun (FFF0)',
    service: '0000fff0-0000-1000-8000-00805f9b34fb',
    // Deerrun numbers its characteristics the other way round.
    write: '0000fff2-0000-1000-8000-00805f9b34fb',
    notify: '0000fff1-0000-1000-8000-00805f9b34fb',
    enveloped: true,
  }),
  Object.freeze({
    id: 'v1910',
    label: 'Variante 1910',
    service: '00001910-0000-1000-8000-00805f9b34fb',
    write: '00002b11-0000-1000-8000-00805f9b34fb',
    notify: '00002b10-0000-1000-8000-00805f9b34fb',
    enveloped: false,
  }),
]);

/** Service UUID of each transport row, keyed by row id, in table order. */
export const SVC = Object.freeze(Object.fromEntries(TRANSPORTS.map((t) => [t.id, t.service])));

/** Advertised name prefixes the device chooser filters on. */
export const NAME_PREFIXES = Object.freeze(['PITPAT', 'SUPERUN', 'DEERRUN']);

const TERMINATOR = 0x43;
const STATUS_MIN = 31;
const QUERY = [0x6a, 0x05, 0xfd, 0xf8, 0x43];
const UNLOCK = [0x6b, 0x05, 0x9d, 0x98, 0x43];
/** The user identifier sent in action frames until the person sets another. */
export const DEFAULT_USER_ID = '40271139785';

const BELT_BY_BITS = { 0x18: 'starting', 0x08: 'running', 0x10: 'paused', 0x00: 'stopped' };
const BITS_BY_BELT = { starting: 0x18, running: 0x08, paused: 0x10 };
const COMMAND_BYTE = { pause: 2, stop: 0 };

/**
 * Views any byte container (Uint8Array, ArrayBuffer, DataView, plain array)
 * as a Uint8Array, without copying when it already holds bytes.
 */
export function asBytes(input) {
  if (input instanceof Uint8Array) return input;
  if (input instanceof ArrayBuffer) return new Uint8Array(input);
  if (ArrayBuffer.isView(input)) return new Uint8Array(input.buffer, input.byteOffset, input.byteLength);
  if (input == null) return new Uint8Array(0);
  return Uint8Array.from(input);
}

/** Bytes as lower-case hex pairs separated by single spaces ("6a 05 fd"). */
export function hex(bytes) {
  const b = asBytes(bytes);
  let out = '';
  for (let i = 0; i < b.length; i++) {
    if (i) out += ' ';
    out += (b[i] < 16 ? '0' : '') + b[i].toString(16);
  }
  return out;
}

/**
 * Brings a notification back to a bare frame: strips the 4-byte envelope and
 * any noise before the first start byte. Returns a view of the input.
 */
export function normalize(bytes) {
  let b = asBytes(bytes);
  if (b.length > 5 && b[0] === 0x4d) b = b.subarray(4);
  if (b.length && b[0] !== 0x6a && b[0] !== 0x68) {
    const a = b.indexOf(0x6a);
    const h = b.indexOf(0x68);
    const first = a < 0 ? h : h < 0 ? a : Math.min(a, h);
    if (first >= 0) b = b.subarray(first);
  }
  return b;
}

function xor(bytes, from, to) {
  let x = 0;
  for (let i = from; i < to; i++) x ^= bytes[i];
  return x;
}

/** Wraps a bare frame in the envelope 4D 00 seq len. */
export function envelope(frame, seq) {
  const f = asBytes(frame);
  const out = new Uint8Array(f.length + 4);
  out[0] = 0x4d;
  out[1] = 0x00;
  out[2] = seq & 0xff;
  out[3] = f.length & 0xff;
  out.set(f, 4);
  return out;
}

/** The status query, bare or enveloped with the low byte of `seq`. */
export function buildQuery(enveloped, seq = 0) {
  const q = Uint8Array.from(QUERY);
  return enveloped ? envelope(q, Number(seq) || 0) : q;
}

/** The unlock frame; always sent bare. */
export function buildUnlock() {
  return Uint8Array.from(UNLOCK);
}

/**
 * Decodes a status notification. Never throws: an unusable input gives
 * { ok: false, error }; a checksum mismatch still decodes every field.
 */
export function parseStatus(bytes) {
  const b = normalize(bytes);
  if (b.length < STATUS_MIN) return { ok: false, error: `trame trop courte (${b.length} o)` };
  const declared = b[1];
  const frame = declared > 5 && declared <= b.length ? b.subarray(0, declared) : b;
  const len = frame.length;
  if (frame[len - 1] !== TERMINATOR) return { ok: false, error: 'terminateur 0x43 absent' };
  const checksumOk = xor(frame, 1, len - 2) === frame[len - 2];

  // A declared length between 6 and 30 cuts the frame short of some fields;
  // those read as 0 rather than reaching into the checksum or past the end.
  const bodyEnd = len - 2;
  const uint = (offset, size) => {
    if (offset + size > bodyEnd) return 0;
    let v = 0;
    for (let i = 0; i < size; i++) v = v * 256 + frame[offset + i];
    return v;
  };
  const fw = uint(25, 1);
  const flags = uint(26, 1);
  const rawDuration = uint(20, 4);
  const st = {
    ok: checksumOk,
    frame,
    checksumOk,
    speedKmh: uint(3, 2) / 1000,
    targetKmh: uint(5, 2) / 1000,
    distanceM: uint(7, 4),
    steps: uint(14, 4),
    kcal: uint(18, 2),
    durationS: fw >= 20 ? rawDuration / 1000 : rawDuration,
    fw,
    flags,
    imperial: (flags & 0x80) !== 0,
    maxKmh: uint(27, 2) / 1000,
    belt: BELT_BY_BITS[flags & 0x18],
  };
  if (!checksumOk) st.error = 'somme de contrôle invalide';
  return st;
}

// Rounds halves upward and clamps; anything that is not a number gives 0.
function clampInt(value, max) {
  const n = Number(value);
  if (Number.isNaN(n)) return 0;
  return Math.min(max, Math.max(0, Math.round(n)));
}

function putUint(buf, offset, size, value) {
  for (let i = size - 1; i >= 0; i--) {
    buf[offset + i] = value % 256;
    value = Math.floor(value / 256);
  }
}

/**
 * Reads a user identifier: optional sign and decimal digits, or 0x/0o/0b
 * digits, surrounding white space ignored, blank = 0. Throws on anything else.
 */
export function parseUserId(text) {
  const s = String(text);
  let n;
  try {
    // BigInt's string grammar is exactly the accepted form, and keeps all 64 bits.
    n = BigInt(s);
  } catch {
    throw new Error(`Identifiant utilisateur invalide : « ${s.trim()} » n'est pas un nombre entier.`);
  }
  return BigInt.asUintN(64, n);
}

/**
 * The 23-byte action frame.
 * @param {'start'|'pause'|'stop'|'set_speed'} type
 * @param {number} speedKmh target speed carried by the frame
 * @param {{weightKg?: number, userId?: string, byte8?: number}} options
 */
export function buildCommand(type, speedKmh = 1, options = {}) {
  const { weightKg, userId, byte8 } = options;
  const id = parseUserId(userId ?? DEFAULT_USER_ID);
  const f = new Uint8Array(23);
  f[0] = 0x6a;
  f[1] = 23;
  putUint(f, 6, 2, clampInt(Number(speedKmh) * 1000, 0xffff));
  // Byte semantics of a typed array: truncation toward zero, modulo 256, NaN -> 0.
  f[8] = byte8 === undefined ? 5 : Number(byte8);
  f[10] = clampInt(weightKg === undefined ? 80 : weightKg, 255);
  // Bit 3 clear selects km/h.
  f[12] = (COMMAND_BYTE[type] ?? 4) & ~0x08;
  for (let i = 0; i < 8; i++) f[13 + i] = Number((id >> BigInt(8 * (7 - i))) & 0xffn);
  f[21] = xor(f, 1, 21);
  f[22] = TERMINATOR;
  return f;
}

/**
 * A status frame as a treadmill would notify it (demo mode, test frames).
 * Fields use the names of the decoded status: speedKmh, targetKmh, distanceM,
 * steps, kcal, durationS, fw, maxKmh, belt, plus the frame length.
 */
export function buildStatus(fields = {}) {
  const {
    speedKmh = 0,
    targetKmh = 0,
    distanceM = 0,
    steps = 0,
    kcal = 0,
    durationS = 0,
    fw = 27,
    maxKmh = 6,
    belt = 'stopped',
    length = 52,
  } = fields;
  const wanted = Number(length);
  const len = Number.isFinite(wanted) ? Math.max(STATUS_MIN, Math.trunc(wanted)) : 52;
  const f = new Uint8Array(len);
  f[0] = 0x68;
  f[1] = len;
  putUint(f, 3, 2, clampInt(Number(speedKmh) * 1000, 0xffff));
  putUint(f, 5, 2, clampInt(Number(targetKmh) * 1000, 0xffff));
  putUint(f, 7, 4, clampInt(distanceM, 0xffffffff));
  putUint(f, 14, 4, clampInt(steps, 0xffffffff));
  putUint(f, 18, 2, clampInt(kcal, 0xffff));
  f[25] = Number(fw);
  const millis = f[25] >= 20;
  putUint(f, 20, 4, clampInt(millis ? Number(durationS) * 1000 : durationS, 0xffffffff));
  f[26] = BITS_BY_BELT[belt] ?? 0;
  putUint(f, 27, 2, clampInt(Number(maxKmh) * 1000, 0xffff));
  f[len - 2] = xor(f, 1, len - 2);
  f[len - 1] = TERMINATOR;
  return f;
}
