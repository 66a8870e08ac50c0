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

export function createNotices() {
  let toastTimer = null;
  // Messages of the current task waiting for the live region.
  let spoken = [];

  function button(label, run, className = '') {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = className;
    b.addEventListener('click', () => {
      hideToast();
      run();
    }, { once: true });
    if (className === 'toast-close') b.setAttribute('aria-label', label);
    else b.textContent = label;
    return b;
  }

  function show(msg, { action = null, error = false } = {}) {
    const el = $('toast');
    el.textContent = sentence(msg);
    el.classList.toggle('has-action', action !== null || error);
    el.classList.toggle('error', error);
    if (action) el.append(button(action.label, action.run));
    // The close button shows its cross from the style sheet: the toast's text stays the message alone.
    if (error) el.append(button('Fermer le message', () => {}, 'toast-close'));
    el.classList.add('show');
    clearTimeout(toastTimer);
    toastTimer = error ? null : setTimeout(hideToast, action?.ms ?? TOAST_MS);
  }

  /**
   * Shows `msg` for a moment. With `action` ({ label, run, ms }) the toast carries a button that
   * runs it once, for `ms`; a later toast takes its place and the offer ends with it.
   */
  function toast(msg, action = null) {
    show(msg, { action });
  }

  /**
   * Shows what went wrong until the person closes it (or a later toast takes its place): an error
   * gone after three seconds may never have been read from the treadmill.
   */
  function error(msg) {
    show(msg, { error: true });
  }

  function hideToast() {
    const el = $('toast');
    clearTimeout(toastTimer);
    el.classList.remove('show', 'has-action', 'error');
    // An offer that ran out can no longer be taken.
    for (const b of el.querySelectorAll('button')) b.remove();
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
