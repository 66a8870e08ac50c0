// The page and the bridge must hold the same transport table in the same order: the bridge picks the
// first row the treadmill offers and the page trusts that choice. Read from the C++ source text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile, readdir } from 'node:fs/promises';
import { join } from 'node:path';
import { TRANSPORTS } from '../../web/protocol.js';

const SRC = new URL('../../src/', import.meta.url).pathname;

const stripComments = (text) => text.replace(/\/\*[\s\S]*?\*\//g, '').replace(/\/\/[^\n]*/g, '');

async function sources(dir, ext) {
  const out = [];
  for (const entry of await readdir(dir, { withFileTypes: true, recursive: true })) {
    if (entry.isFile() && entry.name.endsWith(ext)) out.push(join(entry.parentPath ?? entry.path, entry.name));
  }
  return out;
}

/** Member names of `struct Transport`, in declaration order, mapped to the page's keys. */
async function transportMembers() {
  for (const file of await sources(SRC, '.hpp')) {
    const text = stripComments(await readFile(file, 'utf8'));
    const body = /struct\s+Transport\s*\{([^}]*)\}/.exec(text)?.[1];
    if (!body) continue;
    const names = [...body.matchAll(/([A-Za-z_]\w*)\s*(?:=[^;]*)?(?:\{[^;]*\})?;/g)].map((m) => m[1]);
    const key = (name) => {
      const n = name.toLowerCase();
      for (const k of ['label', 'service', 'write', 'notify', 'envelop']) if (n.includes(k)) return k === 'envelop' ? 'enveloped' : k;
      return n === 'id' ? 'id' : name;
    };
    return names.map(key);
  }
  throw new Error('struct Transport not found under src/');
}

/** The rows of the bridge's table: every brace group of five strings and a bool in transports.cpp. */
async function bridgeRows() {
  const text = stripComments(await readFile(join(SRC, 'ble/transports.cpp'), 'utf8'));
  const str = '"([^"]*)"\\s*,\\s*';
  const row = new RegExp(`\\{\\s*${str.repeat(5)}(true|false)\\s*\\}`, 'g');
  const members = await transportMembers();
  return [...text.matchAll(row)].map((m) => {
    const values = [...m.slice(1, 6), m[6] === 'true'];
    return Object.fromEntries(members.map((name, i) => [name, values[i]]));
  });
}

test('the transport table of the page and that of the bridge agree row for row', async () => {
  const members = await transportMembers();
  assert.deepEqual([...members].sort(), ['enveloped', 'id', 'label', 'notify', 'service', 'write']);
  const bridge = await bridgeRows();
  const page = TRANSPORTS.map((t) => Object.fromEntries(members.map((name) => [name, t[name]])));
  assert.equal(bridge.length, 4, 'four rows read from src/ble/transports.cpp');
  assert.deepEqual(bridge, page);
});
