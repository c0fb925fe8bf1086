// The montage: the editing table of screenplays and plays. The pile is laid out as
// one horizontal track of boxes as wide as their cards' word counts, over bands for
// the sections; dragging builds a candidate order that touches the project only when
// it is pushed. Candidate orders can be saved by name, loaded back, compared and
// deleted; they travel with the project document.
// The candidate order holds pile indexes, so it is only meaningful against the pile it
// was built on. That pile is remembered (its card records, by index): whenever the
// pile has changed outside the montage, the order goes back to the project order
// before anything reads it, so a box never shows a card twice or loses one.
import {
  S, esc, flash, uiPrompt, confirmT, statVar, v, render, save, editor, selectCard, renderCardEditor,
  isCloudFile, isScript, canStructure, emit, $, textEl as el, lsRead,
} from '../core/index.js';
import { tr } from '../chrome/index.js';
import { cardWords } from './cardtext.js';
import { _mins } from './stats.js';
import { planningState } from './state.js';

// Track geometry, in pixels.
const GAP = 2, MINW = 26, OV = 58, TH = 68, GS = 6, SH = 26, PT = 8;
const BOX_TOP = PT + OV;
const SEC_TOP = PT + OV + TH + GS;
const TRACK_H = PT + OV + TH + GS + SH + PT;
const CARET_TOP = PT + OV - 4;
const CARET_H = TH + GS + SH + 8;
const DRAG_PX = 4; // a press that moves no further is a click
const EDGE_PX = 28, EDGE_STEP = 14; // edge scrolling while dragging
const ZOOM_MAX = 40; // times the fitted scale
const WINDOW_FROM = 400; // past this many boxes only those near the view are drawn
/** Colour tokens of the section bands, in band order. */
export const _SECFILL = ['--respir', '--portrait', '--rire', '--add', '--dur', '--esq'];
const LOCKED = '🔒 structure réservée au propriétaire';

const _ident = (n) => Array.from({ length: n }, (_, i) => i);

// ---- The candidate order and the pile it belongs to

let _base = []; // the pile (card records by index) the candidate order was built on
let _baseOf = null; // the order array that `_base` belongs to
let _gen = 0; // counts the orders set, so the boxes know whether they show the current one

function _setOrder(o) {
  S.montageOrder = o;
  _gen++;
  _base = S.beats.slice();
  _baseOf = o;
}

/** True when `o` holds every index 0…n−1 exactly once. */
export function _isArrangement(o, n) {
  if (!Array.isArray(o) || o.length !== n) return false;
  const seen = new Uint8Array(n);
  for (const k of o) {
    if (!Number.isInteger(k) || k < 0 || k >= n || seen[k]) return false;
    seen[k] = 1;
  }
  return true;
}

function _samePile() {
  const b = S.beats;
  if (b.length !== _base.length) return false;
  for (let i = 0; i < b.length; i++) if (b[i] !== _base[i]) return false;
  return true;
}

// The candidate order, brought back to the project order when the pile changed under
// it; null when there is none. An order set from outside (a load, an undo, an import)
// is taken as built on the pile of that moment.
function _order() {
  const o = S.montageOrder;
  if (!Array.isArray(o)) return null;
  if (o !== _baseOf) {
    if (_isArrangement(o, S.beats.length)) _setOrder(o);
    else _setOrder(_ident(S.beats.length));
  } else if (!_samePile()) {
    _setOrder(_ident(S.beats.length));
  }
  return S.montageOrder;
}

/** Whether the candidate order differs from the project order. */
export function _mtDirty() {
  const o = _order();
  if (!o) return false;
  for (let k = 0; k < o.length; k++) if (o[k] !== k) return true;
  return false;
}

// ---- View flag and storage

const _pkey = () => S.PROJ_FILE || 'default';
const _isDisk = (k) => typeof k === 'string' && k.startsWith('disk:');

/** Local-storage key of the project's montage view flag. */
export function montageViewKey() {
  return 'zemq:mtprimary:' + _pkey();
}

/** The montage is the first view of the script types. */
export function montagePrimaryDefault() {
  return isScript();
}

/** Whether a project load opens on the montage: a script project not closed on it. */
export function montageShouldAutoOpen() {
  if (!isScript()) return false;
  if (lsRead(montageViewKey()) === '0') return false;
  return montagePrimaryDefault();
}

