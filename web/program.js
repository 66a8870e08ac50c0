// Walking programmes: their JSON file form, its checks with French reasons, the built-in ones, and
// the flat list of steps a programme runs as. Used by the scheduler, the programme screens and the
// backup; no DOM here.
//
// File form: {"name": "…", "steps": [{"seconds": 180, "kmh": 5}, {"repeat": 5, "steps": [ … ]}]}.
// A repeat block holds steps (or further blocks, three levels at most) run `repeat` times in a row.

export const PROGRAM_MAX_BYTES = 64 * 1024;
export const PROGRAM_NAME_MAX = 60;
export const PROGRAM_MIN_KMH = 1;
export const PROGRAM_MAX_KMH = 25;
export const STEP_MAX_S = 4 * 3600;
export const REPEAT_MAX = 99;
// Bounds what a file can make the page hold and run: a walk of at most 8 h, in at most 500 steps.
export const PROGRAM_MAX_STEPS = 500;
export const PROGRAM_MAX_S = 8 * 3600;
// The person's own programmes kept with the settings.
export const PROGRAM_LIST_MAX = 50;
const MAX_DEPTH = 3;

/** Programmes offered to everyone; the person's own come after them. */
export const BUILTIN_PROGRAMS = Object.freeze([
  freeze({ name: 'Marche active 30 min', steps: [{ seconds: 300, kmh: 3.5 }, { seconds: 1200, kmh: 5 }, { seconds: 300, kmh: 3.5 }] }),
  freeze({
    name: 'Intervalles 5 × (3 min rapide, 2 min lent)',
    steps: [{ repeat: 5, steps: [{ seconds: 180, kmh: 5.5 }, { seconds: 120, kmh: 3.5 }] }],
  }),
  freeze({
    name: 'Montée progressive',
    steps: [3, 3.5, 4, 4.5, 5, 5.5].map((kmh) => ({ seconds: 300, kmh })),
  }),
]);

function freeze(value) {
  if (value && typeof value === 'object') {
    for (const v of Object.values(value)) freeze(v);
    Object.freeze(value);
  }
  return value;
}

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const fr = (n) => String(n).replace('.', ',');

/**
 * Checks a programme given as a value (a parsed file, a stored entry). Returns
 * { ok: true, program } with a clean copy (name trimmed, only the known members) or
 * { ok: false, message } with the French reason.
 */
export function checkProgram(doc) {
  if (!isObject(doc)) return refuse('ce n’est pas un programme (un objet avec « name » et « steps » est attendu)');
  const name = typeof doc.name === 'string' ? doc.name.trim() : '';
  if (!name) return refuse('le programme n’a pas de nom (« name »)');
  if (name.length > PROGRAM_NAME_MAX) return refuse(`le nom dépasse ${PROGRAM_NAME_MAX} caractères`);
  const count = { steps: 0, seconds: 0 };
  const steps = checkSteps(doc.steps, '', 1, count);
  if (typeof steps === 'string') return refuse(steps);
  return { ok: true, program: { name, steps } };
}

function refuse(reason) {
  return { ok: false, message: `Programme refusé : ${reason}.` };
}

