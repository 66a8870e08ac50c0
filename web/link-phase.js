// Where the page's treadmill link stands, as one value with named moves between its phases:
// idle, searching (the Web Bluetooth chooser is open), connecting, connected (a treadmill or the demo),
// lost (waiting for the next try to bring it back), retrying (a try in flight), refused (the bridge
// wants its pairing code). Written only by link.js, through these moves; read by the view. No DOM.

export const PHASES = Object.freeze(['idle', 'searching', 'connecting', 'connected', 'lost', 'retrying', 'refused']);
const KEEPS_WANTED = new Set(['connected', 'lost', 'retrying']);

/**
 * What the chip shows for a link: 'on', 'demo', 'connecting', 'retrying' or 'off'. Derived from the
 * phase alone, so that every path to a phase paints the same chip.
 */
export function chipOf({ phase, demo }) {
  if (phase === 'connected') return demo ? 'demo' : 'on';
  if (phase === 'connecting') return 'connecting';
  if (phase === 'lost' || phase === 'retrying') return 'retrying';
  return 'off';
}

/**
 * The link's phase and the two facts that go with it: `wanted` (the person asked for the treadmill
 * and has not let it go: a loss is brought back) and `down` (what is being brought back: 'bridge',
 * 'treadmill' or null). `onChange(snapshot)` hears every move that changed something, synchronously,
 * so that what a move announces comes before what follows it in the same task.
 */
export function createLinkPhase(onChange = () => {}) {
  let now = { phase: 'idle', demo: false, wanted: false, down: null };

  function move(next) {
    const after = { ...now, ...next };
    // Only a link that is up or being brought back can be wanted.
    if (!KEEPS_WANTED.has(after.phase)) after.wanted = false;
    if (after.phase === now.phase && after.demo === now.demo && after.wanted === now.wanted && after.down === now.down) return;
    now = Object.freeze(after);
    onChange(now);
  }

  const is = (...phases) => phases.includes(now.phase);

  return {
    get phase() { return now.phase; },
    get wanted() { return now.wanted; },
    get down() { return now.down; },
    get demo() { return now.demo; },
    get connected() { return now.phase === 'connected'; },
    /** A chooser or a connection asked for by the person is under way: a second one waits for it. */
    get busy() { return is('searching', 'connecting'); },
    /** A lost link is being brought back: the chip gives up rather than connects. */
    get recovering() { return is('lost', 'retrying'); },
    snapshot() { return now; },

    /** The Web Bluetooth chooser opens. */
    search() { move({ phase: 'searching' }); },
    /** A connection asked for by the person starts (a retry's attempt is `retry`). */
    connect() { move({ phase: 'connecting', demo: false }); },
    /** The link is up: a treadmill, which is then wanted, or the demo, which is not. */
    up({ demo = false } = {}) { move({ phase: 'connected', demo, wanted: !demo, down: null }); },
    /** A connection asked for by the person failed or was given up; a retry's failure waits for its next try. */
    failed() {
      if (is('searching', 'connecting')) move({ phase: 'idle' });
    },
    /** The retry loop waits for its next try. */
    wait() {
      if (is('retrying')) move({ phase: 'lost' });
    },
    /** One try at bringing a wanted link back starts. */
    retry() {
      if (is('lost')) move({ phase: 'retrying' });
    },
    /**
     * The connected link went away: a wanted one is brought back (the treadmill, unless the bridge
     * itself is already known to be down), an unwanted one ends.
     */
    gone() {
      if (!is('connected')) return;
      if (now.wanted) move({ phase: 'lost', down: now.down === 'bridge' ? 'bridge' : 'treadmill' });
      else move({ phase: 'idle', demo: false, down: null });
    },
    /** The demo ends. */
    ended() {
      if (is('connected')) move({ phase: 'idle', demo: false });
    },
    /** The bridge's socket closed: it is brought back before anything else. */
    bridgeDown() { move({ down: 'bridge' }); },
    /** The bridge's socket is open again: the treadmill follows if it is wanted. */
    bridgeBack() { move({ down: now.wanted ? 'treadmill' : null }); },
    /** The bridge wants its pairing code: nothing is retried until the person gives it. */
    refused() {
      move(is('connected') ? { down: null } : { phase: 'refused', down: null });
    },
    /**
     * The person lets the link go ("Déconnecter", the demo): nothing is brought back. A connected
     * link stays connected until its loss is heard; one being brought back ends at once.
     */
    letGo() {
      move(is('lost', 'retrying') ? { phase: 'idle', wanted: false, down: null } : { wanted: false, down: null });
    },
  };
}
