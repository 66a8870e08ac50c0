// The executable as a person starts and stops it: options, the banner, a port already taken,
// and Ctrl+C (SIGINT/SIGTERM here).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import net from 'node:net';
import { bridgeBinary, startBridge, eventually } from './support/bridge.mjs';

const run = (args, options = {}) => spawnSync(bridgeBinary, args, { encoding: 'utf8', timeout: 10000, env: { ...process.env, AMBLA_BLE: 'sim' }, ...options });

test('help and mistakes print the usage with their exit statuses', () => {
  const help = run(['--help']);
  assert.equal(help.status, 0);
  assert.equal(help.stdout, '');
  assert.match(help.stderr, /^Usage of .*ambla:\n  -addr string\n    \tadresse d'écoute, par exemple :8080 \(default ":8080"\)\n/);
  const unknown = run(['-port', '80']);
  assert.equal(unknown.status, 2);
  assert.match(unknown.stderr, /^flag provided but not defined: -port\nUsage of /);
  const missing = run(['-addr']);
  assert.equal(missing.status, 2);
  assert.match(missing.stderr, /^flag needs an argument: -addr\n/);
});

test('the banner shows the port the system chose and the Bluetooth state', async () => {
  const bridge = await startBridge({ scenarioName: 'adapter-unavailable' });
  try {
    assert.match(bridge.stdout, new RegExp(`^\\n  Ambla 1\\.2\\.0 — pont Bluetooth\\n\\n  Sur cet ordinateur : http://localhost:${bridge.port}\\n`));
    assert.match(bridge.stdout, /  Bluetooth : INDISPONIBLE — .+\n  L'interface reste utilisable en mode démonstration\.\n/);
    assert.ok(!bridge.stdout.includes('\x1b['), 'no escape sequence when the output is not a terminal');
    const info = await (await fetch(`${bridge.base}/api/info`)).json();
    assert.equal(info.ble.available, false);
    assert.ok(info.ble.error.length > 0);
  } finally {
    await bridge.stop();
  }
});

test('a port already in use is explained, then the bridge waits for Enter', async () => {
  const holder = net.createServer();
  holder.listen(0, '127.0.0.1');
  await once(holder, 'listening');
  const { port } = holder.address();
  try {
    const taken = run(['-addr', `127.0.0.1:${port}`], { input: '' });
    assert.equal(taken.status, 0);
    assert.match(taken.stderr, new RegExp(`^\\nImpossible d'ouvrir le port 127\\.0\\.0\\.1:${port} : .*in use.*\\n`));
    assert.match(taken.stderr, /\nUne autre application utilise peut-être ce port\. Essaie : ambla -addr :8081\n$/);
    assert.equal(taken.stdout, '\nAppuie sur Entrée pour fermer.\n');
    assert.ok(!taken.stdout.includes('Ambla 1.2.0'));
  } finally {
    holder.close();
  }
  const bad = run(['-addr', 'nonsense'], { input: '' });
  assert.equal(bad.status, 0);
  assert.match(bad.stderr, /^\nImpossible d'ouvrir le port nonsense : .+\n$/);
});

test('Ctrl+C stops gracefully, and a second one does not cut the stop short', async () => {
  for (const signals of [['SIGINT'], ['SIGTERM', 'SIGINT']]) {
    const bridge = await startBridge();
    // A request in progress keeps the stop waiting (up to 3 s): a slow upload of a body.
    const busy = net.connect(bridge.port, '127.0.0.1');
    await once(busy, 'connect');
    busy.write('POST /api/info HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n12345');
    await new Promise((r) => setTimeout(r, 200));
    const started = Date.now();
    for (const s of signals) bridge.child.kill(s);
    const exit = await eventually(() => bridge.exited, 'the exit', 6000);
    const took = Date.now() - started;
    assert.deepEqual(exit, { code: 0, signal: null }, signals.join());
    assert.ok(bridge.stdout.endsWith('\narrêt…\n'), JSON.stringify(bridge.stdout.slice(-20)));
    assert.ok(took >= 2500 && took < 5000, `stopped after ${took} ms`);
    busy.destroy();
  }
  // Without anything in progress it ends at once.
  const idle = await startBridge();
  const started = Date.now();
  idle.child.kill('SIGINT');
  await eventually(() => idle.exited, 'the exit', 6000);
  assert.ok(Date.now() - started < 1500);
  assert.equal(idle.exited.code, 0);
});

test('the process can be stopped before its banner too', async () => {
  const child = spawn(bridgeBinary, ['-addr', '127.0.0.1:0'], { env: { ...process.env, AMBLA_BLE: 'sim' } });
  child.kill('SIGINT');
  const [code, signal] = await once(child, 'exit');
  assert.ok(code === 0 || signal === 'SIGINT');
});
