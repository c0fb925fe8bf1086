// The chronology frieze: one piece of markup rebuilt whole from the current list at
// every change (an edit, a drop, a zoom step). Points stand on the axis with labels
// alternating above and below it; periods are bars in lanes under it. Every build
// writes the frieze scale (sheetsState._tlLo … sheetsState._tlAnyNum) that the graduation, the ghost and
// the pointer mapping read back. Horizontal positions are fractions of the drawing
// area, the stretch between two 46 px margins.
import { esc, $ } from '../core/index.js';
import { tr } from '../chrome/index.js';
import { _curTimeline } from './records.js';
import { _tlNum, _tlToDate, _tlSortEvents, _tlTickList, _tlLanes, _tlPal } from './dates.js';
import { sheetsState } from './state.js';

export const MARGIN = 46;
const GHOST_INK = '#10241f';
export const DEFAULT_TINT = '#c4f542';

/** The events of the current view in date order (a new array; the stored order stays). */
export const _tlSorted = () => _tlSortEvents(_curTimeline());

const HEX = /^#(?:[0-9a-f]{3,4}|[0-9a-f]{6}|[0-9a-f]{8})$/i;
/**
 * The colour a stored value may put into a style, or "" when it is not a colour: a
 * file or the service could otherwise carry any declaration into the markup.
 */
