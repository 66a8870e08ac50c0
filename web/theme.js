// The colour theme: "auto" follows the system, "light" and "dark" pin one. The style
// sheet keys on html[data-theme]; the browser's bar colour follows the same choice.
// Called by the page at start and when the setting changes.

export const THEMES = Object.freeze(['auto', 'light', 'dark']);
const BAR_COLOURS = { light: '#f3f5f1', dark: '#0a0c0b' };

/** Applies `theme` (an unknown value counts as "auto") to `doc`. */
export function applyTheme(doc, theme) {
  const pinned = theme === 'light' || theme === 'dark' ? theme : null;
  const root = doc.documentElement;
  if (pinned) root.dataset.theme = pinned;
  else delete root.dataset.theme;
  // Each bar colour is written for one system scheme; a pinned theme gives both its own.
  for (const meta of doc.querySelectorAll('meta[name="theme-color"][media]')) {
    const scheme = meta.media.includes('light') ? 'light' : 'dark';
    meta.content = BAR_COLOURS[pinned ?? scheme];
  }
}
