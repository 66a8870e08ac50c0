// What the page tells the person in passing: the toast at the bottom of the screen (with an optional
// button, such as « Annuler ») and the polite live region read by screen readers. Created once by app.js.

const TOAST_MS = 3200;

const $ = (id) => document.getElementById(id);

export function createNotices() {
  let toastTimer = null;
  // Messages of the current task waiting for the live region.
  let spoken = [];

  /**
   * Shows `msg` for a moment. With `action` ({ label, run, ms }) the toast carries a button that
   * runs it once, for `ms`; a later toast takes its place and the offer ends with it.
   */
  function toast(msg, action = null) {
    const el = $('toast');
    el.textContent = msg;
    el.classList.toggle('has-action', action !== null);
    if (action) {
      const button = document.createElement('button');
      button.type = 'button';
      button.textContent = action.label;
      button.addEventListener('click', () => {
        hideToast();
        action.run();
      }, { once: true });
      el.append(button);
    }
    el.classList.add('show');
    clearTimeout(toastTimer);
    toastTimer = setTimeout(hideToast, action?.ms ?? TOAST_MS);
  }

  function hideToast() {
    const el = $('toast');
    clearTimeout(toastTimer);
    el.classList.remove('show', 'has-action');
    // An offer that ran out can no longer be taken.
    el.querySelector('button')?.remove();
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

  return { toast, announce };
}