// Returns the clean list, or the reason as a string. `times` is how often this level runs.
function checkSteps(list, path, times, count, depth = 1) {
  const where = path ? `bloc ${path}` : 'le programme';
  if (!Array.isArray(list) || list.length === 0) return `${where} n’a pas d’étapes (« steps », une liste non vide)`;
  const out = [];
  for (const [i, step] of list.entries()) {
    const at = path ? `${path}.${i + 1}` : String(i + 1);
    if (!isObject(step)) return `étape ${at} : un objet est attendu`;
    if ('repeat' in step) {
      const repeat = step.repeat;
      if (!Number.isInteger(repeat) || repeat < 1 || repeat > REPEAT_MAX) {
        return `étape ${at} : « repeat » doit être un nombre entier de 1 à ${REPEAT_MAX}`;
      }
      if (depth >= MAX_DEPTH) return `étape ${at} : pas plus de ${MAX_DEPTH} niveaux de répétition`;
      const inner = checkSteps(step.steps, at, times * repeat, count, depth + 1);
      if (typeof inner === 'string') return inner;
      out.push({ repeat, steps: inner });
      continue;
    }
    const { seconds, kmh } = step;
    if (!Number.isInteger(seconds) || seconds < 1 || seconds > STEP_MAX_S) {
      return `étape ${at} : « seconds » doit être un nombre entier de secondes, de 1 à ${STEP_MAX_S}`;
    }
    if (typeof kmh !== 'number' || !Number.isFinite(kmh) || kmh < PROGRAM_MIN_KMH || kmh > PROGRAM_MAX_KMH) {
      return `étape ${at} : « kmh » doit être une vitesse de ${fr(PROGRAM_MIN_KMH)} à ${PROGRAM_MAX_KMH} km/h`;
    }
    count.steps += times;
    count.seconds += seconds * times;
    if (count.steps > PROGRAM_MAX_STEPS) return `plus de ${PROGRAM_MAX_STEPS} étapes une fois les répétitions déroulées`;
    if (count.seconds > PROGRAM_MAX_S) return `plus de ${PROGRAM_MAX_S / 3600} heures en tout`;
    out.push({ seconds, kmh: Math.round(kmh * 10) / 10 });
  }
  return out;
}

/** Reads a programme file's text: { ok, program } or { ok: false, message } (French); nothing else happens. */
export function parseProgram(text) {
  if (typeof text !== 'string' || text.length > PROGRAM_MAX_BYTES) {
    return { ok: false, message: `Programme refusé : fichier de plus de ${PROGRAM_MAX_BYTES / 1024} ko.` };
  }
  let doc;
  try {
    doc = JSON.parse(text);
  } catch {
    return { ok: false, message: 'Programme refusé : ce fichier n’est pas du JSON lisible.' };
  }
  return checkProgram(doc);
}

/** The file text of a programme (the same form `parseProgram` reads). */
export function programFile(program) {
  return `${JSON.stringify({ name: program.name, steps: program.steps }, null, 2)}\n`;
}

/**
 * The steps in the order they run, repeats unrolled: [{ seconds, kmh }]. Speeds over `maxKmh` are
 * brought down to it; `capped` says whether any was.
 */
export function flattenProgram(program, maxKmh = Infinity) {
  const steps = [];
  let capped = false;
  const walk = (list) => {
    for (const step of list) {
      if (step.repeat !== undefined) {
        for (let i = 0; i < step.repeat; i++) walk(step.steps);
        continue;
      }
      const kmh = Math.min(step.kmh, maxKmh);
      if (kmh < step.kmh) capped = true;
      steps.push({ seconds: step.seconds, kmh });
    }
  };
  walk(program.steps);
  return { steps, capped };
}

/** The whole programme's length in seconds. */
export function programSeconds(program) {
  return flattenProgram(program).steps.reduce((sum, s) => sum + s.seconds, 0);
}

/**
 * The person's stored programmes: the valid entries of the settings' list, at most
 * PROGRAM_LIST_MAX (a damaged entry is left out rather than breaking the list).
 */
export function storedPrograms(list) {
  if (!Array.isArray(list)) return [];
  const out = [];
  for (const entry of list) {
    const checked = checkProgram(entry);
    if (checked.ok) out.push(checked.program);
    if (out.length >= PROGRAM_LIST_MAX) break;
  }
  return out;
}

/**
 * Puts `program` in the person's list `list`: a programme of the same name is replaced in its
 * place, a new one goes at the end. Returns the new list, or { message } when the list is full
 * or the name is a built-in one's.
 */
export function withProgram(list, program) {
  if (BUILTIN_PROGRAMS.some((p) => p.name === program.name)) {
    return { message: `« ${program.name} » est le nom d’un programme fourni : choisis-en un autre.` };
  }
  const at = list.findIndex((p) => p.name === program.name);
  if (at >= 0) return list.map((p, i) => (i === at ? program : p));
  if (list.length >= PROGRAM_LIST_MAX) return { message: `${PROGRAM_LIST_MAX} programmes au plus : supprimes-en un d’abord.` };
  return [...list, program];
}
