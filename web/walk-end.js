// What the page says when a walk ends: kept, with its duration and steps and a way to it, or too
// short to keep. One function for both ends of a walk: the page's own tracker and the bridge's
// message that a walk it followed has ended.
import { frCount } from './format.js';

/** A duration as read in a sentence: "45 s", "12 min 30 s", "1 h 05 min". */
export function durationWords(seconds) {
  const s = Math.max(0, Math.round(Number(seconds) || 0));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  if (h > 0) return `${h} h ${String(m).padStart(2, '0')} min`;
  if (m > 0) return s % 60 ? `${m} min ${s % 60} s` : `${m} min`;
  return `${s} s`;
}

/** The sentence for a walk that ended: `record` holds its figures, `kept` whether it was stored. */
export function walkEndMessage(record, kept) {
  if (!kept) return 'Séance trop courte, non enregistrée';
  return `Séance enregistrée : ${durationWords(record.durationS)}, ${frCount(record.steps)} pas`;
}

// Long enough to be read from the treadmill before the offer to open it goes.
const KEPT_MS = 8000;

/** Tells the person at the treadmill (toast and screen reader) how the walk ended. */
export function tellWalkEnd(app, record, kept) {
  const message = walkEndMessage(record, kept);
  app.notices.toast(message, kept ? { label: 'Voir', run: () => app.view.showView('seances'), ms: KEPT_MS } : null);
  app.notices.announce(message);
}
