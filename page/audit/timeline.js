// The threads timeline: the pile as columns, one track per character (a dot in
// every card that names it) and per plot thread (a bar from its first to its last
// card). One SVG text, drawn with the palette's tokens on screen and with fixed
// colours on white for the report.
import { S, esc, $ } from '../core/index.js';
import { tr } from '../chrome/index.js';
import { _countName, _plainText, _allEntityNames } from './names.js';

const _arr = (v) => (Array.isArray(v) ? v : []);
const _str = (v) => (v == null ? '' : String(v));

/** The pile index of the card with id `id`, or -1. */
export function _idxOfCard(id) {
  if (id == null || id === '') return -1;
  return _arr(S.beats).findIndex((c) => c && String(c.id) === String(id));
}

function _threadSource() {
  const t = _arr(S._lastThreads && S._lastThreads.threads);
  if (t.length) return t;
  const x = S._lastExtract;
  return x && Array.isArray(x.threads) ? x.threads : [];
}

/** Character and thread tracks over the pile, or null when there is nothing to draw. */
export function _timelineData() {
  const cards = _arr(S.beats);
  const N = cards.length;
  if (!N) return null;
  const texts = cards.map(_plainText);
  const chars = [];
  for (const n of _allEntityNames()) {
    const idx = [];
    texts.forEach((t, i) => { if (_countName(t, n) > 0) idx.push(i); });
    if (idx.length) chars.push({ type: 'char', label: n, idx, start: idx[0], end: idx[idx.length - 1], count: idx.length });
  }
  const kept = chars.map((c, i) => [c, i]).sort((a, b) => b[0].count - a[0].count || a[1] - b[1]).slice(0, 12).map((x) => x[0]);
  const threads = [];
  for (const t of _threadSource()) {
    if (!t || typeof t !== 'object') continue;
    let s = _idxOfCard(t.start_card);
    let e = _idxOfCard(t.end_card);
    if (s < 0 && e < 0) continue;
    if (s < 0) s = e;
    if (e < 0) e = s;
    if (s > e) [s, e] = [e, s];
    threads.push({ type: 'thread', label: _str(t.label), start: s, end: e, status: _str(t.status), note: _str(t.note) });
  }
  if (!kept.length && !threads.length) return null;
  return { N, chars: kept, threads, tracks: kept.concat(threads) };
}

const f1 = (v) => (Math.round(v * 10) / 10).toFixed(1);

/** The timeline as a list of shapes with its size, or null: one layout for the SVG and the canvas. */
export function _timelineLayout(opts = {}) {
  const d = _timelineData();
  if (!d) return null;
  const print = !!opts.print;
  const A = Math.max(360, Math.round(Number(opts.width) || 0) || 760);
  const L = A >= 900 ? 230 : 168;
  const T = 26;
  const B = 18;
  const R = 16;
  const lim = A >= 1100 ? 52 : A >= 900 ? 42 : 27;
  const usable = Math.max(120, A - L - R);
  const c = Math.min(72, Math.max(6, Math.floor(usable / d.N)));
  const W = Math.max(A, L + d.N * c + R);
  const H = T + d.tracks.length * 20 + B;
  const x = (i) => L + i * c + c / 2;
  const y = (j) => T + j * 20 + 10;
  const r = Math.min(5, Math.max(2, 0.32 * Math.min(c, 20)));
  const step = Math.max(1, Math.ceil(d.N / 28));
  const col = print
    ? { line: '#dddddd', sep: '#bbbbbb', num: '#777777', char: '#4e7d0e' }
    : { line: 'var(--line)', sep: 'var(--line2)', num: 'var(--ink3)', char: 'var(--lime2)' };
  const OPEN = '#c77f16';
  const DONE = '#2e9e4f';
  const st = (t) => tr(t.status === 'resolved' ? 'dénouée' : 'en suspens');
  const tip = (t) => (print ? '' : t);
  const shapes = [];
  if (print) shapes.push({ k: 'rect', x: 0, y: 0, w: W, h: H, fill: '#ffffff', raw: true });
  for (let i = 0; i < d.N; i += step) {
    shapes.push({ k: 'line', x1: x(i), y1: T, x2: x(i), y2: H - B, stroke: col.line, w: 0.5 });
    shapes.push({ k: 'text', x: x(i), y: T - 8, anchor: 'middle', size: 9, fill: col.num, text: String(i + 1) });
  }
  if (d.chars.length && d.threads.length) {
    const sy = T + d.chars.length * 20;
    shapes.push({ k: 'line', x1: 8, y1: sy, x2: W - R, y2: sy, stroke: col.sep, w: 1, dash: [3, 3] });
  }
  d.tracks.forEach((t, j) => {
    const ty = y(j);
    const color = t.type === 'char' ? col.char : t.status === 'resolved' ? DONE : OPEN;
    const label = t.label.length > lim ? t.label.slice(0, lim - 1) + '…' : t.label;
    const full = t.type === 'char' ? t.label : t.label + ' — ' + st(t) + (t.note ? ' · ' + t.note : '');
    shapes.push({ k: 'text', x: L - 8, y: ty + 3, anchor: 'end', size: 10.5, weight: 600, fill: color, text: label, tip: tip(full) });
    if (t.type === 'char') {
      shapes.push({ k: 'line', x1: x(t.start), y1: ty, x2: x(t.end), y2: ty, stroke: color, w: 2, op: 0.28 });
      for (const i of t.idx) shapes.push({ k: 'circle', cx: x(i), cy: ty, r, fill: color, tip: tip(t.label + ' — ' + tr('cartouche') + ' ' + (i + 1)) });
    } else {
      const bx = x(t.start) - 0.35 * c;
      const bw = Math.max(0.7 * c, x(t.end) - x(t.start) + 0.7 * c);
      const bt = t.label + ' — ' + st(t) + ' · ' + tr('cartouches') + ' ' + (t.start + 1) + '→' + (t.end + 1) + (t.note ? ' · ' + t.note : '');
      shapes.push({ k: 'rect', x: bx, y: ty - 5, w: bw, h: 10, rx: 4, fill: color, fop: 0.32, stroke: color, tip: tip(bt) });
    }
  });
  return { shapes, width: W, height: H, font: print ? 'Georgia, serif' : 'inherit' };
}

