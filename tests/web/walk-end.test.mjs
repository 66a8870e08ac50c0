// The sentence the page says when a walk ends, and who gets it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { durationWords, tellWalkEnd, walkEndMessage } from '../../web/walk-end.js';

test('durations read as words, rounded to the second', () => {
  const cases = [[0, '0 s'], [44.6, '45 s'], [60, '1 min'], [750, '12 min 30 s'], [3599.4, '59 min 59 s'], [3900, '1 h 05 min'], [-3, '0 s'], [undefined, '0 s']];
  for (const [seconds, words] of cases) assert.equal(durationWords(seconds), words, String(seconds));
});

test('a kept walk gives its duration and steps; one too short says it was not kept', () => {
  assert.equal(walkEndMessage({ durationS: 750, steps: 1540 }, true), 'Séance enregistrée : 12 min 30 s, 1\u202f540 pas');
  assert.equal(walkEndMessage({ durationS: 12, steps: 20 }, false), 'Séance trop courte, non enregistrée');
  assert.equal(walkEndMessage(null, false), 'Séance trop courte, non enregistrée');
});

test('the toast of a kept walk opens Séances; both are read out', () => {
  const said = [];
  const app = {
    notices: { toast: (text, action) => said.push(['toast', text, action?.label ?? null]), announce: (text) => said.push(['announce', text]) },
    view: { showView: (name) => said.push(['view', name]) },
  };
  let run = null;
  const toast = app.notices.toast;
  app.notices.toast = (text, action) => { run = action?.run; toast(text, action); };
  tellWalkEnd(app, { durationS: 60, steps: 90 }, true);
  run();
  tellWalkEnd(app, null, false);
  assert.deepEqual(said, [
    ['toast', 'Séance enregistrée : 1 min, 90 pas', 'Voir'], ['announce', 'Séance enregistrée : 1 min, 90 pas'], ['view', 'seances'],
    ['toast', 'Séance trop courte, non enregistrée', null], ['announce', 'Séance trop courte, non enregistrée'],
  ]);
});