function _storeFlag(val) {
  try { localStorage.setItem(montageViewKey(), val); } catch (_) { /* storage full or closed */ }
}

/** Local-storage key of the saved montages of a local project. */
export function montagesKey() {
  return 'zemq:montages:' + _pkey();
}

/** Fills `MONTAGES` at the end of a load: cloud and folder projects keep what their document gave. */
export function montagesLoad() {
  if (isCloudFile(S.PROJ_FILE) || _isDisk(S.PROJ_FILE)) {
    if (!Array.isArray(S.MONTAGES)) S.MONTAGES = [];
    return;
  }
  const val = lsRead(montagesKey(), { json: true });
  S.MONTAGES = Array.isArray(val) ? val : [];
}

/** Stores the saved montages where the open project lives; nothing in the read-only view. */
export function montagesSave() {
  if (S.RO) return;
  if (!isCloudFile(S.PROJ_FILE)) {
    try { localStorage.setItem(montagesKey(), JSON.stringify(S.MONTAGES)); } catch (_) { /* storage full or closed */ }
  }
  emit('project:changed', { push: true, file: true });
}

// ---- Opening and closing

/** The header button: closes the montage when open, opens it otherwise. */
export function openMontage() {
  if (S.montageOpen) { closeMontage(); return; }
  S.montageOpen = true;
  S.timelineOpen = false;
  _storeFlag('1');
  _setOrder(_ident(S.beats.length));
  planningState.montageScale = 0;
  editor();
}

/** Closes the montage and remembers it closed for the project. */
export function closeMontage() {
  if (!S.montageOpen) return;
  S.montageOpen = false;
  _storeFlag('0');
  editor();
}

// ---- The pane

/** Markup of the montage pane; the owner's controls only when the structure is theirs. */
export function _mtMarkup() {
  const own = canStructure();
  const b = (attrs, text) => '<button type="button" class="vb" ' + attrs + '>' + esc(text) + '</button>';
  let h = '<div id="montagePane" class="montagePane">'
    + '<div class="mt-head"><span class="mt-title">🎞️ Montage</span>';
  if (own) {
    h += b('id="mtPushBtn" data-mt="push" title="Appliquer l\'ordre du montage au projet" disabled', '⤴ Pousser vers le projet')
      + b('id="mtResetBtn" data-mt="reset" title="Repartir de l\'ordre du projet" disabled', '↺ Réinitialiser');
  }
  h += b('class="vb mt-close" data-mt="close" title="Fermer le montage"', '✕') + '</div>'
    + '<div class="mt-ctrls">' + b('data-mt="zout"', '−') + b('data-mt="zin"', '+')
    + '<span id="mtPct" class="mt-pct">100 %</span>'
    + '<span id="mtDirty" class="mt-badge" style="display:none">ordre modifié</span>'
    + '<span class="muted mt-help">molette = zoom · Maj+molette / barre = défiler · Ctrl +/−</span></div>'
    // The track has its drawn height before its boxes come: nothing beneath it moves then.
    + '<div id="mtTimeline" class="mt-timeline"><div id="mtTrack" class="mt-track" style="height:' + TRACK_H + 'px"></div></div>'
    + '<div class="muted mt-hint">' + (own
      ? 'Clique une cartouche pour l\'éditer · glisse-la pour la déplacer (ordre candidat). « Pousser vers le projet » applique l\'ordre ; le montage n\'affecte le projet qu\'à ce moment.'
      : 'Aperçu (lecture seule) : la structure est réservée au propriétaire du projet.') + '</div>'
    + '<div id="mtEditHost" class="mt-edit"></div>';
  if (own) {
    h += '<div class="mt-vers"><div class="mt-vhead"><h3>Montages enregistrés</h3>'
      + b('data-mt="save" title="Enregistrer l\'ordre candidat courant"', '💾 Enregistrer ce montage')
      + '</div><div id="mtVersList"></div></div>';
  }
  return h + '</div>';
}

