// The chronology panel in the editor pane: header with zoom, add and close, the
// frieze in its scrolling frame, the list in date order, and the edit popup. The
// mouse drives the frieze: a press on a dot or bar drags the event (the drop writes
// its new date once), a press elsewhere pans, the wheel zooms around the pointer.
// A zoom step rebuilds only the frieze; every other change rebuilds the pane through
// editor(). Controls carry event ids as data; a drop or a save looks the event up by
// id again, so an event gone meanwhile (or another project opened) is left alone.
import { S, esc, flash, confirmT, editor, curCloudId, $ } from '../core/index.js';
import { tr } from '../chrome/index.js';
import { normTLE, timelineSave, sheetsLocked, _curTimeline } from './records.js';
import { _tlNum, _tlToDate } from './dates.js';
import { _tlFriseHTML, _tlSorted, _tlGhost, _tlColor, MARGIN, DEFAULT_TINT } from './frieze.js';
import { sheetsState } from './state.js';

const POPUP_TINT = '#7bb241';
const FOCUS_MS = 30;

/** Index in PROJ_TIMELINE of the first event with that id; -1 when none. */
export const _tlIdx = (id) => (id == null ? -1 : S.PROJ_TIMELINE.findIndex((e) => e && e.id === id));

// ---- opening and closing

/** The sheets menu's "🗓 Chronologie": opens the panel, or closes it when open. */
export function openTimeline() {
  if (S.timelineOpen) { closeTimeline(); return; }
  if (!S.RO && !S.PROJ_FILE && curCloudId() == null) { flash('ouvre d\'abord un projet'); return; }
  S.montageOpen = false;
  S.histCard = null;
  S.timelineOpen = true;
  _tlWirePan();
  editor();
}

/** Closes the panel; the card editor (or the montage) takes the pane back. */
export function closeTimeline() {
  S.timelineOpen = false;
  sheetsState._tlEditId = null;
  editor();
}

// ---- panel markup

function _rowsHTML() {
  const events = _tlSorted();
  if (!events.length) {
    return `<div class="tl-empty muted">${esc(tr('Aucun évènement — double-clique sur la frise ou « ＋ Évènement ».'))}</div>`;
  }
  let h = '<div class="tl-list">';
  for (const e of events) {
    const period = !!String(e.end || '').trim();
    const dates = (e.start ? esc(e.start) : '?') + (period ? ' → ' + esc(e.end) : '');
    h += `<div class="tl-row" data-id="${esc(e.id)}"><span class="tl-rw" translate="no">${dates}</span>`
      + (e.title ? `<b translate="no">${esc(e.title)}</b>` : `<b>${esc(tr('(sans titre)'))}</b>`)
      + (period ? `<span class="tl-tag">${esc(tr('période'))}</span>` : '')
      + '</div>';
  }
  return h + '</div>';
}

/** Markup of the whole panel, built from the current list. */
export function _tlPanelMarkup() {
  const btn = (act, label, title) => `<button type="button" class="vb" data-tl="${act}"${title ? ` title="${esc(title)}"` : ''}>${esc(label)}</button>`;
  return '<div class="tl-panel" id="tlPanel">'
    + '<div class="tl-head">'
    + `<div class="tl-titles"><b>🗓 ${esc(tr('Chronologie'))}</b> <span class="muted tl-sub">— ${esc(tr('la frise voulue des évènements, référence pour l\'audit IA'))}</span></div>`
    + '<div class="tl-btns">'
    + btn('out', '－', 'Dézoomer') + btn('in', '＋', 'Zoomer') + btn('reset', '⟲', 'Réinitialiser le zoom')
    + (sheetsLocked() ? '' : btn('add', '＋ ' + tr('Évènement')))
    + btn('close', '✕', 'Fermer')
    + '</div></div>'
    + `<div class="tl-help muted">${esc(tr('Double-clique sur la frise pour ajouter · clique une pastille/barre pour éditer · ctrl+molette ou +/− pour zoomer · glisse pour te déplacer.'))}</div>`
    + `<div id="tlFrise" class="tl-frame">${_tlFriseHTML()}</div>`
    + _rowsHTML()
    + '</div>';
}

// ---- zoom

/**
 * Zooms the frieze by `f` ("reset": back to 1), within 0.5 to 40, keeping the date
 * under `anchorClientX` (default: the frame's middle) where it was.
 */
