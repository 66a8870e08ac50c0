// The CSV export of the session history: the file's exact text and its name. No DOM here;
// history.js turns the text into a download.

import { isRecord, validTime } from './sessions.js';

export const CSV_HEADER = Object.freeze(['date', 'duree_s', 'distance_m', 'pas', 'kcal', 'vitesse_moyenne_kmh']);

// No quoting in the file: only numbers reach a field, so nothing can carry a separator.
const csvNumber = (v) => (typeof v === 'number' && Number.isFinite(v) ? String(v) : '');
const csvDate = (t) => (validTime(t) ? new Date(t).toISOString() : '');

/**
 * The file's text for the stored list (unreadable entries skipped): a byte order mark
 * for spreadsheets, then ";"-separated lines joined by "\n", no final newline.
 */
export function sessionsCsv(list) {
  const rows = list.filter(isRecord).map((s) => [
    csvDate(s.start),
    ...[s.durationS, s.distanceM, s.steps, s.kcal, s.avgKmh].map(csvNumber),
  ].join(';'));
  return `\uFEFF${[CSV_HEADER.join(';'), ...rows].join('\n')}`;
}

/** "seances-ambla-2026-12-14.csv", dated by the UTC day of `now`. */
export function csvFileName(now = new Date()) {
  const day = [
    String(now.getUTCFullYear()).padStart(4, '0'),
    String(now.getUTCMonth() + 1).padStart(2, '0'),
    String(now.getUTCDate()).padStart(2, '0'),
  ].join('-');
  return `seances-ambla-${day}.csv`;
}