function _onPaneClick(e) {
  const b = e.target.closest && e.target.closest('[data-mt]');
  if (!b || b.disabled) return;
  const run = (p) => Promise.resolve(p).catch((err) => console.error('[montage]', err));
  switch (b.dataset.mt) {
    case 'push': run(mtPush()); break;
    case 'reset': mtReset(); break;
    case 'close': closeMontage(); break;
    case 'zin': mtZoom(1.25); break;
    case 'zout': mtZoom(1 / 1.25); break;
    case 'save': run(mtSaveVersion()); break;
    case 'restore': mtRestoreVersion(b.dataset.id); break;
    case 'compare': mtCompareVersion(b.dataset.id); break;
    case 'delete': run(mtDeleteVersion(b.dataset.id)); break;
    default: break;
  }
}

function _onWheel(e) {
  const tl = e.currentTarget;
  e.preventDefault();
  if (e.shiftKey) {
    // Some engines turn a vertical wheel with Shift into a horizontal one.
    tl.scrollLeft += e.deltaY || e.deltaX;
    return;
  }
  const r = tl.getBoundingClientRect();
  mtZoom(e.deltaY < 0 ? 1.15 : 1 / 1.15, e.clientX - r.left);
}

function _onKey(e) {
  if (!S.montageOpen || !(e.ctrlKey || e.metaKey)) return;
  if (e.key === '+' || e.key === '=') { e.preventDefault(); mtZoom(1.2); }
  else if (e.key === '-') { e.preventDefault(); mtZoom(1 / 1.2); }
}

/** Installs the pane's handlers (once per element) and the page's zoom keys (once). */
export function _mtWire() {
  const pane = $('montagePane');
  if (pane && !pane._mtWired) {
    pane._mtWired = true;
    pane.addEventListener('click', _onPaneClick);
  }
  const tl = $('mtTimeline');
  if (tl && !tl._mtWired) {
    tl._mtWired = true;
    tl.addEventListener('wheel', _onWheel, { passive: false });
    tl.addEventListener('scroll', _onScroll, { passive: true });
  }
  const track = $('mtTrack');
  if (track && !track._mtWired) {
    track._mtWired = true;
    track.addEventListener('pointerdown', _onPointerDown);
  }
  if (!planningState.mtWired) {
    planningState.mtWired = true;
    document.addEventListener('keydown', _onKey);
  }
}

// ---- Layout

let _boxes = []; // box elements of the last layout, by position; null where not drawn
let _drawn = []; // status and title last drawn in each box, by position
let _drawnGen = -1; // the order generation the boxes show
// On a long pile only the boxes near the visible part of the track are in the document:
// most are far out of view, and each costs its style and layout. The drawn stretch
// reaches one visible width either side; scrolling past it draws again.
let _lo = 0, _hi = -1; // drawn stretch of the track, in pixels
let _scrollQueued = false;

function _onScroll() {
  if (_scrollQueued) return;
  _scrollQueued = true;
  requestAnimationFrame(() => {
    _scrollQueued = false;
    const tl = $('mtTimeline');
    if (!tl || !S.montageOpen || !planningState.mtPositions.length) return;
    if (tl.scrollLeft < _lo || tl.scrollLeft + tl.clientWidth > _hi) renderMontage(false);
  });
}

/** The percent label: the scale against the fitted scale. */
export function _mtPct() {
  const el = $('mtPct');
  if (el && planningState.montageFit) el.textContent = Math.round((planningState.montageScale / planningState.montageFit) * 100) + ' %';
}

/** Enables push and reset and shows the badge only while the order is modified. */
export function _mtSyncControls() {
  const dirty = _mtDirty();
  for (const id of ['mtPushBtn', 'mtResetBtn']) {
    const b = $(id);
    if (b) b.disabled = !dirty;
  }
  const badge = $('mtDirty');
  if (badge) badge.style.display = dirty ? 'inline' : 'none';
}

// Status colours read once per drawing: each read is a computed-style lookup.
function _statColours() {
  const m = new Map();
  return (s) => {
    if (!m.has(s)) m.set(s, statVar(s));
    return m.get(s);
  };
}

/**
 * Lays the track out in the candidate order. With `fit` (or no scale yet) the scale is
 * fitted so that the words of the whole pile fill the visible width.
 */
