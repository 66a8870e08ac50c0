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
  // The person's own programmes (program.js), the walk's goal (goals.js), the spoken cues and
  // how often they say the distance, in metres (0: never).
  programs: [],
  goal: { kind: 'none', value: 30, stop: false },
  cues: true,
  cueEveryM: 1000,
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
 * What several parts of the page read while it runs. Each member has one writer:
 * `settings` the settings form (its fields and presets), target.js (`target`) and summary.js (the daily
 * goal), each storing it through the settings form; `latest` link.js; `walk` sessions.js's functions,
 * which only link.js calls, link.js for `walk.source` and shared-history.js for `walk.mirror`; `journal`
 * journal.js; `wake` wake.js. Everything else a part
 * needs is its own, inside its closure: the link's phase and timers in link.js, the countdown in
 * start.js, the toast's timer in notices.js.
 */
export function createState(storage) {
  return {
    storage,
    settings: loadSettings(storage),
    // The last decoded status record, or null.
    latest: null,
    // The walk in progress (sessions.js) and the treadmill the link is on, which a resumed walk must match.
    // `mirror`: the walk the bridge is recording, as it tells it (shared-history.js), or null.
    // `bridgeProgram`: the programme driving a walk the bridge records, until its record comes
    // (sessions.js marks it, shared-history.js hands it over).
    walk: { live: null, source: null, mirror: null, bridgeProgram: null },
    journal: { lines: [] },
    // Keeping the screen on (wake.js): what holds it now ('lock', 'video', 'off', or 'none' once both failed).
    wake: { wanted: false, busy: false, lock: null, video: null, mode: 'off' },
  };
}
