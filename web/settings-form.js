// The "Réglages" view: each field bound to its setting, the choice of speed presets, and the storing
// of the settings record (also used by the target speed and the daily goal). Created once by app.js.

import { storeSettings } from './state.js';
import { walking } from './sessions.js';
import { presetsFor, presetSteps, presetLabel, togglePreset } from './presets.js';
import { applyTheme } from './theme.js';

const $ = (id) => document.getElementById(id);

/**
 * @param {ReturnType<import('./state.js').createState>} state
 * @param {{link, view, target, notices, wake}} app the other parts, looked up when used
 */
export function createSettingsForm(state, app) {
  const settings = state.settings;
  // Set once a refusal to store the settings was said, until a store succeeds again.
  let unsaved = false;
  // Each setting's field, by the setting's name.
  const fields = new Map();

  /** Stores the settings; says once that they will not survive a reload when the browser refuses. */
  function save() {
    if (storeSettings(state.storage, settings)) {
      unsaved = false;
      return;
    }
    if (!unsaved) app.notices.error('Réglages non enregistrés : stockage du navigateur indisponible.');
    unsaved = true;
  }

  function bind(selector, key, kind) {
    const el = document.querySelector(selector);
    fields.set(key, el);
    if (kind === 'bool') el.checked = settings[key] === true;
    else el.value = String(settings[key]);
    el.addEventListener('change', () => {
      if (kind === 'bool') settings[key] = el.checked;
      else if (kind === 'num') settings[key] = Number(el.value);
      else settings[key] = el.value;
      save();
      if (key === 'demo') {
        if (el.checked) app.link.startDemo();
        else app.link.stopDemo();
      } else if (key === 'maxSpeed') {
        buildPresets();
        app.view.render();
      } else if (key === 'keepAwake') {
        app.wake.hold(walking(state.walk));
      } else if (key === 'theme') {
        applyTheme(document, settings.theme);
      }
      app.target.render();
    });
  }

  /** The preset buttons of the "Tapis" view and their choice here. */
  function buildPresets() {
    app.target.buildPresets();
    renderPresetChoice();
    app.target.render();
  }

  /** The settings' choice of presets: one toggle per half km/h from 1 to the maximum. */
  function renderPresetChoice() {
    const chosen = new Set(presetsFor(settings.presets, Infinity));
    const buttons = presetSteps(settings.maxSpeed).map((v) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.textContent = presetLabel(v);
      b.dataset.value = String(v);
      b.setAttribute('aria-pressed', String(chosen.has(v)));
      b.setAttribute('aria-label', `${presetLabel(v)} km/h`);
      return b;
    });
    $('presetChoice').replaceChildren(...buttons);
  }

  function onPresetChoice(event) {
    const value = event.target.closest?.('button[data-value]')?.dataset.value;
    if (value === undefined) return;
    const next = togglePreset(settings.presets, Number(value), settings.maxSpeed);
    if (!next) {
      app.notices.toast('Six vitesses au plus : retire d’abord une autre.');
      return;
    }
    settings.presets = next;
    save();
    buildPresets();
  }

  /** Sets one boolean setting from elsewhere in the page (the chip leaving the demo): field and store follow. */
  function put(key, value) {
    settings[key] = value;
    const field = fields.get(key);
    if (field) field.checked = value === true;
    save();
  }

  /** Ties every field to its setting; called once. */
  function wire() {
    bind('#setTransport', 'transport', 'str');
    bind('#setMax', 'maxSpeed', 'num');
    bind('#setWeight', 'weightKg', 'num');
    bind('#setUser', 'userId', 'str');
    bind('#setByte8', 'byte8', 'num');
    bind('#setUnlock', 'unlock', 'bool');
    bind('#setAwake', 'keepAwake', 'bool');
    bind('#setBeep', 'beep', 'bool');
    bind('#setDemo', 'demo', 'bool');
    bind('#setTheme', 'theme', 'str');
    applyTheme(document, settings.theme);
    $('presetChoice').addEventListener('click', onPresetChoice);
    buildPresets();
  }

  return { save, put, wire };
}