export function renderMontage(fit, viewLeft) {
  const track = $('mtTrack');
  const tl = $('mtTimeline');
  if (!track || !tl) return;
  const order = _order() || _ident(S.beats.length);
  const N = order.length;
  _boxes = [];
  _drawn = [];
  _drawnGen = _gen;
  if (!N) {
    planningState.mtPositions = [];
    track.style.width = '100%';
    track.style.height = '60px';
    track.innerHTML = '<div class="muted mt-none">' + esc(tr('Aucune cartouche.')) + '</div>';
    return;
  }
  const cards = order.map((i) => S.beats[i]);
  const words = cards.map(cardWords);
  const total = words.reduce((a, b) => a + b, 0) || 1;
  const cw = tl.clientWidth || 700;
  if (fit || !planningState.montageScale) {
    planningState.montageFit = Math.max(0.02, (cw - 10) / total);
    planningState.montageScale = planningState.montageFit;
  }
  const colour = _statColours();
  const script = isScript();
  const wordsLab = tr('mots');
  const pos = new Array(N);
  let x = 0;
  for (let k = 0; k < N; k++) {
    const w = Math.max(MINW, Math.round(words[k] * planningState.montageScale));
    pos[k] = { x, w };
    x += w + GAP;
  }
  // The place the view will show: asked for by a zoom, else where it is; never past the end.
  const left = Math.max(0, Math.min(viewLeft == null ? tl.scrollLeft : viewLeft, x - cw));
  _lo = N > WINDOW_FROM ? Math.max(0, left - cw) : 0;
  _hi = N > WINDOW_FROM ? left + 2 * cw : Infinity;
  _boxes = new Array(N).fill(null);
  _drawn = new Array(N).fill(null);
  let boxes = '';
  for (let k = 0; k < N; k++) {
    const { x, w } = pos[k];
    if (x + w < _lo || x > _hi) continue;
    const c = cards[k];
    const title = c.t == null ? '' : String(c.t);
    let tip = (k + 1) + '. ' + title + ' — ' + words[k] + ' ' + wordsLab;
    if (script) tip += ' · ≈' + _mins(words[k]) + 'min';
    if (c.x) tip += ' — ' + String(c.x).slice(0, 140);
    const dragged = planningState.mtDrag && planningState.mtDrag.moved && planningState.mtDrag.from === k;
    boxes += '<div class="mt-card' + (order[k] === S.sel ? ' sel' : '') + (dragged ? ' mt-dragging' : '') + '" data-k="' + k + '" translate="no" title="' + esc(tip)
      + '" style="left:' + x + 'px;top:' + BOX_TOP + 'px;width:' + w + 'px;height:' + TH + 'px">'
      + '<div class="mt-stripe" style="background:' + esc(colour(c.s)) + '"></div>'
      + '<div class="mt-n">c' + (k + 1) + '</div>'
      + (w > 70 ? '<div class="mt-t">' + esc(title) + '</div>' : '') + '</div>';
    _drawn[k] = { s: c.s, t: w > 70 ? title : null };
  }
  // One band per run of neighbouring boxes in the same section.
  const fills = _SECFILL.map((t) => v(t));
  const secLab = tr('section');
  let bands = '';
  for (let k = 0, b = 0; k < N; b++) {
    let e = k;
    while (e + 1 < N && cards[e + 1].p === cards[k].p) e++;
    const left = pos[k].x;
    const width = pos[e].x + pos[e].w - left;
    const text = secLab + ' ' + (cards[k].p == null ? '' : String(cards[k].p));
    bands += '<div class="mt-sec" translate="no" title="' + esc(text) + '" style="left:' + left + 'px;top:' + SEC_TOP
      + 'px;width:' + width + 'px;height:' + SH + 'px;background:color-mix(in srgb, ' + esc(fills[b % fills.length]) + ' 50%, transparent)">' + esc(text) + '</div>';
    k = e + 1;
  }
  planningState.mtPositions = pos;
  const width = Math.max(x, cw);
  track.style.width = width + 'px';
  track.style.height = TRACK_H + 'px';
  track.innerHTML = '<div class="mt-overlay" style="width:' + width + 'px;top:' + PT + 'px;height:' + OV + 'px">'
    + '<span class="mt-ov-lab">' + esc(tr('Zone réservée à l\'analyse (à venir)')) + '</span></div>'
    + bands + boxes
    + '<div id="mtCaret" class="mt-caret" style="display:none;top:' + CARET_TOP + 'px;height:' + CARET_H + 'px"></div>';
  for (const el of track.querySelectorAll('.mt-card')) _boxes[+el.dataset.k] = el;
  _mtPct();
  _mtSyncControls();
}

