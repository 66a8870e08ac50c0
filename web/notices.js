// What the page tells the person in passing: the toast at the bottom of the screen (with an optional
// button, such as « Annuler »), the error that stays until it is closed, and the polite live region read
// by screen readers. Created once by app.js.

const TOAST_MS = 3200;

const $ = (id) => document.getElementById(id);

/** A message as a sentence: its first letter in capital (errors passed on from below may start in lower case). */
export function sentence(msg) {
  const text = String(msg ?? '').trim();
  return text.charAt(0).toLocaleUpperCase('fr') + text.slice(1);
}

// At most this many messages wait behind the one shown: whatever the page can pile up is bounded.
const WAITING_MAX = 5;
// A passing message held behind an error longer than this is no longer news when its turn comes.
const STALE_MS = 60_000;

/**
 * What the toast shows, and what waits for it. A passing message or an offer ({ label, run, ms })
 * goes after its time, an error stays until the person closes it. A passing message never takes an
 * unread error's place: it waits and is shown once the error is closed. An offer (the undo of a tap
 * just made) and a newer error are shown at once, and the error they cover comes back after them.
 * Otherwise a later message replaces the one shown, as before any error.
 * `show(item)` paints { text, action, error }, `clear()` empties the toast; `press(run)` is the
 * person's tap on the shown item's button (its offer or its close button).
 */
export function toastQueue({ show, clear, now = () => Date.now(), setTimer = setTimeout, clearTimer = clearTimeout }) {
  let current = null;
  let timer = null;
  // Errors covered by a later message (the latest first), then passing messages held behind an error.
  const waiting = [];

  function present(item) {
    clearTimer(timer);
    current = item;
    show(item);
    timer = item.error ? null : setTimer(finish, item.action?.ms ?? TOAST_MS);
  }

  function end() {
    clearTimer(timer);
    timer = null;
    current = null;
    clear();
  }

  function next() {
    while (!current && waiting.length) {
      const item = waiting.shift();
      if (item.error || now() - item.at < STALE_MS) present(item);
    }
  }

  function finish() {
    end();
    next();
  }

  function wait(item, { first = false } = {}) {
    if (waiting.some((w) => w.text === item.text && w.error === item.error)) return;
    if (first) waiting.unshift(item);
    else waiting.push(item);
    if (waiting.length > WAITING_MAX) {
      // The oldest passing message goes first; with errors alone, the one covered longest ago.
      const passing = waiting.findIndex((w) => !w.error);
      waiting.splice(passing >= 0 ? passing : waiting.length - 1, 1);
    }
  }

  function add(text, { action = null, error = false } = {}) {
    const item = { text, action, error, at: now() };
    if (current?.error) {
      if (!error && !action) {
        wait(item);
        return;
      }
      // The same error again is painted again, as the answer to the new attempt.
      if (!(error && current.text === text)) wait(current, { first: true });
    }
    present(item);
  }

  function press(run = null) {
    end();
    run?.();
    next();
  }

  return { add, press, get shown() { return current; }, get waiting() { return waiting.length; } };
}

export function createNotices() {
  // Messages of the current task waiting for the live region.
  let spoken = [];

  function button(label, onPress, className = '') {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = className;
    b.addEventListener('click', onPress, { once: true });
    if (className === 'toast-close') b.setAttribute('aria-label', label);
    else b.textContent = label;
    return b;
  }

  function paint({ text, action, error }) {
    const el = $('toast');
    el.textContent = text;
    el.classList.toggle('has-action', action !== null || error);
    el.classList.toggle('error', error);
    if (action) el.append(button(action.label, () => queue.press(action.run)));
    // The close button shows its cross from the style sheet: the toast's text stays the message alone.
    if (error) el.append(button('Fermer le message', () => queue.press(), 'toast-close'));
    el.classList.add('show');
  }

  function unpaint() {
    const el = $('toast');
    el.classList.remove('show', 'has-action', 'error');
    // An offer that ran out can no longer be taken.
    for (const b of el.querySelectorAll('button')) b.remove();
  }

  const queue = toastQueue({ show: paint, clear: unpaint });

  /**
   * Shows `msg` for a moment. With `action` ({ label, run, ms }) the toast carries a button that
   * runs it once, for `ms`; a later toast takes its place and the offer ends with it. Behind an
   * unread error, a passing message waits for the error to be closed.
   */
  function toast(msg, action = null) {
    queue.add(sentence(msg), { action });
  }

  /**
   * Shows what went wrong until the person closes it: an error gone after three seconds may never
   * have been read from the treadmill. A passing message never takes its place.
   */
  function error(msg) {
    queue.add(sentence(msg), { error: true });
  }

  /**
   * Says `message` through the polite live region. Messages of one task are read together,
   * so that a connection change and the belt label that follows it are both heard.
   */
  function announce(message) {
    spoken.push(message);
    if (spoken.length > 1) return;
    queueMicrotask(() => {
      $('announce').textContent = spoken.join('. ');
      spoken = [];
    });
  }

  return { toast, error, announce };
}
