// A walk's own target (a time, a distance or a number of steps, without a programme), the spoken
// marks along a walk (each kilometre, or the chosen interval), and the French phrases the cues say.
// Used by the programme screens (workouts.js); no DOM here.

import { fr } from './format.js';
import { WARN_BEFORE_S } from './workout.js';

export const GOAL_KINDS = Object.freeze(['none', 'minutes', 'km', 'steps']);
const GOAL_LIMITS = { minutes: [1, 600], km: [0.1, 100], steps: [100, 100000] };

/** The stored goal setting read defensively: { kind, value, stop }, kind 'none' when unusable. */
export function readGoal(goal) {
  const kind = GOAL_KINDS.includes(goal?.kind) ? goal.kind : 'none';
  const value = Number(goal?.value);
  if (kind === 'none' || !Number.isFinite(value)) return { kind: 'none', value: 0, stop: false };
  const [min, max] = GOAL_LIMITS[kind];
  return { kind, value: Math.min(max, Math.max(min, value)), stop: goal.stop === true };
}

/**
 * How far the walk in progress (`figures`: durationS, distanceM, steps) is towards `goal`:
 * { done, total, share, reached }, in the goal's own unit; null without a goal.
 */
export function goalProgress(goal, figures) {
  const g = readGoal(goal);
  if (g.kind === 'none' || !figures) return null;
  const done = g.kind === 'minutes' ? figures.durationS / 60 : g.kind === 'km' ? figures.distanceM / 1000 : figures.steps;
  const share = Math.min(1, Math.max(0, done / g.value));
  return { done, total: g.value, share, reached: done >= g.value };
}

/** The goal as words: "30 min", "2,5 km", "5 000 pas". */
export function goalLabel(goal) {
  const g = readGoal(goal);
  const words = new Intl.NumberFormat('fr-FR', { maximumFractionDigits: 2 }).format(g.value);
  if (g.kind === 'minutes') return `${words} min`;
  if (g.kind === 'km') return `${words} km`;
  if (g.kind === 'steps') return `${words} pas`;
  return '';
}

/**
 * The spoken marks passed between two readings of a walk: the multiples of `every` (metres) in
 * (before, now]. A reading that went back (counters restarted) passes none.
 */
export function marksPassed(before, now, every) {
  if (!(every > 0) || !(now > before)) return [];
  const out = [];
  for (let m = (Math.floor(before / every) + 1) * every; m <= now; m += every) out.push(m);
  return out;
}

const kmh = (v) => `${fr(v, 1)} kilomètre${v >= 2 ? 's' : ''} heure`;

/** What the cues say for a scheduler event or a walk's mark; null for events that are not said. */
export function cueText(event) {
  switch (event.type) {
    case 'start': return `Programme ${event.name} : c’est parti, ${kmh(event.kmh)}.`;
    case 'step': return `Étape ${event.index + 1} sur ${event.count} : ${kmh(event.kmh)}.`;
    case 'warn': return event.index < 0 ? `Fin du programme dans ${WARN_BEFORE_S} secondes.` : `Dans ${WARN_BEFORE_S} secondes, ${kmh(event.kmh)}.`;
    case 'end': return 'Programme terminé. Le tapis s’arrête.';
    case 'paused': return event.reason === 'link' ? 'Liaison perdue : programme en pause.' : 'Programme en pause.';
    case 'resumed': return 'Le programme reprend.';
    case 'mark': return event.metres % 1000 === 0
      ? `${event.metres / 1000} kilomètre${event.metres >= 2000 ? 's' : ''}.`
      : `${fr(event.metres / 1000, 1)} kilomètre.`;
    case 'goal': return 'Objectif atteint !';
    default: return null;
  }
}