/** Zooms by `f` about `cx` (pixels from the scroll area's left edge; its middle when absent). */
export function mtZoom(f, cx) {
  const tl = $('mtTimeline');
  if (!tl || !planningState.montageScale) return;
  const old = planningState.montageScale;
  const next = Math.min(ZOOM_MAX * planningState.montageFit, Math.max(planningState.montageFit, old * f));
  if (Math.abs(next - old) < 0.000001) return;
  const anchor = cx == null ? tl.clientWidth / 2 : cx;
  const point = tl.scrollLeft + anchor;
  planningState.montageScale = next;
  const to = Math.max(0, (point * next) / old - anchor);
  renderMontage(false, to);
  tl.scrollLeft = to;
  _mtPct();
}

// ---- Dragging

/** The drop slot under `x` (pixels from the track's left edge). */
export function _mtSlot(x) {
  const pos = planningState.mtPositions;
  if (!pos.length) return 0;
  for (let k = 0; k < pos.length; k++) if (pos[k].x + pos[k].w / 2 > x) return k;
  return pos.length;
}

/** Shows the drop caret before slot `to` (after the last box for the last slot). */
export function _mtShowCaret(to) {
  const c = $('mtCaret');
  if (!c) return;
  const pos = planningState.mtPositions;
  let left = 0;
  if (pos.length) left = to < pos.length ? pos[to].x - 1 : pos[pos.length - 1].x + pos[pos.length - 1].w + 1;
  c.style.left = left + 'px';
  c.style.display = 'block';
}

export function _mtHideCaret() {
  const c = $('mtCaret');
  if (c) c.style.display = 'none';
}

/** Moves the entry at `from` to drop slot `to`; its own slot and the next change nothing. */
export function _mtApplyReorder(from, to) {
  const o = _order();
  if (!o || from < 0 || from >= o.length) return;
  const at = from < to ? to - 1 : to;
  if (at === from) return;
  const [k] = o.splice(from, 1);
  o.splice(at, 0, k);
  renderMontage(false);
}

function _onPointerDown(e) {
  if (!S.montageOpen) return;
  const box = e.target.closest && e.target.closest('.mt-card');
  if (!box) return;
  const track = e.currentTarget;
  const from = +box.dataset.k;
  e.preventDefault();
  planningState.mtDrag = { from, to: from, moved: false };
  try { track.setPointerCapture(e.pointerId); } catch (_) { /* capture is a comfort */ }
  const x0 = e.clientX;
  const can = canStructure();
  const move = (ev) => {
    const d = planningState.mtDrag;
    if (!d || !can) return;
    if (!d.moved) {
      if (Math.abs(ev.clientX - x0) <= DRAG_PX) return;
      d.moved = true;
      box.classList.add('mt-dragging');
    }
    d.to = _mtSlot(ev.clientX - track.getBoundingClientRect().left);
    _mtShowCaret(d.to);
    const tl = $('mtTimeline');
    if (tl) {
      const r = tl.getBoundingClientRect();
      if (ev.clientX - r.left < EDGE_PX) tl.scrollLeft -= EDGE_STEP;
      else if (r.right - ev.clientX < EDGE_PX) tl.scrollLeft += EDGE_STEP;
    }
  };
  const end = () => {
    track.removeEventListener('pointermove', move);
    track.removeEventListener('pointerup', end);
    track.removeEventListener('pointercancel', end);
    box.classList.remove('mt-dragging');
    _mtHideCaret();
    const d = planningState.mtDrag;
    planningState.mtDrag = null;
    if (!d) return;
    if (d.moved) { _mtApplyReorder(d.from, d.to); return; }
    const o = _order();
    if (o && o[d.from] != null) selectCard(o[d.from]);
  };
  track.addEventListener('pointermove', move);
  track.addEventListener('pointerup', end);
  track.addEventListener('pointercancel', end);
}

// ---- Reset and push

/** Back to the project order. */
export function mtReset() {
  if (!_order()) return;
  _setOrder(_ident(S.beats.length));
  renderMontage(false);
  flash('ordre du projet rétabli');
}

