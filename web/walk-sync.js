// The history shared with a bridge, as bookkeeping over the page's stored list: which of the walks it
// holds are the bridge's, how the bridge's list merges into it, which of its own walks still have to
// be handed over, and which deletions the bridge has not heard of yet. Pure; shared-history.js
// runs it against the bridge. No DOM here.
//
// A walk handed over belongs to the bridge from then on: a walk of the bridge's that is no longer
// in its whole list was deleted there (from another page) and goes here too. Walks of the page's
// own (not yet handed over) are never dropped by a merge; demo walks never leave the page.

import { validWalk } from './backup.js';
import { isRecord } from './sessions.js';
import { readProfile } from './speed-profile.js';

export const SYNC_KEY = 'ambla.walks-sync.v1';

/** The bookkeeping of a page that never met a bridge. */
export const emptySync = () => ({ onBridge: new Set(), deleting: [] });

const idOf = (s) => String(s.id);
const ids = (list) => (Array.isArray(list) ? list.filter((v) => typeof v === 'string') : []);

/** The stored bookkeeping; damaged or missing reads as empty. */
export function loadSync(storage) {
  try {
    const doc = JSON.parse(storage.getItem(SYNC_KEY) ?? 'null');
    if (!doc || typeof doc !== 'object') return emptySync();
    return { onBridge: new Set(ids(doc.onBridge)), deleting: ids(doc.deleting) };
  } catch {
    return emptySync();
  }
}

/** Stores the bookkeeping; false when the browser refuses. */
export function saveSync(storage, sync) {
  try {
    storage.setItem(SYNC_KEY, JSON.stringify({ onBridge: [...sync.onBridge], deleting: sync.deleting }));
    return true;
  } catch {
    return false;
  }
}

/** Whether `s` may go to the bridge: a readable real walk that does not end before it starts. */
export const sendable = (s) => validWalk(s) && s.demo !== true && !(s.end < s.start);

/**
 * `s` as the bridge stores it: the record's own fields, its id as text. A walk stored before
 * profiles existed goes without one, as it is held here; one without an end (stored by an early
 * version) ends when its walking time does.
 */
export function forBridge(s) {
  const out = {
    id: String(s.id), start: s.start, end: s.end ?? s.start + Math.round(s.durationS * 1000),
    durationS: s.durationS, distanceM: s.distanceM, steps: s.steps, kcal: s.kcal, avgKmh: s.avgKmh,
  };
  if (s.profile !== undefined) out.profile = s.profile;
  if (typeof s.program === 'string') out.program = s.program;
  return out;
}

// A record from the bridge as the page holds it: a profile the page cannot read (an empty one,
// say) is left out, so that the walk is still shown and counted; anything else unreadable is refused.
function fromBridge(r) {
  if (r === null || typeof r !== 'object' || Array.isArray(r)) return null;
  const s = r.profile !== undefined && readProfile(r) === null ? withoutProfile(r) : r;
  return validWalk(s) && s.demo !== true ? s : null;
}

function withoutProfile(r) {
  const rest = { ...r };
  delete rest.profile;
  return rest;
}

const startOf = (s) => (isRecord(s) && typeof s.start === 'number' && Number.isFinite(s.start) ? s.start : -Infinity);

/**
 * Merges the bridge's `remote` records into the page's `local` list (newest first).
 * `whole`: `remote` is the bridge's whole list, so a walk of the bridge's missing from it was
 * deleted there; otherwise it holds only the walks that ended since a time (a catch-up).
 * Returns { list (newest first), sync (new bookkeeping), toSend (own walks to hand over) }.
 */
export function mergeWalks(local, remote, sync, { whole }) {
  const deleting = new Set(sync.deleting);
  const theirs = new Map();
  for (const raw of remote) {
    const r = fromBridge(raw);
    if (r && !deleting.has(idOf(r))) theirs.set(idOf(r), r);
  }
  const onBridge = new Set(whole ? [] : [...sync.onBridge].filter((id) => !deleting.has(id)));
  const list = [];
  const toSend = [];
  const seen = new Set();
  for (const s of local) {
    // Unreadable entries stay where they are, as everywhere else in the page.
    if (!isRecord(s)) {
      list.push(s);
      continue;
    }
    const id = idOf(s);
    if (seen.has(id)) continue;
    seen.add(id);
    if (s.demo === true) {
      list.push(s);
    } else if (theirs.has(id)) {
      // The bridge's figures win; what only the page keeps of a walk (its laps, say) stays.
      list.push({ ...s, ...theirs.get(id) });
      onBridge.add(id);
    } else if (sync.onBridge.has(id) || deleting.has(id)) {
      // The bridge's walk: deleted there when its whole list lacks it; kept as it was by a catch-up.
      if (!whole && !deleting.has(id)) list.push(s);
    } else {
      list.push(s);
      if (sendable(s)) toSend.push(s);
    }
  }
  for (const [id, r] of theirs) {
    onBridge.add(id);
    if (!seen.has(id)) list.push(r);
  }
  list.sort((a, b) => startOf(b) - startOf(a));
  return { list, sync: { onBridge, deleting: [...sync.deleting] }, toSend };
}

/** The walks the bridge now holds after a hand-over: they are its own from now on. */
export function handedOver(sync, records) {
  const onBridge = new Set(sync.onBridge);
  for (const s of records) onBridge.add(idOf(s));
  return { onBridge, deleting: [...sync.deleting] };
}

/**
 * The walk `id` was deleted on this page: a walk of the bridge's is to be deleted there too.
 * Returns the new bookkeeping.
 */
export function deleted(sync, id) {
  const key = String(id);
  if (!sync.onBridge.has(key)) return sync;
  const onBridge = new Set(sync.onBridge);
  onBridge.delete(key);
  return { onBridge, deleting: sync.deleting.includes(key) ? [...sync.deleting] : [...sync.deleting, key] };
}

/** The bridge has deleted `id` (or never had it): nothing left to tell it. */
export function deletionDone(sync, id) {
  const key = String(id);
  return { onBridge: sync.onBridge, deleting: sync.deleting.filter((d) => d !== key) };
}

/**
 * The deletion of `id` was undone on this page: if the bridge has not been told yet, it is not;
 * the walk is the page's own again either way, and is handed over with the next ones.
 */
export function undeleted(sync, id) {
  return deletionDone(sync, id);
}

/** How far before the latest walk held a catch-up asks from: the bridge's clock is not the page's. */
export const CATCH_UP_MARGIN_MS = 60 * 60 * 1000;

/**
 * The time to ask the bridge for walks ended since (the latest end among its walks held here, less
 * the margin), or null when none is held: then only the whole list will do.
 */
export function catchUpSince(list, sync) {
  let since = null;
  for (const s of list) {
    if (!isRecord(s) || !sync.onBridge.has(idOf(s))) continue;
    const end = typeof s.end === 'number' ? s.end : startOf(s);
    if (Number.isFinite(end) && (since === null || end > since)) since = end;
  }
  return since === null ? null : Math.max(0, since - CATCH_UP_MARGIN_MS);
}
