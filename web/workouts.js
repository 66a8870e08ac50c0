// Programmes and the walk's own goal on the "Tapis" view: the list to start from (built-ins and the
// person's own), import, export, the editor, the running programme (step, time left, next speed,
// progress, skip, resume after a lost link), the goal with its progress, and the spoken cues.
// Created once by app.js; link.js hands it each status (`onStatus`), each command (`onCommand`) and
// each change of the link (`onLink`). The timing lives in the scheduler (workout.js).
//
// Safety: a stop from anywhere (Arrêt, a stopped belt) ends the programme before the stop leaves; a
// programme never sends "start" except at its own beginning and on the person's « Reprendre ».

import { createScheduler } from './workout.js';
import {
  BUILTIN_PROGRAMS, checkProgram, flattenProgram, parseProgram, programFile, programSeconds, storedPrograms, withProgram,
  PROGRAM_MAX_BYTES,
} from './program.js';
import { cueText, goalLabel, goalProgress, marksPassed, readGoal } from './goals.js';
import { liveWalk, markLap, markProgram } from './sessions.js';
import { download } from './exporting.js';
import { fmtDuration, fr } from './format.js';

// A programme whose belt has not reported running this long after its start is given up.
const START_WAIT_MS = 20000;
const TICK_MS = 1000;
const UNDO_MS = 5000;

const $ = (id) => document.getElementById(id);

/**
 * @param {ReturnType<import('./state.js').createState>} state
 * @param {{link, start, target, notices, cues, settingsForm}} app the other parts, looked up when used
 */
