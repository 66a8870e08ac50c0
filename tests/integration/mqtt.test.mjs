// Home Assistant over MQTT against a real broker: Debian's mosquitto on a loopback port with a
// password file, read and driven with its command-line clients as Home Assistant would.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { chmodSync, mkdtempSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { startBridge, eventually } from './support/bridge.mjs';

const PASSWORD = 'mot-de-passe-du-broker';
const folder = mkdtempSync(path.join(tmpdir(), 'ambla-mosquitto-'));
// Started as root, mosquitto runs as its own user, which must reach the password file.
chmodSync(folder, 0o755);
let broker;
let brokerPort;

async function freePort() {
  const server = net.createServer();
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  await new Promise((r) => server.close(r));
  return port;
}

async function startBroker() {
  const conf = path.join(folder, 'mosquitto.conf');
  writeFileSync(conf, `listener ${brokerPort} 127.0.0.1\nallow_anonymous false\npassword_file ${path.join(folder, 'passwords')}\npersistence false\n`);
  broker = spawn('mosquitto', ['-c', conf], { stdio: 'ignore' });
  await eventually(() => new Promise((resolve) => {
    const socket = net.connect(brokerPort, '127.0.0.1', () => { socket.destroy(); resolve(true); });
    socket.on('error', () => resolve(false));
  }), 'mosquitto listening', 20000);
}

async function stopBroker() {
  if (!broker) return;
  const ended = new Promise((r) => broker.once('exit', r));
  broker.kill('SIGTERM');
  await ended;
  broker = null;
}

before(async () => {
  execFileSync('mosquitto_passwd', ['-b', '-c', path.join(folder, 'passwords'), 'ha', PASSWORD]);
  brokerPort = await freePort();
  await startBroker();
});
after(stopBroker);

// Everything published under `topic` (a filter), as Home Assistant would keep it: the last payload per topic.
function watch(filter) {
  const seen = new Map();
  const child = spawn('mosquitto_sub', ['-h', '127.0.0.1', '-p', String(brokerPort), '-u', 'ha', '-P', PASSWORD,
    '-t', filter, '-v', '-q', '1'], { stdio: ['ignore', 'pipe', 'ignore'] });
  let pending = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (text) => {
    pending += text;
    const lines = pending.split('\n');
    pending = lines.pop();
    for (const line of lines) {
      const space = line.indexOf(' ');
      if (space > 0) seen.set(line.slice(0, space), line.slice(space + 1));
    }
  });
  return { seen, stop: () => child.kill('SIGTERM') };
}

function press(topic, payload) {
  execFileSync('mosquitto_pub', ['-h', '127.0.0.1', '-p', String(brokerPort), '-u', 'ha', '-P', PASSWORD,
    '-t', topic, '-m', payload, '-q', '1']);
}

const mqttArgs = (password = PASSWORD) => ({
  args: ['-auto', '-mqtt', `mqtt://ha@127.0.0.1:${brokerPort}`],
  env: { AMBLA_MQTT_PASSWORD: password },
});

const stateOf = (seen, id) => {
  const text = seen.get(`ambla/${id}/state`);
  return text ? JSON.parse(text) : null;
};

test('the treadmill becomes a Home Assistant device that follows the walk and takes its buttons', async () => {
  const ha = watch('#');
  const bridge = await startBridge(mqttArgs());
  try {
    // The device is announced once the bridge holds the treadmill (-auto: no page needed).
    const configTopic = await eventually(() => [...ha.seen.keys()].find((t) => /^homeassistant\/sensor\/ambla_[a-z0-9_]+\/speed\/config$/.test(t)),
      'the discovery of the speed sensor', 30000);
    const id = configTopic.split('/')[2];
    const config = JSON.parse(ha.seen.get(configTopic));
    assert.equal(config.unit_of_measurement, 'km/h');
    assert.equal(config.device.identifiers[0], id);
    assert.match(config.device.name, /PITPAT/);
    for (const entity of ['button/ID/start', 'button/ID/pause', 'button/ID/stop', 'number/ID/target_speed', 'sensor/ID/goal', 'sensor/ID/link']) {
      await eventually(() => ha.seen.has(`homeassistant/${entity.replace('ID', id)}/config`), entity);
    }
    const bridgeStatus = await eventually(() => [...ha.seen.keys()].find((t) => /^ambla\/ambla_bridge[a-z0-9_]*\/status$/.test(t)),
      "the bridge's availability");
    assert.equal(ha.seen.get(bridgeStatus), 'online');
    await eventually(() => ha.seen.get(`ambla/${id}/status`) === 'online', 'the treadmill online');
    await eventually(() => stateOf(ha.seen, id)?.link === 'connecté', 'the link shown as connected');

    // Démarrer, then the target speed from the number: the simulated belt follows.
    press(`ambla/${id}/command`, 'start');
    await eventually(() => stateOf(ha.seen, id)?.belt === 'marche', 'the belt running', 30000);
    press(`ambla/${id}/speed/set`, '3.5');
    await eventually(() => stateOf(ha.seen, id)?.target_speed === 3.5, 'the target speed 3.5', 30000);
    await eventually(() => stateOf(ha.seen, id)?.steps > 0, 'steps counted', 30000);
    // What is not a command is ignored with a line, and changes nothing.
    press(`ambla/${id}/speed/set`, 'vite');
    await eventually(() => bridge.stderr.includes('vitesse illisible ignorée'), 'the log line of a malformed speed');
    press(`ambla/${id}/command`, 'stop');
    await eventually(() => stateOf(ha.seen, id)?.belt === 'arrêt', 'the belt stopped', 30000);

    // The password is in no output, and not in /api/info.
    const info = await (await fetch(`${bridge.base}/api/info`)).text();
    for (const text of [bridge.stdout, bridge.stderr, info]) assert.ok(!text.includes(PASSWORD));

    // A broker restart: the bridge reconnects and publishes discovery again (the broker kept nothing).
    ha.stop();
    await stopBroker();
    await startBroker();
    const again = watch('#');
    try {
      await eventually(() => again.seen.has(configTopic), 'discovery published again after the restart', 60000);
      await eventually(() => again.seen.get(bridgeStatus) === 'online', 'the bridge online again', 30000);
      // The bridge stops (SIGTERM): it says goodbye.
      const ended = new Promise((r) => bridge.child.once('exit', r));
      bridge.child.kill('SIGTERM');
      await ended;
      await eventually(() => again.seen.get(bridgeStatus) === 'offline', 'the bridge offline after it stopped', 20000);
    } finally {
      again.stop();
    }
  } finally {
    ha.stop();
    await bridge.stop();
  }
});

test('a wrong password is said once, and the bridge keeps serving pages', async () => {
  const bridge = await startBridge(mqttArgs('faux'));
  try {
    await eventually(() => bridge.stderr.includes('identifiants refusés'), 'the refusal in the log', 30000);
    const page = await fetch(`${bridge.base}/`);
    assert.equal(page.status, 200);
    await new Promise((r) => setTimeout(r, 3000));
    assert.equal(bridge.stderr.split('identifiants refusés').length - 1, 1, bridge.stderr);
    assert.ok(!bridge.stderr.includes('faux') && !bridge.stdout.includes('faux'));
  } finally {
    await bridge.stop();
  }
});