export function tlZoom(f, anchorClientX) {
  const frame = $('tlFrise');
  if (!frame) return;
  const rect = frame.getBoundingClientRect();
  const ax = typeof anchorClientX === 'number' ? anchorClientX : rect.left + frame.clientLeft + frame.clientWidth / 2;
  const old = frame.querySelector('.tl-frise');
  let frac = 0.5;
  if (old) {
    const r = old.getBoundingClientRect();
    frac = (ax - r.left - MARGIN) / Math.max(r.width - 2 * MARGIN, 1);
  }
  const z = f === 'reset' ? 1 : sheetsState._tlZoom * Number(f);
  sheetsState._tlZoom = Math.min(40, Math.max(0.5, Number.isFinite(z) ? z : 1));
  frame.innerHTML = _tlFriseHTML();
  const now = frame.querySelector('.tl-frise');
  if (!now) return;
  const r = now.getBoundingClientRect();
  const xIn = MARGIN + frac * Math.max(r.width - 2 * MARGIN, 1);
  frame.scrollLeft = r.left + frame.scrollLeft + xIn - ax;
}

function _tlWheel(ev) {
  const frame = $('tlFrise');
  if (!frame) return;
  ev.preventDefault();
  if (ev.shiftKey) {
    // Chromium turns a shifted wheel into a sideways one: its delta moves to x.
    frame.scrollLeft += ev.deltaY || ev.deltaX;
    return;
  }
  tlZoom(ev.deltaY < 0 ? 1.15 : 0.87, ev.clientX);
}

// ---- pointer

/** Decimal year under the pointer, held within the frieze's range; null without a date scale. */
export function _tlPctToVal(ev) {
  const frame = $('tlFrise');
  const frieze = frame && frame.querySelector('.tl-frise');
  if (!frieze) return null;
  const r = frieze.getBoundingClientRect();
  const x = ev.clientX - r.left;
  const frac = Math.min(1, Math.max(0, (x - MARGIN) / Math.max(r.width - 2 * MARGIN, 1)));
  return sheetsState._tlAnyNum ? sheetsState._tlLo + frac * sheetsState._tlSpan : null;
}

function _tlDown(ev) {
  const frame = $('tlFrise');
  if (ev.button !== 0 || !frame) return;
  _panEndedMoving = false;
  const hit = ev.target.closest && ev.target.closest('.tlh-dot, .tlh-bar');
  if (hit && frame.contains(hit)) {
    if (sheetsLocked()) return;
    const id = hit.dataset.id;
    const e = S.PROJ_TIMELINE.find((x) => x && x.id === id);
    const kind = hit.dataset.kind === 'period' ? 'period' : 'point';
    const s = e ? _tlNum(e.start) : null;
    const en = e ? _tlNum(e.end) : null;
    sheetsState._tlDrag = {
      id, kind, x0: ev.clientX, moved: false,
      title: e ? e.title : '',
      color: (e && _tlColor(e.color)) || DEFAULT_TINT,
      dur: kind === 'period' && s != null && en != null ? en - s : 0,
      topPx: kind === 'period' ? (parseFloat(hit.style.top) || hit.offsetTop || 214) : null,
    };
    ev.preventDefault();
    return;
  }
  sheetsState._tlPan = { x: ev.clientX, sl: frame.scrollLeft, moved: false };
  frame.style.cursor = 'grabbing';
}

function _tlMove(ev) {
  const d = sheetsState._tlDrag;
  if (d) {
    if (Math.abs(ev.clientX - d.x0) > 3) d.moved = true;
    if (!d.moved) return;
    const v = _tlPctToVal(ev);
    if (v == null) {
      _tlGhost(null);
      _tlTip(ev, '—', d);
    } else if (d.kind === 'period') {
      _tlGhost(v, v + d.dur, d);
      _tlTip(ev, _tlToDate(v) + ' → ' + _tlToDate(v + d.dur), d);
    } else {
      _tlGhost(v, null, d);
      _tlTip(ev, _tlToDate(v), d);
    }
    return;
  }
  const p = sheetsState._tlPan;
  const frame = $('tlFrise');
  if (!p || !frame) return;
  if (Math.abs(ev.clientX - p.x) > 3) p.moved = true;
  frame.scrollLeft = p.sl - (ev.clientX - p.x);
}

// A pan that ends over a point label must not open it as a click would.
let _panEndedMoving = false;

