// Changes of the pile's structure (drag and drop, keyboard moves, section changes, add,
// delete with undo, archive) and the list's handlers. Structure changes belong to the project's owner: each asks canStructure()
// first and ends in save().
import { S } from './state.js';
import { cardId, normCard, groupLabel } from './model.js';
import { $ } from './dom.js';
import { flash, uiPrompt, confirmT, toggleMenu } from './kit.js';
import { save, lsPut } from './storage.js';
import { lsRead } from './lsread.js';
import { openHist } from './versions.js';
import { canStructure } from './roles.js';
import { emit } from './hooks.js';
import { render, renderInserted, selectCard, sectionsOf, scrollToCard, warmTile, setFilter, setSecFilter, foldAll, toggleSecFold, buildSecBar } from './piletiles.js';

const LOCKED = '🔒 structure réservée au propriétaire';
const UNDO_MAX = 20;

// ---- Structure changes

function _rebuild(i) {
  render();
  emit('pile:changed');
  save();
  if (i != null) scrollToCard(i);
}

/** Drops the dragged card just before the card at t. */
export function drop(t) {
  if (!canStructure()) return;
  const f = S.dragI;
  if (f == null || f === t || !S.beats[f] || !S.beats[t]) return;
  const [c] = S.beats.splice(f, 1);
  const at = f > t ? t : t - 1;
  S.beats.splice(at, 0, c);
  S.sel = at;
  S.dragI = null;
  _rebuild();
}

/** Swaps card i with its neighbour (d = -1 or +1); sections unchanged. */
export function mv(i, d) {
  if (!canStructure()) return;
  const j = i + d;
  if (i == null || !S.beats[i] || j < 0 || j >= S.beats.length) return;
  [S.beats[i], S.beats[j]] = [S.beats[j], S.beats[i]];
  S.sel = j;
  _rebuild();
}

// Puts card i into `section`, just before that section's first card, or at the end
// when no other card has it. Returns the card's new index.
function _place(i, section) {
  const [c] = S.beats.splice(i, 1);
  c.p = section;
  let at = S.beats.findIndex((b) => b.p === section);
  if (at < 0) at = S.beats.length;
  S.beats.splice(at, 0, c);
  return at;
}

/** The editor's section change: the moved card stays selected. */
export function assignSection(i, section) {
  if (!canStructure()) {
    flash(LOCKED);
    emit('pile:changed');
    return;
  }
  if (!S.beats[i]) return;
  S.sel = _place(i, section);
  _rebuild(S.sel);
}

/** The tile's section change: the selection stays on the card selected before. */
export function moveToSection(i, section) {
  if (!canStructure()) {
    flash(LOCKED);
    render();
    return;
  }
  if (!S.beats[i]) return;
  const selId = S.sel != null && S.beats[S.sel] ? S.beats[S.sel].id : null;
  const at = _place(i, section);
  const k = selId == null ? -1 : S.beats.findIndex((c) => c.id === selId);
  S.sel = k < 0 ? null : k;
  _rebuild(at);
}

/** From a tile's select: an existing section, or "__new__" to name one. */
export async function cardSetSection(i, value) {
  let section = value;
  if (value === '__new__') {
    const ans = await uiPrompt(groupLabel() + ' — titre :');
    if (ans == null || !ans.trim()) {
      render();
      return;
    }
    section = ans.trim();
  }
  moveToSection(i, section);
}

/** Moves the selected card to the previous (-1) or next (+1) section. */
export function cardShiftSection(dir) {
  if (S.sel == null || !S.beats[S.sel]) return;
  const secs = sectionsOf();
  const target = secs[secs.indexOf(S.beats[S.sel].p) + dir];
  if (target === undefined) {
    flash('bord de sections');
    return;
  }
  assignSection(S.sel, target);
}

// The pile is the open project's once its load has ended; a card added before that
// would be replaced by the load.
export const pileReady = () => S.loadedKey !== undefined && S.loadedKey === S.PROJ_FILE && !S.cloudBooting;
// A card asked for while a project loads: the key it waits for (null during the cloud
// start, when no key is known yet).
let _addOwed;

