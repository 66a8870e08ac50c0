// Retrying a lost link: waits of 1, 2, 4 and 8 s, then every 15 s, until an attempt succeeds or the person
// stops it; a nudge (back online, page visible again) tries at once. Used by link.js; no DOM.

export const RETRY_DELAYS_MS = Object.freeze([1000, 2000, 4000, 8000, 15000]);

/**
 * A retry loop around `attempt` (async, resolves true when the link is back). `onWait(ms)` is told each wait
 * before it starts; `timers` can be replaced by tests. One loop at a time: `start` while running does nothing.
 */
export function createRetry(attempt, { onWait = () => {}, timers = globalThis } = {}) {
  let running = false;
  let failures = 0;
  let timer = null;
  let busy = false;
  // Each start and stop moves this on: an attempt that ends after a stop sees it and stays quiet.
  let round = 0;

  function schedule() {
    const wait = RETRY_DELAYS_MS[Math.min(failures, RETRY_DELAYS_MS.length - 1)];
    onWait(wait);
    timer = timers.setTimeout(run, wait);
  }

  async function run() {
    timer = null;
    if (!running || busy) return;
    busy = true;
    const mine = round;
    let ok;
    try {
      ok = await attempt();
    } catch {
      ok = false;
    }
    busy = false;
    if (mine !== round) {
      // Stopped and started again meanwhile: the new round's wait may have ended during this attempt.
      if (running && timer === null) run();
      return;
    }
    if (!running) return;
    if (ok) {
      running = false;
      return;
    }
    failures += 1;
    schedule();
  }

  return {
    /** Starts retrying, the first attempt after the first wait. */
    start() {
      if (running) return;
      running = true;
      failures = 0;
      round += 1;
      schedule();
    },
    /** Tries at once (the browser is back online, the page is visible again); the backoff stays where it was. */
    nudge() {
      if (!running || busy) return;
      timers.clearTimeout(timer);
      timer = null;
      run();
    },
    /** Ends all retrying; an attempt in flight finishes but starts nothing more. */
    stop() {
      running = false;
      round += 1;
      timers.clearTimeout(timer);
      timer = null;
    },
    get running() { return running; },
    get busy() { return busy; },
  };
}
