// The short tones that confirm a start, a pause or a stop, when the settings allow them.
// Created once by app.js; the audio context is made on the first tone (after a tap, as browsers require).

/** @param {{beep: boolean}} settings read at each tone */
export function createSound(settings) {
  let audio = null;

  /** A short sine tone at `freq` Hz; silent when sound is off or the browser has none. */
  function beep(freq) {
    if (settings.beep) tone(freq);
  }

  /** The same tone whatever the sound setting (the spoken cues have their own switch). */
  function tone(freq) {
    try {
      const Ctx = window.AudioContext || window.webkitAudioContext;
      audio ??= new Ctx();
      const osc = audio.createOscillator();
      const gain = audio.createGain();
      osc.type = 'sine';
      osc.frequency.value = freq;
      osc.connect(gain).connect(audio.destination);
      const t = audio.currentTime;
      gain.gain.setValueAtTime(0.07, t);
      gain.gain.exponentialRampToValueAtTime(0.0001, t + 0.22);
      osc.start();
      osc.stop(t + 0.24);
    } catch {
      // No sound is better than a broken control.
    }
  }

  return { beep, tone };
}
