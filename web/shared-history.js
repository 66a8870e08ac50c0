// The history shared with the bridge that serves the page: its walks merged into the page's stored
// list (which stays the copy the page works from offline), the page's own walks handed over once,
// deletions passed on, and the walk the bridge is recording mirrored for today's figures.
// Created once by app.js; the bridge's messages, history.js and the pairing prompt call it.
// No DOM here: the list is redrawn through app.history.render().

import { loadSessions, saveSessions, isRecord, withBridgeProgram } from './sessions.js';
import { createWalksApi } from './walks-api.js';
import {
  loadSync, saveSync, mergeWalks, handedOver, deleted, deletionDone, undeleted, catchUpSince, forBridge, sendable,
} from './walk-sync.js';

/** Whether the bridge records walks itself (it then tells the walk in progress in /api/info). */
export const bridgeRecords = (info) => info !== null && typeof info === 'object' && Object.hasOwn(info, 'walk');

/**
 * @param {ReturnType<import('./state.js').createState>} state
 * @param {{journal, history}} app the other parts, looked up when used
 * @param {{fetch?: Function}} env replaced by tests
 */
export function createSharedHistory(state, app, env = {}) {
  const storage = state.storage;
  const log = (level, text) => app.journal.log(level, text);
  let api = null;
  // Calls to the bridge run one after another: a deletion and its undo reach it in that order.
  let queue = Promise.resolve();
  // What the last run could not do; said once per kind in the journal until it works again.
  let failing = false;
  // A whole fetch that did not get through (bridge away, pairing code missing or wrong): the next
  // catch-up fetches the whole list again.
  let wholeOwed = false;

  const run = (job) => {
    queue = queue.then(job).catch((err) => log('!', `historique partagé : ${err?.message || err}`));
    return queue;
  };

  /** Starts sharing with `bridge` (one that records walks); the whole list is fetched. */
  function attach(bridge) {
    api = createWalksApi({ fetch: env.fetch, pairingCode: () => bridge.pairingCode ?? null });
    return sync({ whole: true });
  }

  const attached = () => api !== null;

  function failed(r, what) {
    if (!failing) log('!', `${what} : ${r.message}`);
    failing = true;
  }

  // The deletions the bridge has not heard of; false when it could not be reached.
  async function passDeletions() {
    for (const id of loadSync(storage).deleting) {
      const r = await api.remove(id);
      if (!r.ok) {
        failed(r, 'suppression sur le pont impossible');
        return false;
      }
      saveSync(storage, deletionDone(loadSync(storage), id));
    }
    return true;
  }

  // Hands the page's own walks over; their records stay here, as the bridge's from now on.
  async function handOver(records) {
    if (!records.length) return true;
    const r = await api.store(records.map(forBridge));
    if (r.sent.length) saveSync(storage, handedOver(loadSync(storage), r.sent));
    if (!r.ok) {
      failed(r, 'séances non transmises au pont');
      return false;
    }
    if (r.stored) log('i', `${r.stored} séance${r.stored > 1 ? 's' : ''} transmise${r.stored > 1 ? 's' : ''} au pont`);
    return true;
  }

  /**
   * Brings the page's copy and the bridge's history together: `whole` fetches the whole list (a
   * walk deleted on the bridge goes here too), otherwise only what ended since the latest walk held.
   */
  function sync({ whole = false } = {}) {
    if (!attached()) return Promise.resolve();
    return run(async () => {
      if (whole) wholeOwed = true;
      if (!(await passDeletions())) return;
      const since = whole ? null : catchUpSince(loadSessions(storage), loadSync(storage));
      const r = await api.list(since === null ? {} : { since });
      if (!r.ok) {
        failed(r, 'historique du pont indisponible');
        return;
      }
      if (whole) wholeOwed = false;
      // Read again after the wait: a walk may have been stored or deleted meanwhile.
      const merged = mergeWalks(loadSessions(storage), r.walks, loadSync(storage), { whole: whole || since === null });
      if (!saveSessions(storage, merged.list)) {
        log('!', 'historique du pont non copié : stockage du navigateur plein ou indisponible');
        return;
      }
      saveSync(storage, merged.sync);
      app.history.render();
      if (await handOver(merged.toSend)) failing = false;
    });
  }

  /**
   * The socket joined the bridge (again, or at last with the right code): fetches what the page
   * missed, the whole list when an earlier whole fetch did not get through.
   */
  function catchUp() {
    return sync({ whole: wholeOwed });
  }

  /** Whether a whole fetch is still owed. */
  const owesWhole = () => wholeOwed;

  /** A walk the page recorded itself (Web Bluetooth, or before the bridge recorded): handed over now. */
  function recorded(record) {
    if (!attached() || !sendable(record)) return Promise.resolve();
    return run(() => handOver([record]));
  }

  /** The bridge ended a walk: kept ones join the list as the bridge's. */
  function walkEnded(ended, kept) {
    state.walk.mirror = null;
    const record = withBridgeProgram(state.walk, ended);
    if (!kept) return;
    const merged = mergeWalks(loadSessions(storage), [record], loadSync(storage), { whole: false });
    if (saveSessions(storage, merged.list)) saveSync(storage, merged.sync);
    else log('!', 'séance du pont non copiée : stockage du navigateur plein ou indisponible');
    app.history.render();
  }

  /** The walk the bridge is recording now (null when none), for today's figures and the screen lock. */
  function walkInProgress(walk) {
    state.walk.mirror = walk !== null && typeof walk === 'object' && typeof walk.start === 'number' ? walk : null;
  }

  /** The person deleted `record` on this page: the bridge deletes it too. */
  function removed(record) {
    if (!isRecord(record)) return Promise.resolve();
    saveSync(storage, deleted(loadSync(storage), record.id));
    if (!attached()) return Promise.resolve();
    return run(passDeletions);
  }

  /** The deletion of `record` was undone: the bridge keeps it, or gets it back. */
  function restored(record) {
    if (!isRecord(record)) return Promise.resolve();
    saveSync(storage, undeleted(loadSync(storage), record.id));
    return recorded(record);
  }

  return { attach, attached, sync, catchUp, owesWhole, recorded, walkEnded, walkInProgress, removed, restored };
}
