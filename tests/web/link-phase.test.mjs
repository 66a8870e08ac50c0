// The page's link phase: which moves change it from where, what a lost link keeps (wanted, what is down),
// and the chip each phase paints.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { PHASES, chipOf, createLinkPhase } from '../../web/link-phase.js';

/** A phase brought to `at` by the moves the page makes to get there, and the snapshots it reported since. */
function phaseAt(at) {
  const heard = [];
  const p = createLinkPhase((now) => heard.push(now));
  const path = {
    idle: [],
    searching: [() => p.search()],
    connecting: [() => p.connect()],
    connected: [() => p.connect(), () => p.up()],
    demo: [() => p.up({ demo: true })],
    lost: [() => p.connect(), () => p.up(), () => p.gone()],
    retrying: [() => p.connect(), () => p.up(), () => p.gone(), () => p.retry()],
    refused: [() => p.refused()],
  }[at];
  for (const step of path) step();
  heard.length = 0;
  return { p, heard };
}

const snap = (p) => ({ phase: p.phase, demo: p.demo, wanted: p.wanted, down: p.down });

test('each move goes where the link goes, from the phases it applies to, and leaves the others alone', () => {
  const cases = [
    // from, move, expected phase, wanted, down
    ['idle', 'search', 'searching', false, null],
    ['searching', 'failed', 'idle', false, null],
    ['connecting', 'failed', 'idle', false, null],
    ['connecting', 'up', 'connected', true, null],
    ['connected', 'failed', 'connected', true, null],
    ['retrying', 'failed', 'retrying', true, 'treadmill'],
    ['refused', 'failed', 'refused', false, null],
    // A wanted link lost: the treadmill is brought back; an unwanted one just ends.
    ['connected', 'gone', 'lost', true, 'treadmill'],
    ['lost', 'retry', 'retrying', true, 'treadmill'],
    ['retrying', 'wait', 'lost', true, 'treadmill'],
    ['idle', 'retry', 'idle', false, null],
    ['idle', 'gone', 'idle', false, null],
    ['lost', 'up', 'connected', true, null],
    // Letting go: at once while the link is being brought back, at its loss while connected.
    ['lost', 'letGo', 'idle', false, null],
    ['retrying', 'letGo', 'idle', false, null],
    ['connected', 'letGo', 'connected', false, null],
    // The bridge wants its code: nothing is brought back, and a later failure does not hide the refusal.
    ['lost', 'refused', 'refused', false, null],
    ['connecting', 'refused', 'refused', false, null],
    ['connected', 'refused', 'connected', true, null],
    ['demo', 'ended', 'idle', false, null],
    ['lost', 'ended', 'lost', true, 'treadmill'],
  ];
  for (const [from, move, phase, wanted, down] of cases) {
    const { p } = phaseAt(from);
    p[move]();
    assert.deepEqual({ phase: p.phase, wanted: p.wanted, down: p.down }, { phase, wanted, down }, `${move} from ${from}`);
  }
});

test('the bridge going down is remembered across the loss it causes and cleared once it answers', () => {
  const { p } = phaseAt('connected');
  p.bridgeDown();
  assert.deepEqual(snap(p), { phase: 'connected', demo: false, wanted: true, down: 'bridge' });
  p.gone();
  assert.deepEqual(snap(p), { phase: 'lost', demo: false, wanted: true, down: 'bridge' }, 'the bridge comes back first');
  p.bridgeBack();
  assert.equal(p.down, 'treadmill', 'then the treadmill');

  // Down while nobody wants the treadmill: only the socket comes back.
  const idle = phaseAt('idle').p;
  idle.bridgeDown();
  idle.bridgeBack();
  assert.deepEqual(snap(idle), { phase: 'idle', demo: false, wanted: false, down: null });
});

test('the demo replaces a link being brought back in one move, and is never wanted', () => {
  const { p, heard } = phaseAt('lost');
  p.up({ demo: true });
  assert.deepEqual(heard, [{ phase: 'connected', demo: true, wanted: false, down: null }]);
  p.gone();
  assert.equal(p.phase, 'idle', 'a demo is not brought back');
});

test('listeners hear a move only when it changed something, and the snapshot they get stays as it was', () => {
  const { p, heard } = phaseAt('idle');
  p.failed();
  p.wait();
  p.letGo();
  assert.equal(heard.length, 0);
  p.connect();
  p.connect();
  assert.equal(heard.length, 1);
  const first = heard[0];
  p.up();
  assert.equal(first.phase, 'connecting');
  assert.throws(() => { first.phase = 'idle'; }, TypeError);
});

test('busy and recovering follow the phase', () => {
  const rows = { idle: [false, false], searching: [true, false], connecting: [true, false], connected: [false, false], lost: [false, true], retrying: [false, true], refused: [false, false] };
  assert.deepEqual(Object.keys(rows), PHASES);
  for (const [at, [busy, recovering]] of Object.entries(rows)) {
    const { p } = phaseAt(at);
    assert.equal(p.phase, at);
    assert.deepEqual([p.busy, p.recovering], [busy, recovering], at);
  }
});

test('the chip is derived from the phase alone', () => {
  const chips = { idle: 'off', searching: 'off', connecting: 'connecting', connected: 'on', demo: 'demo', lost: 'retrying', retrying: 'retrying', refused: 'off' };
  for (const [at, chip] of Object.entries(chips)) assert.equal(chipOf(phaseAt(at).p.snapshot()), chip, at);
});