/** Applies the candidate order to the pile, after the owner confirms. */
export async function mtPush() {
  if (!Array.isArray(S.montageOrder)) return;
  if (!canStructure()) { flash(LOCKED); return; }
  // Only an arrangement of exactly the pile's cards is applied: anything else would drop
  // or double a card.
  if (!_isArrangement(S.montageOrder, S.beats.length) || (S.montageOrder === _baseOf && !_samePile())) {
    _setOrder(_ident(S.beats.length));
    renderMontage(false);
    flash('ordre du montage périmé — ordre du projet rétabli');
    return;
  }
  if (!_mtDirty()) { flash('aucune modification à pousser'); return; }
  const ok = await confirmT('Appliquer cet ordre de montage au projet ?');
  if (!ok) return;
  // The pile may have changed while the question was open.
  const o = S.montageOrder;
  if (o !== _baseOf || !_samePile() || !_isArrangement(o, S.beats.length)) {
    _setOrder(_ident(S.beats.length));
    renderMontage(false);
    flash('ordre du montage périmé — ordre du projet rétabli');
    return;
  }
  const selId = S.sel != null && S.beats[S.sel] ? S.beats[S.sel].id : null;
  const next = o.map((i) => S.beats[i]);
  S.beats.splice(0, S.beats.length, ...next);
  _setOrder(_ident(S.beats.length));
  const at = selId == null ? -1 : S.beats.findIndex((c) => c.id === selId);
  S.sel = at < 0 ? null : at;
  render();
  save();
  editor();
  flash('ordre appliqué au projet ✓');
}

// ---- Saved montages

/** A new saved-montage id: "mtv_", the time in base 36, four random base-36 characters. */
export function _mtSnapId() {
  let r = '';
  for (let i = 0; i < 4; i++) r += Math.floor(Math.random() * 36).toString(36);
  return 'mtv_' + Date.now().toString(36) + r;
}

const _find = (id) => (Array.isArray(S.MONTAGES) ? S.MONTAGES.find((m) => m && m.id === id) : null) || null;
const _ids = (m) => (Array.isArray(m.order) ? m.order : []);
const _name = (m) => (m.name == null ? '' : String(m.name));

/** Saves the candidate order under a name asked of the owner. */
export async function mtSaveVersion() {
  if (!_order() || !canStructure()) return;
  if (!Array.isArray(S.MONTAGES)) S.MONTAGES = [];
  const ans = await uiPrompt('Nom du montage :', 'Montage ' + (S.MONTAGES.length + 1));
  if (ans == null || !String(ans).trim()) return;
  // The order as it stands once the name is given.
  const o = _order() || _ident(S.beats.length);
  S.MONTAGES.push({ id: _mtSnapId(), name: String(ans).trim(), ts: Date.now(), order: o.map((i) => S.beats[i].id) });
  montagesSave();
  renderMtVersList();
  flash('montage enregistré ✓');
}

/** Loads a saved montage into the track: its cards still present in saved order, then the others. */
export function mtRestoreVersion(id) {
  const m = _find(id);
  if (!m) return;
  const at = new Map();
  S.beats.forEach((c, i) => { if (!at.has(c.id)) at.set(c.id, i); });
  const taken = new Uint8Array(S.beats.length);
  const o = [];
  for (const cid of _ids(m)) {
    const i = at.get(cid);
    if (i === undefined || taken[i]) continue;
    taken[i] = 1;
    o.push(i);
  }
  for (let i = 0; i < S.beats.length; i++) if (!taken[i]) o.push(i);
  _setOrder(o);
  renderMontage(false);
  flash('« ' + _name(m) + tr(' » chargé dans la piste'));
}

/** Asks, then deletes a saved montage. */
export async function mtDeleteVersion(id) {
  const m = _find(id);
  if (!m) return;
  const ok = await confirmT(tr('Supprimer le montage « ') + _name(m) + ' » ?');
  if (!ok) return;
  const i = S.MONTAGES.indexOf(m);
  if (i < 0) return;
  S.MONTAGES.splice(i, 1);
  montagesSave();
  renderMtVersList();
}

/** Counts the positions at which a saved montage and the track differ. */
export function mtCompareVersion(id) {
  const m = _find(id);
  if (!m) return;
  const here = new Set(S.beats.map((c) => c.id));
  const snap = _ids(m).filter((cid) => here.has(cid));
  const o = _order() || _ident(S.beats.length);
  const cur = o.map((i) => S.beats[i].id);
  let moved = 0;
  for (let i = 0, n = Math.max(snap.length, cur.length); i < n; i++) if (snap[i] !== cur[i]) moved++;
  const head = '« ' + _name(m) + ' » : ';
  flash(moved
    ? head + moved + ' ' + tr('cartouches') + ' ' + tr('à une position différente')
    : head + tr('ordre identique'));
}

