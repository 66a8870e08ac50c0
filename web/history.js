// The "Séances" view: the stored walks with their seven-day figures, deletion, "Tout effacer" and the CSV
// download. Created once by app.js; link.js hands it each finished walk through `record`.

import { addSession, figure, isRecord, loadSessions, saveSessions, validTime, weekFigures, withoutSession } from './sessions.js';
import { csvFileName, sessionsCsv } from './csv.js';
import { fmtDuration, fr, frCount } from './format.js';

const CSV_URL_LIFE_MS = 2000;
const HISTORY_UNCHANGED = 'Historique non modifié : stockage du navigateur indisponible.';

const $ = (id) => document.getElementById(id);

export function createHistory(state, app) {
  const storage = state.storage;
  const toast = (text) => app.view.toast(text);

  /** Stores a finished walk and shows it. */
  function record(session) {
    // Each walk that cannot be kept is worth saying so: it is gone with the page.
    if (!addSession(storage, session)) toast('Séance non enregistrée : stockage du navigateur plein ou indisponible.');
    render();
  }

  /** Redraws the view from storage. */
  function render() {
    const records = loadSessions(storage).filter(isRecord);
    const week = weekFigures(records);
    $('sWeek').textContent = fr(week.distanceM / 1000, 1);
    $('sCount').textContent = String(week.count);
    $('sAvg').textContent = fr(week.averageM / 1000, 1);

    const box = $('history');
    if (!records.length) {
      const empty = document.createElement('div');
      empty.className = 'empty';
      empty.append('Aucune séance enregistrée.', document.createElement('br'), 'Elles s’ajoutent ici à l’arrêt du tapis.');
      box.replaceChildren(empty);
      return;
    }
    const when = new Intl.DateTimeFormat('fr-FR', {
      weekday: 'short', day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit',
    });
    box.replaceChildren(...records.map((s) => card(s, when)));
  }

  function card(s, when) {
    const part = (tag, className, text) => {
      const el = document.createElement(tag);
      el.className = className;
      if (text !== undefined) el.textContent = text;
      return el;
    };
    const entry = part('div', 'entry');
    entry.append(
      part('div', 'when', validTime(s.start) ? when.format(s.start) : '—'),
      part('div', 'nums', [
        fmtDuration(figure(s.durationS)),
        `${frCount(figure(s.steps))} pas`,
        `${figure(s.kcal)} kcal`,
        `${fr(figure(s.avgKmh), 1)} km/h`,
      ].join(' · ')),
    );
    const big = part('div', 'big', fr(figure(s.distanceM) / 1000, 2));
    big.append(part('small', '', 'km'));
    const del = part('button', 'del', 'supprimer');
    del.type = 'button';
    del.dataset.del = String(s.id);
    entry.append(big, del);
    return entry;
  }

  /** Taps in the list; a tapped "supprimer" carries the session id in data-del. */
  function onTap(event) {
    const id = event.target.closest?.('[data-del]')?.dataset.del;
    if (id === undefined) return;
    const list = loadSessions(storage);
    const kept = withoutSession(list, id);
    if (kept.length !== list.length && !saveSessions(storage, kept)) toast(HISTORY_UNCHANGED);
    render();
  }

  /** "Tout effacer". */
  function clear() {
    if (!window.confirm('Effacer tout l’historique des séances ?')) return;
    if (!saveSessions(storage, [])) toast(HISTORY_UNCHANGED);
    render();
  }

  /** "Exporter CSV": the stored list as a UTF-8 file with a byte order mark, for spreadsheets. */
  function exportCsv() {
    const list = loadSessions(storage);
    if (!list.some(isRecord)) {
      toast('Aucune séance à exporter.');
      return;
    }
    const blob = new Blob([sessionsCsv(list)], { type: 'text/csv;charset=utf-8' });
    const url = URL.createObjectURL(blob);
    const link = document.createElement('a');
    link.href = url;
    link.download = csvFileName(new Date());
    link.click();
    // The download has taken its copy long before this.
    setTimeout(() => URL.revokeObjectURL(url), CSV_URL_LIFE_MS);
  }

  function wire() {
    $('exportBtn').addEventListener('click', exportCsv);
    $('clearBtn').addEventListener('click', clear);
    $('history').addEventListener('click', onTap);
  }

  return { record, render, wire };
}
