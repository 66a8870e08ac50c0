// The speed presets under the target slider: the person's choice of half-km/h steps,
// read defensively from the settings. No DOM here: view code and node tests both use it.

/** The presets offered until the person chooses others. */
export const DEFAULT_PRESETS = Object.freeze([2, 3, 4, 5, 6]);
/** More buttons than this no longer fit one row on a phone. */
export const PRESET_LIMIT = 6;
const LOWEST_KMH = 1;

const halfStep = (v) => Math.round(v * 2) / 2;

/** The stored choice as sorted, distinct half-km/h values; anything unreadable gives the defaults. */
export function chosenPresets(stored) {
  if (!Array.isArray(stored)) return [...DEFAULT_PRESETS];
  const values = stored.map(Number).filter((v) => Number.isFinite(v) && v > 0).map(halfStep);
  return [...new Set(values)].sort((a, b) => a - b);
}

/**
 * The buttons to show for a maximum speed: the chosen values up to the maximum; when
 * a choice exists but none fits, the maximum itself, so that one button always remains.
 */
export function presetsFor(stored, maxSpeed) {
  const max = Number(maxSpeed);
  const chosen = chosenPresets(stored);
  if (!chosen.length) return [];
  const fitting = chosen.filter((v) => v <= max);
  return fitting.length ? fitting : [max];
}

/** Every value the person can pick: half-km/h steps from 1 to the maximum. */
export function presetSteps(maxSpeed) {
  const top = Math.floor(Number(maxSpeed) * 2) / 2;
  const steps = [];
  for (let v = LOWEST_KMH; v <= top; v += 0.5) steps.push(v);
  return steps;
}

/** "4" for whole values, "4,5" for halves: the label says the speed the button sets. */
export function presetLabel(v) {
  const n = Number(v);
  return Number.isInteger(n) ? String(n) : n.toFixed(1).replace('.', ',');
}

/**
 * The choice after a tap on `value`: removed when chosen, else added unless the limit
 * (counted among the values the current maximum shows) is reached, in which case null.
 */
export function togglePreset(stored, value, maxSpeed) {
  const chosen = chosenPresets(stored);
  const v = halfStep(Number(value));
  if (chosen.includes(v)) return chosen.filter((c) => c !== v);
  const shown = chosen.filter((c) => c <= Number(maxSpeed));
  if (shown.length >= PRESET_LIMIT) return null;
  return [...chosen, v].sort((a, b) => a - b);
}