function _tlUp(ev) {
  const d = sheetsState._tlDrag;
  if (d) {
    sheetsState._tlDrag = null;
    _tlTip(ev, '');
    _tlGhost(null);
    if (!d.moved) { tlEditPopup(d.id); return; }
    const val = _tlPctToVal(ev);
    const i = _tlIdx(d.id);
    if (i < 0 || val == null || sheetsLocked()) { editor(); return; }
    const e = S.PROJ_TIMELINE[i];
    if (d.kind === 'period') {
      const s = _tlNum(e.start);
      const en = _tlNum(e.end);
      const dur = s != null && en != null ? en - s : 0;
      e.start = _tlToDate(val);
      e.end = _tlToDate(val + dur);
    } else {
      e.start = _tlToDate(val);
    }
    timelineSave();
    editor();
    return;
  }
  if (sheetsState._tlPan) {
    _panEndedMoving = !!sheetsState._tlPan.moved;
    sheetsState._tlPan = null;
    const frame = $('tlFrise');
    if (frame) frame.style.cursor = '';
  }
}

function _tlFriseClick(ev) {
  if (sheetsLocked()) return;
  const v = _tlPctToVal(ev);
  tlEditPopup(null, v == null ? '' : _tlToDate(v));
}

/** Shows or moves the drag tooltip near the pointer; an empty `dateStr` removes it. */
export function _tlTip(ev, dateStr, info) {
  let tip = $('tlDragTip');
  if (!dateStr) {
    if (tip) tip.remove();
    return;
  }
  if (!tip) {
    tip = document.createElement('div');
    tip.id = 'tlDragTip';
    tip.setAttribute('translate', 'no');
    document.body.appendChild(tip);
  }
  tip.textContent = '';
  const sw = document.createElement('span');
  sw.className = 'tl-tip-sw';
  sw.style.backgroundColor = _tlColor(info && info.color) || DEFAULT_TINT;
  tip.append(sw);
  if (info && info.title) {
    const b = document.createElement('b');
    b.textContent = info.title;
    tip.append(b, ' · ');
  }
  const dt = document.createElement('span');
  dt.className = 'tl-tip-date';
  dt.textContent = dateStr;
  tip.append(dt);
  tip.style.left = (ev.clientX + 14) + 'px';
  tip.style.top = (ev.clientY - 28) + 'px';
}

// The panel's own controls, wired once per built panel through one delegated listener.
const _wiredPanels = new WeakSet();
function _wirePanel() {
  const panel = $('tlPanel');
  const frame = $('tlFrise');
  if (!panel || !frame || _wiredPanels.has(panel)) return;
  _wiredPanels.add(panel);
  panel.addEventListener('click', (ev) => {
    const b = ev.target.closest('[data-tl]');
    if (b && panel.contains(b)) {
      const act = b.dataset.tl;
      if (act === 'out') tlZoom(0.77);
      else if (act === 'in') tlZoom(1.3);
      else if (act === 'reset') tlZoom('reset');
      else if (act === 'add') tlEditPopup(null);
      else if (act === 'close') closeTimeline();
      return;
    }
    const lab = ev.target.closest('.tlh-lab, .tl-row');
    if (lab && panel.contains(lab)) {
      ev.stopPropagation();
      if (lab.classList.contains('tlh-lab') && _panEndedMoving) { _panEndedMoving = false; return; }
      tlEditPopup(lab.dataset.id);
    }
  });
  frame.addEventListener('dblclick', _tlFriseClick);
  frame.addEventListener('mousedown', _tlDown);
  frame.addEventListener('wheel', _tlWheel, { passive: false });
}

/**
 * Installs the document's move and release listeners once for the page's life, and
 * wires the panel just built.
 */
export function _tlWirePan() {
  if (!sheetsState._tlPanWired && typeof document !== 'undefined') {
    sheetsState._tlPanWired = true;
    document.addEventListener('mousemove', _tlMove);
    document.addEventListener('mouseup', _tlUp);
  }
  _wirePanel();
}

// ---- the edit popup

let _popupKey = null; // the project the popup was opened for
let _popupTint = ''; // the colour shown when it opened, to tell an untouched chooser
let _popupWired = false;

function _wirePopup() {
  const m = $('tlEditModal');
  if (_popupWired || !m) return;
  _popupWired = true;
  m.addEventListener('click', (ev) => {
    const a = ev.target.closest('[data-tle]');
    if (!a || !m.contains(a)) return;
    const act = a.dataset.tle;
    if (act === 'close') tlEditClose();
    else if (act === 'save') tlEditSave();
    else if (act === 'del') tlEditDel();
  });
  m.addEventListener('change', (ev) => {
    const t = ev.target;
    if (t && t.dataset && t.dataset.pick) _tlPickDate(t.dataset.pick, t.value);
  });
}

