// Backup of the whole walking history as one JSON file, and its restore into the browser's list.
// Pure: the page reads and writes storage and files; this builds the text and the merged list.
//
// Restoring merges: a walk already held (same id) is kept as it is, so nothing comes twice; a
// file that is not a readable Ambla backup, or holds one bad walk, is refused whole. The person's
// own programmes travel in the same file (`programs`, absent from older backups), merged by name.

import { readLaps, readProfile } from './speed-profile.js';
import { PROGRAM_LIST_MAX, checkProgram } from './program.js';

export const BACKUP_KIND = 'ambla-sessions';
export const BACKUP_VERSION = 1;
export const BACKUP_MAX_BYTES = 8 * 1024 * 1024;

const UNCHANGED = 'rien n’a été modifié.';

/** The backup text of `records` (the stored list, newest first) and of the person's `programs`. */
export function makeBackup(records, now = Date.now(), programs = []) {
  return JSON.stringify({
    kind: BACKUP_KIND,
    version: BACKUP_VERSION,
    savedAt: new Date(now).toISOString(),
    sessions: records,
    ...(programs.length ? { programs } : {}),
  }, null, 1);
}

const whole = (v) => typeof v === 'number' && Number.isFinite(v) && v >= 0;
// Walks recorded by this page carry their start as id; walks recorded by a bridge carry its text id.
const ID_MAX = 64;
const validId = (id) => whole(id) || (typeof id === 'string' && id.length > 0 && id.length <= ID_MAX);

/** Whether `s` is a walk record this page can show, count and export. */
export function validWalk(s) {
  if (s === null || typeof s !== 'object' || Array.isArray(s)) return false;
  if (!whole(s.start) || !Number.isFinite(new Date(s.start).getTime())) return false;
  if (!validId(s.id)) return false;
  if (s.end !== undefined && !whole(s.end)) return false;
  for (const key of ['durationS', 'distanceM', 'steps', 'kcal', 'avgKmh']) if (!whole(s[key])) return false;
  if (s.demo !== undefined && typeof s.demo !== 'boolean') return false;
  if (s.profile !== undefined && readProfile(s) === null) return false;
  if (s.program !== undefined && (typeof s.program !== 'string' || s.program.length > 200)) return false;
  if (s.laps !== undefined && readLaps(s) === null) return false;
  return true;
}

/**
 * Merges the backup `text` into `current` (the stored list) and `currentPrograms` (the person's
 * programmes). Returns { ok: true, list (newest first), added, present, programs, programsAdded }
 * or { ok: false, message } (French).
 */
export function restoreBackup(text, current, limit = 500, currentPrograms = []) {
  let doc;
  try {
    doc = JSON.parse(text);
  } catch {
    return { ok: false, message: `Ce fichier n’est pas une sauvegarde Ambla lisible : ${UNCHANGED}` };
  }
  if (doc === null || typeof doc !== 'object' || doc.kind !== BACKUP_KIND || !Array.isArray(doc.sessions)) {
    return { ok: false, message: `Ce fichier n’est pas une sauvegarde Ambla : ${UNCHANGED}` };
  }
  if (doc.version !== BACKUP_VERSION) {
    return { ok: false, message: `Sauvegarde d’une autre version d’Ambla, illisible ici : ${UNCHANGED}` };
  }
  const bad = doc.sessions.findIndex((s) => !validWalk(s));
  if (bad >= 0) return { ok: false, message: `Sauvegarde endommagée (séance ${bad + 1}) : ${UNCHANGED}` };
  const programs = mergePrograms(doc.programs, currentPrograms);
  if (typeof programs === 'string') return { ok: false, message: `${programs} : ${UNCHANGED}` };

  const held = new Set(current.filter((s) => s !== null && typeof s === 'object').map((s) => String(s.id)));
  const incoming = [];
  let present = 0;
  for (const s of doc.sessions) {
    if (held.has(String(s.id))) {
      present += 1;
      continue;
    }
    held.add(String(s.id));
    incoming.push(s);
  }
  const list = [...current, ...incoming];
  if (list.length > limit) {
    return { ok: false, message: `L’historique dépasserait ${limit} séances (${list.length}) : ${UNCHANGED}` };
  }
  // Newest first, as stored; entries without a usable start keep their place at the end.
  const time = (s) => (s !== null && typeof s === 'object' && whole(s.start) ? s.start : -Infinity);
  list.sort((a, b) => time(b) - time(a));
  return { ok: true, list, added: incoming.length, present, programs, programsAdded: programs.length - currentPrograms.length };
}

// The held programmes with those of the file whose names are new, or the reason for refusing the file.
function mergePrograms(incoming, held) {
  if (incoming === undefined) return held;
  if (!Array.isArray(incoming)) return 'Sauvegarde endommagée (programmes)';
  const names = new Set(held.map((p) => p.name));
  const out = [...held];
  for (const [i, entry] of incoming.entries()) {
    const checked = checkProgram(entry);
    if (!checked.ok) return `Sauvegarde endommagée (programme ${i + 1})`;
    if (names.has(checked.program.name)) continue;
    names.add(checked.program.name);
    out.push(checked.program);
  }
  if (out.length > PROGRAM_LIST_MAX) return `Il y aurait plus de ${PROGRAM_LIST_MAX} programmes (${out.length})`;
  return out;
}
