// The real ambla.exe under Wine: the page, /api/info, the self download, a WebSocket session
// with a simulated treadmill, Ctrl+C, a taken port, and the default (WinRT) backend, whose
// classes Wine does not have. Run by tests/windows/run, which sets AMBLA_BIN to the Wine wrapper.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import { test } from 'node:test';
import {
  bridgeBinary, eventually, openClient, startBridge, QUERY,
} from '../integration/support/bridge.mjs';

const exe = process.env.AMBLA_EXE;

async function withBridge(options, body) {
  const bridge = await startBridge(options);
  try {
    return await body(bridge);
  } finally {
    await bridge.stop();
  }
}

// Every local address, so that the banner shows its network part with the firewall advice.
test('serves the page and describes itself as windows/amd64, with the Windows banner', () => withBridge({ args: ['-addr', ':0'] }, async (bridge) => {
  const page = await fetch(`${bridge.base}/`);
  assert.equal(page.status, 200);
  assert.equal(page.headers.get('content-type'), 'text/html; charset=utf-8');
  assert.match(await page.text(), /<html/i);

  const info = await (await fetch(`${bridge.base}/api/info`)).json();
  assert.equal(info.platform, 'windows/amd64');
  assert.equal(info.bridge, true);
  assert.equal(info.ble.available, true);
  assert.deepEqual(info.transports, ['pitpat', 'superun', 'deerrun', 'v1910']);

  // Output is a pipe here: no console, so no QR code; line ends are bare line feeds.
  await eventually(() => bridge.stdout.includes('Ctrl+C pour arrêter.'), 'the banner');
  assert.ok(bridge.stdout.includes('\n  Ambla 1.2.0 — pont Bluetooth\n\n'));
  assert.ok(bridge.stdout.includes('  Bluetooth : simulation — un tapis PitPat simulé (AMBLA_BLE=sim)\n'));
  assert.ok(bridge.stdout.includes("  Si Windows demande l'accès au réseau, autorise-le (réseaux privés).\n"));
  assert.ok(!bridge.stdout.includes('\r'));
  assert.ok(!bridge.stdout.includes('\x1b['));
}));

test('/ambla.exe sends the running executable under the name ambla.exe', () => withBridge({}, async (bridge) => {
  const answer = await fetch(`${bridge.base}/ambla.exe`);
  assert.equal(answer.status, 200);
  assert.equal(answer.headers.get('content-disposition'), 'attachment; filename="ambla.exe"');
  assert.equal(answer.headers.get('content-type'), 'application/octet-stream');
  const body = Buffer.from(await answer.arrayBuffer());
  assert.equal(body.length, fs.statSync(exe).size);
  assert.equal(body.subarray(0, 2).toString('latin1'), 'MZ');
}));

test('a WebSocket session connects to the simulated treadmill and relays its frames', () => withBridge({}, async (bridge) => {
  const client = await openClient(bridge);
  client.send({ type: 'connect' });
  await client.waitFor((m) => m.type === 'state' && m.ble.status === 'connected', 'connected', 20000);
  const before = client.frames().length;
  client.send({ type: 'write', data: QUERY });
  const frame = await client.waitFor((m) => m.type === 'frame', 'a frame', 10000, before);
  assert.match(frame.data, /^([0-9a-f]{2} )*[0-9a-f]{2}$/);
  client.close();
}));

test('Ctrl+C stops the bridge with "arrêt…" and status 0', () => withBridge({}, async (bridge) => {
  // The interrupt is taken over once the banner is out, before serving starts: an answer
  // proves it. Wine turns SIGINT into the console's Ctrl+C event.
  assert.equal((await fetch(`${bridge.base}/api/info`)).status, 200);
  bridge.child.kill('SIGINT');
  await eventually(() => bridge.exited, 'the end of the process', 10000);
  assert.deepEqual(bridge.exited, { code: 0, signal: null });
  assert.ok(bridge.stdout.endsWith('\narrêt…\n'), JSON.stringify(bridge.stdout.slice(-40)));
}));

test('a taken port is explained with the Windows hint, then the bridge waits for Enter and ends with status 1', () => withBridge({}, async (bridge) => {
  const child = spawn(bridgeBinary, ['-addr', `127.0.0.1:${bridge.port}`], {
    env: { ...process.env, AMBLA_BLE: 'sim' }, stdio: ['pipe', 'pipe', 'pipe'],
  });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => { stdout += d; });
  child.stderr.on('data', (d) => { stderr += d; });
  await eventually(() => stdout.includes('Appuie sur Entrée pour fermer.'), 'the prompt', 15000);
  // Journal lines written before the listening (the walk database opened, for instance)
  // may come first: the explanation is a paragraph of its own.
  assert.ok(stderr.includes(`\nImpossible d'ouvrir le port 127.0.0.1:${bridge.port} : `), stderr);
  assert.ok(stderr.includes('Une autre application utilise peut-être ce port. Essaie : ambla.exe -addr :8081\n'), stderr);
  child.stdin.end('\n');
  const [code] = await once(child, 'exit');
  assert.equal(code, 1);  // a port it could not open is a failure, also for a script
}));

test('with the default backend Bluetooth is unavailable and the bridge serves on', () => withBridge({ backend: '' }, async (bridge) => {
  await eventually(() => bridge.stdout.includes('Ctrl+C pour arrêter.'), 'the banner');
  const line = bridge.stdout.split('\n').find((l) => l.startsWith('  Bluetooth : '));
  // Wine has no Windows.Devices.Bluetooth classes: the activation error is the reason.
  assert.match(line, /^ {2}Bluetooth : INDISPONIBLE — Windows\.Devices\.Bluetooth\.\S+ indisponible : .*0x80040154/);
  assert.ok(bridge.stdout.includes("  L'interface reste utilisable en mode démonstration.\n"));
  const reason = line.slice('  Bluetooth : INDISPONIBLE — '.length);

  const info = await (await fetch(`${bridge.base}/api/info`)).json();
  assert.equal(info.ble.available, false);
  assert.equal(info.ble.error, reason);

  const client = await openClient(bridge);
  client.send({ type: 'connect' });
  const failed = await client.waitFor((m) => m.type === 'state' && m.ble.status === 'error', 'the error state');
  assert.equal(failed.ble.error, `Bluetooth indisponible : ${reason}`);
  client.close();
  assert.equal(bridge.exited, null);
}));
