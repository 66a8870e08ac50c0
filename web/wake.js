// Keeping the screen on during a walk ("Garder l'écran allumé"): the Screen Wake Lock where the browser
// grants it, otherwise a muted inline video playing in a loop, which phones treat as "something is
// showing" (the only way without a secure context, as over the bridge's http://192.168.x.y address).
// Driven by link.js as walks start and end, and by app.js when the page comes back into view.

import { mp4, webm } from './nosleep-media.js';

const HINT_DEFAULT = 'Pendant la marche.';
const HINT_VIDEO = 'Pendant la marche, par une vidéo muette en boucle : ce navigateur n’accorde pas le verrouillage de l’écran ici.';
const HINT_NONE = 'Impossible ici : ni le verrouillage de l’écran ni la vidéo muette ne sont permis. Règle la mise en veille du téléphone sur « Jamais » pendant la marche.';

export function createWake(state) {
  const wake = state.wake;

  function video() {
    if (wake.video) return wake.video;
    const v = document.createElement('video');
    v.muted = true;
    v.setAttribute('muted', '');
    v.setAttribute('playsinline', '');
    v.setAttribute('title', 'Écran allumé');
    v.loop = true;
    for (const [type, src] of [['webm', webm], ['mp4', mp4]]) {
      const source = document.createElement('source');
      source.type = `video/${type}`;
      source.src = src;
      v.append(source);
    }
    wake.video = v;
    return v;
  }

  function showHint() {
    const hint = document.getElementById('awakeHint');
    if (!hint) return;
    hint.textContent = wake.mode === 'none' ? HINT_NONE : wake.mode === 'video' ? HINT_VIDEO : HINT_DEFAULT;
    hint.classList.toggle('warn', wake.mode === 'none');
  }

  async function engage() {
    if (wake.busy) return;
    if (wake.lock && !wake.lock.released) return;
    if (wake.video && !wake.video.paused) return;
    wake.busy = true;
    try {
      if ('wakeLock' in navigator) {
        try {
          wake.lock = await navigator.wakeLock.request('screen');
          wake.mode = 'lock';
          return;
        } catch {
          // Refused (power saving, a policy, a hidden page): the video may still be allowed.
        }
      }
      // A hidden page cannot show a video either: the next visibility change tries again.
      if (document.visibilityState !== 'visible') return;
      try {
        await video().play();
        wake.mode = 'video';
      } catch {
        wake.mode = 'none';
      }
    } finally {
      wake.busy = false;
      // The walk may have ended while the browser answered.
      if (!wake.wanted) disengage();
      showHint();
    }
  }

  function disengage() {
    const lock = wake.lock;
    wake.lock = null;
    lock?.release().catch(() => {});
    wake.video?.pause();
    if (wake.mode !== 'none') wake.mode = 'off';
  }

  return {
    /** Keeps the screen on while `walking` and the setting allows it; lets it sleep otherwise. */
    hold(walking) {
      const wanted = walking && state.settings.keepAwake === true;
      if (wanted === wake.wanted && !wanted) return;
      wake.wanted = wanted;
      if (wanted) engage();
      else disengage();
    },
    showHint,
  };
}
