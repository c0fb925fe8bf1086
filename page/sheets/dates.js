// The chronology's date model: free date texts read as decimal years and written
// back, the tidy steps of the graduation and the lanes of the periods. Pure functions
// with no page state, so the frieze and its tests share exactly one reading.
// A decimal year is year + (month - 1)/12 + (day - 1)/372: every month has 31 days
// and there are no leap years, so a position converts to a date by arithmetic alone.

const EPS = 1e-9;
const SEP = '[/.\\-]';
const DMY = new RegExp(`^(\\d{1,2})${SEP}(\\d{1,2})${SEP}(\\d{2,4})$`);
const YMD = new RegExp(`^(\\d{4})${SEP}(\\d{1,2})(?:${SEP}(\\d{1,2}))?$`);
const MY = new RegExp(`^(\\d{1,2})${SEP}(\\d{4})$`);
const FIRST = /-?\d+(?:[.,]\d+)?/;

const _val = (y, m, d) => y + (m - 1) / 12 + (d - 1) / 372;

/**
 * Decimal year of a date text, or null when it holds no number. Forms, first match
 * wins: day/month/year (years below 100 take a century: < 50 → 20xx, else 19xx),
 * year-month[-day], month/year, then the first number anywhere ("Jour 3" is 3).
 * Day and month are not bounded: month 13 is the next January.
 */
export function _tlNum(s) {
  const t = String(s == null ? '' : s).trim();
  if (!t) return null;
  let m = DMY.exec(t);
  if (m) {
    let y = Number(m[3]);
    if (y < 100) y += y < 50 ? 2000 : 1900;
    return _val(y, Number(m[2]), Number(m[1]));
  }
  m = YMD.exec(t);
  if (m) return _val(Number(m[1]), Number(m[2]), m[3] === undefined ? 1 : Number(m[3]));
  m = MY.exec(t);
  if (m) return _val(Number(m[2]), Number(m[1]), 1);
  m = FIRST.exec(t);
  return m ? Number(m[0].replace(',', '.')) : null;
}

const _pad2 = (n) => (n < 10 ? '0' : '') + n;

/**
 * Date text of a decimal year: "" for null or NaN; below 100 the nearest whole number
 * (halves up); otherwise day/month/year to the day. From the year 10000 on no date
 * form of the reader takes the year, so the day is written as its decimal year in
 * full precision, which the reader's number form gives back exactly.
 */
export function _tlToDate(val) {
  if (val == null || typeof val !== 'number' || Number.isNaN(val)) return '';
  if (val < 100) return String(Math.round(val) || 0);
  const year = Math.floor(val);
  const m = (val - year) * 12;
  const month = Math.min(12, Math.max(1, Math.floor(m + EPS) + 1));
  const day = Math.min(31, Math.max(1, Math.round((m - (month - 1)) * 31) + 1));
  if (year >= 10000) return String(_val(year, month, day));
  return _pad2(day) + '/' + _pad2(month) + '/' + year;
}

/** Events in date order by their start: numeric starts first, ascending; the others by locale text. Stable. */
export function _tlSortEvents(list) {
  const keyed = (Array.isArray(list) ? list : []).map((e) => ({ e, n: _tlNum(e && e.start) }));
  keyed.sort((a, b) => {
    if (a.n != null && b.n != null) return a.n - b.n;
    if (a.n != null) return -1;
    if (b.n != null) return 1;
    return String((a.e && a.e.start) || '').localeCompare(String((b.e && b.e.start) || ''));
  });
  return keyed.map((k) => k.e);
}

/** A tidy step (1, 2 or 5 times a power of ten, or ten) for about `count` steps over `range`. */
export function _tlNice(range, count) {
  if (!(range > 0)) return 1;
  const raw = range / count;
  const mag = Math.pow(10, Math.floor(Math.log10(raw)));
  const n = raw / mag;
  const f = n < 1.5 ? 1 : n < 3 ? 2 : n < 7 ? 5 : 10;
  return f * mag;
}

