// Programme files: what is read, what is refused and why (in French), the built-ins, the unrolled
// steps, and the person's list kept with the settings.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  BUILTIN_PROGRAMS, PROGRAM_LIST_MAX, PROGRAM_MAX_BYTES, checkProgram, flattenProgram, parseProgram, programFile,
  programSeconds, storedPrograms, withProgram,
} from '../../web/program.js';

test('a programme file is read back as written, repeats unrolled in order', () => {
  const text = JSON.stringify({
    name: '  Fractionné  ',
    steps: [
      { seconds: 120, kmh: 3 },
      { repeat: 2, steps: [{ seconds: 60, kmh: 5.55 }, { repeat: 2, steps: [{ seconds: 10, kmh: 4 }] }] },
    ],
    note: 'ignored',
  });
  const read = parseProgram(text);
  assert.equal(read.ok, true);
  assert.equal(read.program.name, 'Fractionné');
  assert.deepEqual(read.program.steps[1].steps[0], { seconds: 60, kmh: 5.6 }, 'speeds to the tenth');
  assert.deepEqual(flattenProgram(read.program).steps.map((s) => s.kmh), [3, 5.6, 4, 4, 5.6, 4, 4]);
  assert.equal(programSeconds(read.program), 120 + 2 * (60 + 20));
  // The exported file reads back the same.
  assert.deepEqual(parseProgram(programFile(read.program)), read);
});

test('a bad file is refused with a French reason saying where', () => {
  const step = { seconds: 60, kmh: 4 };
  const cases = [
    ['{', 'Programme refusé : ce fichier n’est pas du JSON lisible.'],
    ['[]', 'Programme refusé : ce n’est pas un programme (un objet avec « name » et « steps » est attendu).'],
    [{ steps: [step] }, 'Programme refusé : le programme n’a pas de nom (« name »).'],
    [{ name: '   ', steps: [step] }, 'Programme refusé : le programme n’a pas de nom (« name »).'],
    [{ name: 'x'.repeat(61), steps: [step] }, 'Programme refusé : le nom dépasse 60 caractères.'],
    [{ name: 'a', steps: [] }, 'Programme refusé : le programme n’a pas d’étapes (« steps », une liste non vide).'],
    [{ name: 'a', steps: [step, 3] }, 'Programme refusé : étape 2 : un objet est attendu.'],
    [{ name: 'a', steps: [{ seconds: 0, kmh: 4 }] }, 'Programme refusé : étape 1 : « seconds » doit être un nombre entier de secondes, de 1 à 14400.'],
    [{ name: 'a', steps: [{ seconds: 1.5, kmh: 4 }] }, 'Programme refusé : étape 1 : « seconds » doit être un nombre entier de secondes, de 1 à 14400.'],
    [{ name: 'a', steps: [{ seconds: '60', kmh: 4 }] }, 'Programme refusé : étape 1 : « seconds » doit être un nombre entier de secondes, de 1 à 14400.'],
    [{ name: 'a', steps: [{ seconds: 60 }] }, 'Programme refusé : étape 1 : « kmh » doit être une vitesse de 1 à 25 km/h.'],
    [{ name: 'a', steps: [{ seconds: 60, kmh: 30 }] }, 'Programme refusé : étape 1 : « kmh » doit être une vitesse de 1 à 25 km/h.'],
    [{ name: 'a', steps: [{ repeat: 0, steps: [step] }] }, 'Programme refusé : étape 1 : « repeat » doit être un nombre entier de 1 à 99.'],
    [{ name: 'a', steps: [step, { repeat: 2, steps: [step, { seconds: 5, kmh: -1 }] }] }, 'Programme refusé : étape 2.2 : « kmh » doit être une vitesse de 1 à 25 km/h.'],
    [{ name: 'a', steps: [{ repeat: 2 }] }, 'Programme refusé : bloc 1 n’a pas d’étapes (« steps », une liste non vide).'],
    [{ name: 'a', steps: [{ repeat: 2, steps: [{ repeat: 2, steps: [{ repeat: 2, steps: [step] }] }] }] }, 'Programme refusé : étape 1.1.1 : pas plus de 3 niveaux de répétition.'],
    // What a file can make the page hold and run is bounded, repeats counted.
    [{ name: 'a', steps: [{ repeat: 99, steps: [{ repeat: 99, steps: [{ seconds: 1, kmh: 4 }] }] }] }, 'Programme refusé : plus de 500 étapes une fois les répétitions déroulées.'],
    [{ name: 'a', steps: [{ repeat: 3, steps: [{ seconds: 14400, kmh: 4 }] }] }, 'Programme refusé : plus de 8 heures en tout.'],
    ['x'.repeat(PROGRAM_MAX_BYTES + 1), 'Programme refusé : fichier de plus de 64 ko.'],
  ];
  for (const [input, message] of cases) {
    const text = typeof input === 'string' ? input : JSON.stringify(input);
    assert.deepEqual(parseProgram(text), { ok: false, message }, text.slice(0, 80));
  }
});

test('the built-ins are valid programmes of their stated shape', () => {
  assert.ok(BUILTIN_PROGRAMS.length >= 3);
  for (const p of BUILTIN_PROGRAMS) assert.equal(checkProgram(p).ok, true, p.name);
  assert.equal(programSeconds(BUILTIN_PROGRAMS[0]), 30 * 60);
  const intervals = flattenProgram(BUILTIN_PROGRAMS[1]).steps;
  assert.equal(intervals.length, 10);
  assert.deepEqual(intervals.slice(0, 2).map((s) => s.seconds), [180, 120]);
  assert.ok(Object.isFrozen(BUILTIN_PROGRAMS[1].steps[0].steps[0]));
});

test('the person’s list: damaged entries left out, same name replaced in place, bounded, built-in names kept', () => {
  const a = { name: 'A', steps: [{ seconds: 60, kmh: 4 }] };
  const b = { name: 'B', steps: [{ seconds: 60, kmh: 5 }] };
  assert.deepEqual(storedPrograms([a, { name: 'bad' }, null, b]), [a, b]);
  for (const notList of [undefined, null, 'x', {}]) assert.deepEqual(storedPrograms(notList), []);
  const a2 = { ...a, steps: [{ seconds: 90, kmh: 4 }] };
  assert.deepEqual(withProgram([a, b], a2), [a2, b]);
  assert.deepEqual(withProgram([a], b), [a, b]);
  assert.match(withProgram([], { ...a, name: BUILTIN_PROGRAMS[0].name }).message, /nom d’un programme fourni/);
  const full = Array.from({ length: PROGRAM_LIST_MAX }, (_, i) => ({ ...a, name: `P${i}` }));
  assert.match(withProgram(full, b).message, /50 programmes au plus/);
  assert.equal(storedPrograms([...full, b]).length, PROGRAM_LIST_MAX);
});
