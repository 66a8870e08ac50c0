import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  TRANSPORTS, SVC, normalize, buildQuery, parseStatus, buildCommand, buildUnlock, buildStatus, hex, envelope,
} from '../../web/protocol.js';

const bytes = (text) => Uint8Array.from(text.split(' ').filter(Boolean).map((h) => parseInt(h, 16)));

test('transport table and service map keep the order and UUIDs both halves share', () => {
  assert.deepEqual(TRANSPORTS.map((t) => t.id), ['pitpat', 'superun', 'deerrun', 'v1910']);
  assert.deepEqual(TRANSPORTS.map((t) => t.enveloped), [false, true, true, false]);
  const deerrun = TRANSPORTS[2];
  assert.equal(deerrun.write, '0000fff2-0000-1000-8000-00805f9b34fb');
  assert.equal(deerrun.notify, '0000fff1-0000-1000-8000-00805f9b34fb');
  assert.deepEqual(Object.keys(SVC), ['pitpat', 'superun', 'deerrun', 'v1910']);
  assert.deepEqual(Object.values(SVC), TRANSPORTS.map((t) => t.service));
  for (const t of TRANSPORTS) for (const k of ['service', 'write', 'notify']) assert.match(t[k], /^[0-9a-f-]{36}$/);
});

test('normalize strips the envelope and leading noise without copying', () => {
  const cases = [
    ['4d 00 07 05 6a 05 fd f8 43', '6a 05 fd f8 43'],
    ['4d 00 6a 05 fd', '6a 05 fd'], // five bytes: not unwrapped, but cut at the start byte
    ['4d 01 02 03 04', '4d 01 02 03 04'],
    ['00 11 68 6a 01', '68 6a 01'],
    ['00 11 6a 68 01', '6a 68 01'],
    ['01 02 03', '01 02 03'],
    ['', ''],
  ];
  for (const [input, want] of cases) assert.equal(hex(normalize(bytes(input))), want, input);
  const src = bytes('4d 00 07 05 6a 05 fd f8 43');
  assert.equal(normalize(src).buffer, src.buffer);
});

test('fixed frames and the status query, bare and enveloped', () => {
  assert.equal(hex(buildQuery(false)), '6a 05 fd f8 43');
  assert.equal(hex(buildQuery(true, 257)), '4d 00 01 05 6a 05 fd f8 43');
  assert.equal(hex(buildQuery(true)), '4d 00 00 05 6a 05 fd f8 43');
  assert.equal(hex(buildUnlock()), '6b 05 9d 98 43');
  assert.equal(hex(envelope(new Uint8Array(300), 511)).slice(0, 11), '4d 00 ff 2c');
  assert.equal(hex([]), '');
  assert.equal(hex(new DataView(Uint8Array.of(0x0a, 0xff).buffer)), '0a ff');
});

test('buildStatus defaults and a minimal frame, byte for byte', () => {
  const f = buildStatus();
  assert.equal(f.length, 52);
  assert.deepEqual([f[0], f[1], f[25], f[26], f[27], f[28], f[50], f[51]], [0x68, 0x34, 0x1b, 0, 0x17, 0x70, 0x48, 0x43]);
  const zeros = [...f].filter((b, i) => ![0, 1, 25, 27, 28, 50, 51].includes(i));
  assert.ok(zeros.every((b) => b === 0));
  assert.equal(hex(buildStatus({ length: 31 }).subarray(24)), '00 1b 00 17 70 63 43');
  assert.equal(buildStatus({ length: 5 }).length, 31);
});

