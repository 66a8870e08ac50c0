// The bridge's walk history over HTTP: list (all, or those ended since a time), store, delete.
// Used by shared-history.js; no DOM here. Every call resolves to a result record, never throws:
// { ok: true, ... } or { ok: false, offline, status, message } with a French message.
//
// A page off the bridge's computer shows its pairing code in the `Ambla-Pairing` header, never in
// the address, so that it stays out of logs and the history.

/** The most records sent in one POST: the bridge bounds the body, and a profile is up to about 2 kB. */
export const STORE_BATCH = 25;

const OFFLINE = 'pont injoignable';

/**
 * @param {{fetch?: Function, pairingCode?: () => (string|null)}} env `pairingCode` is read at each call,
 *   so that a code typed later is used by the next request.
 */
export function createWalksApi(env = {}) {
  const doFetch = env.fetch ?? globalThis.fetch?.bind(globalThis);
  const codeOf = env.pairingCode ?? (() => null);

  async function call(method, path, body) {
    const headers = { Accept: 'application/json' };
    const code = codeOf();
    if (code) headers['Ambla-Pairing'] = code;
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    let res;
    try {
      res = await doFetch(path, {
        method, headers, cache: 'no-store', ...(body !== undefined ? { body: JSON.stringify(body) } : {}),
      });
    } catch {
      return { ok: false, offline: true, status: 0, message: OFFLINE };
    }
    let doc;
    try {
      const text = await res.text();
      doc = text ? JSON.parse(text) : null;
    } catch {
      doc = null;
    }
    if (res.ok) return { ok: true, status: res.status, doc };
    const reason = doc && typeof doc.error === 'string' && doc.error ? doc.error : `réponse ${res.status} du pont`;
    return { ok: false, offline: false, status: res.status, message: reason };
  }

  /** The bridge's walks, newest first; with `since` (ms) only those that ended at or after it. */
  async function list({ since } = {}) {
    const query = Number.isFinite(since) ? `?since=${Math.max(0, Math.floor(since))}` : '';
    const r = await call('GET', `api/walks${query}`);
    if (!r.ok) return r;
    if (!Array.isArray(r.doc)) return { ok: false, offline: false, status: r.status, message: 'liste des séances illisible' };
    return { ok: true, walks: r.doc };
  }

  /**
   * Hands `records` over in batches; stops at the first refusal. Resolves to
   * { ok, stored, known, sent (the records the bridge holds now), message? }.
   */
  async function store(records) {
    const sent = [];
    let stored = 0;
    let known = 0;
    for (let i = 0; i < records.length; i += STORE_BATCH) {
      const batch = records.slice(i, i + STORE_BATCH);
      const r = await call('POST', 'api/walks', batch);
      if (!r.ok) return { ...r, stored, known, sent };
      stored += Number(r.doc?.stored) || 0;
      known += Number(r.doc?.known) || 0;
      sent.push(...batch);
    }
    return { ok: true, stored, known, sent };
  }

  /** Deletes one walk; a walk the bridge no longer has counts as deleted (`gone`). */
  async function remove(id) {
    const r = await call('DELETE', `api/walks/${encodeURIComponent(String(id))}`);
    if (r.ok) return { ok: true, gone: false };
    if (r.status === 404) return { ok: true, gone: true };
    return r;
  }

  return { list, store, remove };
}
