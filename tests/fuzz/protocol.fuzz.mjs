// A seeded random walk over the page's frame parser: notifications as a treadmill, a noisy
// link or a hostile bridge could deliver them. parseStatus must never throw, must report what
// it could not use, and must give back, field for field, a status frame that buildStatus made.
//   node tests/fuzz/protocol.fuzz.mjs SECONDS [SEED]
import { buildStatus, buildQuery, buildCommand, envelope, normalize, parseStatus, hex } from '../../web/protocol.js';

const seconds = Number(process.argv[2] ?? 30);
const seed = Number(process.argv[3] ?? process.env.FUZZ_SEED ?? Date.now() % 2 ** 31);

// Mulberry32: small, fast and the same on every machine for one seed.
let state = seed >>> 0;
function random() {
  state = (state + 0x6d2b79f5) >>> 0;
  let t = state;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}
const below = (n) => Math.floor(random() * n);
const pick = (list) => list[below(list.length)];

const BELTS = ['starting', 'running', 'paused', 'stopped'];

function randomFields() {
  return {
    speedKmh: below(6500) / 1000,
    targetKmh: below(6500) / 1000,
    distanceM: below(2 ** 32),
    steps: below(2 ** 32),
    kcal: below(2 ** 16),
    durationS: below(100000),
    fw: below(256),
    maxKmh: below(65) / 10,
    belt: pick(BELTS),
    length: 31 + below(40),
  };
}

// Inputs from valid frames, bent a little, and from nothing at all.
function randomInput() {
  const base = pick([
    () => buildStatus(randomFields()),
    () => envelope(buildStatus(randomFields()), below(256)),
    () => buildQuery(random() < 0.5, below(256)),
    () => buildCommand(pick(['start', 'pause', 'stop', 'set_speed']), below(70) / 10),
    () => Uint8Array.from({ length: below(80) }, () => below(256)),
    () => new Uint8Array(0),
  ])();
  let bytes = Array.from(base);
  const edits = below(4);
  for (let i = 0; i < edits; i++) {
    const at = below(bytes.length + 1);
    switch (below(5)) {
      case 0: bytes[at] = below(256); break; // overwrite (may extend by one)
      case 1: bytes.splice(at, 1); break;
      case 2: bytes.splice(at, 0, pick([0x4d, 0x6a, 0x68, 0x43, 0x00, 0xff, below(256)])); break;
      case 3: bytes = bytes.slice(0, at); break;
      case 4: bytes.splice(at, 0, ...bytes.slice(0, below(8))); break;
    }
  }
  for (let i = 0; i < bytes.length; i++) bytes[i] = (bytes[i] ?? 0) & 0xff;
  const view = Uint8Array.from(bytes);
  return pick([view, view.buffer, new DataView(view.buffer), Array.from(view)]);
}

function fail(problem, input, result) {
  const bytes = input instanceof DataView ? new Uint8Array(input.buffer) : new Uint8Array(input);
  console.error(`protocol fuzz: ${problem}\n  seed ${seed}\n  input ${hex(bytes)}\n  result ${JSON.stringify(result, (k, v) => (k === 'frame' ? undefined : v))}`);
  process.exit(1);
}

const NUMERIC = ['speedKmh', 'targetKmh', 'distanceM', 'steps', 'kcal', 'durationS', 'fw', 'flags', 'maxKmh'];

function checkParse(input) {
  let st;
  try {
    st = parseStatus(input);
  } catch (error) {
    fail(`parseStatus threw ${error}`, input, null);
  }
  if (typeof st.ok !== 'boolean') fail('ok is not a boolean', input, st);
  if (!st.ok && typeof st.error !== 'string') fail('unusable without an error text', input, st);
  if (!st.frame) return st;
  if (st.checksumOk !== st.ok) fail('ok and checksumOk disagree', input, st);
  for (const key of NUMERIC) {
    if (!Number.isFinite(st[key]) || st[key] < 0) fail(`${key} is ${st[key]}`, input, st);
  }
  if (st.belt !== undefined && !BELTS.includes(st.belt)) fail(`belt ${st.belt}`, input, st);
  if (st.frame.at(-1) !== 0x43) fail('frame without its terminator', input, st);
  const bare = normalize(input);
  if (st.frame.length > bare.length) fail('frame longer than its input', input, st);
  return st;
}

function checkRoundTrip() {
  const fields = randomFields();
  const frame = buildStatus(fields);
  const input = random() < 0.5 ? frame : envelope(frame, below(256));
  const st = checkParse(input);
  if (!st.ok) fail('a built status frame did not decode', input, st);
  const close = (a, b) => Math.abs(a - b) < 1e-9;
  const millis = fields.fw >= 20;
  const expected = {
    speedKmh: fields.speedKmh,
    targetKmh: fields.targetKmh,
    distanceM: fields.distanceM,
    steps: fields.steps,
    kcal: fields.kcal,
    durationS: millis ? Math.round(fields.durationS * 1000) / 1000 : fields.durationS,
    fw: fields.fw,
    belt: fields.belt,
    maxKmh: Math.round(fields.maxKmh * 1000) / 1000,
  };
  for (const [key, want] of Object.entries(expected)) {
    const got = st[key];
    if (typeof want === 'number' ? !close(got, want) : got !== want) fail(`${key}: ${got}, built with ${want}`, input, st);
  }
}

const deadline = Date.now() + seconds * 1000;
let runs = 0;
while (Date.now() < deadline) {
  for (let i = 0; i < 1000; i++) {
    checkParse(randomInput());
    checkRoundTrip();
  }
  runs += 1000;
}
console.log(`protocol fuzz: ${runs} inputs, seed ${seed}, no finding`);
