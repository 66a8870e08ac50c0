// The journal of exchanged frames and link events: the last 400 entries, as lines to paint or copy.
// Written by link.js and app.js; painted by view.js. No DOM here.

export const LOG_LIMIT = 400;

/**
 * The journal over `state.journal.lines`; `changed` is called after each change
 * (the view batches its repaints itself).
 */
export function createJournal(state, changed = () => {}) {
  const lines = state.journal.lines;
  return {
    /** One entry: `dir` is '→' (sent), '←' (received), '!' (failure) or 'i' (information). */
    log(dir, text, at = new Date()) {
      lines.push({ dir, text: String(text), at: at.toTimeString().slice(0, 8) });
      if (lines.length > LOG_LIMIT) lines.splice(0, lines.length - LOG_LIMIT);
      changed();
    },
    wipe() {
      lines.length = 0;
      changed();
    },
    /** The entries as plain text, one per line, for the clipboard. */
    text() {
      return lines.map((e) => `${e.at} ${e.dir} ${e.text}`).join('\n');
    },
    lines,
  };
}
