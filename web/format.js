// French number and duration texts, and HTML escaping, shared by the view modules. No DOM here.

/** French number text: fixed decimals, comma, no grouping. */
export function fr(n, digits = 1) {
  return Number(n).toFixed(digits).replace('.', ',');
}

/** Clock-style duration: 0:07, 59:59, 1:05:09. */
export function fmtDuration(seconds) {
  let s = Math.round(Number(seconds));
  if (!(s > 0)) s = 0;
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = String(s % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${sec}` : `${m}:${sec}`;
}

const COUNT = new Intl.NumberFormat('fr-FR', { maximumFractionDigits: 0 });

/** A whole count as French writes it, thousands apart by a narrow no-break space: 12 345. */
export function frCount(n) {
  return COUNT.format(Math.round(Number(n) || 0));
}

export function escapeHtml(s) {
  return String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}