// The chooser only holds #rrggbb: a short hex form is widened, anything else shows as is.
function _chooserValue(c) {
  const t = _tlColor(c);
  if (/^#[0-9a-f]{6}$/i.test(t)) return t.toLowerCase();
  if (/^#[0-9a-f]{3}$/i.test(t)) return ('#' + t[1] + t[1] + t[2] + t[2] + t[3] + t[3]).toLowerCase();
  return POPUP_TINT;
}

/** Opens the popup on the event `id`, or for a new event with `prefillStart`. */
export function tlEditPopup(id, prefillStart) {
  const locked = sheetsLocked();
  if (locked && !id) return;
  const m = $('tlEditModal');
  if (!m) return;
  _wirePopup();
  sheetsState._tlEditId = id || null;
  _popupKey = S.PROJ_FILE;
  const e = id ? _curTimeline().find((x) => x && x.id === id) || null : null;
  const set = (fid, v) => { const f = $(fid); if (f) { f.value = v; f.readOnly = locked; } };
  set('tleStart', (e && e.start) || prefillStart || '');
  set('tleEnd', (e && e.end) || '');
  set('tleTitle', (e && e.title) || '');
  set('tleDesc', (e && e.desc) || '');
  const col = $('tleColor');
  if (col) {
    col.value = e && e.color ? _chooserValue(e.color) : POPUP_TINT;
    col.disabled = locked;
    _popupTint = col.value;
  }
  for (const p of m.querySelectorAll('[data-pick]')) p.disabled = locked;
  const del = $('tleDel');
  if (del) del.hidden = !(e && !locked && _tlIdx(id) >= 0);
  const ok = m.querySelector('[data-tle="save"]');
  if (ok) ok.disabled = locked;
  const lbl = $('tleTitleLbl');
  if (lbl) lbl.textContent = tr(e ? 'Modifier l\'évènement' : 'Nouvel évènement');
  m.classList.add('show');
  setTimeout(() => {
    const f = $('tleStart');
    // A writer already in one of the popup's fields keeps it.
    if (f && m.classList.contains('show') && !m.contains(document.activeElement)) { f.focus(); f.select(); }
  }, FOCUS_MS);
}

const _fv = (id, trim = true) => {
  const f = $(id);
  const v = f ? String(f.value || '') : '';
  return trim ? v.trim() : v;
};

/** Stores the popup's values into its event (or a new one) and rebuilds the pane. */
export function tlEditSave() {
  if (sheetsLocked()) return;
  // Opened for another project than the one open now: nothing of it may land here.
  if (_popupKey !== S.PROJ_FILE) { tlEditClose(); return; }
  const start = _fv('tleStart');
  const end = _fv('tleEnd');
  const title = _fv('tleTitle');
  const desc = _fv('tleDesc');
  let color = _fv('tleColor', false);
  if (!start && !title) { tlEditClose(); return; }
  const id = sheetsState._tlEditId;
  if (id) {
    const i = _tlIdx(id);
    if (i >= 0) {
      const e = S.PROJ_TIMELINE[i];
      // A stored colour the chooser cannot show stays unless the writer picked another.
      if (color === _popupTint && e.color && _chooserValue(e.color) !== e.color.toLowerCase()) color = e.color;
      Object.assign(e, { start, end, title, desc, color });
    }
  } else {
    S.PROJ_TIMELINE.push(normTLE({ start, end, title, desc, color }));
  }
  timelineSave();
  tlEditClose();
  editor();
}

/** Deletes the popup's event after confirmation. */
export async function tlEditDel() {
  const id = sheetsState._tlEditId;
  if (sheetsLocked() || !id) return;
  const key = S.PROJ_FILE;
  if (!(await confirmT('Supprimer cet évènement ?'))) return;
  if (key !== S.PROJ_FILE) return;
  const i = _tlIdx(id);
  if (i >= 0) S.PROJ_TIMELINE.splice(i, 1);
  timelineSave();
  tlEditClose();
  editor();
}

/** Hides the popup. */
export function tlEditClose() {
  const m = $('tlEditModal');
  if (m) m.classList.remove('show');
  sheetsState._tlEditId = null;
}

/** A calendar pick ("yyyy-mm-dd") written as day/month/year into the field `target`. */
export function _tlPickDate(target, v) {
  if (!v) return;
  const parts = String(v).split('-');
  if (parts.length !== 3) return;
  const f = $(target);
  if (f) f.value = parts[2] + '/' + parts[1] + '/' + parts[0];
}
