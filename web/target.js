// The target speed on the "Tapis" view: its figure, the slider, the −/+ buttons and the preset buttons.
// Writes `settings.target`; a change reaches a running belt once per burst of taps or drag. Created once by app.js.

import { fr } from './format.js';
import { presetsFor, presetLabel } from './presets.js';

const SPEED_DEBOUNCE_MS = 220;
const TARGET_STEP_KMH = 0.1;

const $ = (id) => document.getElementById(id);

/**
 * @param {ReturnType<import('./state.js').createState>} state
 * @param {{link, settingsForm}} app the other parts, looked up when used
 */
export function createTarget(state, app) {
  const settings = state.settings;
  // The pending "set_speed" of a burst of changes.
  let speedTimer = null;

  /** Paints the target (kept between 1 and the maximum speed) on the figure, the slider and the presets. */
  function render() {
    const max = Number(settings.maxSpeed);
    settings.target = Math.max(1, Math.min(max, Number(settings.target)));
    const target = settings.target;
    $('targetVal').textContent = `${fr(target, 1)} km/h`;
    const slider = $('speedSlider');
    slider.max = String(max);
    slider.value = String(target);
    const fill = Math.min(100, Math.max(0, ((target - 1) / Math.max(0.1, max - 1)) * 100));
    slider.style.setProperty('--fill', `${fill}%`);
    for (const b of $('presets').children) b.classList.toggle('sel', Number(b.dataset.value) === target);
  }

  /** The person chose `kmh`: kept, shown, and sent to a running belt once the changes settle. */
  function set(kmh) {
    settings.target = Math.round(Number(kmh) * 10) / 10;
    app.settingsForm.save();
    render();
    // One frame for a whole drag or burst of taps, and only while the belt runs.
    clearTimeout(speedTimer);
    speedTimer = setTimeout(() => {
      speedTimer = null;
      if (state.latest && state.latest.belt === 'running') app.link.command('set_speed', settings.target);
    }, SPEED_DEBOUNCE_MS);
  }

  /** The belt was told another speed than the target (the demo's actions): the target shows it, nothing is sent. */
  function follow(kmh) {
    if (kmh === settings.target) return;
    settings.target = kmh;
    app.settingsForm.save();
    render();
  }

  const faster = () => set(settings.target + TARGET_STEP_KMH);
  const slower = () => set(settings.target - TARGET_STEP_KMH);

  /** The preset buttons, from the chosen presets up to the maximum speed (painted by `render`). */
  function buildPresets() {
    const buttons = presetsFor(settings.presets, settings.maxSpeed).map((v) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'preset';
      b.textContent = presetLabel(v);
      b.dataset.value = String(v);
      b.addEventListener('click', () => set(v));
      return b;
    });
    $('presets').replaceChildren(...buttons);
  }

  function wire() {
    $('decBtn').addEventListener('click', slower);
    $('incBtn').addEventListener('click', faster);
    $('speedSlider').addEventListener('input', (e) => set(e.target.value));
  }

  return { render, set, follow, faster, slower, buildPresets, wire };
}
