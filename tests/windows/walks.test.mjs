// Walks kept by ambla.exe under Wine, in %LOCALAPPDATA%\Ambla\walks.db of the test's Wine prefix:
// a walk cut by a kill is closed and kept by the next start, a walk in progress at Ctrl+C is
// stored, and /api/walks lists both after each restart. Run by tests/windows/run.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import {
  actionFrame, eventually, openClient, startBridge,
} from '../integration/support/bridge.mjs';

// Wine's profile folder for this user: what the process sees as %LOCALAPPDATA%.
const prefix = process.env.WINEPREFIX;
const localAppData = path.join(prefix, 'drive_c', 'users', os.userInfo().username, 'AppData', 'Local');
const database = path.join(localAppData, 'Ambla', 'walks.db');

const walks = async (bridge) => (await fetch(`${bridge.base}/api/walks`)).json();

async function walkPast25m(bridge) {
  const page = await openClient(bridge);
  page.send({ type: 'connect' });
  await page.waitFor((m) => m.type === 'state' && m.ble.status === 'connected', 'connected', 20000);
  page.send({ type: 'write', data: actionFrame(4, 6) });
  const started = await page.waitFor((m) => m.type === 'walk' && m.walk, 'the walk message', 15000);
  await eventually(async () => {
    const doc = await (await fetch(`${bridge.base}/api/info`)).json();
    return doc.walk && doc.walk.distanceM >= 25;
  }, 'the walk past 25 m', 40000);
  page.close();
  return started.walk.id;
}

test('walks are kept in %LOCALAPPDATA%\\Ambla\\walks.db across a kill and a Ctrl+C', async () => {
  for (const suffix of ['', '-wal', '-shm']) fs.rmSync(database + suffix, { force: true });

  const first = await startBridge({});
  let cut;
  try {
    cut = await walkPast25m(first);
    // Past a checkpoint (every 5 s) after the 25 m.
    await new Promise((r) => { setTimeout(r, 6000); });
  } finally {
    await first.stop(); // a kill: the walk is not ended by the bridge
  }
  assert.ok(fs.existsSync(database), `no ${database}`);

  const second = await startBridge({});
  let live;
  try {
    await eventually(async () => (await walks(second)).length === 1, 'the cut walk listed');
    const kept = await walks(second);
    assert.deepEqual(kept.map((w) => w.id), [cut]);
    assert.ok(kept[0].distanceM >= 20, JSON.stringify(kept[0]));
    assert.match(second.stderr, /arrêt brutal/);

    // The simulated treadmill restarted with the bridge: a new walk, then Ctrl+C mid-walk.
    live = await walkPast25m(second);
    second.child.kill('SIGINT');
    await eventually(() => second.exited, 'the end of the process', 15000);
    assert.deepEqual(second.exited, { code: 0, signal: null });
  } finally {
    await second.stop();
  }

  const third = await startBridge({});
  try {
    assert.deepEqual((await walks(third)).map((w) => w.id), [live, cut]);
    assert.doesNotMatch(third.stderr, /arrêt brutal|mémoire/);
  } finally {
    await third.stop();
  }
});
