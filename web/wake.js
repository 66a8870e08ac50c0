// Keeping the screen on during a walk, when the person asked for it ("Garder l'écran allumé").
// Called by link.js once a treadmill is connected and by app.js when the page comes back into view.

export function createWake(state) {
  return {
    async acquire() {
      if (!state.settings.keepAwake || !('wakeLock' in navigator)) return;
      try {
        state.wakeLock = await navigator.wakeLock.request('screen');
      } catch {
        // Refused (hidden page, power saving): the screen may sleep, nothing else changes.
      }
    },
  };
}
