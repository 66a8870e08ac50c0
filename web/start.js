// Start, pause and stop on the "Tapis" view: the 3-2-1 countdown before a start, the "Démarrage…"
// wait until the belt reports running, the two buttons' looks, and the confirming tones.
// Created once by app.js; owns the countdown and the start wait.

const COUNTDOWN_STEP_MS = 700;
// A belt that has not reported running this long after the start order is taken as not starting.
const START_WAIT_MS = 15000;

const $ = (id) => document.getElementById(id);

/**
 * @param {ReturnType<import('./state.js').createState>} state
 * @param {{link, view, notices, sound}} app the other parts, looked up when used
 */
export function createStart(state, app) {
  const settings = state.settings;
  // Ends the countdown on screen (as if tapped); null when none runs.
  let cancelCountdown = null;
  // Set from the start order until the belt reports running; holds the give-up timer.
  let starting = null;

  /** Shows 3, 2, 1; resolves true when it ran out, false when the overlay was tapped. */
  function countdown(seconds) {
    const overlay = $('countdown');
    const num = $('countdownNum');
    return new Promise((resolve) => {
      let n = seconds;
      let timer = null;
      const finish = (ran) => {
        clearInterval(timer);
        cancelCountdown = null;
        overlay.hidden = true;
        overlay.removeEventListener('click', onTap);
        resolve(ran);
      };
      const onTap = () => finish(false);
      const show = () => {
        num.textContent = String(n);
        // Restart the pop animation for each number.
        num.classList.remove('pop');
        void num.offsetWidth;
        num.classList.add('pop');
      };
      show();
      cancelCountdown = onTap;
      overlay.hidden = false;
      overlay.addEventListener('click', onTap);
      timer = setInterval(() => {
        n -= 1;
        if (n <= 0) finish(true);
        else show();
      }, COUNTDOWN_STEP_MS);
    });
  }

  /**
   * The start button, or Space: pauses a running belt, otherwise counts down and starts it.
   * Resolves true when the start order went out (a programme waits for it).
   */
  async function toggle() {
    // A countdown on screen or a start under way: a second tap (or Space) changes nothing.
    if (!app.link.connected || cancelCountdown || starting) return false;
    if (state.latest?.belt === 'running') {
      app.link.command('pause');
      app.sound.beep(520);
      return false;
    }
    if (!(await countdown(3))) return false;
    app.link.command('start', settings.target);
    app.sound.beep(760);
    // The belt takes a few seconds to move: until it reports running, the button says it is starting.
    if (app.link.connected && state.latest?.belt !== 'running') beginStarting();
    return true;
  }

  function beginStarting() {
    const timer = setTimeout(() => {
      endStarting();
      app.notices.error('Le tapis n’a pas démarré.');
      app.view.render();
    }, START_WAIT_MS);
    starting = { timer };
    app.view.render();
  }

  function endStarting() {
    if (!starting) return;
    clearTimeout(starting.timer);
    starting = null;
  }

  function stop() {
    if (!app.link.connected) return;
    endStarting();
    app.link.command('stop');
    app.sound.beep(400);
    app.view.render();
  }

  /** Paints the start and stop buttons for the belt's state; a start wait ends once the belt runs or the link goes. */
  function render(belt) {
    const connected = app.link.connected;
    if (starting && (belt === 'running' || !connected)) endStarting();
    const startBtn = $('startBtn');
    const waiting = starting !== null;
    startBtn.textContent = waiting ? 'Démarrage…' : belt === 'running' ? 'Pause' : belt === 'paused' ? 'Reprendre' : 'Démarrer';
    startBtn.classList.toggle('starting', waiting);
    if (waiting) startBtn.setAttribute('aria-disabled', 'true');
    else startBtn.removeAttribute('aria-disabled');
    startBtn.disabled = !connected;
    $('stopBtn').disabled = !connected;
  }

  function wire() {
    $('startBtn').addEventListener('click', toggle);
    $('stopBtn').addEventListener('click', stop);
  }

  return {
    toggle, stop, render, wire,
    /** A countdown is on screen. */
    get counting() { return cancelCountdown !== null; },
    /** Ends the countdown on screen, if any, as a tap on it does. */
    cancel() { cancelCountdown?.(); },
  };
}
