import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { parseStatus, buildCommand, buildQuery, buildUnlock, hex } from '../../web/protocol.js';

// The same vector file the bridge's codec is tested against.
const vectors = JSON.parse(readFileSync(new URL('../vectors/frames.json', import.meta.url), 'utf8'));
const bytes = (text) => Uint8Array.from(text.split(' ').filter(Boolean).map((h) => parseInt(h, 16)));

test('every status vector decodes to its fields, or to its reason', () => {
  assert.ok(vectors.status.length > 10);
  for (const c of vectors.status) {
    const st = parseStatus(bytes(c.hex));
    if (!c.status) {
      assert.deepEqual(st, { ok: false, error: c.error }, c.name);
      continue;
    }
    const { frameLength, ...fields } = c.status;
    for (const [key, value] of Object.entries(fields)) assert.equal(st[key], value, `${c.name}: ${key}`);
    assert.equal(st.frame.length, frameLength, c.name);
    assert.equal(st.ok, c.status.checksumOk, c.name);
    assert.equal(st.error, c.error, c.name);
  }
});

test('every command vector builds to its bytes', () => {
  for (const c of vectors.commands) {
    const { type, speedKmh, weightKg, userId, byte8 } = c;
    assert.equal(hex(buildCommand(type, speedKmh, { weightKg, userId, byte8 })), c.hex, `${type} ${speedKmh}`);
  }
});

test('the query and the unlock frame build to their bytes', () => {
  for (const c of vectors.queries) assert.equal(hex(buildQuery(c.enveloped, c.seq)), c.hex);
  assert.equal(hex(buildUnlock()), vectors.unlock);
});
