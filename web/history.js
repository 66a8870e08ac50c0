// The "Séances" view: the stored walks with their seven-day figures, deletion (with its undo),
// "Tout effacer" and the CSV download; it redraws "Aujourd'hui" and the charts (summary.js) with them.
// Created once by app.js; link.js hands it each finished walk through `record`.

import { figure, isRecord, loadSessions, saveSessions, validTime, weekFigures, withoutSession } from './sessions.js';
import { csvFileName, sessionsCsv } from './csv.js';
import { fmtDuration, fr, frCount } from './format.js';
import { readProfile } from './speed-profile.js';
import { speedLine } from './charts.js';

const CSV_URL_LIFE_MS = 2000;
const UNDO_MS = 5000;
const HISTORY_UNCHANGED = 'Historique non modifié : stockage du navigateur indisponible.';

const $ = (id) => document.getElementById(id);

export function createHistory(state, app) {
  const storage = state.storage;
  const toast = (text) => app.notices.toast(text);
  const fail = (text) => app.notices.error(text);

  // Walks the browser refused to store, newest first: shown and counted for the page's life, and
  // stored along with the next walk the browser accepts, so that a full storage loses nothing at once.
  const unsaved = [];

  /** Stores a finished walk (and any refused before it) and shows it. */
  function record(session) {
    unsaved.unshift(session);
    const list = loadSessions(storage);
    const held = new Set(list.filter(isRecord).map((s) => String(s.id)));
    if (saveSessions(storage, [...unsaved.filter((s) => !held.has(String(s.id))), ...list])) unsaved.length = 0;
    else fail('Séance non enregistrée : stockage du navigateur plein ou indisponible. Elle reste affichée tant que la page est ouverte.');
    render();
    app.sharedHistory.recorded(session);
  }

  /** Every walk the page holds: the refused ones first, then the stored list. */
  function all() {
    return [...unsaved, ...loadSessions(storage)];
  }

  /** Redraws the view from storage. */
  function render() {
    const records = all().filter(isRecord);
    app.summary.render(records);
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
    const head = part('div', 'when', validTime(s.start) ? when.format(s.start) : '—');
    if (s.demo === true) head.append(part('span', 'tag-demo', 'démo'));
    entry.append(
      head,
      part('div', 'nums', [
        fmtDuration(figure(s.durationS)),
        `${frCount(figure(s.steps))} pas`,
        `${figure(s.kcal)} kcal`,
        `${fr(figure(s.avgKmh), 1)} km/h`,
      ].join(' · ')),
    );
    const big = part('div', 'big', fr(figure(s.distanceM) / 1000, 2));
    big.append(part('small', '', 'km'));
    entry.append(big);
    const line = speedLine(readProfile(s));
    if (line) {
      const spark = part('div', 'spark');
      // The line's markup is made of numbers and the fixed French text of speedLine only.
      spark.innerHTML = line.svg;
      entry.append(spark);
    }
    const tools = part('div', 'tools');
    const button = (className, label, key, title) => {
      const b = part('button', className, label);
      b.type = 'button';
      b.dataset[key] = String(s.id);
      b.setAttribute('aria-label', title);
      return b;
    };
    const whenText = validTime(s.start) ? when.format(s.start) : '';
    // Demo walks stay out of the exports: they get the deletion only.
    if (s.demo !== true && validTime(s.start)) {
      tools.append(
        button('', 'FIT', 'fit', `Exporter la séance du ${whenText} en FIT`),
        button('', 'TCX', 'tcx', `Exporter la séance du ${whenText} en TCX`),
      );
    }
    tools.append(button('del', 'supprimer', 'del', `Supprimer la séance ${whenText ? `du ${whenText}` : ''}`.trim()));
    entry.append(tools);
    return entry;
  }

  /** Taps in the list: "supprimer" carries the session id in data-del, the exports in data-fit and data-tcx. */
  function onTap(event) {
    const target = event.target.closest?.('[data-del],[data-fit],[data-tcx]');
    if (!target) return;
    if (target.dataset.fit !== undefined) app.exporting.exportWalk(target.dataset.fit, 'fit');
    else if (target.dataset.tcx !== undefined) app.exporting.exportWalk(target.dataset.tcx, 'tcx');
    else remove(target.dataset.del);
  }

  /** Deletes at once, and offers "Annuler" for five seconds to put the very same record back. */
  function remove(id) {
    const pending = unsaved.findIndex((s) => isRecord(s) && String(s.id) === id);
    if (pending >= 0) {
      const [walk] = unsaved.splice(pending, 1);
      render();
      app.notices.toast('Séance supprimée.', { label: 'Annuler', ms: UNDO_MS, run: () => { unsaved.splice(Math.min(pending, unsaved.length), 0, walk); render(); } });
      return;
    }
    const list = loadSessions(storage);
    const kept = withoutSession(list, id);
    if (kept.length === list.length) {
      render();
      return;
    }
    if (!saveSessions(storage, kept)) {
      fail(HISTORY_UNCHANGED);
      render();
      return;
    }
    const removed = list.filter((s) => !kept.includes(s));
    for (const record of removed) app.sharedHistory.removed(record);
    render();
    app.notices.toast('Séance supprimée.', { label: 'Annuler', ms: UNDO_MS, run: () => restoreRemoved(removed) });
  }

  function restoreRemoved(removed) {
    const list = loadSessions(storage);
    const ids = new Set(list.filter(isRecord).map((s) => String(s.id)));
    for (const record of removed) {
      if (ids.has(String(record.id))) continue;
      // Back among the others by start time, newest first, as stored.
      const at = list.findIndex((s) => isRecord(s) && figure(s.start) < figure(record.start));
      list.splice(at < 0 ? list.length : at, 0, record);
    }
    if (!saveSessions(storage, list)) fail(HISTORY_UNCHANGED);
    else for (const record of removed) app.sharedHistory.restored(record);
    render();
  }

  /** "Tout effacer". */
  function clear() {
    const shared = app.sharedHistory.attached();
    if (!window.confirm(shared ? 'Effacer tout l’historique des séances, sur cette page et sur le pont ?' : 'Effacer tout l’historique des séances ?')) return;
    const list = loadSessions(storage);
    if (saveSessions(storage, [])) {
      unsaved.length = 0;
      // The bridge's walks go there too, or they would come back with the next visit.
      for (const record of list) app.sharedHistory.removed(record);
    } else {
      fail(HISTORY_UNCHANGED);
    }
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

  return { record, render, all, wire };
}
