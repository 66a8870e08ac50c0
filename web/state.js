// The page's one mutable state object, its settings record and the browser storage keys.
// Created once by app.js and handed to every part of the page; no DOM here, so node loads it too.

import { DEFAULT_USER_ID } from './protocol.js';
import { DEFAULT_PRESETS } from './presets.js';

export const SETTINGS_KEY = 'ambla.settings.v1';

export const DEFAULTS = Object.freeze({
  transport: 'auto',
  maxSpeed: 6,
  weightKg: 80,
  userId: DEFAULT_USER_ID,
  byte8: 5,
  unlock: false,
  keepAwake: true,
  beep: true,
  demo: false,
  target: 3,
  // "auto" (the system's colours), "light" or "dark".
  theme: 'auto',
  // The speed preset buttons, in km/h, half steps.
  presets: DEFAULT_PRESETS,
});

/** The stored settings over the defaults; a damaged or unreadable record leaves the defaults. */
export function loadSettings(storage) {
  const s = { ...DEFAULTS };
  try {
    const stored = JSON.parse(storage.getItem(SETTINGS_KEY) ?? '{}');
    if (stored && typeof stored === 'object' && !Array.isArray(stored)) {
      // Own keys only: a stored "__proto__" must not become the record's prototype.
      for (const [key, value] of Object.entries(stored)) if (key !== '__proto__') s[key] = value;
    }
  } catch {
    // Unreadable storage or a damaged record: the defaults stand.
  }
  return s;
}

/** Stores the settings; false when the browser refuses (storage full or disabled). */
export function storeSettings(storage, settings) {
  try {
    storage.setItem(SETTINGS_KEY, JSON.stringify(settings));
    return true;
  } catch {
    return false;
  }
}

/**
 * Everything the page changes while it runs. Each member has one writer:
 * `link` and `latest` belong to link.js, `walk` to the session tracking,
 * `journal` to journal.js, `view` to the view modules.
 */
export function createState(storage) {
  return {
    storage,
    settings: loadSettings(storage),
    // Set once a refusal to store the settings was said, until a store succeeds again.
    settingsUnsaved: false,
    link: {
      bridge: null,
      device: null,
      server: null,
      transport: null,
      notifyChar: null,
      writeChar: null,
      connected: false,
      // A chooser or connection attempt in progress; a second tap on the chip is ignored meanwhile.
      linking: false,
      seq: 0,
      lastFrameAt: 0,
      pollTimer: null,
      writes: Promise.resolve(),
      speedTimer: null,
      sim: null,
      // The person asked for the treadmill and has not let it go: a lost link is brought back.
      wanted: false,
      // The link that fed `latest` is gone: its figures are no longer shown as live.
      stale: false,
      // Why the link is down while it is being brought back: 'bridge', 'treadmill' or null.
      down: null,
      // Ends a walk left waiting for its treadmill when the wait is over.
      walkTimer: null,
    },
    // The last decoded status record, or null.
    latest: null,
    // The walk in progress (sessions.js) and the treadmill the link is on, which a resumed walk must match.
    walk: { live: null, source: null },
    journal: { lines: [] },
    view: {
      logPending: false,
      logFollow: true,
      toastTimer: null,
      linkStatusTimer: null,
      audio: null,
      // Ends the countdown on screen (as if tapped); null when none runs.
      cancelCountdown: null,
      // Set from the start order until the belt reports running; holds the give-up timer.
      starting: null,
      // The belt label last announced to screen readers, and messages waiting for the live region.
      spokenBelt: null,
      spoken: [],
    },
    // Keeping the screen on (wake.js): what holds it now ('lock', 'video', 'off', or 'none' once both failed).
    wake: { wanted: false, busy: false, lock: null, video: null, mode: 'off' },
  };
}
