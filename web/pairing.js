// The pairing prompt of the bridge mode: shown when the bridge asks for its code (a page
// opened without the QR code, or a code renewed since), it keeps the typed code for this
// bridge and connects again. Created once by app.js; the code itself lives in bridge.js.

import { normalizePairingCode, savePairingCode } from './bridge.js';

/**
 * @param {ReturnType<import('./state.js').createState>} state
 * @param {{link}} app the other parts, looked up when used
 */
export function createPairing(state, app) {
  const $ = (id) => document.getElementById(id);

  /** Shows the prompt; `kind` is "required", "wrong" or "waiting", `text` the bridge's reason. */
  function show(kind, text) {
    $('pairing').hidden = false;
    $('pairingHint').textContent = kind === 'required' ? '' : `${text[0].toUpperCase()}${text.slice(1)}.`;
    $('pairingCode').focus();
  }

  function hide() {
    $('pairing').hidden = true;
    $('pairingHint').textContent = '';
  }

  function wire() {
    $('pairing').addEventListener('submit', (ev) => {
      ev.preventDefault();
      const code = normalizePairingCode($('pairingCode').value);
      if (!code) {
        $('pairingHint').textContent = 'Le code a 8 caractères, par exemple K7F2-9QXD.';
        return;
      }
      savePairingCode(code);
      $('pairingCode').value = '';
      hide();
      // The socket tries the code first: the history, refused for want of it too, follows once the
      // bridge accepts it (a wrong code is then counted once, not once per request).
      app.link.usePairingCode(code);
    });
  }

  return { show, hide, wire };
}