test('parseStatus decodes what buildStatus encodes', () => {
  const st = parseStatus(buildStatus());
  assert.equal(st.ok, true);
  assert.equal(st.error, undefined);
  assert.deepEqual(
    [st.speedKmh, st.targetKmh, st.maxKmh, st.fw, st.belt, st.imperial, st.checksumOk, st.frame.length],
    [0, 0, 6, 27, 'stopped', false, true, 52],
  );
  const full = parseStatus(buildStatus({
    speedKmh: 3.25, targetKmh: 3.5, distanceM: 1234, steps: 1500, kcal: 61,
    durationS: 754.321, maxKmh: 8, belt: 'running',
  }));
  assert.deepEqual(
    [full.speedKmh, full.targetKmh, full.distanceM, full.steps, full.kcal, full.durationS, full.maxKmh, full.belt],
    [3.25, 3.5, 1234, 1500, 61, 754.321, 8, 'running'],
  );
  for (const belt of ['starting', 'paused', 'stopped', 'whatever']) {
    assert.equal(parseStatus(buildStatus({ belt })).belt, belt === 'whatever' ? 'stopped' : belt);
  }
  // Enveloped notification decodes the same.
  assert.equal(parseStatus(envelope(buildStatus({ speedKmh: 2 }), 9)).speedKmh, 2);
});

// Builds a frame with a patched byte and a fresh checksum.
function patched(offset, value, fields) {
  const f = buildStatus(fields);
  f[offset] = value;
  let x = 0;
  for (let i = 1; i < f.length - 2; i++) x ^= f[i];
  f[f.length - 2] = x;
  return f;
}

test('parseStatus: duration unit by firmware, flags and belt state', () => {
  const withFw = (fw) => {
    const f = buildStatus({ fw: 10, durationS: 3600 }); // 3600 stored as seconds
    f[25] = fw;
    let x = 0;
    for (let i = 1; i < f.length - 2; i++) x ^= f[i];
    f[f.length - 2] = x;
    return parseStatus(f);
  };
  assert.equal(withFw(19).durationS, 3600);
  assert.equal(withFw(20).durationS, 3.6);
  const cases = [
    [0x98, 'starting', true],
    [0x07, 'stopped', false],
    [0x08, 'running', false],
    [0x90, 'paused', true],
  ];
  for (const [flags, belt, imperial] of cases) {
    const st = parseStatus(patched(26, flags));
    assert.deepEqual([st.belt, st.imperial, st.flags], [belt, imperial, flags], `flags ${flags}`);
  }
});

test('parseStatus failures and frame boundaries', () => {
  assert.deepEqual(parseStatus(new Uint8Array(30).fill(0x68)), { ok: false, error: 'trame trop courte (30 o)' });
  assert.deepEqual(parseStatus(bytes('6a 05 fd f8 43')), { ok: false, error: 'trame trop courte (5 o)' });
  assert.deepEqual(parseStatus([]), { ok: false, error: 'trame trop courte (0 o)' });

  const noTerm = buildStatus();
  noTerm[51] = 0x44;
  assert.deepEqual(parseStatus(noTerm), { ok: false, error: 'terminateur 0x43 absent' });

  // 40 bytes declaring 36: the trailing four are ignored.
  const f36 = new Uint8Array(40).fill(0xee);
  f36.set(buildStatus({ length: 36, speedKmh: 4 }));
  const st36 = parseStatus(f36);
  assert.equal(st36.ok, true);
  assert.equal(st36.frame.length, 36);
  assert.equal(st36.speedKmh, 4);

  // Declared length beyond the bytes, or 5 and below: all the bytes count.
  for (const declared of [0x60, 5, 0]) {
    const st = parseStatus(patched(1, declared, { speedKmh: 1.5 }));
    assert.equal(st.frame.length, 52, `declared ${declared}`);
    assert.equal(st.ok, true);
    assert.equal(st.speedKmh, 1.5);
  }

  // A wrong checksum still decodes every value.
  const bad = buildStatus({ speedKmh: 2.5, steps: 77 });
  bad[50] ^= 0xff;
  const stBad = parseStatus(bad);
  assert.equal(stBad.ok, false);
  assert.equal(stBad.checksumOk, false);
  assert.equal(stBad.error, 'somme de contrôle invalide');
  assert.deepEqual([stBad.speedKmh, stBad.steps], [2.5, 77]);
});

