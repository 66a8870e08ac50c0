// Toast wording: every message reads as a sentence, whatever case the error passed on from below had.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { sentence, toastQueue } from '../../web/notices.js';

test('a message starts with a capital, and only its first letter changes', () => {
  const cases = [
    ['gatt server is disconnected.', 'Gatt server is disconnected.'],
    ['échec de l’écriture', 'Échec de l’écriture'],
    ['Séance supprimée.', 'Séance supprimée.'],
    ['« Marche » supprimé.', '« Marche » supprimé.'],
    ['12 séances exportées.', '12 séances exportées.'],
    ['  tapis introuvable ', 'Tapis introuvable'],
    ['', ''],
    [undefined, ''],
  ];
  for (const [given, want] of cases) assert.equal(sentence(given), want, String(given));
});

// The toast on a hand-run clock: `screen()` is what shows ('' when nothing), `run(ms)` lets time pass.
function toastOnClock() {
  let clock = 0;
  let timers = [];
  let shown = '';
  const queue = toastQueue({
    show: (item) => { shown = `${item.error ? 'error' : item.action ? 'offer' : 'toast'}: ${item.text}`; },
    clear: () => { shown = ''; },
    now: () => clock,
    setTimer: (fn, ms) => { const t = { at: clock + ms, fn }; timers.push(t); return t; },
    clearTimer: (t) => { timers = timers.filter((x) => x !== t); },
  });
  const run = (ms) => {
    const until = clock + ms;
    for (let due; (due = timers.filter((t) => t.at <= until).sort((a, b) => a.at - b.at)[0]);) {
      timers = timers.filter((t) => t !== due);
      clock = due.at;
      due.fn();
    }
    clock = until;
  };
  const offer = (label, ran) => ({ label, ms: 5000, run: () => ran.push(label) });
  return { queue, run, offer, screen: () => shown };
}

test('a passing message waits behind an unread error and is shown once the error is closed', () => {
  const { queue, run, screen } = toastOnClock();
  queue.add('Connexion refusée.', { error: true });
  queue.add('Tapis déconnecté.');
  queue.add('Tapis déconnecté.');
  run(30_000);
  assert.equal(screen(), 'error: Connexion refusée.', 'half a minute later, the error is still there');
  queue.press();
  assert.equal(screen(), 'toast: Tapis déconnecté.');
  run(3200);
  assert.equal(screen(), '', 'shown once only, then gone after its time');
});

test('an offer or a newer error covers an error for a while, and the error comes back after it', () => {
  const ran = [];
  const { queue, run, offer, screen } = toastOnClock();
  queue.add('Export impossible.', { error: true });
  queue.add('Séance supprimée.', { action: offer('Annuler', ran) });
  assert.equal(screen(), 'offer: Séance supprimée.');
  run(5000);
  assert.equal(screen(), 'error: Export impossible.', 'the offer ran out');

  queue.add('Séance supprimée.', { action: offer('Annuler', ran) });
  queue.press(queue.shown.action.run);
  assert.deepEqual(ran, ['Annuler']);
  assert.equal(screen(), 'error: Export impossible.', 'the offer taken');

  queue.add('Copie impossible.', { error: true });
  queue.add('Copie impossible.', { error: true });
  assert.equal(screen(), 'error: Copie impossible.');
  queue.press();
  assert.equal(screen(), 'error: Export impossible.');
  queue.press();
  assert.equal(screen(), '', 'each error once');
});

test('without an error shown a later message takes the place at once, and what waits is bounded and fresh', () => {
  const { queue, run, screen } = toastOnClock();
  queue.add('Sélection annulée.');
  queue.add('Journal copié.');
  assert.equal(screen(), 'toast: Journal copié.');
  run(3200);
  assert.equal(screen(), '');

  queue.add('Connexion refusée.', { error: true });
  for (let i = 1; i <= 8; i++) queue.add(`Message ${i}.`);
  assert.equal(queue.waiting, 5, 'the oldest passing messages went');
  queue.press();
  assert.equal(screen(), 'toast: Message 4.');

  queue.add('Connexion refusée.', { error: true });
  queue.add('Tapis déconnecté.');
  run(61_000);
  queue.press();
  assert.equal(screen(), '', 'held over a minute behind the error, no longer news');
});
