// The real bridge (build/ambla, or AMBLA_BIN) on its simulated treadmill, for the browser tests that go
// through it. It is started by the integration tests' process starter (the one place that knows the
// command line, the banner and the folders), with what a browser test needs on top: its address as a
// page URL, an orderly stop and its log. `missing` says it has not been built: those tests are skipped.
import { existsSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { startBridge as startProcess, bridgeBinary } from '../../integration/support/bridge.mjs';

export const BIN = bridgeBinary;
export const missing = !existsSync(BIN);
// One state folder per test file: the walks its bridges keep stay with it, across their restarts.
const STATE_HOME = mkdtempSync(path.join(tmpdir(), 'ambla-state-'));

/**
 * Starts the bridge and resolves once its banner names the address.
 * - env: added to the process's environment (AMBLA_SIM for a scenario file)
 * - port: the loopback port to take (a free one unless given), for a bridge started again in place
 * - args: more of the command line (`-host NAME`, `-pairing new`)
 * - configHome, stateHome: its folders (a configuration folder of its own, the file's state folder,
 *   unless given)
 */
export async function startBridge({ env = {}, port = 0, args = [], configHome, stateHome = STATE_HOME } = {}) {
  // A browser test's machine is busy with the browser too: the banner gets more time.
  const bridge = await startProcess({ env, port, args, configHome, stateHome, bannerMs: 15000 });
  return {
    port: bridge.port,
    url: `${bridge.base}/`,
    /** What the bridge printed on its standard output so far (the banner, the pairing code). */
    stdout: () => bridge.stdout,
    stderr: () => bridge.stderr + (bridge.exited ? `(ended: ${bridge.exited.code ?? bridge.exited.signal})\n` : ''),
    /** Ends the process at once, as a crash or a power cut would. */
    kill: () => bridge.stop(),
    /** Ends it as Ctrl+C does; a bridge that already ended has nothing left to stop. */
    stop: () => bridge.interrupt(),
  };
}
