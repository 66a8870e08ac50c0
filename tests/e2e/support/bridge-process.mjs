// The real bridge (build/ambla, or AMBLA_BIN) as a child process with its simulated treadmill, for the
// browser tests that go through it. `missing` says it has not been built: those tests are skipped.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const BIN = process.env.AMBLA_BIN ?? path.join(ROOT, 'build/ambla');
export const missing = !existsSync(BIN);
// One state folder per test file: the walks its bridges keep stay with it, across their restarts.
const STATE_HOME = mkdtempSync(path.join(tmpdir(), 'ambla-state-'));

/** Starts the bridge (on a free port unless `port` is given) and resolves once its banner names the address. */
export async function startBridge(env = {}, port = 0) {
  const child = spawn(BIN, ['-addr', `127.0.0.1:${port}`], {
    env: { ...process.env, AMBLA_BLE: 'sim', XDG_STATE_HOME: STATE_HOME, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stdout = '';
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const listening = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no banner within 10 s\n${stdout}\n${stderr}`)), 10000);
    child.stdout.on('data', (d) => {
      stdout += d;
      const m = /^ {2}Sur cet ordinateur : http:\/\/localhost:(\d+)/m.exec(stdout);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`bridge ended with ${code}\n${stdout}\n${stderr}`));
    });
  });
  return {
    port: listening,
    url: `http://127.0.0.1:${listening}/`,
    /** Ends the process at once, as a crash or a power cut would. */
    kill: () => new Promise((resolve) => {
      if (child.exitCode !== null || child.signalCode !== null) { resolve(); return; }
      child.once('exit', () => resolve());
      child.kill('SIGKILL');
    }),
    stderr: () => stderr + (child.exitCode !== null || child.signalCode !== null ? `(ended: ${child.exitCode ?? child.signalCode})\n` : ''),
    stop: () => new Promise((resolve) => {
      // A bridge that already ended, by itself or by a signal, has nothing left to stop.
      if (child.exitCode !== null || child.signalCode !== null) { resolve(); return; }
      const kill = setTimeout(() => child.kill('SIGKILL'), 5000);
      child.once('exit', () => { clearTimeout(kill); resolve(); });
      child.kill('SIGINT');
    }),
  };
}
