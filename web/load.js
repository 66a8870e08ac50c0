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
  import('./app.js');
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
