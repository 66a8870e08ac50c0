// Toast wording: every message reads as a sentence, whatever case the error passed on from below had.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { sentence } from '../../web/notices.js';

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