/** The timeline as SVG text with its size: {svg, width, height}, or null. */
export function _timelineSVG(opts = {}) {
  const lay = _timelineLayout(opts);
  if (!lay) return null;
  const W = lay.width;
  const H = lay.height;
  const tip = (t) => (t ? `<title>${esc(t)}</title>` : '');
  let s = `<svg xmlns="http://www.w3.org/2000/svg" width="${W}" height="${H}" viewBox="0 0 ${W} ${H}" font-family="${lay.font}" style="display:block">`;
  for (const o of lay.shapes) {
    if (o.k === 'line') {
      s += `<line x1="${o.x1}" y1="${o.y1}" x2="${o.x2}" y2="${o.y2}" stroke="${o.stroke}" stroke-width="${o.w}"`
        + (o.op != null ? ` stroke-opacity="${o.op}"` : '') + (o.dash ? ` stroke-dasharray="${o.dash.join(' ')}"` : '') + '/>';
    } else if (o.k === 'text') {
      s += `<text x="${o.x}" y="${o.y}" text-anchor="${o.anchor}" font-size="${o.size}"${o.weight ? ` font-weight="${o.weight}"` : ''} fill="${o.fill}">${tip(o.tip)}${esc(o.text)}</text>`;
    } else if (o.k === 'circle') {
      s += `<circle cx="${o.cx}" cy="${o.cy}" r="${f1(o.r)}" fill="${o.fill}">${tip(o.tip)}</circle>`;
    } else if (o.raw) {
      s += `<rect x="0" y="0" width="${o.w}" height="${o.h}" fill="${o.fill}"/>`;
    } else {
      s += `<rect x="${f1(o.x)}" y="${f1(o.y)}" width="${f1(o.w)}" height="${f1(o.h)}" rx="${o.rx}" ry="${o.rx}" fill="${o.fill}" fill-opacity="${o.fop}" stroke="${o.stroke}" stroke-width="1">${tip(o.tip)}</rect>`;
    }
  }
  s += '</svg>';
  return { svg: s, width: W, height: H };
}

/** Paints the print timeline straight onto a 2D canvas context (scaled by the caller). */
export function _paintTimeline(g, lay) {
  g.textBaseline = 'alphabetic';
  for (const o of lay.shapes) {
    g.save();
    if (o.k === 'line') {
      g.strokeStyle = o.stroke;
      g.lineWidth = o.w;
      g.globalAlpha = o.op != null ? o.op : 1;
      g.setLineDash(o.dash || []);
      g.beginPath();
      g.moveTo(o.x1, o.y1);
      g.lineTo(o.x2, o.y2);
      g.stroke();
    } else if (o.k === 'text') {
      g.fillStyle = o.fill;
      g.font = (o.weight || 400) + ' ' + o.size + 'px Georgia, serif';
      g.textAlign = o.anchor === 'end' ? 'right' : o.anchor === 'middle' ? 'center' : 'left';
      g.fillText(o.text, o.x, o.y);
    } else if (o.k === 'circle') {
      g.fillStyle = o.fill;
      g.beginPath();
      g.arc(o.cx, o.cy, Math.round(o.r * 10) / 10, 0, Math.PI * 2);
      g.fill();
    } else if (o.raw) {
      g.fillStyle = o.fill;
      g.fillRect(0, 0, o.w, o.h);
    } else {
      g.beginPath();
      if (g.roundRect) g.roundRect(o.x, o.y, o.w, o.h, o.rx);
      else g.rect(o.x, o.y, o.w, o.h);
      g.globalAlpha = o.fop;
      g.fillStyle = o.fill;
      g.fill();
      g.globalAlpha = 1;
      g.strokeStyle = o.stroke;
      g.lineWidth = 1;
      g.stroke();
    }
    g.restore();
  }
}

/** Draws the timeline into the pane at the width of its frame. */
export function renderTimeline() {
  const box = $('aiTimeSvg');
  if (!box) return;
  if (!_arr(S.beats).length) {
    box.innerHTML = `<div class="muted">${esc(tr('Aucune cartouche.'))}</div>`;
    return;
  }
  const wrap = $('aiTimeWrap');
  const inner = (el) => {
    if (!el || !el.clientWidth) return 0;
    const cs = getComputedStyle(el);
    return el.clientWidth - (parseFloat(cs.paddingLeft) || 0) - (parseFloat(cs.paddingRight) || 0);
  };
  const w = inner(wrap) || inner(box);
  const r = _timelineSVG(w > 0 ? { width: w - 6 } : {});
  if (!r) {
    box.innerHTML = `<div class="muted">${esc(tr('Rien à afficher pour l\'instant.'))} <button type="button" class="addcard" data-a="timelineRun">▶ ${esc(tr('Lancer l\'audit'))}</button></div>`;
    return;
  }
  box.innerHTML = r.svg;
}

let _resizeT = null;
if (typeof window !== 'undefined') {
  window.addEventListener('resize', () => {
    clearTimeout(_resizeT);
    _resizeT = setTimeout(() => {
      const tv = $('aiTimeView');
      if (document.body.classList.contains('audit-on') && tv && tv.style.display !== 'none') {
        try { renderTimeline(); } catch { /* redrawn at the next change */ }
      }
    }, 200);
  });
}