/** Year label: the whole number when within a millionth of one, else one decimal. */
export function _tlFmt(n) {
  const r = Math.round(n);
  if (Math.abs(n - r) < 0.000001) return String(r);
  return (Math.round(n * 10) / 10).toFixed(1);
}

const PAL = ['#c4f542', '#7bb241', '#4a8f6d', '#3f7d8c', '#b478e6', '#e0a13d'];
/** Palette colour of index `i`, wrapping both ways. */
export const _tlPal = (i) => PAL[(((Math.trunc(i) || 0) % 6) + 6) % 6];

export const MONTHS = ['jan', 'fév', 'mar', 'avr', 'mai', 'juin', 'juil', 'août', 'sep', 'oct', 'nov', 'déc'];
const MAX_PASSES = 4000;

/**
 * The graduation as data: ticks { v, label } between lo and hi for a frieze drawn
 * `vw` px wide at `zoom`, about one per 78 px, in years, months or days by the step.
 * Also the unit chosen, for the tests: "year", "month" or "day".
 */
export function _tlTickList(lo, hi, vw, zoom) {
  const span = hi - lo;
  const N = Math.min(600, Math.max(3, Math.round((vw * zoom) / 78)));
  const raw = span / N;
  const ticks = [];
  if (raw >= 0.9) {
    const step = _tlNice(span, N);
    for (let t = Math.ceil(lo / step) * step; t <= hi + EPS; t += step) ticks.push({ v: t, label: _tlFmt(t) });
    return { unit: 'year', step, ticks };
  }
  if (raw >= 0.075) {
    const step = [1, 2, 3, 6].find((s) => s >= raw * 12 - EPS) || 6;
    let Y = Math.floor(lo);
    let M = Math.floor(Math.round((lo - Y) * 12) / step) * step;
    for (let pass = 0; Y + M / 12 <= hi + EPS && pass < MAX_PASSES; pass++) {
      const v = Y + M / 12;
      if (v >= lo - EPS) {
        const y = Math.floor(v + EPS);
        const mi = ((Math.round((v - y) * 12) % 12) + 12) % 12;
        ticks.push({ v, label: mi === 0 ? MONTHS[0] + ' ' + y : MONTHS[mi] });
      }
      M += step;
      Y += Math.floor(M / 12);
      M %= 12;
    }
    return { unit: 'month', step, ticks };
  }
  const step = [1, 2, 5, 10, 15].find((s) => s >= raw * 372 - EPS) || 15;
  let Y = Math.floor(lo);
  let M = Math.floor((lo - Y) * 12 + EPS);
  for (let pass = 0; Y + M / 12 <= hi + EPS && pass < MAX_PASSES; pass++) {
    for (let d = 1; d <= 30; d += step) {
      const v = Y + (M + (d - 1) / 31) / 12;
      if (v >= lo - EPS && v <= hi + EPS) ticks.push({ v, label: d + '/' + (M + 1) });
    }
    M += 1;
    if (M === 12) { M = 0; Y += 1; }
  }
  return { unit: 'day', step, ticks };
}

export const MAX_LANES = 12;

/**
 * Lanes of periods given in left-edge order as { left, right } (percent of the
 * drawing area): each takes the lowest lane that ends strictly before it starts, else
 * a new lane, else (12 lanes) the lane that ends first. Touching periods never share.
 * Returns the lane index of each period and the number of lanes.
 */
export function _tlLanes(periods) {
  const rights = [];
  const lanes = periods.map((p) => {
    let lane = rights.findIndex((r) => r + 0.0001 < p.left);
    if (lane >= 0) {
      rights[lane] = p.right;
    } else if (rights.length < MAX_LANES) {
      lane = rights.length;
      rights.push(p.right);
    } else {
      lane = 0;
      for (let i = 1; i < rights.length; i++) if (rights[i] < rights[lane]) lane = i;
      rights[lane] = Math.max(rights[lane], p.right);
    }
    return lane;
  });
  return { lanes, count: rights.length };
}
