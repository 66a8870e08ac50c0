// Debian's Chromium driven by playwright-core, in a fresh empty profile, at phone size.
import { chromium } from 'playwright-core';
import { mkdtemp, rm, mkdir } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const ARTIFACTS = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../artifacts');

const FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

/**
 * A phone-sized page with the app's service worker blocked (it would only cache between steps), unless
 * `worker` lets it run and `phone` is false (the shell's tests, which are about the worker).
 * @returns {Promise<{context: import('playwright-core').BrowserContext, close: () => Promise<void>}>}
 */
export async function launchBrowser({ extraArgs = [], worker = false, phone = true } = {}) {
  const profile = await mkdtemp(path.join(tmpdir(), 'ambla-chromium-'));
  await mkdir(ARTIFACTS, { recursive: true });
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [...FLAGS, ...extraArgs],
    ...(phone ? { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, locale: 'fr-FR' } : {}),
    serviceWorkers: worker ? 'allow' : 'block',
  });
  return {
    context,
    close: async () => {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

/** A page that records uncaught errors and console errors, for a final check. */
export async function openPage(context, url) {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  if (url) await page.goto(url);
  return { page, errors };
}
