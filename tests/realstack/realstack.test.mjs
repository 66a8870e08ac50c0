// The real Bluetooth stack: boots the VM of tests/realstack/run once (bluetoothd on two virtual
// controllers), and reports each case that ran inside it as a subtest here.
// Run: node --test tests/realstack/realstack.test.mjs (after building ambla and ambla-pad).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

// Each case of node's TAP report: its name, whether it passed or was skipped, and its details.
export function readTap(text) {
  const cases = [];
  let current = null;
  for (const line of text.split('\n')) {
    const result = line.match(/^(not ok|ok) \d+ - (.*?)(?: # (SKIP|TODO)\b.*)?$/);
    if (result) {
      current = { name: result[2], ok: result[1] === 'ok', skipped: result[3] === 'SKIP', details: '' };
      cases.push(current);
    } else if (current && line.startsWith('  ')) {
      current.details += `${line}\n`;
    } else if (!line.startsWith('  ')) {
      current = null;
    }
  }
  return cases;
}

// The run bounds itself (AMBLA_REALSTACK_LIMIT, 1200 s by default); this bound only catches a run
// that did not.
const limitMs = 1000 * Number(process.env.AMBLA_REALSTACK_LIMIT || 1200);

test('bridge and ambla-pad through real bluetoothd', { timeout: limitMs + 120000 }, async (t) => {
  const scratch = mkdtempSync(path.join(tmpdir(), 'ambla-realstack-'));
  try {
    const run = spawn(path.join(here, 'run'), [scratch], { stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    run.stdout.on('data', (d) => { output += d; });
    run.stderr.on('data', (d) => { output += d; });
    const [code] = await once(run, 'exit');
    const file = (name) => (existsSync(path.join(scratch, name)) ? readFileSync(path.join(scratch, name), 'utf8') : '');
    const report = file('results.tap');
    const cases = readTap(report);
    const evidence = `${output}\n--- guest.log\n${file('guest.log')}\n--- cases.err\n${file('cases.err')}\n` +
      `--- console.log (end)\n${file('console.log').slice(-3000)}`;
    assert.ok(cases.length > 0, `no case reported from the VM (run ended with ${code})\n${evidence}`);
    for (const c of cases) {
      await t.test(c.name, { skip: c.skipped }, () => {
        assert.ok(c.ok, `${c.details}`);
      });
    }
    assert.equal(code, 0, `the VM run failed\n${evidence}`);
    assert.match(report, /^# fail 0$/m, `a case failed inside the VM\n${evidence}`);
  } finally {
    rmSync(scratch, { recursive: true, force: true });
  }
});
