// A stand-in of the bridge's walk history (GET/POST/DELETE api/walks), as the page sees it: used
// behind the test server's stand-in bridge and, through `fetch`, by the page modules' node tests.
// Records are kept as given; a bad array is refused whole with a French reason.

const FIELDS = ['start', 'end', 'durationS', 'distanceM', 'steps', 'kcal', 'avgKmh'];
const MAX_COUNT = 100;

function reasonAgainst(list) {
  if (!Array.isArray(list)) return 'un tableau de séances est attendu';
  if (list.length > MAX_COUNT) return `au plus ${MAX_COUNT} séances par envoi`;
  for (const [i, s] of list.entries()) {
    if (s === null || typeof s !== 'object') return `séance ${i + 1} illisible`;
    if (typeof s.id !== 'string' || !s.id) return `séance ${i + 1} : identifiant manquant`;
    if (s.demo !== undefined) return `séance ${i + 1} : une séance de démonstration n’est pas gardée`;
    for (const f of FIELDS) if (typeof s[f] !== 'number' || !(s[f] >= 0)) return `séance ${i + 1} : ${f} invalide`;
  }
  return null;
}

export class FakeWalkStore {
  /** @param {{pairingCode?: string|null}} options a code every request must show, when given */
  constructor({ pairingCode = null } = {}) {
    this.walks = new Map();
    this.pairingCode = pairingCode;
    this.requests = [];
    // Set to make every request fail as an unreachable bridge (node tests) or with this status.
    this.down = false;
  }

  /** The records, newest first. */
  list() {
    return [...this.walks.values()].sort((a, b) => b.start - a.start);
  }

  add(...records) {
    for (const r of records) this.walks.set(r.id, r);
  }

  /** One request: resolves to { status, body (object or null) }. */
  handle(method, url, headers = {}, bodyText = '') {
    const u = new URL(url, 'http://bridge/');
    this.requests.push({ method, path: u.pathname, search: u.search, pairing: headers['ambla-pairing'] ?? null });
    if (this.pairingCode && headers['ambla-pairing'] !== this.pairingCode) {
      return headers['ambla-pairing']
        ? { status: 403, body: { error: 'code d’appairage erroné' } }
        : { status: 401, body: { error: 'code d’appairage requis' } };
    }
    if (u.pathname === '/api/walks' && method === 'GET') {
      const since = u.searchParams.has('since') ? Number(u.searchParams.get('since')) : -Infinity;
      return { status: 200, body: this.list().filter((s) => s.end >= since) };
    }
    if (u.pathname === '/api/walks' && method === 'POST') {
      let list;
      try {
        list = JSON.parse(bodyText);
      } catch {
        return { status: 400, body: { error: 'JSON illisible' } };
      }
      const reason = reasonAgainst(list);
      if (reason) return { status: 400, body: { error: reason } };
      let stored = 0;
      let known = 0;
      for (const s of list) {
        if (this.walks.has(s.id)) {
          known += 1;
        } else {
          this.walks.set(s.id, s);
          stored += 1;
        }
      }
      return { status: 200, body: { stored, known } };
    }
    const one = /^\/api\/walks\/([^/]+)$/.exec(u.pathname);
    if (one && method === 'DELETE') {
      const id = decodeURIComponent(one[1]);
      if (!this.walks.delete(id)) return { status: 404, body: { error: 'séance inconnue' } };
      return { status: 204, body: null };
    }
    return { status: 404, body: { error: 'introuvable' } };
  }

  /** A fetch over this store, as the page's modules call it. */
  fetch = async (url, init = {}) => {
    if (this.down) throw new TypeError('Failed to fetch');
    const headers = Object.fromEntries(Object.entries(init.headers ?? {}).map(([k, v]) => [k.toLowerCase(), v]));
    const { status, body } = this.handle(init.method ?? 'GET', url, headers, init.body ?? '');
    const text = body === null ? '' : JSON.stringify(body);
    return { ok: status >= 200 && status < 300, status, text: async () => text };
  };
}
