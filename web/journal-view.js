// The "Journal" view: paints the journal's entries (journal.js) at most once a frame, follows the newest
// entry while the person has not scrolled away, and copies the journal. Created once by app.js.

import { escapeHtml } from './format.js';

const LOG_CLASS = { '→': 'out', '!': 'err' };

const $ = (id) => document.getElementById(id);
const nearBottom = (box) => box.scrollHeight - box.scrollTop - box.clientHeight < 60;

/**
 * @param {ReturnType<import('./state.js').createState>} state
 * @param {{journal, notices}} app the other parts, looked up when used
 */
export function createJournalView(state, app) {
  let pending = false;
  // Whether the box keeps showing the newest entry.
  let follow = true;

  /** Asks for one repaint of the journal at the next frame, however many entries arrive before it. */
  function render() {
    if (pending) return;
    pending = true;
    requestAnimationFrame(paint);
  }

  function paint() {
    pending = false;
    const box = $('log');
    // A hidden box measures nothing, so the last answer from a visible one (or from the user's
    // scrolling) stands. Not even asked while hidden: the question would lay the whole page out.
    const visible = $('view-debug').classList.contains('active');
    const following = visible && box.clientHeight > 0 ? nearBottom(box) : follow;
    follow = following;
    box.innerHTML = state.journal.lines
      .map((e) => {
        const mark = e.dir === 'i' ? '   ' : `${escapeHtml(e.dir)} `;
        return `<span class="${LOG_CLASS[e.dir] ?? ''}">${e.at} ${mark}${escapeHtml(e.text)}</span>`;
      })
      .join('\n');
    // Hidden, it is scrolled when shown.
    if (following && visible) box.scrollTop = box.scrollHeight;
  }

  /** The view was just shown: entries that arrived while it was hidden could not scroll it. */
  function shown() {
    if (follow) $('log').scrollTop = $('log').scrollHeight;
  }

  async function copy() {
    try {
      await navigator.clipboard.writeText(app.journal.text());
      app.notices.toast('Journal copié.');
    } catch {
      app.notices.error('Copie impossible.');
    }
  }

  function wire() {
    $('log').addEventListener('scroll', (e) => {
      if (e.target.clientHeight > 0) follow = nearBottom(e.target);
    });
    $('copyBtn').addEventListener('click', copy);
    $('wipeBtn').addEventListener('click', () => app.journal.wipe());
  }

  return { render, shown, wire };
}
