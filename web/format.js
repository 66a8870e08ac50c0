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

/**
 * A whole count as French writes it, thousands apart by a narrow no-break space: 12 345 (as
 * Intl.NumberFormat('fr-FR') groups them). Written by hand because the first Intl formatter of a
 * page costs tens of milliseconds of locale data, and the Tapis view shows counts at start-up.
 */
export function frCount(n) {
  const whole = Math.round(Number(n) || 0);
  if (!Number.isFinite(whole)) return whole > 0 ? '∞' : '-∞';
  const digits = wholeDigits(Math.abs(whole)).replace(/\B(?=(\d{3})+$)/g, '\u202f');
  return whole < 0 ? `-${digits}` : digits;
}

/** The digits of a whole number, without the exponent notation String() uses from 1e21 on. */
function wholeDigits(whole) {
  const text = String(whole);
  const m = /^(\d)(?:\.(\d+))?e\+(\d+)$/.exec(text);
  if (!m) return text;
  const [, lead, rest = '', exponent] = m;
  return (lead + rest).padEnd(Number(exponent) + 1, '0');
}

export function escapeHtml(s) {
  return String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}
