// The target speed on the "Tapis" view: its figure, the slider, the −/+ buttons and the preset buttons.
// Writes `settings.target`; a change reaches a running belt once per burst of taps or drag. Created once by app.js.
// What the panel shows is kept when the page is hidden (`PANEL_KEY`), for the page's inline script
// to paint it again at the next start, before any module has run.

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

  /**
   * The preset buttons, from the chosen presets up to the maximum speed (`render` marks the
   * selected one). Buttons that already say these values stay (those the page painted before the
   * app ran): a tap held until the app is wired (load.js) is given to the same button, and a
   * focused one keeps the focus.
   */
  function buildPresets() {
    const values = presetsFor(settings.presets, settings.maxSpeed);
    const row = $('presets');
    const shown = [...row.children].map((b) => b.dataset.value);
    if (shown.length === values.length && values.every((v, i) => shown[i] === String(v))) return;
    row.replaceChildren(...values.map((v) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'preset';
      b.textContent = presetLabel(v);
      b.dataset.value = String(v);
      return b;
    }));
  }

  /** What the panel shows, kept for the next start's first paint; a refusal of the storage costs only that. */
  function keepPanel() {
    try {
      state.storage.setItem(PANEL_KEY, JSON.stringify(panelShown()));
    } catch {
      // Storage full or disabled: the next start paints the markup's defaults first.
    }
  }

  function wire() {
    // Hidden is the last moment a page can count on (a phone may end it without an unload);
    // pagehide too, for the Safari versions that leave a page without saying it is hidden.
    document.addEventListener('visibilitychange', () => { if (document.visibilityState === 'hidden') keepPanel(); });
    window.addEventListener('pagehide', keepPanel);
    $('decBtn').addEventListener('click', slower);
    $('incBtn').addEventListener('click', faster);
    $('speedSlider').addEventListener('input', (e) => set(e.target.value));
    // On the row rather than each button: the buttons are redrawn whenever the presets change.
    $('presets').addEventListener('click', (e) => {
      const preset = e.target.closest?.('button[data-value]');
      if (preset) set(Number(preset.dataset.value));
    });
  }

  return { render, set, follow, faster, slower, buildPresets, wire };
}

// The stored copy of what the target panel showed (`panelShown`), painted again by index.html's
// inline script at the next start.
export const PANEL_KEY = 'ambla.targetPanel.v1';

/** The panel as it is on screen: the figure, the slider and the preset buttons, as plain strings. */
function panelShown() {
  const slider = $('speedSlider');
  return {
    figure: $('targetVal').textContent,
    max: slider.max,
    value: slider.value,
    fill: slider.style.getPropertyValue('--fill'),
    presets: [...$('presets').children].map((b) => ({
      label: b.textContent, value: b.dataset.value, selected: b.classList.contains('sel'),
    })),
  };
}
