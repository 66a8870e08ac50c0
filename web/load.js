// The page's one script: starts app.js once the first contentful paint is on screen. The Tapis
// view is painted at its final layout from the markup alone, so the fetch and evaluation of the
// modules (the whole cost of the start-up) come after the speed figure is shown instead of
// holding it back.

// A safety net for a browser that reports no paint: the page starts anyway.
const LATEST_START_MS = 1000;

// Every module app.js imports, directly or through another (tests/web/start-up.test.mjs holds
// this list to the imports themselves): asked for all at once, rather than a level at a time as
// each module's own imports are read.
const START_UP_MODULES = [
  './protocol.js', './bridge.js', './retry.js', './state.js', './journal.js', './link.js',
  './history.js', './summary.js', './exporting.js', './view.js', './notices.js', './sound.js',
  './journal-view.js', './target.js', './start.js', './settings-form.js', './keys.js', './wake.js',
  './pairing.js', './cues.js', './workouts.js', './shared-history.js', './sessions.js',
  './walk-end.js', './platform.js', './presets.js', './link-phase.js', './demo.js', './format.js',
  './csv.js', './speed-profile.js', './charts.js', './days.js', './backup.js', './program.js',
  './theme.js', './nosleep-media.js', './workout.js', './goals.js', './walks-api.js',
  './walk-sync.js',
];

// A tap on a button before app.js has wired the buttons would do nothing (or submit a form the
// page means to handle itself): it is held, and given again in order once the app is wired. A
// few are kept; more taps before the start are repeats of those.
const HELD_TAPS_KEPT = 8;
const heldTaps = [];
function holdTap(event) {
  const button = event.target instanceof Element ? event.target.closest('button') : null;
  if (!button) return;
  event.preventDefault();
  event.stopImmediatePropagation();
  if (heldTaps.length < HELD_TAPS_KEPT) heldTaps.push(button);
}
document.addEventListener('click', holdTap, true);

function giveBackHeldTaps() {
  document.removeEventListener('click', holdTap, true);
  for (const button of heldTaps.splice(0)) {
    if (button.isConnected && !button.disabled) button.click();
  }
}

let started = false;
function startApp() {
  if (started) return;
  started = true;
  for (const href of START_UP_MODULES) {
    const link = document.createElement('link');
    link.rel = 'modulepreload';
    link.href = href;
    document.head.append(link);
  }
  // app.js wires every button as it is evaluated; a page whose modules could not load (offline,
  // never cached) lets its buttons do what the markup alone does.
  import('./app.js').then(giveBackHeldTaps, (error) => {
    document.removeEventListener('click', holdTap, true);
    heldTaps.length = 0;
    console.error(error);
  });
}

// Paint timing tells when the paint was presented; a frame callback only when one is about to be
// drawn, which on a busy phone can be well before the pixels are there.
function afterFirstContentfulPaint(then) {
  if (performance.getEntriesByName('first-contentful-paint').length) return then();
  if (!PerformanceObserver.supportedEntryTypes?.includes('paint')) {
    requestAnimationFrame(() => requestAnimationFrame(then));
    return;
  }
  const observer = new PerformanceObserver((list) => {
    if (!list.getEntriesByName('first-contentful-paint').length) return;
    observer.disconnect();
    then();
  });
  observer.observe({ type: 'paint', buffered: true });
}

// A page loaded out of sight paints nothing until it is shown: it starts at once, and so does a
// page hidden before its first paint.
if (document.visibilityState === 'hidden') {
  startApp();
} else {
  document.addEventListener('visibilitychange', startApp, { once: true });
  afterFirstContentfulPaint(startApp);
  setTimeout(startApp, LATEST_START_MS);
}
