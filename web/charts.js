// Inline SVG charts of the history, built as text: daily bars with the goal as a line, and the
// speed line of one walk. Each comes with its text equivalent for screen readers.
// Called by the Séances view; nothing here touches the document.

import { goalFigure } from './days.js';
import { frCount } from './format.js';

const BAR_W = 320;
const BAR_H = 120;
const AXIS_H = 0;
const TOP_PAD = 8;

const UNITS = { steps: 'pas', distance: 'km', minutes: 'min' };

/** A goal figure as French text with its unit: "5 230 pas", "3,4 km", "42 min". */
export function goalText(value, kind) {
  const n = kind === 'distance' ? value.toFixed(1).replace('.', ',') : frCount(value);
  return `${n} ${UNITS[kind] ?? ''}`.trim();
}

const escapeXml = (s) => String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');

const round1 = (n) => Math.round(n * 10) / 10;

// Made at the first chart rather than when the module loads: the first Intl formatter of a page
// costs tens of milliseconds of locale data, which the start-up does not need.
let dayLabel = null;
let weekdayShort = null;

/**
 * Bars of daily figures in the goal's unit, oldest day on the left, the goal as a dashed line.
 * `days` as made by dailySeries; returns { svg, summary, lines, axis }: the markup (which
 * stretches to its box), a sentence for the whole and one per day, and the day labels to set
 * under it as text ({ text, at: % of the width }), so that stretching never distorts them.
 * Each day's column carries data-day="YYYY-MM-DD" over its whole height, for taps.
 */
export function dailyBars(days, goal, title) {
  dayLabel ??= new Intl.DateTimeFormat('fr-FR', { weekday: 'long', day: 'numeric', month: 'long' });
  weekdayShort ??= new Intl.DateTimeFormat('fr-FR', { weekday: 'narrow' });
  const values = days.map((d) => goalFigure(d.totals, goal.kind));
  const top = Math.max(goal.target * 1.15, ...values, 1e-9);
  const plotH = BAR_H - AXIS_H - TOP_PAD;
  const y = (v) => round1(TOP_PAD + plotH * (1 - v / top));
  const slot = BAR_W / days.length;
  const barW = round1(Math.max(2, slot * (days.length > 10 ? 0.7 : 0.56)));
  const labelEvery = days.length > 10 ? 5 : 1;
  const parts = [];
  const lines = [];
  const axis = [];
  days.forEach((day, i) => {
    const v = values[i];
    const x = round1(i * slot);
    const met = v >= goal.target;
    const label = `${dayLabel.format(day.start)} : ${goalText(v, goal.kind)}${met ? ', objectif atteint' : ''}`;
    lines.push(label);
    const h = round1(Math.max(v > 0 ? 1.5 : 0, plotH * (v / top)));
    parts.push(
      `<g class="day${met ? ' met' : ''}" data-day="${day.key}"><title>${escapeXml(label)}</title>` +
        `<rect class="hit" x="${x}" y="0" width="${round1(slot)}" height="${BAR_H}"/>` +
        `<rect class="bar" x="${round1(x + (slot - barW) / 2)}" y="${round1(TOP_PAD + plotH - h)}" width="${barW}" height="${h}" rx="${Math.min(3, barW / 3).toFixed(1)}"/>` +
        '</g>',
    );
    // The last day is always labelled; the others every `labelEvery` days counted back from it.
    if ((days.length - 1 - i) % labelEvery === 0) {
      const text = days.length > 10 ? String(new Date(day.start).getDate()) : weekdayShort.format(day.start).toUpperCase();
      axis.push({ text, at: round1(((i + 0.5) / days.length) * 100) });
    }
  });
  const gy = y(goal.target);
  parts.push(`<line class="goal" x1="0" x2="${BAR_W}" y1="${gy}" y2="${gy}"/>`);
  const met = values.filter((v) => v >= goal.target).length;
  const summary = `${title} : objectif de ${goalText(goal.target, goal.kind)} atteint ${met} jour${met > 1 ? 's' : ''} sur ${days.length}.`;
  const svg =
    `<svg class="bars" viewBox="0 0 ${BAR_W} ${BAR_H}" preserveAspectRatio="none" role="img" aria-label="${escapeXml(summary)}">` +
    parts.join('') +
    '</svg>';
  return { svg, summary, lines, axis };
}

const LINE_W = 120;
const LINE_H = 28;

/**
 * The speed of one walk over its walking time, as a small line; points from readProfile.
 * Returns { svg, text }, or null when there is nothing to draw.
 */
export function speedLine(points) {
  if (!Array.isArray(points) || points.length < 2) return null;
  const end = points[points.length - 1].t;
  if (!(end > 0)) return null;
  const speeds = points.map((p) => p.kmh);
  const lo = Math.min(...speeds);
  const hi = Math.max(...speeds);
  const span = Math.max(hi - lo, 0.5);
  const base = Math.max(0, lo - span * 0.25);
  const range = hi - base || 1;
  const coords = points.map((p) => `${round1((p.t / end) * LINE_W)},${round1(LINE_H - 2 - ((p.kmh - base) / range) * (LINE_H - 4))}`);
  const fr1 = (n) => n.toFixed(1).replace('.', ',');
  const text = lo === hi ? `Vitesse constante : ${fr1(lo)} km/h.` : `Vitesse de ${fr1(lo)} à ${fr1(hi)} km/h.`;
  const svg =
    `<svg class="speedline" viewBox="0 0 ${LINE_W} ${LINE_H}" preserveAspectRatio="none" role="img" aria-label="${escapeXml(text)}">` +
    `<polyline points="${coords.join(' ')}"/></svg>`;
  return { svg, text };
}