/** Adds a card after the selection (or at the end), in the selection's section. */
export function addCard() {
  if (!canStructure()) {
    flash(LOCKED);
    return;
  }
  if (!pileReady()) {
    _addOwed = S.cloudBooting ? null : S.PROJ_FILE;
    flash('la cartouche sera ajoutée dès que le projet sera chargé…');
    return;
  }
  const p = S.sel != null && S.beats[S.sel] ? S.beats[S.sel].p : S.beats.length ? S.beats[0].p : 'I';
  // Normalised at once so versions and notes work on the new card before any reload.
  const c = normCard({ id: cardId(), p, t: 'Nouvelle cartouche', s: '[À DÉVELOPPER]' });
  const at = S.sel != null && S.beats[S.sel] ? S.sel + 1 : S.beats.length;
  S.beats.splice(at, 0, c);
  S.sel = at;
  renderInserted(at);
  emit('pile:changed');
  save();
  scrollToCard(at);
}

/** The end of every load: a card asked for while this project loaded is added now. */
export function addOwedAfterLoad() {
  const owed = _addOwed;
  _addOwed = undefined;
  if (owed !== undefined && (owed === null || owed === S.loadedKey)) addCard();
}

// Takes card i out of the pile, keeping the selection on the same card.
function _takeOut(i) {
  const [c] = S.beats.splice(i, 1);
  if (S.sel === i) S.sel = null;
  else if (S.sel != null && S.sel > i) S.sel--;
  return c;
}

/** Deletes card i at once; the last 20 deletions can be undone. */
export function deleteCard(i) {
  if (!canStructure()) {
    flash('réservé au propriétaire');
    return;
  }
  if (!S.beats[i]) return;
  S.delUndo.push({ card: S.beats[i], index: i });
  while (S.delUndo.length > UNDO_MAX) S.delUndo.shift();
  _takeOut(i);
  render();
  emit('pile:changed');
  save();
  // The deleted card must not come back with a stale copy from the service: pushed at once.
  emit('project:changed', { push: 'now', file: false });
  flash('cartouche supprimée · Ctrl+Z pour annuler');
}

/** Puts the newest deleted card back at its index (or at the end of a shorter pile). */
export function undoDelete() {
  const e = S.delUndo.pop();
  if (!e) return;
  // Already back (a co-writer's words brought it back from the service): the card as it
  // stands now is the one restored, never this page's older copy beside it.
  const back = e.card && e.card.id != null ? S.beats.findIndex((c) => c && c.id === e.card.id) : -1;
  let at = back;
  if (back >= 0) {
    // Its text as this page deleted it, and its versions, stay findable among the card's versions.
    const cur = S.beats[back];
    const old = e.card;
    const hist = Array.isArray(cur.hist) ? cur.hist.slice() : [];
    const has = (v) => hist.some((h) => h && h.ts === v.ts && h.full === v.full);
    if ((old.full || '') !== (cur.full || '') && !hist.some((v) => v && v.full === old.full)) {
      hist.push({ ts: Date.now(), full: old.full || '', notes: JSON.parse(JSON.stringify(old.notes || [])) });
    }
    for (const v of Array.isArray(old.hist) ? old.hist : []) if (v && !has(v)) hist.push(v);
    hist.sort((x, y) => (Number(y.ts) || 0) - (Number(x.ts) || 0));
    cur.hist = hist;
  } else {
    at = Math.min(e.index, S.beats.length);
    S.beats.splice(at, 0, e.card);
  }
  S.sel = at;
  if (S.montageOpen) S.montageOrder = S.beats.map((_, k) => k);
  render();
  emit('pile:changed');
  save();
  flash('cartouche restaurée');
}

/** Moves card i to the project's archive (no control reaches it). */
export async function archiveCard(i) {
  if (!canStructure()) return;
  const c = S.beats[i];
  if (!c) return;
  const ok = await confirmT('Archiver « ' + c.t + ' » ?\nElle disparaît de la timeline mais reste en base (restauration possible plus tard).');
  if (!ok || S.beats[i] !== c) return;
  const key = 'zemq:archive:' + (S.PROJ_FILE || 'default');
  const arch = lsRead(key, { json: true });
  const list = Array.isArray(arch) ? arch : [];
  list.push({ ...c, _archivedAt: Date.now() });
  // A card leaves the pile only once its archived copy is stored.
  if (!lsPut(key, JSON.stringify(list))) return;
  _takeOut(i);
  render();
  emit('pile:changed');
  save();
  flash('cartouche archivée');
}

// ---- Handlers, installed once at start-up

const _inField = (el) => !!el && (el.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(el.tagName));

