// Small readers and waits over the control page, shared by the browser tests.

export const text = (page, id) => page.$eval(`#${id}`, (el) => el.textContent);

/** Waits until the element's text equals `want` (or matches it when a RegExp). */
export async function waitText(page, id, want, timeout = 5000) {
  const pattern = want instanceof RegExp ? { source: want.source, flags: want.flags } : null;
  try {
    await page.waitForFunction(
      ([elId, plain, re]) => {
        const t = document.getElementById(elId)?.textContent ?? '';
        return re ? new RegExp(re.source, re.flags).test(t) : t === plain;
      },
      [id, pattern ? null : want, pattern],
      { timeout },
    );
  } catch (err) {
    throw new Error(`#${id} never read ${want}; it reads ${JSON.stringify(await text(page, id))}`, { cause: err });
  }
}

/** The journal lines as painted. */
export const journal = (page) => page.$$eval('#log > span', (spans) => spans.map((s) => s.textContent));

/** Waits for a journal line that contains `part`. */
export async function waitJournal(page, part, timeout = 5000) {
  await page.waitForFunction(
    (p) => [...document.querySelectorAll('#log > span')].some((s) => s.textContent.includes(p)),
    part,
    { timeout },
  );
}

/** Waits until `fn` returns a truthy value, polling from node. */
export async function eventually(fn, { timeout = 5000, interval = 25, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, interval));
  }
}

/** Errors worth failing a test over: a missing api/info on a plain server is expected. */
export const realErrors = (errors) => errors.filter((e) => !e.includes('Failed to load resource'));

/**
 * Stores the page's settings before its first load only, so that a reload inside the test
 * keeps what the page itself saved since. `settings` is an object or its JSON text.
 */
export async function storeSettingsBeforeFirstLoad(page, settings) {
  const json = typeof settings === 'string' ? settings : JSON.stringify(settings);
  await page.addInitScript((s) => {
    if (!sessionStorage.getItem('seeded')) {
      localStorage.setItem('ambla.settings.v1', s);
      sessionStorage.setItem('seeded', '1');
    }
  }, json);
}

/**
 * From now on, notes what the figures read when the status line first says the treadmill is lost
 * (`figuresAtLoss`): the page may bring the link back before a test gets to read them.
 */
export const watchLoss = (page) => page.evaluate(() => {
  window.__atLoss = null;
  const line = document.getElementById('linkStatus');
  new MutationObserver(() => {
    if (window.__atLoss || line.textContent !== 'Tapis perdu — reconnexion…') return;
    window.__atLoss = Object.fromEntries(['speedVal', 'mDist', 'beltLbl', 'connLbl'].map((id) => [id, document.getElementById(id).textContent]));
    window.__atLoss.startDisabled = document.getElementById('startBtn').disabled;
  }).observe(line, { childList: true, characterData: true, subtree: true });
});

export const figuresAtLoss = (page) => page.evaluate(() => window.__atLoss);
