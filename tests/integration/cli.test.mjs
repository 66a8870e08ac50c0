// The executable as a person starts and stops it: options, the banner, a port already taken,
// and Ctrl+C (SIGINT/SIGTERM here).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import net from 'node:net';
import path from 'node:path';
import { bridgeBinary, startBridge, eventually, openClient, scenario, testConfigHome } from './support/bridge.mjs';

const run = (args, options = {}) => spawnSync(bridgeBinary, args, { encoding: 'utf8', timeout: 10000, env: { ...process.env, AMBLA_BLE: 'sim', XDG_CONFIG_HOME: testConfigHome() }, ...options });

test('help and mistakes print the usage with their exit statuses', () => {
  const help = run(['--help']);
  assert.equal(help.status, 0);
  assert.equal(help.stdout, '');
  assert.match(help.stderr, /^Usage of .*ambla:\n  -adapter string\n    \tadaptateur Bluetooth [^\n]*\n  -addr string\n    \tadresse d'écoute, par exemple :8080 \(default ":8080"\)\n/);
  const unknown = run(['-port', '80']);
  assert.equal(unknown.status, 2);
  assert.match(unknown.stderr, /^flag provided but not defined: -port\nUsage of /);
  const missing = run(['-addr']);
  assert.equal(missing.status, 2);
  assert.match(missing.stderr, /^flag needs an argument: -addr\n/);
  // The listing ends with the environment variables, which are no options but change the bridge.
  assert.match(help.stderr, /\n  -version\n.*\n\nVariables d'environnement :\n  AMBLA_BLE=sim\n.*\n  AMBLA_SIM=scénario\.json\n.*AMBLA_BLE=sim\n  AMBLA_MQTT_PASSWORD=…\n.*\n  AMBLA_MQTT_PASSWORD_FILE=fichier\n.*MQTT\n$/);
});

test('a port the system would wrap round is refused before anything starts', () => {
  // [address, port as written]: the system took 99999 modulo 65536 and 65536 as "any port".
  for (const [addr, port] of [[':99999', '99999'], ['127.0.0.1:65536', '65536'], ['[::1]:-1', '-1']]) {
    const refused = run(['-addr', addr], { input: '' });
    assert.equal(refused.status, 2, addr);
    assert.equal(refused.stdout, '', addr);
    assert.ok(refused.stderr.startsWith(`valeur "${addr}" refusée pour -addr : le port ${port} est hors limites (de 1 à 65535 ; 0 laisse le système choisir)\nUsage of `), refused.stderr);
  }
});

test('-version prints the version on standard output and starts nothing', () => {
  for (const args of [['-version'], ['--version', '-name', 'x'], ['-addr', '127.0.0.1:1', '-version']]) {
    const shown = run(args);
    assert.equal(shown.status, 0, args.join(' '));
    assert.equal(shown.stdout, 'ambla 1.2.0\n', args.join(' '));
    assert.equal(shown.stderr, '', args.join(' '));
  }
});

test('the banner shows the port the system chose and the Bluetooth state', async () => {
  const bridge = await startBridge({ scenarioName: 'adapter-unavailable' });
  try {
    assert.match(bridge.stdout, new RegExp(`^\\n  Ambla 1\\.2\\.0 — pont Bluetooth\\n\\n  Sur cet ordinateur : http://localhost:${bridge.port}\\n`));
    assert.match(bridge.stdout, /  Bluetooth : simulation — INDISPONIBLE — .+\n  L'interface reste utilisable en mode démonstration\.\n/);
    assert.ok(!bridge.stdout.includes('\x1b['), 'no escape sequence when the output is not a terminal');
    const info = await (await fetch(`${bridge.base}/api/info`)).json();
    assert.equal(info.ble.available, false);
    assert.ok(info.ble.error.length > 0);
  } finally {
    await bridge.stop();
  }
});

test('a port already in use is explained, then the bridge waits for Enter and ends with status 1', async () => {
  const holder = net.createServer();
  holder.listen(0, '127.0.0.1');
  await once(holder, 'listening');
  const { port } = holder.address();
  try {
    const taken = run(['-addr', `127.0.0.1:${port}`], { input: '' });
    assert.equal(taken.status, 1);
    assert.match(taken.stderr, new RegExp(`^\\nImpossible d'ouvrir le port 127\\.0\\.0\\.1:${port} : .*in use.*\\n`));
    assert.match(taken.stderr, /\nUne autre application utilise peut-être ce port\. Essaie : ambla -addr :8081\n$/);
    assert.equal(taken.stdout, '\nAppuie sur Entrée pour fermer.\n');
    assert.ok(!taken.stdout.includes('Ambla 1.2.0'));
  } finally {
    holder.close();
  }
  const bad = run(['-addr', 'nonsense'], { input: '' });
  assert.equal(bad.status, 1);
  assert.match(bad.stderr, /^\nImpossible d'ouvrir le port nonsense : .+\n$/);
});

test('Ctrl+C stops gracefully: a request in progress is answered first, a second signal does not cut it short', async () => {
  // Deadlines only: a loaded machine or the sanitizer build takes longer, and that is no fault.
  const EXIT_MS = 30_000;
  const slowUpload = async (bridge) => {
    const socket = net.connect(bridge.port, '127.0.0.1');
    await once(socket, 'connect');
    let answer = '';
    socket.on('data', (d) => { answer += d; });
    socket.on('error', () => {});
    socket.write('POST /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n12345');
    // The bridge has the request's head once it counts the connection as busy: a first byte of the body is enough.
    await new Promise((r) => setTimeout(r, 200));
    return { socket, answer: () => answer };
  };

  for (const signals of [['SIGINT'], ['SIGTERM', 'SIGINT']]) {
    const bridge = await startBridge();
    const busy = await slowUpload(bridge);
    for (const s of signals) bridge.child.kill(s);
    // The rest of the body, after the stop began: it is still read and answered.
    busy.socket.write('67890');
    await eventually(() => busy.answer().startsWith('HTTP/1.1 '), `the answer to the request in progress (${signals})`, EXIT_MS);
    const exit = await eventually(() => bridge.exited, 'the exit', EXIT_MS);
    assert.deepEqual(exit, { code: 0, signal: null }, signals.join());
    assert.ok(bridge.stdout.endsWith('\narrêt…\n'), JSON.stringify(bridge.stdout.slice(-20)));
    busy.socket.destroy();
  }

  // A request that never finishes holds the stop only for a while.
  const stuck = await startBridge();
  const never = await slowUpload(stuck);
  stuck.child.kill('SIGINT');
  assert.deepEqual(await eventually(() => stuck.exited, 'the exit despite a request never finished', EXIT_MS), { code: 0, signal: null });
  never.socket.destroy();

  // Without anything in progress it ends too.
  const idle = await startBridge();
  idle.child.kill('SIGINT');
  await eventually(() => idle.exited, 'the exit', EXIT_MS);
  assert.equal(idle.exited.code, 0);
});

test('the process can be stopped before its banner too', async () => {
  const child = spawn(bridgeBinary, ['-addr', '127.0.0.1:0'], { env: { ...process.env, AMBLA_BLE: 'sim', XDG_CONFIG_HOME: testConfigHome() } });
  child.kill('SIGINT');
  const [code, signal] = await once(child, 'exit');
  assert.ok(code === 0 || signal === 'SIGINT');
});

test('a stop sent the moment the banner shows is a graceful stop, every time', async () => {
  for (let i = 0; i < 6; i++) {
    const child = spawn(bridgeBinary, ['-addr', '127.0.0.1:0'], { env: { ...process.env, AMBLA_BLE: 'sim', XDG_CONFIG_HOME: testConfigHome() } });
    child.stdout.once('data', () => child.kill('SIGTERM'));
    const [code, signal] = await once(child, 'exit');
    assert.deepEqual({ code, signal }, { code: 0, signal: null }, `run ${i + 1}`);
  }
});

test('the banner tells where phones can reach the page and what stands in for Bluetooth', async () => {
  const relative = path.relative(process.cwd(), scenario('superun'));
  const cases = [
    // [what, startBridge options, lines that must be there, texts that must not]
    ['loopback, default simulation', {},
      ['  Bluetooth : simulation — un tapis PitPat simulé (AMBLA_BLE=sim)\n',
        "  Ctrl+C pour arrêter.\n\n  Écoute limitée à cet ordinateur : un téléphone ne peut pas joindre la page (-addr :PORT pour l'ouvrir au réseau).\n"],
      ['Wi-Fi', 'Depuis le téléphone', 'Aucune adresse', 'http://1', 'Autres adresses']],
    ['localhost, scenario by relative path', { args: ['-addr', 'localhost:0'], env: { AMBLA_SIM: relative } },
      [`  Bluetooth : simulation — scénario ${path.resolve(relative)}\n`, 'Écoute limitée à cet ordinateur'],
      ['Depuis le téléphone']],
    ['every address', { args: ['-addr', ':0'] },
      ['  Le téléphone doit être sur le même Wi-Fi.\n'],
      ['Écoute limitée']],
  ];
  for (const [what, options, present, absent] of cases) {
    const bridge = await startBridge(options);
    try {
      const out = bridge.stdout.replaceAll(`:${bridge.port}`, ':PORT');
      for (const text of present) assert.ok(out.includes(text), `${what}: ${JSON.stringify(text)} in\n${out}`);
      for (const text of absent) assert.ok(!out.includes(text), `${what}: no ${JSON.stringify(text)} in\n${out}`);
      assert.equal(bridge.stderr, '', what);
    } finally {
      await bridge.stop();
    }
  }
  // The scenario's treadmill is the one found, relative path and all.
  const bridge = await startBridge({ env: { AMBLA_SIM: relative } });
  try {
    const client = await openClient(bridge);
    client.send({ type: 'connect' });
    const connected = await client.waitFor((m) => m.type === 'state' && m.ble.status === 'connected', 'connected');
    assert.match(connected.ble.device, /^SUPERUN/);
    client.close();
  } finally {
    await bridge.stop();
  }
});

test('written to a journal, the banner gives the network address and the pairing code as text', async () => {
  const bridge = await startBridge({ args: ['-addr', ':0'] });
  try {
    const out = bridge.stdout;
    const code = out.match(/\n  Code d'appairage des téléphones : ([A-Z0-9]{4}-[A-Z0-9]{4})\n/)?.[1];
    assert.ok(code, out);
    assert.ok(!out.includes('scanne'), 'no QR code to scan in a journal');
    // A machine without a private address says so instead; with one, both forms are written out.
    if (!out.includes('Aucune adresse réseau privée')) {
      const m = out.match(/\n  Depuis le téléphone, ouvre :\n\n    (http:\/\/[^/\s]+)\/#code=([A-Z0-9-]+)\n\n  ou ouvre (\S+) et saisis le code ([A-Z0-9-]+)\.\n/);
      assert.ok(m, out);
      assert.deepEqual([m[2], m[3], m[4]], [code, m[1], code]);
      assert.ok(m[1].endsWith(`:${bridge.port}`), m[1]);
    }
  } finally {
    await bridge.stop();
  }
});

test('a scenario without AMBLA_BLE=sim is reported and the system Bluetooth stays in use', () => {
  const started = spawnSync(bridgeBinary, ['-addr', 'nonsense'], {
    encoding: 'utf8', timeout: 10000, input: '',
    env: { ...process.env, AMBLA_BLE: '', AMBLA_SIM: 'tests/scenarios/superun.json' },
  });
  assert.match(started.stderr, /^\d\d:\d\d:\d\d AMBLA_SIM=tests\/scenarios\/superun\.json ignoré : le scénario ne sert qu'au tapis simulé, ajouter AMBLA_BLE=sim\n/);
  const odd = spawnSync(bridgeBinary, ['-addr', 'nonsense'], {
    encoding: 'utf8', timeout: 10000, input: '', env: { ...process.env, AMBLA_BLE: 'simulation' },
  });
  assert.match(odd.stderr, /^\d\d:\d\d:\d\d AMBLA_BLE=simulation ignoré : seule la valeur « sim » est reconnue\n/);
});

test('under a service manager a taken port ends the bridge with status 1, without a prompt', () => {
  const failed = spawnSync(bridgeBinary, ['-addr', 'nonsense'], {
    encoding: 'utf8', timeout: 10000, env: { ...process.env, AMBLA_BLE: 'sim', INVOCATION_ID: '0123456789abcdef' },
  });
  assert.equal(failed.status, 1);
  assert.equal(failed.stdout, '');
  assert.match(failed.stderr, /^\nImpossible d'ouvrir le port nonsense : .+\n$/);
});

// The lines of standard error without their time stamps.
const messages = (stderr) => stderr.split('\n').filter(Boolean).map((line) => {
  assert.match(line, /^\d\d:\d\d:\d\d /);
  return line.slice(9);
});

test('-v tells the link and the browsers on standard error; without it the output is as before', async () => {
  const runs = {};
  const configHome = testConfigHome();  // one pairing code for both runs
  for (const verbose of [true, false]) {
    const bridge = await startBridge({ scenarioName: 'link-lost', args: verbose ? ['-v'] : [], configHome });
    try {
      const client = await openClient(bridge);
      client.send({ type: 'connect' });
      await client.waitFor((m) => m.type === 'state' && m.ble.status === 'connected', 'connected');
      await client.waitFor((m) => m.type === 'state' && m.ble.status === 'idle' && m.ble.error, 'the loss', 15000);
      client.close();
      if (verbose) await eventually(() => bridge.stderr.includes('départ'), 'the browser leaving');
      else await new Promise((r) => setTimeout(r, 300));
      runs[verbose] = { stdout: bridge.stdout.replaceAll(`:${bridge.port}`, ':PORT'), stderr: bridge.stderr };
    } finally {
      await bridge.stop();
    }
  }
  assert.deepEqual(messages(runs[true].stderr), [
    'navigateur : arrivée de 127.0.0.1 (1 navigateur connecté)',
    "tapis : recherche d'un tapis Bluetooth…",
    'tapis : connexion à PITPAT-T01 (F4:7A:1C:3E:92:01)…',
    'tapis : connecté à PITPAT-T01 (F4:7A:1C:3E:92:01)',
    'tapis : connecté — PitPat (FBA0)',
    'tapis : erreur — liaison Bluetooth perdue',
    'navigateur : départ de 127.0.0.1 (aucun navigateur connecté)',
  ]);
  assert.equal(runs[false].stderr, '');
  assert.equal(runs[false].stdout, runs[true].stdout);
});
