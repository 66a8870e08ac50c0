// Keeping the screen on during a walk where the page is not a secure context, as over the bridge's
// http://192.168.x.y address: Chromium reaches the test server under a made-up name, which leaves the
// page without navigator.wakeLock, so the muted looping video must hold the screen instead.
// Run: node --test tests/e2e/wake.test.mjs
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { waitText, eventually, storeSettingsBeforeFirstLoad } from './support/page.mjs';
import { fileBrowser, withPage } from './support/setup.mjs';

const HOST = 'ambla-pont.test';
const browser = fileBrowser({ extraArgs: [`--host-resolver-rules=MAP ${HOST} 127.0.0.1`] });

const wake = (page) => page.evaluate(() => window.__ambla.wake);

/** Opens the page under `HOST` with the demo on, walks until the belt runs, then runs `body(page)`. */
function demoWalk(body, init = null) {
  return withPage(browser.context, async ({ page }) => {
    await page.click('#connBtn');
    await waitText(page, 'connLbl', 'Démo');
    assert.equal(await wake(page), 'off', 'nothing held before the walk');
    await page.click('#startBtn');
    await waitText(page, 'beltLbl', 'En marche', 10000);
    await body(page);
  }, {
    host: HOST,
    // Stored first, so that a test's own script may change them.
    prepare: (page) => storeSettingsBeforeFirstLoad(page, { demo: true, beep: false }),
    init,
  });
}

test('without a secure context, a muted looping video keeps the screen on during the walk and stops with it', { timeout: 60000 }, async () => {
  await demoWalk(async (page) => {
    assert.deepEqual(await page.evaluate(() => [window.isSecureContext, 'wakeLock' in navigator]), [false, false]);
    await eventually(async () => (await wake(page)) === 'video', { what: 'the video playing' });
    assert.equal(await page.textContent('#awakeHint'),
      'Pendant la marche, par une vidéo muette en boucle : ce navigateur n’accorde pas le verrouillage de l’écran ici.');

    await page.click('#stopBtn');
    await waitText(page, 'beltLbl', 'Arrêté', 10000);
    await eventually(async () => (await wake(page)) === 'off', { what: 'the video stopped with the walk' });
  });
});

test('where neither the wake lock nor the video is allowed, Réglages says so plainly', { timeout: 60000 }, async () => {
  const refuse = () => {
    HTMLMediaElement.prototype.play = () => Promise.reject(new DOMException('refusé', 'NotAllowedError'));
  };
  await demoWalk(async (page) => {
    await eventually(async () => (await wake(page)) === 'none', { what: 'both ways refused' });
    await page.click('.tab[data-view=reglages]');
    assert.equal(await page.textContent('#awakeHint'),
      'Impossible ici : ni le verrouillage de l’écran ni la vidéo muette ne sont permis. Règle la mise en veille du téléphone sur « Jamais » pendant la marche.');
  }, refuse);
});

test('with "Garder l\'écran allumé" off, nothing is held', { timeout: 60000 }, async () => {
  await demoWalk(async (page) => {
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(await wake(page), 'off');
  }, () => {
    localStorage.setItem('ambla.settings.v1', JSON.stringify({ demo: true, beep: false, keepAwake: false }));
  });
});
