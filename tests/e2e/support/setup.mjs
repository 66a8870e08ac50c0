// The set-up every browser test shares: one browser for the file, and for each test a page on an origin of
// its own (so storage never leaks between tests) that serves web/, with the stand-in bridge when given,
// loaded and ready; an error the page raises fails the test.
import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage } from './browser.mjs';
import { startServer } from './server.mjs';
import { realErrors, storeSettingsBeforeFirstLoad } from './page.mjs';

// What "loaded" means for a test (evaluated in the page).
export const READY = Object.freeze({
  app: () => window.__ambla,
  notice: () => window.__ambla && document.getElementById('notice').textContent !== '',
  bridge: () => document.body.dataset.bridge === 'on',
});

/**
 * One browser for the whole file, launched before its first test and closed after its last.
 * `clock` installs a page clock that a test may pause and move; until then it runs as the real one.
 * `setUp(context)` does anything else to the file's context first; `skip` (the file's tests are skipped)
 * launches nothing. Other options go to `launchBrowser`.
 */
export function fileBrowser({ clock = false, setUp = null, skip = false, ...options } = {}) {
  let browser = null;
  before(async () => {
    if (skip) return;
    browser = await launchBrowser(options);
    if (clock) await browser.context.clock.install();
    if (setUp) await setUp(browser.context);
  });
  after(async () => { await browser?.close(); });
  return {
    get context() { return browser.context; },
  };
}

/**
 * Runs `body(context)` in a browser of its own (a fresh profile, nothing kept from another test), closed
 * after it whatever happens. `clock` installs a page clock (from `time` when given); other options go to
 * `launchBrowser`.
 */
export async function withOwnBrowser(body, { clock = false, time, ...options } = {}) {
  const own = await launchBrowser(options);
  try {
    if (clock) await own.context.clock.install(time === undefined ? {} : { time });
    return await body(own.context);
  } finally {
    await own.close();
  }
}

/**
 * A browser of its own with a page clock installed, for a test that steps time by hand
 * (`page.clock.pauseAt`, `runFor`), so that what it checks holds however busy the machine is.
 */
export const withSteppedBrowser = (body, { time } = {}) => withOwnBrowser(body, { clock: true, time });

/**
 * Runs `body({ page, server, errors })` on a fresh origin, then checks that the page raised no error.
 * - bridge: a FakeBridge the server speaks for (/api/info and /ws)
 * - settings: stored before the first load only, so that a reload keeps what the page saved since
 * - init: a script (or scripts) run before each load
 * - prepare(page, context): anything else before the first load (time zone, media, viewport)
 * - ready: the page predicate that says it is loaded (READY.app by default)
 * - host: the name the page is opened under instead of 127.0.0.1 (one the browser was told to map there)
 */
export async function withPage(context, body, { bridge = null, settings = null, init = [], prepare = null, ready = READY.app, host = null } = {}) {
  const server = await startServer({ bridge });
  const { page, errors } = await openPage(context);
  try {
    if (prepare) await prepare(page, context);
    for (const script of [init].flat()) if (script) await page.addInitScript(script);
    if (settings) await storeSettingsBeforeFirstLoad(page, settings);
    await page.goto(host ? server.url.replace('127.0.0.1', host) : server.url);
    await page.waitForFunction(ready);
    await body({ page, server, errors });
    assert.deepEqual(realErrors(errors), []);
  } finally {
    await page.close();
    await server.close();
  }
}

/** Runs the page in `timeZone` (an IANA name), whatever the machine's. */
export async function useTimeZone(page, context, timeZone) {
  const cdp = await context.newCDPSession(page);
  await cdp.send('Emulation.setTimezoneOverride', { timezoneId: timeZone });
}