test('parseStatus never reads past a frame cut short by its declared length', () => {
  // 40 bytes, declaring 12: a short frame whose end is 0x43 with a valid checksum.
  const f = new Uint8Array(40).fill(0x43);
  f.set([0x68, 12, 0, 0x0b, 0xb8, 0x0c, 0x80, 0, 0, 0x01, 0x00]);
  let x = 0;
  for (let i = 1; i < 10; i++) x ^= f[i];
  f[10] = x;
  f[11] = 0x43;
  const st = parseStatus(f);
  assert.equal(st.frame.length, 12);
  assert.equal(st.speedKmh, 3); // wholly inside the body
  assert.equal(st.targetKmh, 3.2);
  // Bytes 7..10 overlap the checksum: not read.
  assert.deepEqual([st.distanceM, st.steps, st.kcal, st.durationS, st.fw, st.flags, st.maxKmh, st.belt], [0, 0, 0, 0, 0, 0, 0, 'stopped']);
});

const word = (f, i) => f[i] * 256 + f[i + 1];

test('buildCommand layout, command bytes and checksum', () => {
  const f = buildCommand('start', 3);
  assert.equal(f.length, 23);
  // Speed 3000 m/h, byte 8 = 5, 80 kg, start, user 40271139785, checksum DE.
  assert.equal(hex(f), '6a 17 00 00 00 00 0b b8 05 00 50 00 04 00 00 00 09 60 58 d3 c9 de 43');
  const byType = { start: 4, set_speed: 4, pause: 2, stop: 0, other: 4 };
  for (const [type, code] of Object.entries(byType)) assert.equal(buildCommand(type, 2)[12], code, type);
  assert.equal(word(buildCommand('pause'), 6), 1000); // default speed 1 km/h
});

test('buildCommand rounds and clamps speed, weight and byte 8', () => {
  const speeds = [[3.25, 0x0cb2], [70, 0xffff], [-2, 0], [NaN, 0], ['4.5', 4500], [1.0005, 1001], [0.0004, 0]];
  for (const [kmh, want] of speeds) assert.equal(word(buildCommand('set_speed', kmh), 6), want, `speed ${kmh}`);
  const weights = [[300, 255], [79.5, 80], [79.4, 79], [-4, 0], ['abc', 0], [undefined, 80]];
  for (const [weightKg, want] of weights) assert.equal(buildCommand('start', 3, { weightKg })[10], want, `weight ${weightKg}`);
  const byte8s = [[undefined, 5], [1, 1], ['5', 5], [5.9, 5], [-1, 255], [256, 0], [NaN, 0], ['x', 0]];
  for (const [byte8, want] of byte8s) assert.equal(buildCommand('start', 3, { byte8 })[8], want, `byte8 ${byte8}`);
});

test('buildCommand reads the user identifier in every accepted form', () => {
  const idBytes = (userId) => hex(buildCommand('start', 3, { userId }).subarray(13, 21));
  const cases = [
    [undefined, '00 00 00 09 60 58 d3 c9'], // 40271139785
    ['40271139785', '00 00 00 09 60 58 d3 c9'],
    ['  42 ', '00 00 00 00 00 00 00 2a'],
    ['+42', '00 00 00 00 00 00 00 2a'],
    ['-1', 'ff ff ff ff ff ff ff ff'],
    ['-256', 'ff ff ff ff ff ff ff 00'],
    ['', '00 00 00 00 00 00 00 00'],
    ['   ', '00 00 00 00 00 00 00 00'],
    ['0x1F', '00 00 00 00 00 00 00 1f'],
    ['0o17', '00 00 00 00 00 00 00 0f'],
    ['0b101', '00 00 00 00 00 00 00 05'],
    ['18446744073709551616', '00 00 00 00 00 00 00 00'], // 2^64 wraps
    ['18446744073709551615', 'ff ff ff ff ff ff ff ff'],
    ['123456789012345678901', 'b1 4e 9f 81 2f 36 6c 35'], // beyond 2^64: low 64 bits, no precision lost
    [12345, '00 00 00 00 00 00 30 39'],
  ];
  for (const [id, want] of cases) assert.equal(idBytes(id), want, `userId ${JSON.stringify(id)}`);
  for (const bad of ['abc', '12a', '1.5', '1e3', '-0x1', '0x', '12 34', '١٢']) {
    assert.throws(() => buildCommand('start', 3, { userId: bad }), /Identifiant utilisateur invalide/, bad);
  }
});
