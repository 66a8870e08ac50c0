// "Aujourd'hui" (today's figures across walks, the goal ring and streak), the charts by day with
// the walks of a tapped day, the compact line on the Tapis view, and the goal settings.
// Created once by app.js; history.js redraws it with the stored list, link.js on each status.

import { todayTotals, dailySeries, goalOf, goalProgress, goalStreak, goalFigure, GOAL_KINDS } from './days.js';
import { dailyBars, goalText } from './charts.js';
import { fmtDuration, fr, frCount } from './format.js';
import { liveWalk } from './sessions.js';

const RING_R = 26;
const RING_LENGTH = 2 * Math.PI * RING_R;
const GOAL_KEYS = { steps: 'goalSteps', distance: 'goalKm', minutes: 'goalMinutes' };
const GOAL_HINTS = { steps: 'En pas par jour.', distance: 'En kilomètres par jour.', minutes: 'En minutes de marche par jour.' };
const GOAL_STEPS = { steps: '100', distance: '0.1', minutes: '1' };
const RANGE_TITLES = { 7: '7 derniers jours', 30: '30 derniers jours' };

const $ = (id) => document.getElementById(id);

export function createSummary(state, app) {
  const settings = state.settings;
  // The stored walks as last read by history.js: per-frame updates must not parse storage again.
  let records = [];
  let range = 7;
  let openDay = null;
  let lastLine = '';
  // The chart is drawn while the Séances view is shown, and when it opens: its day labels need
  // Intl's locale data, which the start-up on the Tapis view does without.
  let chartStale = true;

  const live = () => liveWalk(state.walk);

  /** Redraws the card and the chart from `list` (the stored records, newest first). */
  function render(list) {
    records = list;
    renderToday();
    renderChart();
    onStatus();
  }

  function renderToday() {
    const goal = goalOf(settings);
    const now = Date.now();
    const totals = todayTotals(records, live(), now);
    const progress = goalProgress(totals, goal);
    $('tSteps').textContent = frCount(totals.steps);
    $('tDist').textContent = fr(totals.distanceM / 1000, 2);
    $('tTime').textContent = fmtDuration(totals.durationS);
    $('tKcal').textContent = frCount(totals.kcal);
    $('tPct').textContent = `${Math.floor(progress * 100)} %`;
    $('tRing').style.strokeDashoffset = String(RING_LENGTH * (1 - progress));
    $('today').classList.toggle('met', progress >= 1);
    const streak = goalStreak(records, goal, live(), now);
    const done = progress >= 1 ? 'atteint' : `encore ${goalText(Math.max(0, goal.target - goalFigure(totals, goal.kind)), goal.kind)}`;
    $('tGoal').textContent = `Objectif ${goalText(goal.target, goal.kind)} : ${done}`;
    $('tStreak').textContent = streak > 0 ? `${streak} jour${streak > 1 ? 's' : ''} de suite` : 'Pas encore de série';
    $('todayRing').setAttribute('aria-label', `${Math.floor(progress * 100)} % de l’objectif du jour`);
  }

  function renderChart() {
    if (!$('view-seances').classList.contains('active')) {
      chartStale = true;
      return;
    }
    chartStale = false;
    const goal = goalOf(settings);
    const days = dailySeries(records, range, live());
    const chart = dailyBars(days, goal, RANGE_TITLES[range]);
    const box = $('chart');
    // Built from numbers and fixed French words only; the date labels come from Intl.
    box.innerHTML = chart.svg;
    $('chartAxis').replaceChildren(...chart.axis.map(({ text, at }) => {
      const label = document.createElement('span');
      label.textContent = text;
      label.style.left = `${at}%`;
      return label;
    }));
    $('chartText').replaceChildren(...chart.lines.map((line) => {
      const item = document.createElement('li');
      item.textContent = line;
      return item;
    }));
    $('chartSummary').textContent = chart.summary;
    for (const b of document.querySelectorAll('[data-range]')) b.setAttribute('aria-pressed', String(Number(b.dataset.range) === range));
    for (const g of box.querySelectorAll('[data-day]')) g.classList.toggle('open', g.dataset.day === openDay);
    renderDay(days.find((d) => d.key === openDay) ?? null);
  }

  /** The walks of the tapped day, under the chart. */
  function renderDay(day) {
    const box = $('dayWalks');
    if (!day) {
      box.hidden = true;
      box.replaceChildren();
      return;
    }
    const title = document.createElement('div');
    title.className = 'day-title';
    const label = new Intl.DateTimeFormat('fr-FR', { weekday: 'long', day: 'numeric', month: 'long' }).format(day.start);
    title.textContent = `${label} — ${day.walks.length ? `${day.walks.length} séance${day.walks.length > 1 ? 's' : ''}` : 'aucune séance'}`;
    const hour = new Intl.DateTimeFormat('fr-FR', { hour: '2-digit', minute: '2-digit' });
    const lines = day.walks.map((s) => {
      const li = document.createElement('li');
      li.textContent = [
        hour.format(s.start),
        `${fr((Number(s.distanceM) || 0) / 1000, 2)} km`,
        fmtDuration(s.durationS),
        `${frCount(s.steps)} pas`,
      ].join(' · ') + (s.inProgress ? ' (en cours)' : '');
      return li;
    });
    const list = document.createElement('ul');
    list.append(...lines);
    box.replaceChildren(title, list);
    box.hidden = false;
  }

  function onChartTap(event) {
    const key = event.target.closest?.('[data-day]')?.dataset.day;
    if (!key) return;
    openDay = openDay === key ? null : key;
    renderChart();
  }

  /**
   * Each decoded status: while a walk is in progress, "Aujourd'hui" and the compact line on the
   * Tapis view follow it; the charts take it in when it is stored.
   */
  function onStatus() {
    const walk = live();
    const line = $('todayLine');
    if (!walk) {
      if (lastLine !== '') {
        line.hidden = true;
        lastLine = '';
        renderToday();
      }
      return;
    }
    renderToday();
    const goal = goalOf(settings);
    const totals = todayTotals(records, walk);
    const text = `Aujourd’hui : ${frCount(totals.steps)} pas · ${fr(totals.distanceM / 1000, 2)} km · ${Math.floor(goalProgress(totals, goal) * 100)} % de l’objectif`;
    if (text === lastLine) return;
    lastLine = text;
    line.textContent = text;
    line.hidden = false;
  }

  /* ----- Goal settings ----- */

  function showGoalSetting() {
    const goal = goalOf(settings);
    $('setGoalKind').value = goal.kind;
    const input = $('setGoal');
    input.step = GOAL_STEPS[goal.kind];
    input.value = String(goal.target);
    $('goalHint').textContent = GOAL_HINTS[goal.kind];
  }

  function onGoalKind(event) {
    const kind = event.target.value;
    if (!GOAL_KINDS.includes(kind)) return;
    settings.goalKind = kind;
    app.settingsForm.save();
    showGoalSetting();
    renderToday();
    renderChart();
  }

  function onGoalValue(event) {
    const value = Number(event.target.value);
    const goal = goalOf(settings);
    // An empty, zero or negative goal is not kept: the field shows the goal in force again.
    if (Number.isFinite(value) && value > 0) {
      settings[GOAL_KEYS[goal.kind]] = value;
      app.settingsForm.save();
    }
    showGoalSetting();
    renderToday();
    renderChart();
  }

  /** The Séances view was just shown: a chart left undrawn while it was hidden is drawn now. */
  function shown() {
    if (chartStale) renderChart();
  }

  function wire() {
    $('chart').addEventListener('click', onChartTap);
    for (const b of document.querySelectorAll('[data-range]')) {
      b.addEventListener('click', () => {
        range = Number(b.dataset.range) === 30 ? 30 : 7;
        renderChart();
      });
    }
    $('setGoalKind').addEventListener('change', onGoalKind);
    $('setGoal').addEventListener('change', onGoalValue);
    showGoalSetting();
  }

  return { render, onStatus, shown, wire };
}