export function _tlColor(c) {
  if (typeof c !== 'string' || !c.trim()) return '';
  const t = c.trim();
  if (HEX.test(t)) return t;
  if (/[;{}<>"'\\]/.test(t)) return '';
  try {
    return typeof CSS !== 'undefined' && CSS.supports && CSS.supports('color', t) && !/var\(|url\(/i.test(t) ? t : '';
  } catch (_) {
    return '';
  }
}

// Horizontal place of a fraction (percent) of the drawing area, as a CSS length.
export const _tlX = (pct) => `calc(${MARGIN}px + (100% - ${2 * MARGIN}px) * ${(pct / 100).toFixed(6)})`;
const _tlW = (pct) => `calc((100% - ${2 * MARGIN}px) * ${(pct / 100).toFixed(6)})`;

// Inner width of the frame when it is laid out; 900 px before the first layout.
function _frameWidth() {
  const f = typeof document !== 'undefined' ? $('tlFrise') : null;
  return f && f.clientWidth ? f.clientWidth : 900;
}

/** Markup of the graduation of the frieze last built; empty without a date scale. */
export function _tlTicksHTML() {
  if (!sheetsState._tlAnyNum) return '';
  const { ticks } = _tlTickList(sheetsState._tlLo, sheetsState._tlHi, _frameWidth(), sheetsState._tlZoom);
  let h = '';
  for (const t of ticks) {
    const pct = ((t.v - sheetsState._tlLo) / sheetsState._tlSpan) * 100;
    h += `<div class="tl-tickh" style="left:${_tlX(pct)}">${esc(t.label)}</div>`;
  }
  return h;
}

/**
 * Markup of the whole frieze (or of the empty-list message), and the frieze scale set
 * from the current list.
 */
export function _tlFriseHTML() {
  const events = _tlSorted();
  const n = events.length;
  if (!n) {
    Object.assign(sheetsState, { _tlLo: 0, _tlHi: 1, _tlSpan: 1, _tlAnyNum: false });
    return `<div class="tl-none muted">${esc(tr('La frise apparaîtra ici (ajoute des évènements).'))}</div>`;
  }
  const nums = events.map((e) => ({ s: _tlNum(e.start), e: _tlNum(e.end) }));
  let lo = Infinity;
  let hi = -Infinity;
  for (const x of nums) {
    if (x.s == null) continue;
    lo = Math.min(lo, x.s);
    hi = Math.max(hi, x.s);
    if (x.e != null) hi = Math.max(hi, x.e);
  }
  const anyNum = lo !== Infinity;
  if (!anyNum) { lo = 0; hi = Math.max(n - 1, 1); }
  else if (hi <= lo) hi = lo + 1;
  const span = hi - lo;
  Object.assign(sheetsState, { _tlLo: lo, _tlHi: hi, _tlSpan: span, _tlAnyNum: anyNum });

  const spread = Math.max(n - 1, 1);
  const pos = (v, i) => (anyNum && v != null ? ((v - lo) / span) * 100 : (i / spread) * 100);
  const points = [];
  const periods = [];
  events.forEach((e, i) => {
    const ps = pos(nums[i].s, i);
    if (String(e.end || '').trim()) {
      const pe = nums[i].e != null ? pos(nums[i].e, i) : ps;
      periods.push({ e, left: Math.min(ps, pe), right: Math.max(ps, pe) });
    } else {
      points.push({ e, at: ps });
    }
  });
  // Stable: equal left edges keep date order.
  periods.sort((a, b) => a.left - b.left);
  const { lanes, count } = _tlLanes(periods);

  let h = _tlTicksHTML();
  points.forEach((p, k) => {
    const e = p.e;
    const side = k % 2 === 0 ? 'up' : 'dn';
    const tint = esc(_tlColor(e.color) || _tlPal(k));
    const x = _tlX(p.at);
    const title = e.title ? esc(e.title) : esc(tr('(sans titre)'));
    const d = esc(e.start) + (e.desc ? ' · ' + esc(e.desc) : '');
    h += `<div class="tlh-stem ${side}" style="left:${x}"></div>`
      + `<div class="tlh-dot" data-id="${esc(e.id)}" data-kind="point" style="left:${x};background:${tint};border-color:${tint}"></div>`
      + `<div class="tlh-lab ${side}" data-id="${esc(e.id)}" style="left:${x}"><div><b>${title}</b><div class="tl-d">${d}</div></div></div>`;
  });
  periods.forEach((p, k) => {
    const e = p.e;
    const tint = esc(_tlColor(e.color) || _tlPal(k));
    const top = 214 + 26 * lanes[k];
    h += `<div class="tlh-bar" data-id="${esc(e.id)}" data-kind="period" title="${esc(e.start + ' → ' + e.end)}"`
      + ` style="left:${_tlX(p.left)};width:${_tlW(p.right - p.left)};top:${top}px;background:${tint}">`
      + `<span class="tlh-barlab">${esc(e.title)}</span></div>`;
  });
  const height = 214 + 26 * Math.max(count, 1) + 34;
  return `<div class="tl-frise tl-h" translate="no" style="width:${Math.max(1, sheetsState._tlZoom) * 100}%;height:${height}px">`
    + '<div class="tl-axis"></div>' + h + '</div>';
}

// A date label of the ghost, centred on its place.
function _ghostLabel(pct, top, text) {
  const el = document.createElement('div');
  el.className = 'tl-ghost-date';
  el.style.left = _tlX(pct);
  el.style.top = top + 'px';
  el.textContent = text;
  return el;
}

/**
 * Draws the translucent ghost of a dragged event from decimal year `a` to `b` (null
 * for a point), in the drag record's colour; removes it when `a` is null.
 */
export function _tlGhost(a, b, info) {
  let g = $('tlGhost');
  if (a == null) {
    if (g) g.remove();
    return;
  }
  const frame = $('tlFrise');
  const frieze = frame && frame.querySelector('.tl-frise');
  if (!frieze) return;
  if (!g) {
    g = document.createElement('div');
    g.id = 'tlGhost';
  }
  if (g.parentNode !== frieze) frieze.appendChild(g);
  g.textContent = '';
  const tint = _tlColor(info && info.color) || DEFAULT_TINT;
  const pct = (v) => ((v - sheetsState._tlLo) / sheetsState._tlSpan) * 100;
  const shape = document.createElement('div');
  if (b == null) {
    shape.className = 'tl-ghost-dot';
    shape.style.left = _tlX(pct(a));
    shape.style.backgroundColor = tint;
    g.append(shape, _ghostLabel(pct(a), 100, _tlToDate(a)));
    return;
  }
  const top = (info && info.topPx) || 214;
  const l = pct(Math.min(a, b));
  const r = pct(Math.max(a, b));
  shape.className = 'tl-ghost-bar';
  shape.style.left = _tlX(l);
  shape.style.width = _tlW(r - l);
  shape.style.top = top + 'px';
  shape.style.backgroundColor = tint;
  g.append(shape, _ghostLabel(l, top - 20, _tlToDate(a)), _ghostLabel(r, top - 20, _tlToDate(b)));
}
