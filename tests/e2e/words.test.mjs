// What the page says about the link and its errors, as a person at the treadmill reads it: the power-on
// hint only while it is advice, and an error that starts as a sentence and waits to be read.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { text, waitText } from './support/page.mjs';
import { fileBrowser, withPage as withFreshPage } from './support/setup.mjs';

const browser = fileBrowser({ clock: true });
const withPage = (body, options = {}) => withFreshPage(browser.context, ({ page }) => body(page), options);

// A Web Bluetooth whose treadmill is chosen but refuses the connection with a low-level message.
const REFUSING_BLUETOOTH = `Object.defineProperty(navigator, 'bluetooth', { configurable: true, value: {
  requestDevice: async () => ({ id: 'x', name: 'PitPat', gatt: { connect: async () => { throw new Error('gatt server is disconnected.'); } }, addEventListener() {} }),
} });`;
const WITH_BLUETOOTH = "Object.defineProperty(navigator, 'bluetooth', { value: {}, configurable: true });";
const HINT = 'Allume le tapis, puis « Connecter ». Garde le téléphone à portée pendant la séance.';

async function setDemo(page, on) {
  await page.click('.tab[data-view=reglages]');
  if (on) await page.check('#setDemo');
  else await page.uncheck('#setDemo');
  await page.click('.tab[data-view=tapis]');
}

test('the power-on hint shows before connecting, stands aside for the demo, and never shows in a demo started at load', async () => {
  await withPage(async (page) => {
    assert.equal(await text(page, 'notice'), HINT);
    assert.equal(await text(page, 'beltLbl'), 'Non connecté');
    await setDemo(page, true);
    await waitText(page, 'connLbl', 'Démo');
    assert.equal(await text(page, 'notice'), '', 'during the demo');
    await setDemo(page, false);
    await waitText(page, 'connLbl', 'Connecter');
    assert.equal(await text(page, 'notice'), HINT, 'still not connected to a treadmill');
  }, { init: WITH_BLUETOOTH });

  await withPage(async (page) => {
    await waitText(page, 'connLbl', 'Démo');
    assert.equal(await text(page, 'notice'), '');
  }, { init: WITH_BLUETOOTH, settings: { demo: true } });
});

test('an error toast starts with a capital and stays until it is closed; a passing toast goes by itself', async () => {
  await withPage(async (page) => {
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 60_000));
    const showing = () => page.$eval('#toast', (t) => t.classList.contains('show'));
    await page.click('#connBtn');
    await waitText(page, 'toast', 'Gatt server is disconnected.');
    await page.clock.runFor(60_000);
    assert.equal(await showing(), true, 'a minute later the error is still there');
    await page.click('#toast .toast-close');
    assert.equal(await showing(), false);
    await page.clock.resume();
  }, { init: REFUSING_BLUETOOTH });

  // A passing message meanwhile waits for the error to be closed rather than taking its place.
  await withPage(async (page) => {
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 60_000));
    await page.click('#connBtn');
    await waitText(page, 'toast', 'Gatt server is disconnected.');
    await page.click('#programChoice summary');
    await page.click('#programList .program-start');
    await page.clock.runFor(5000);
    assert.equal(await text(page, 'toast'), 'Gatt server is disconnected.', 'the error still shown');
    await page.click('#toast .toast-close');
    await waitText(page, 'toast', 'Connecte le tapis d’abord.');
    await page.clock.runFor(3200);
    assert.equal(await page.$eval('#toast', (t) => t.classList.contains('show')), false);
    await page.clock.resume();
  }, { init: REFUSING_BLUETOOTH });

  await withPage(async (page) => {
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 60_000));
    await page.evaluate(() => document.getElementById('connBtn').click());
    await waitText(page, 'toast', 'Bluetooth Web indisponible sur ce navigateur.');
    assert.equal(await page.$$eval('#toast button', (b) => b.length), 0, 'nothing to close on a passing toast');
    await page.clock.runFor(3200);
    assert.equal(await page.$eval('#toast', (t) => t.classList.contains('show')), false);
    await page.clock.resume();
  });
});
