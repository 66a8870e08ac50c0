// The binary taken out of a Debian package (AMBLA_BIN; arm64 through qemu) serves the page,
// names its platform (AMBLA_EXPECT_PLATFORM) and relays a simulated treadmill session.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startBridge, openClient, QUERY, actionFrame, statusOf } from '../integration/support/bridge.mjs';

const platform = process.env.AMBLA_EXPECT_PLATFORM;
// Under qemu every step is slower; the deadlines leave room for it.
const slow = 30000;

test('the packaged bridge serves the page and names its platform', async () => {
  const bridge = await startBridge({ args: ['-v'] });
  try {
    const page = await fetch(`${bridge.base}/`);
    assert.equal(page.status, 200);
    assert.match(await page.text(), /<html/i);
    const info = await (await fetch(`${bridge.base}/api/info`)).json();
    assert.equal(info.platform, platform);
    assert.equal(info.bridge, true);
    assert.match(bridge.stdout, /  Bluetooth : simulation — /);
  } finally {
    await bridge.stop();
  }
});

test('the packaged bridge relays a simulated walk', async () => {
  const bridge = await startBridge({ args: ['-v'] });
  try {
    const client = await openClient(bridge);
    client.send({ type: 'connect' });
    await client.waitFor((m) => m.type === 'state' && m.ble.status === 'connected', 'connected', slow);
    const from = client.messages.length;
    client.send({ type: 'write', data: actionFrame(4, 3.0) });
    client.send({ type: 'write', data: QUERY });
    const running = await client.waitFor((m) => m.type === 'frame' && statusOf(m.data)?.belt === 'running',
      'a running status frame', slow, from);
    assert.ok(statusOf(running.data).target > 0);
    client.close();
    // The -v console told the story on standard error.
    assert.match(bridge.stderr, /\d\d:\d\d:\d\d tapis : connecté à \S+ \(/);
    assert.match(bridge.stderr, /\d\d:\d\d:\d\d navigateur : arrivée de 127\.0\.0\.1 \(1 navigateur connecté\)/);
  } finally {
    await bridge.stop();
  }
});