export function createWorkouts(state, app) {
  const settings = state.settings;
  const toast = (text, action) => app.notices.toast(text, action);
  const fail = (text) => app.notices.error(text);
  // The programme under way: { name, steps, scheduler, phase: 'starting' | 'running', since }; null when none.
  let run = null;
  // Repaints the running programme and the goal each second while either is shown.
  let ticker = null;
  // The walk the goal was last said reached for (its start), and the distance last read for the marks.
  let goalSaidFor = null;
  let lastDistance = null;
  // The programme the editor is changing (its name), or null for a new one.
  let editing = null;

  const own = () => storedPrograms(settings.programs);
  const all = () => [...BUILTIN_PROGRAMS.map((p) => ({ program: p, builtin: true })), ...own().map((p) => ({ program: p, builtin: false }))];
  const find = (name) => all().find((e) => e.program.name === name)?.program ?? null;
  const say = (event, tone) => app.cues.say(cueText(event), tone);

  function saveOwn(list) {
    settings.programs = list;
    app.settingsForm.save();
    renderList();
  }

  /* ----- Running a programme ----- */

  /** Starts the programme `name`: from a stopped belt after the countdown, at once on a running one. */
  async function startProgram(name) {
    const program = find(name);
    if (!program) return;
    if (run) {
      toast('Un programme est déjà en cours : Arrêt pour le finir.');
      return;
    }
    if (!app.link.connected) {
      toast('Connecte le tapis d’abord.');
      return;
    }
    const max = Number(settings.maxSpeed);
    const { steps, capped } = flattenProgram(program, max);
    if (capped) toast(`Vitesses ramenées à ${fr(max, 1)} km/h, la vitesse maximale du tapis.`);
    const scheduler = createScheduler(steps, { onEvent: (event) => onEvent(event) });
    run = { name: program.name, steps, scheduler, phase: 'starting', since: performance.now() };
    app.target.follow(steps[0].kmh);
    render();
    startTicking();
    if (state.latest?.belt === 'running') {
      app.link.command('set_speed', steps[0].kmh);
      begin();
      return;
    }
    // The countdown as for any start, at the first step's speed (the target now).
    const started = await app.start.toggle();
    if (!started && run?.phase === 'starting') endRun();
  }

  function begin() {
    run.phase = 'running';
    markProgram(state.walk, run.name, { bridgeRecords: app.link.bridgeRecords === true });
    run.scheduler.begin();
  }

  function onEvent(event) {
    if (!run) return;
    const { scheduler } = run;
    switch (event.type) {
      case 'step':
        markLap(state.walk);
        if (event.index === 0) {
          say({ type: 'start', name: run.name, kmh: event.kmh }, 760);
        } else {
          if (!event.behind) drive(event.kmh);
          say({ ...event, count: run.steps.length }, 760);
        }
        break;
      case 'warn':
        say(event, 520);
        break;
      case 'paused':
      case 'resumed':
        say(event);
        if (event.type === 'resumed') resumeBelt(event.kmh);
        break;
      case 'end':
        say(event);
        endRun();
        // The belt slows down and stops by itself; the walk ends with it and is kept.
        app.link.command('stop');
        break;
      case 'stopped':
        app.cues.hush();
        endRun();
        break;
      default:
    }
    if (run?.scheduler === scheduler) render();
  }

  /** The belt takes the step's speed, if the link is there to carry it; else the programme waits. */
  function drive(kmh) {
    if (!app.link.connected) {
      run.scheduler.linkLost();
      return;
    }
    app.target.follow(kmh);
    if (state.latest?.belt === 'running') app.link.command('set_speed', kmh);
  }

  // The person resumed: a belt that runs takes the step's speed, one that does not is started at it.
  function resumeBelt(kmh) {
    if (!app.link.connected) return;
    app.target.follow(kmh);
    app.link.command(state.latest?.belt === 'running' ? 'set_speed' : 'start', kmh);
  }

  function endRun() {
    run = null;
    render();
  }

  /** Each status, after the walk tracker saw it. */
  function onStatus(st) {
    if (run?.phase === 'starting' && st.belt === 'running') begin();
    else if (run?.phase === 'running') run.scheduler.belt(st.belt);
    followWalk();
  }

  /** Every command the page sends: a stop ends the programme before it leaves. */
  function onCommand(type) {
    if (type !== 'stop' || !run) return;
    if (run.phase === 'running') run.scheduler.stop('person');
    else endRun();
  }

  /**
   * The link moved (its phase, see link-phase.js): a lost link pauses the programme until the person
   * resumes it; a link let go (« Déconnecter », the demo switched off) ends it.
   */
  function onLink(phase) {
    if (phase === 'connected' || !run) return;
    const lost = phase === 'lost' || phase === 'retrying' || phase === 'refused';
    if (run.phase === 'running' && lost) run.scheduler.linkLost();
    else if (run.phase === 'running') run.scheduler.stop('link');
    else endRun();
  }

  function skip() {
    run?.scheduler.skip();
  }

  function resume() {
    if (!run) return;
    if (!app.link.connected) {
      toast('Connecte le tapis d’abord.');
      return;
    }
    run.scheduler.resume();
  }

  /* ----- The walk's goal and marks ----- */

  function followWalk() {
    const figures = liveWalk(state.walk);
    if (!figures) {
      lastDistance = null;
      renderGoal(null);
      return;
    }
    const every = Number(settings.cueEveryM);
    if (lastDistance !== null) for (const metres of marksPassed(lastDistance, figures.distanceM, every)) say({ type: 'mark', metres });
    lastDistance = figures.distanceM;
    const progress = goalProgress(settings.goal, figures);
    renderGoal(progress);
    if (progress?.reached && goalSaidFor !== figures.start) {
      goalSaidFor = figures.start;
      say({ type: 'goal' }, 880);
      const goal = readGoal(settings.goal);
      toast(`Objectif atteint : ${goalLabel(goal)}.${goal.stop ? ' Le tapis s’arrête.' : ''}`);
      if (goal.stop && state.latest?.belt === 'running') app.link.command('stop');
    }
  }

  /* ----- Painting ----- */

  function startTicking() {
    if (ticker) return;
    ticker = setInterval(() => {
      if (run?.phase === 'starting' && performance.now() - run.since > START_WAIT_MS) endRun();
      if (!run) {
        clearInterval(ticker);
        ticker = null;
      }
      render();
    }, TICK_MS);
  }

  function render() {
    const box = $('programRun');
    document.body.dataset.program = run ? run.phase : 'none';
    box.hidden = run === null;
    $('programChoice').hidden = run !== null;
    if (!run) return;
    $('programName').textContent = run.name;
    if (run.phase === 'starting') {
      $('programStep').textContent = `Départ à ${fr(run.steps[0].kmh, 1)} km/h`;
      $('programLeft').textContent = '';
      $('programNext').textContent = '';
      paintBar(0);
      $('programResume').hidden = true;
      $('programState').textContent = '';
      return;
    }
    const s = run.scheduler.status();
    $('programStep').textContent = `Étape ${s.index + 1}/${s.count} · ${fr(s.kmh, 1)} km/h`;
    $('programLeft').textContent = fmtDuration(s.leftS);
    $('programNext').textContent = s.nextKmh === null ? 'Dernière étape' : `Ensuite ${fr(s.nextKmh, 1)} km/h`;
    paintBar(s.progress);
    const lost = s.phase === 'paused' && s.reason === 'link';
    $('programResume').hidden = !lost;
    $('programState').textContent = lost ? 'Liaison perdue : le programme attend.' : s.phase === 'paused' ? 'En pause' : '';
  }

  function paintBar(share) {
    const pct = Math.round(share * 100);
    $('programBarFill').style.width = `${pct}%`;
    $('programBar').setAttribute('aria-valuenow', String(pct));
  }

  function renderGoal(progress) {
    const line = $('goalLine');
    line.hidden = progress === null;
    if (!progress) return;
    const goal = readGoal(settings.goal);
    const done = goal.kind === 'minutes' ? fmtDuration(progress.done * 60)
      : goal.kind === 'km' ? `${fr(progress.done, 2)} km` : `${Math.floor(progress.done)} pas`;
    line.textContent = progress.reached ? `Objectif atteint : ${goalLabel(goal)}` : `Objectif : ${done} / ${goalLabel(goal)}`;
  }

  function renderList() {
    const items = all().map(({ program, builtin }) => {
      const li = document.createElement('li');
      li.dataset.program = program.name;
      const startBtn = document.createElement('button');
      startBtn.type = 'button';
      startBtn.className = 'program-start';
      const title = document.createElement('span');
      title.textContent = program.name;
      const length = document.createElement('small');
      length.textContent = fmtDuration(programSeconds(program));
      startBtn.append(title, length);
      startBtn.setAttribute('aria-label', `Lancer ${program.name}`);
      startBtn.addEventListener('click', () => startProgram(program.name));
      li.append(startBtn);
      const tool = (label, aria, action) => {
        const b = document.createElement('button');
        b.type = 'button';
        b.className = 'program-tool';
        b.textContent = label;
        b.setAttribute('aria-label', `${aria} ${program.name}`);
        b.addEventListener('click', action);
        li.append(b);
      };
      tool('Exporter', 'Exporter', () => exportProgram(program));
      if (!builtin) {
        tool('Modifier', 'Modifier', () => openEditor(program));
        tool('Supprimer', 'Supprimer', () => removeProgram(program.name));
      }
      return li;
    });
    $('programList').replaceChildren(...items);
  }

  /* ----- The person's programmes ----- */

  function exportProgram(program) {
    const slug = program.name.normalize('NFD').replace(/[^\w]+/g, '-').replace(/^-|-$/g, '').toLowerCase() || 'programme';
    download(`programme-${slug}.json`, programFile(program), 'application/json');
  }

  function removeProgram(name) {
    const before = own();
    saveOwn(before.filter((p) => p.name !== name));
    toast(`« ${name} » supprimé.`, { label: 'Annuler', ms: UNDO_MS, run: () => saveOwn(before) });
  }

  /** Keeps `program` in the person's list; false (and the reason said) when it cannot be. */
  function keep(program, replacing = null) {
    const base = own().filter((p) => p.name !== replacing || replacing === program.name);
    const next = withProgram(base, program);
    if (!Array.isArray(next)) {
      fail(next.message);
      return false;
    }
    saveOwn(next);
    return true;
  }

  async function importProgram(event) {
    const input = event.target;
    const file = input.files?.[0];
    input.value = '';
    if (!file) return;
    if (file.size > PROGRAM_MAX_BYTES) {
      fail(`Programme refusé : fichier de plus de ${PROGRAM_MAX_BYTES / 1024} ko.`);
      return;
    }
    let text;
    try {
      text = await file.text();
    } catch {
      fail('Fichier illisible : aucun programme ajouté.');
      return;
    }
    const read = parseProgram(text);
    if (!read.ok) {
      fail(read.message);
      return;
    }
    const replaced = own().some((p) => p.name === read.program.name);
    if (!keep(read.program)) return;
    const max = Number(settings.maxSpeed);
    const capped = flattenProgram(read.program, max).capped;
    toast(`« ${read.program.name} » ${replaced ? 'remplacé' : 'ajouté'}.${capped ? ` Vitesses au-delà de ${fr(max, 1)} km/h ramenées à ce maximum.` : ''}`);
  }

  /* ----- The editor: rows of duration and speed, and a repeat count ----- */

  function openEditor(program = null) {
    editing = program?.name ?? null;
    const shape = editable(program);
    $('editName').value = program?.name ?? '';
    $('editRepeat').value = String(shape.repeat);
    $('editRows').replaceChildren();
    for (const step of shape.rows) addRow(step);
    $('editError').textContent = '';
    $('programEditor').hidden = false;
    $('editName').focus();
  }

  // A programme as the editor shows it: one list of rows run `repeat` times. Deeper shapes are unrolled.
  function editable(program) {
    if (!program) return { rows: [{ seconds: 300, kmh: 3 }], repeat: 1 };
    const s = program.steps;
    if (s.length === 1 && s[0].repeat !== undefined && s[0].steps.every((x) => x.repeat === undefined)) return { rows: s[0].steps, repeat: s[0].repeat };
    if (s.every((x) => x.repeat === undefined)) return { rows: s, repeat: 1 };
    return { rows: flattenProgram(program).steps, repeat: 1 };
  }

  function addRow(step = { seconds: 60, kmh: 3 }) {
    const row = document.createElement('div');
    row.className = 'edit-row';
    const n = $('editRows').children.length + 1;
    const field = (label, value, attrs) => {
      const input = document.createElement('input');
      input.type = 'number';
      input.inputMode = 'decimal';
      input.value = String(value);
      input.setAttribute('aria-label', `${label}, étape ${n}`);
      for (const [k, v] of Object.entries(attrs)) input.setAttribute(k, v);
      return input;
    };
    const minutes = field('Durée en minutes', Math.round((step.seconds / 60) * 100) / 100, { min: '0.25', step: '0.25', class: 'edit-min' });
    const speed = field('Vitesse en km/h', step.kmh, { min: '1', max: '25', step: '0.1', class: 'edit-kmh' });
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.className = 'program-tool';
    remove.textContent = '×';
    remove.setAttribute('aria-label', `Retirer l’étape ${n}`);
    remove.addEventListener('click', () => row.remove());
    const unit = (text) => Object.assign(document.createElement('span'), { textContent: text, className: 'edit-unit' });
    row.append(minutes, unit('min'), speed, unit('km/h'), remove);
    $('editRows').append(row);
  }

  function saveEditor(event) {
    event.preventDefault();
    const rows = [...$('editRows').children].map((row) => ({
      seconds: Math.round(Number(row.querySelector('.edit-min').value) * 60),
      kmh: Number(row.querySelector('.edit-kmh').value),
    }));
    const repeat = Number($('editRepeat').value);
    const doc = { name: $('editName').value, steps: repeat > 1 || !Number.isInteger(repeat) ? [{ repeat, steps: rows }] : rows };
    const checked = checkProgram(doc);
    if (!checked.ok) {
      $('editError').textContent = checked.message;
      return;
    }
    if (editing !== checked.program.name && own().some((p) => p.name === checked.program.name)) {
      $('editError').textContent = `Un programme s’appelle déjà « ${checked.program.name} ».`;
      return;
    }
    if (!keep(checked.program, editing)) return;
    closeEditor();
    toast(`« ${checked.program.name} » enregistré.`);
  }

  function closeEditor() {
    $('programEditor').hidden = true;
    editing = null;
  }

  /* ----- Controls ----- */

  function bindGoal() {
    const goal = readGoal(settings.goal);
    $('goalKind').value = goal.kind;
    $('goalValue').value = goal.kind === 'none' ? '' : String(goal.value);
    $('goalStop').checked = goal.stop;
    const store = () => {
      const kind = $('goalKind').value;
      $('goalValue').disabled = kind === 'none';
      $('goalStop').disabled = kind === 'none';
      settings.goal = readGoal({ kind, value: Number($('goalValue').value), stop: $('goalStop').checked });
      if (settings.goal.kind !== 'none' && String(settings.goal.value) !== $('goalValue').value) $('goalValue').value = String(settings.goal.value);
      app.settingsForm.save();
      followWalk();
    };
    for (const id of ['goalKind', 'goalValue', 'goalStop']) $(id).addEventListener('change', store);
    $('goalValue').disabled = goal.kind === 'none';
    $('goalStop').disabled = goal.kind === 'none';
  }

  function renderCueSwitch() {
    const on = settings.cues !== false;
    const button = $('cueSwitch');
    button.setAttribute('aria-pressed', String(on));
    button.textContent = on ? 'Annonces : oui' : 'Annonces : muettes';
  }

  function wire() {
    $('programImport').addEventListener('change', importProgram);
    $('programImportBtn').addEventListener('click', () => $('programImport').click());
    $('programNew').addEventListener('click', () => openEditor());
    $('editAddRow').addEventListener('click', () => addRow());
    $('programEditor').addEventListener('submit', saveEditor);
    $('editCancel').addEventListener('click', closeEditor);
    $('programSkip').addEventListener('click', skip);
    $('programResume').addEventListener('click', resume);
    $('cueSwitch').addEventListener('click', () => {
      settings.cues = settings.cues === false;
      app.settingsForm.save();
      renderCueSwitch();
      if (settings.cues) app.cues.say('Annonces activées.');
      else app.cues.hush();
    });
    $('cueEvery').value = String(settings.cueEveryM);
    $('cueEvery').addEventListener('change', () => {
      settings.cueEveryM = Number($('cueEvery').value);
      app.settingsForm.save();
    });
    bindGoal();
    renderCueSwitch();
    renderList();
    render();
  }

  return {
    wire, onStatus, onCommand, onLink, renderList,
    /** The programme under way, for the diagnostic handle: { name, phase, status } or null. */
    get current() { return run ? { name: run.name, phase: run.phase, status: run.phase === 'running' ? run.scheduler.status() : null } : null; },
  };
}