function _onKey(e) {
  if (!(e.ctrlKey || e.metaKey)) return;
  const k = e.key;
  if ((k === 'z' || k === 'Z') && !e.shiftKey) {
    if (_inField(document.activeElement)) return;
    if (!S.delUndo.length) return;
    e.preventDefault();
    undoDelete();
    return;
  }
  if (S.sel == null || S.histCard != null) return;
  if (k === 'ArrowUp' || k === 'ArrowDown') {
    e.preventDefault();
    mv(S.sel, k === 'ArrowUp' ? -1 : 1);
  } else if (k === 'ArrowLeft' || k === 'ArrowRight') {
    if (_inField(document.activeElement)) return;
    e.preventDefault();
    cardShiftSection(k === 'ArrowLeft' ? -1 : 1);
  }
}

const _idx = (e) => {
  const t = e.target.closest && e.target.closest('.card');
  return t ? +t.dataset.i : null;
};

function _bindList(list) {
  list.addEventListener('click', (e) => {
    const head = e.target.closest('.sec-head');
    if (head) {
      toggleSecFold(head.dataset.sec);
      return;
    }
    const i = _idx(e);
    if (i == null) return;
    if (e.target.closest('.cdel')) deleteCard(i);
    else if (e.target.closest('.cver')) openHist(i);
    else if (!e.target.closest('select')) selectCard(i);
  });
  // A tile drawn without its controls gets them before a press or a focus lands on it.
  const warm = (e) => warmTile(e.target.closest && e.target.closest('.card'));
  for (const type of ['pointerdown', 'mousedown', 'focusin']) list.addEventListener(type, warm, true);
  list.addEventListener('change', (e) => {
    if (!e.target.matches('select.csec')) return;
    const i = _idx(e);
    if (i != null) cardSetSection(i, e.target.value);
  });
  list.addEventListener('dragstart', (e) => {
    const i = _idx(e);
    if (i == null) return;
    S.dragI = i;
    e.target.closest('.card').classList.add('drag');
    // Some engines start no drag without data.
    try { e.dataTransfer.setData('text/plain', ''); e.dataTransfer.effectAllowed = 'move'; } catch (_) { /* ignore */ }
  });
  list.addEventListener('dragend', (e) => {
    const t = e.target.closest && e.target.closest('.card');
    if (t) t.classList.remove('drag');
    for (const o of list.querySelectorAll('.card.over')) o.classList.remove('over');
    S.dragI = null;
  });
  list.addEventListener('dragover', (e) => {
    const t = e.target.closest('.card');
    if (!t) return;
    e.preventDefault();
    t.classList.add('over');
  });
  list.addEventListener('dragleave', (e) => {
    const t = e.target.closest('.card');
    if (t && !t.contains(e.relatedTarget)) t.classList.remove('over');
  });
  list.addEventListener('drop', (e) => {
    const t = e.target.closest('.card');
    if (!t) return;
    e.preventDefault();
    t.classList.remove('over');
    drop(+t.dataset.i);
  });
}

/** Installs the list's delegated handlers and the document's structure keys. */
export function pileInit() {
  const list = $('list');
  if (list) _bindList(list);
  const add = document.querySelector('#pileCol .addcard');
  if (add) add.addEventListener('click', addCard);
  const fl = $('filterlist');
  if (fl) fl.addEventListener('click', (e) => {
    const b = e.target.closest('button[data-f]');
    if (b) setFilter(b.dataset.f);
  });
  const sl = $('seclist');
  if (sl) sl.addEventListener('click', (e) => {
    const b = e.target.closest('button');
    if (!b) return;
    if (b.dataset.sa) foldAll(b.dataset.sa === 'fold');
    else if (b.dataset.sv != null) setSecFilter(b.dataset.sv);
  });
  const sb = $('secBtn');
  if (sb) sb.addEventListener('click', () => { buildSecBar(); toggleMenu(sb); });
  const fb = $('filterBtn');
  if (fb) fb.addEventListener('click', () => toggleMenu(fb));
  document.addEventListener('keydown', _onKey);
}

export { FILTER_DEFS, sectionsOf, wordsLabel, warmTile, render, renderInserted, render2, scrollToCard, selectCard, selectCardById, buildFilterBar, setFilter, applyFilter, buildSecBar, foldAll, setSecFilter, toggleSecFold, updateGauge } from './piletiles.js';