const _two = (n) => String(n).padStart(2, '0');

/** Draws the saved montages, newest first. */
export function renderMtVersList() {
  const list = $('mtVersList');
  if (!list) return;
  const all = Array.isArray(S.MONTAGES) ? S.MONTAGES.filter((m) => m && typeof m === 'object') : [];
  list.textContent = '';
  if (!all.length) {
    const p = document.createElement('div');
    p.className = 'muted';
    p.textContent = tr('Aucun montage enregistré pour l\'instant.');
    list.append(p);
    return;
  }
  const btn = (act, id, text, tip) => {
    const b = el('button', 'vb', text);
    b.type = 'button';
    b.dataset.mt = act;
    b.dataset.id = id;
    b.title = tr(tip);
    return b;
  };
  for (const m of all.slice().reverse()) {
    const row = el('div', 'mt-vrow');
    const name = _name(m);
    const nm = el('span', 'mt-vname', name || '—');
    nm.title = name;
    nm.setAttribute('translate', 'no');
    const d = new Date(Number.isFinite(Number(m.ts)) && m.ts != null ? Number(m.ts) : Date.now());
    const when = d.toLocaleDateString() + ' ' + _two(d.getHours()) + ':' + _two(d.getMinutes());
    const info = el('span', 'muted mt-vinfo', when + ' · ' + _ids(m).length + ' ' + tr('cartouches'));
    const acts = el('span', 'mt-vacts');
    const id = m.id == null ? '' : String(m.id);
    acts.append(
      btn('restore', id, '↺ ' + tr('Restaurer'), 'Charger dans la piste'),
      btn('compare', id, '⇄ ' + tr('Comparer'), 'Comparer à l\'ordre courant'),
      btn('delete', id, '🗑', 'Supprimer ce montage'),
    );
    row.append(nm, info, acts);
    list.append(row);
  }
}

// ---- Refresh without a new layout

/** The selected card's editor under the track, and its box marked and brought into view. */
export function _mtEditRefresh() {
  const host = $('mtEditHost');
  const card = S.sel != null ? S.beats[S.sel] : null;
  if (host) {
    if (card) renderCardEditor(host);
    else host.textContent = '';
  }
  const o = _order();
  if (!o) return;
  let selBox = null, selK = -1;
  for (let k = 0; k < _boxes.length; k++) {
    const on = o[k] === S.sel && S.sel != null;
    if (on) selK = k;
    if (!_boxes[k]) continue;
    _boxes[k].classList.toggle('sel', on);
    if (on) selBox = _boxes[k];
  }
  if (selBox && selBox.isConnected) selBox.scrollIntoView({ block: 'nearest', inline: 'nearest', behavior: 'smooth' });
  else if (selK >= 0 && planningState.mtPositions[selK]) {
    // Not drawn: far out of view. Bring its place into view; the scroll draws it.
    const tl = $('mtTimeline');
    const p = planningState.mtPositions[selK];
    if (tl) tl.scrollLeft = Math.max(0, p.x + p.w / 2 - tl.clientWidth / 2);
  }
}

/** Status stripes and titles of the boxes follow the cards; widths wait for the next layout. */
export function _mtLiveSync() {
  if (!S.montageOpen || !$('mtTrack')) return;
  const o = _order();
  if (!o) return;
  // The order was set again since the boxes were drawn: lay them out as they are now.
  if (_drawnGen !== _gen || o.length !== _boxes.length) { renderMontage(false); return; }
  let colour = null;
  for (let k = 0; k < _boxes.length; k++) {
    const c = S.beats[o[k]];
    const was = _drawn[k];
    if (!c || !was) continue;
    if (was.s !== c.s) {
      colour = colour || _statColours();
      const stripe = _boxes[k].querySelector('.mt-stripe');
      if (stripe) stripe.style.background = colour(c.s);
      was.s = c.s;
    }
    const t = c.t == null ? '' : String(c.t);
    if (was.t != null && was.t !== t) {
      const el = _boxes[k].querySelector('.mt-t');
      if (el) el.textContent = t;
      was.t = t;
    }
  }
}
