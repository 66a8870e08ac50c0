// Spoken cues during a walk: said with the browser's French voice where it has one, as two short
// tones otherwise, and always written to the screen readers' live region. One switch (settings.cues)
// mutes them. Created once by app.js; called by the programme screens (workouts.js).

/**
 * @param {{cues?: boolean}} settings read at each cue
 * @param {{notices, sound}} app the other parts, looked up when used
 */
export function createCues(settings, app) {
  /** The browser's first French voice, or null (the list may fill in late: asked each time). */
  function frenchVoice() {
    try {
      const voices = globalThis.speechSynthesis?.getVoices?.() ?? [];
      return voices.find((v) => /^fr\b/i.test(v.lang)) ?? null;
    } catch {
      return null;
    }
  }

  /** Says `text` (unless muted); `tone` is the pitch of the tones that stand for it without a voice. */
  function say(text, tone = 660) {
    if (!text) return;
    app.notices.announce(text);
    if (settings.cues === false) return;
    const voice = frenchVoice();
    if (voice && typeof SpeechSynthesisUtterance === 'function') {
      try {
        const utterance = new SpeechSynthesisUtterance(text);
        utterance.voice = voice;
        utterance.lang = voice.lang;
        speechSynthesis.speak(utterance);
        return;
      } catch {
        // Fall through to the tones.
      }
    }
    app.sound.tone(tone);
    setTimeout(() => app.sound.tone(tone), 260);
  }

  /** Ends whatever is being said (the programme stopped). */
  function hush() {
    try {
      globalThis.speechSynthesis?.cancel();
    } catch {
      // Nothing being said.
    }
  }

  return { say, hush };
}
