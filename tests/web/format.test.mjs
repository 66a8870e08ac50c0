// French counts: written by hand, they must read exactly as the browser's own French formatter writes them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { frCount } from '../../web/format.js';

const intl = new Intl.NumberFormat('fr-FR', { maximumFractionDigits: 0 });

test('a count reads as Intl writes it in French: grouping, rounding, sign, limits', () => {
  const values = [0, 1, 7, 999, 1000, 1001, 9999, 10_000, 12_345, 99_999, 100_000, 999_999, 1_000_000, 1_234_567,
    2 ** 31, 2 ** 53, 1e21, 1.23e25, -1, -1000, -1_234_567, 0.4, 0.5, 1.5, 2.5, 999.5, -1.5, -2.5, Infinity, -Infinity];
  for (const n of values) assert.equal(frCount(n), intl.format(Math.round(n)), String(n));
});

test('what is not a number counts as 0, and so does a negative zero (Intl would write « -0 »)', () => {
  for (const given of [NaN, undefined, null, '', 'abc', {}, -0, -0.2, -0.5]) assert.equal(frCount(given), '0', String(given));
  assert.equal(frCount('12345'), '12\u202f345', 'a numeric text');
});
