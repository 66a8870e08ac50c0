// Files out of and into the history: one walk or a range as FIT or TCX for Strava and Garmin
// Connect, and the backup of the whole history with its restore. Created once by app.js.
// The encoders load only when the person exports, so the page itself stays small.

import { countsInFigures, dayKey, dayStart } from './days.js';
import { makeBackup, restoreBackup, BACKUP_MAX_BYTES } from './backup.js';
import { isRecord, loadSessions, saveSessions } from './sessions.js';
import { storedPrograms } from './program.js';
import { storeSettings } from './state.js';

const URL_LIFE_MS = 2000;
const RANGES = { 7: 7, 30: 30, all: Infinity };

const $ = (id) => document.getElementById(id);

/** "2026-12-14-0800": the walk's local start, for file names. */
function stamp(ms) {
  const d = new Date(ms);
  return `${dayKey(ms)}-${String(d.getHours()).padStart(2, '0')}${String(d.getMinutes()).padStart(2, '0')}`;
}

/** Hands `data` to the browser as a download named `name`. */
export function download(name, data, type) {
  const url = URL.createObjectURL(new Blob([data], { type }));
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  link.click();
  // The download has taken its copy long before this.
  setTimeout(() => URL.revokeObjectURL(url), URL_LIFE_MS);
}

export function createExporting(state, app) {
  const storage = state.storage;
  const toast = (text) => app.notices.toast(text);
  const fail = (text) => app.notices.error(text);

  /** The walks that may leave the page: real ones, oldest first. */
  function exportable(list, days) {
    const since = Number.isFinite(days) ? dayStart(Date.now(), -(days - 1)) : -Infinity;
    return list.filter((s) => countsInFigures(s) && s.start >= since).sort((a, b) => a.start - b.start);
  }

  async function exportWalk(id, format) {
    const walk = loadSessions(storage).find((s) => isRecord(s) && String(s.id) === id);
    if (!walk || !countsInFigures(walk)) {
      toast('Séance introuvable ou non exportable.');
      return;
    }
    try {
      if (format === 'fit') {
        const { encodeFit } = await import('./fit.js');
        download(`ambla-${stamp(walk.start)}.fit`, encodeFit(walk), 'application/vnd.ant.fit');
      } else {
        const { encodeTcx } = await import('./tcx.js');
        download(`ambla-${stamp(walk.start)}.tcx`, encodeTcx([walk]), 'application/vnd.garmin.tcx+xml');
      }
    } catch (err) {
      fail(`Export impossible : ${err?.message || err}`);
    }
  }

  async function exportRange(format) {
    const key = $('exportRange').value;
    const walks = exportable(loadSessions(storage), RANGES[key] ?? 7);
    if (!walks.length) {
      toast('Aucune séance à exporter sur cette période.');
      return;
    }
    const name = `ambla-seances-${key === 'all' ? 'tout' : `${key}j`}-${dayKey(Date.now())}`;
    try {
      if (format === 'fit') {
        const [{ encodeFit }, { zipStore }] = await Promise.all([import('./fit.js'), import('./zip.js')]);
        const files = walks.map((w) => ({ name: `ambla-${stamp(w.start)}.fit`, data: encodeFit(w), time: w.start }));
        download(`${name}.zip`, zipStore(files), 'application/zip');
      } else {
        const { encodeTcx } = await import('./tcx.js');
        download(`${name}.tcx`, encodeTcx(walks), 'application/vnd.garmin.tcx+xml');
      }
      toast(`${walks.length} séance${walks.length > 1 ? 's' : ''} exportée${walks.length > 1 ? 's' : ''}.`);
    } catch (err) {
      fail(`Export impossible : ${err?.message || err}`);
    }
  }

  /**
   * "Sauvegarder": every walk the page holds, demo walks and any the browser refused included, and
   * the person's programmes, as one JSON file.
   */
  function backup() {
    const list = app.history.all().filter(isRecord);
    const programs = storedPrograms(state.settings.programs);
    if (!list.length && !programs.length) {
      toast('Aucune séance à sauvegarder.');
      return;
    }
    download(`ambla-sauvegarde-${dayKey(Date.now())}.json`, makeBackup(list, Date.now(), programs), 'application/json');
  }

  /** "Restaurer": merges the chosen backup into the stored list, or changes nothing. */
  async function restore(event) {
    const input = event.target;
    const file = input.files?.[0];
    input.value = '';
    if (!file) return;
    if (file.size > BACKUP_MAX_BYTES) {
      fail('Fichier trop volumineux pour une sauvegarde Ambla : rien n’a été modifié.');
      return;
    }
    let text;
    try {
      text = await file.text();
    } catch {
      fail('Fichier illisible : rien n’a été modifié.');
      return;
    }
    const result = restoreBackup(text, loadSessions(storage), undefined, storedPrograms(state.settings.programs));
    if (!result.ok) {
      fail(result.message);
      return;
    }
    if (result.added === 0 && result.programsAdded === 0) {
      toast('Toutes ces séances sont déjà là : rien n’a été modifié.');
      return;
    }
    if (result.programsAdded > 0 && !storeSettings(storage, { ...state.settings, programs: result.programs })) {
      fail('Restauration impossible : stockage du navigateur plein ou indisponible. Rien n’a été modifié.');
      return;
    }
    if (result.added > 0 && !saveSessions(storage, result.list)) {
      fail('Restauration impossible : stockage du navigateur plein ou indisponible. Rien n’a été modifié.');
      // The programmes stored a moment ago go back as they were.
      storeSettings(storage, state.settings);
      return;
    }
    state.settings.programs = result.programs;
    const present = result.present ? `, ${result.present} déjà présente${result.present > 1 ? 's' : ''}` : '';
    const walks = `${result.added} séance${result.added > 1 ? 's' : ''} restaurée${result.added > 1 ? 's' : ''}${present}`;
    const programs = result.programsAdded ? `, ${result.programsAdded} programme${result.programsAdded > 1 ? 's' : ''} ajouté${result.programsAdded > 1 ? 's' : ''}` : '';
    toast(`${walks}${programs}.`);
    app.history.render();
    app.workouts.renderList();
    // Restored walks the bridge does not hold are handed over to it.
    app.sharedHistory.sync();
  }

  function wire() {
    $('fitRangeBtn').addEventListener('click', () => exportRange('fit'));
    $('tcxRangeBtn').addEventListener('click', () => exportRange('tcx'));
    $('backupBtn').addEventListener('click', backup);
    $('restoreBtn').addEventListener('click', () => $('restoreFile').click());
    $('restoreFile').addEventListener('change', restore);
  }

  return { exportWalk, wire };
}
