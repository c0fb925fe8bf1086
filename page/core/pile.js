// Card list: the pile drawn as tiles under section heads, with the progress gauge,
// the status filter, the section menu (fold, unfold, focus), selection, and every
// change of the pile's structure (drag and drop, keyboard moves, section changes,
// add, delete with undo). Structure changes belong to the project's owner: each asks
// canStructure() first and ends in save().
// The list is rebuilt whole by render(); text edits refresh tiles in place (render2),
// and only the tiles whose card changed since they were drawn, so a keystroke costs the
// same at any size. Selecting a card moves the mark, it does not rebuild the list.
// Handlers are delegated to the list container and look the card up by the tile's index.
// Tiles are built already translated (their texts are fixed pieces around data), and
// status colours are the tokens themselves, so drawing reads no computed style.
import { S } from './state.js';
import { cardId, normCard, groupLabel } from './model.js';
import { flash, uiPrompt, confirmT, toggleMenu } from './kit.js';
import { nwords, valwords, statTok } from './text.js';
import { save, lsPut } from './storage.js';
import { lsRead } from './lsread.js';
import { renderHistList, histSnap, openHist } from './versions.js';
import { tr, applyLang } from './lang.js';
import { canStructure } from './roles.js';
import { emit } from './hooks.js';
import { $, textEl } from './dom.js';

const LOCKED = '🔒 structure réservée au propriétaire';

/** Status filter rows, in menu order. */
export const FILTER_DEFS = [
  ['all', 'Tout'],
  ['[ÉCRIT]', 'Écrit'],
  ['[ESQUISSÉ]', 'Esquissé'],
  ['[À DÉVELOPPER]', 'À développer'],
  ['[À AJOUTER]', 'À ajouter'],
];

const UNDO_MAX = 20;
// Stored values (titles, summaries, section names) are never swept by the translator.
const _data = (tag, cls, text) => {
  const e = textEl(tag, cls, text);
  e.setAttribute('translate', 'no');
  return e;
};

/** Distinct section labels in order of first appearance; ["I"] for an empty pile. */
export function sectionsOf() {
  const seen = [];
  for (const c of S.beats) if (!seen.includes(c.p)) seen.push(c.p);
  return seen.length ? seen : ['I'];
}

function _count(sec) {
  let n = 0;
  for (const c of S.beats) if (c.p === sec) n++;
  return n;
}

// English counts one word in the singular; the French interface keeps its own plural.
export const wordsLabel = (n) => (n === 1 && S.LANG === 'en' ? 'word' : tr('mots'));

function _wordTag(tag, full) {
  const n = nwords(full);
  tag.textContent = '';
  if (!n) {
    tag.className = 'wcx todo';
    tag.textContent = tr('à écrire');
    return;
  }
  tag.className = 'wcx done';
  const vw = valwords(full);
  if (vw) tag.textContent = '✓ ' + vw + '/' + n;
  else tag.append(String(n), ' ' + wordsLabel(n));
}

const _statColor = (s) => 'var(' + statTok(s) + ')';

// A section named after its label ("Partie 7") is not labelled twice.
function _named(gl, s) {
  const h = String(s).slice(0, gl.length + 1).toLowerCase();
  return h === gl.toLowerCase() || h === gl.toLowerCase() + ' ';
}
const _withLabel = (s) => _named(groupLabel(), s) || _named(tr(groupLabel()), s);

// The section options of every tile of one render, built once and cloned per tile.
function _secOptionsProto() {
  const gl = tr(groupLabel());
  const frag = document.createDocumentFragment();
  for (const s of sectionsOf()) {
    const o = textEl('option', null, _withLabel(s) ? s : gl + ' ' + s);
    o.value = s;
    o.setAttribute('translate', 'no');
    frag.append(o);
  }
  const o = textEl('option', null, '＋ ' + gl + '…');
  o.value = '__new__';
  frag.append(o);
  return frag;
}

// One option per section: what a thin select holds.
function _secOneProtos(opts) {
  const one = new Map();
  for (const o of opts.children) if (o.value !== '__new__') one.set(o.value, o);
  return one;
}

// Thin selects -> the options they get once they are opened or come into view.
const _thinSel = new WeakMap();
function _fillSel(sel) {
  const opts = _thinSel.get(sel);
  if (!opts) return;
  _thinSel.delete(sel);
  const v = sel.value;
  sel.textContent = '';
  sel.append(opts.cloneNode(true));
  sel.value = v;
}
function _fillRun(run) {
  for (const sel of run.querySelectorAll('select.csec')) _fillSel(sel);
}
let _runSeen = null;
function _watchRuns(runs) {
  if (typeof IntersectionObserver !== 'function') {
    for (const r of runs) _fillRun(r);
    return;
  }
  if (!_runSeen) {
    _runSeen = new IntersectionObserver((entries) => {
      for (const e of entries) {
        if (!e.isIntersecting) continue;
        _runSeen.unobserve(e.target);
        _fillRun(e.target);
      }
    }, { rootMargin: '400px 0px' });
  }
  for (const r of runs) _runSeen.observe(r);
}

// What a tile shows of its card, to tell which tiles a refresh must touch.
const _drawn = new WeakMap();
const _mark = (t, c) => _drawn.set(t, { c, t: c.t, x: c.x, s: c.s, full: c.full });

// A tile's fixed parts, made once per render and cloned for each tile: one clone costs
// less than the dozen elements made one by one.
function _tileProto(can, T, status) {
  const t = textEl('div', 'card');
  t.draggable = can;
  // One per status: its colours come with the clone, already read.
  t.style.borderLeftColor = _statColor(status);
  const head = textEl('div', 'chead');
  head.append(textEl('span', 'grip', '⠿'), textEl('span', 'cnum'), _data('span', 'ctitle', ''));
  const tags = textEl('div', 'ctags');
  const sel = textEl('select', 'csec');
  sel.title = T.assign;
  const st = textEl('span', 'stag', tr(status));
  st.style.background = _statColor(status);
  tags.append(sel, st, textEl('span', 'wcx'));
  const acts = textEl('div', 'cacts');
  const v = textEl('button', 'cver', 'V');
  v.title = T.hist;
  const d = textEl('button', 'cdel ic-arch', '✕');
  d.title = T.del;
  acts.append(v, d);
  t.append(head, tags, _data('div', 'csum', ''), acts);
  return t;
}

function _tile(c, i, job, thin) {
  let proto = job.protos.get(c.s);
  if (!proto) {
    proto = _tileProto(job.can, job.T, c.s);
    job.protos.set(c.s, proto);
  }
  const t = proto.cloneNode(true);
  t.dataset.i = i;
  if (S.sel === i) t.classList.add('sel');
  if (S.secFold[c.p]) t.classList.add('sec-collapsed');
  if (S.filterS !== 'all' && c.s !== S.filterS) t.classList.add('hide');

  const [head, tags, sum] = t.children;
  head.children[1].textContent = String(i + 1);
  head.children[2].textContent = c.t;
  if (c.shared) {
    const b = textEl('span', 'cshared', '👁');
    b.title = job.T.shared;
    head.append(b);
  }

  const [sel, , w] = tags.children;
  if (thin) {
    // Only its own section until it is opened or comes into view: the whole list of
    // sections on every tile of a long pile costs more than the rest of the tile.
    sel.append(thin.get(c.p).cloneNode(true));
    _thinSel.set(sel, job.opts);
  } else sel.append(job.opts.cloneNode(true));
  sel.value = c.p;
  _wordTag(w, c.full);
  sum.textContent = c.x;
  _mark(t, c);
  return t;
}

function _secHead(sec, n) {
  const h = textEl('div', 'sec-head');
  h.dataset.sec = sec;
  if (S.secFold[sec]) h.classList.add('folded');
  const lab = textEl('span', 'slab');
  if (!_withLabel(sec)) lab.append(textEl('span', 'glab', tr(groupLabel())), ' ');
  lab.append(_data('span', 'sname', sec));
  h.append(textEl('span', 'caret', '▾'), lab, textEl('span', 'n', String(n)));
  return h;
}

// Tiles of the last render, in pile order; empty when the list shows something else.
// While a long pile is still being drawn, the tiles built so far.
let _tiles = [];
// A long pile is drawn in pieces: the first tiles (a screenful and more) at once, the
// rest in slices of a few milliseconds, one per task, after the frame that shows them, so the list is on screen
// long before its last tile is built. What needs a tile further down (selection,
// scrolling to a card) builds the pieces up to it first.
const PIECES_FROM = 300;
const FIRST_PIECE = 30;
let _owed = null; // { beats, n, next, can, T, opts, counts } of the render still drawing
const _tilesLive = () => (_tiles.length === S.beats.length || (_owed && _owed.beats === S.beats && _owed.n === S.beats.length))
  && (!_tiles.length || _tiles[0].isConnected);

// Tiles sit in runs of at most RUN under their section head: a tile that changes is laid
// out again with its run, where one column of the whole pile would be laid out again
// whole (tens of ms a keystroke at 2,000 cards in one engine).
const RUN = 50;
const RUN_TILE_PX = 97; // a tile and the gap after it

// A run whose tiles are all folded or filtered out is not shown (no empty gap).
function _runFit(run) {
  if (!run || !run.classList.contains('crun')) return;
  let shown = false;
  for (const t of run.children) if (!t.classList.contains('hide') && !t.classList.contains('sec-collapsed')) { shown = true; break; }
  run.classList.toggle('empty', !shown);
}

function _buildRange(job, to) {
  const frag = document.createDocumentFragment();
  const beats = S.beats;
  const runs = [];
  // A slice goes on filling the last run of the slice before it.
  let run = job.run && job.run.childElementCount < RUN ? job.run : null;
  if (run) runs.push(run);
  for (let i = job.next; i < to; i++) {
    const c = beats[i];
    if (i === 0 || c.p !== beats[i - 1].p) {
      frag.append(_secHead(c.p, job.counts.get(c.p)));
      run = null;
    }
    if (!run || run.childElementCount >= RUN) {
      run = textEl('div', 'crun');
      runs.push(run);
      frag.append(run);
    }
    const t = _tile(c, i, job, i >= job.full ? job.thin : null);
    _tiles.push(t);
    run.append(t);
  }
  for (const r of runs) {
    _runFit(r);
    // Until a run has been on screen, its height is guessed from its number of tiles.
    r.style.containIntrinsicSize = 'auto ' + r.childElementCount * RUN_TILE_PX + 'px';
  }
  if (job.thin && to > job.full) _watchRuns(runs);
  job.run = run;
  job.next = to;
  return frag;
}

// Tiles built by the slices wait off the page until this many have come: every change
// of the list costs a layout of it at the next frame.
const HOLD = 400;

function _flushHeld(list, job) {
  if (!job.heldN) return;
  // The filter may have changed while they waited.
  for (const r of job.held.children) _runFit(r);
  list.append(job.held);
  job.heldN = 0;
}

// Appends the owed tiles up to index `i` (all of them without `i`); `held`, a slice's
// tiles, may wait off the page with the ones before them.
function _drawOwed(i, held) {
  const job = _owed;
  if (!job) return;
  const list = $('list');
  if (!list || job.beats !== S.beats || job.n !== S.beats.length || (_tiles.length && !_tiles[0].isConnected)) {
    // The pile or the list changed under the pieces: what shows now is no longer theirs.
    _owed = null;
    return;
  }
  const to = i == null ? job.n : Math.min(job.n, Math.max(i + 1, job.next));
  if (to > job.next) {
    const n0 = job.next;
    const frag = _buildRange(job, to);
    if (!job.held) job.held = document.createDocumentFragment();
    job.held.append(frag);
    job.heldN = (job.heldN || 0) + to - n0;
  }
  if (!held || job.heldN >= HOLD || job.next >= job.n) _flushHeld(list, job);
  if (job.next >= job.n) {
    _owed = null;
    _afterTiles(list);
  }
}

// Tasks of a few milliseconds each, so that a key or a click waits at most that long;
// longer ones, up to 40 ms, where the engine tells that no input is waiting.
const SLICE_MS = 8;
const SLICE_MAX_MS = 40;
const SLICE_MIN = 20;
const _inputWaits = () => {
  const sc = typeof navigator !== 'undefined' && navigator.scheduling;
  return sc && typeof sc.isInputPending === 'function' ? sc.isInputPending({ includeContinuous: true }) : null;
};
// The engine's task scheduler where there is one: unlike a chain of zero timers, not
// held back to 4 ms each after the fifth. (A message channel would do the same, but one
// engine carries each message through another process.)
function _nextTask(fn) {
  const sc = typeof scheduler !== 'undefined' && scheduler;
  if (sc && typeof sc.postTask === 'function') sc.postTask(fn, { priority: 'user-visible' }).catch((e) => console.error('[liste]', e));
  else setTimeout(fn, 0);
}

function _drawPieces(job) {
  const step = () => {
    if (_owed !== job) return;
    const t0 = performance.now();
    for (;;) {
      _drawOwed(job.next + SLICE_MIN - 1, true);
      if (_owed !== job) break;
      const spent = performance.now() - t0;
      if (spent >= SLICE_MAX_MS) break;
      if (spent >= SLICE_MS && _inputWaits() !== false) break;
    }
    if (_owed === job) _nextTask(step);
  };
  // The frame's own timers (the first-draw mark among them) go first.
  requestAnimationFrame(() => setTimeout(() => setTimeout(step, 0), 0));
}

let _wholeMarked = false;

// What marks tiles from outside (lock badges) once every tile is there.
function _afterTiles(list) {
  if (!_wholeMarked && S.beats.length) {
    // The first whole pile, for the start-up measures of bench/pile.
    _wholeMarked = true;
    performance.mark('vellora:pile-whole');
  }
  // Marks from outside (lock badges) go on now, and are translated by whoever adds them.
  emit('pile:tiles', list);
}

/** Rebuilds the list and what depends on it (menus, filter, gauge, lock marks, stats). */
export function render() {
  const list = $('list');
  _owed = null;
  if (!list) return;
  if (S.histCard != null) {
    renderHistList();
    return;
  }
  const can = canStructure();
  const T = _tileTexts();
  const opts = _secOptionsProto();
  const counts = new Map();
  for (const c of S.beats) counts.set(c.p, (counts.get(c.p) || 0) + 1);
  const n = S.beats.length;
  let first = n;
  if (n >= PIECES_FROM) first = Math.min(n, Math.max(FIRST_PIECE, S.sel != null && S.sel < n ? S.sel + 1 : 0));
  // `full`: the tiles from there on get thin section selects.
  const job = { beats: S.beats, n, next: 0, can, T, opts, counts, protos: new Map(), full: first, thin: first < n ? _secOneProtos(opts) : null, run: null };
  _tiles = [];
  if (_runSeen) _runSeen.disconnect();
  const frag = _buildRange(job, first);
  list.textContent = '';
  list.append(frag);
  buildFilterBar();
  buildSecBar();
  updateGauge();
  emit('pile:rendered');
  if (first < n) {
    _owed = job;
    _drawPieces(job);
  } else {
    _afterTiles(list);
  }
  const fl = $('filterlist');
  if (fl) applyLang(fl.parentElement);
}

const _tileTexts = () => ({ shared: tr('Présentée à l’éditeur'), assign: tr('Assigner à une section'), hist: tr('Historique des versions'), del: tr('Supprimer la cartouche') });

/**
 * Shows the card just put at index i (a split, a new card) by adding its one tile
 * after its neighbour, in that neighbour's section, rather than rebuilding the list;
 * anything else (another section, a list still being drawn or showing something else)
 * rebuilds it.
 */
export function renderInserted(i) {
  const list = $('list');
  const c = S.beats[i];
  const before = S.beats[i - 1];
  if (!list || S.histCard != null || _owed || !c || !before || c.p !== before.p
    || _tiles.length !== S.beats.length - 1 || !_tiles[i - 1] || !_tiles[i - 1].isConnected) {
    render();
    return;
  }
  const t = _tile(c, i, { can: canStructure(), T: _tileTexts(), opts: _secOptionsProto(), protos: new Map() }, null);
  _tiles[i - 1].after(t);
  _tiles.splice(i, 0, t);
  // The tiles after it move down one place.
  for (let k = i + 1; k < _tiles.length; k++) {
    const tk = _tiles[k];
    tk.dataset.i = k;
    tk.querySelector('.cnum').textContent = String(k + 1);
    tk.classList.toggle('sel', S.sel === k);
  }
  _tiles[i - 1].classList.toggle('sel', S.sel === i - 1);
  const n = String(_count(c.p));
  for (const h of list.querySelectorAll('.sec-head')) if (h.dataset.sec === c.p) h.querySelector('.n').textContent = n;
  const run = t.parentElement;
  _runFit(run);
  if (run && run.classList.contains('crun')) run.style.containIntrinsicSize = 'auto ' + run.childElementCount * RUN_TILE_PX + 'px';
  buildFilterBar();
  buildSecBar();
  updateGauge();
  emit('pile:rendered');
  _afterTiles(list);
}

function _refreshTile(t, c) {
  const d = _drawn.get(t);
  if (d && d.c === c && d.t === c.t && d.x === c.x && d.s === c.s && d.full === c.full) return false;
  if (!d || d.s !== c.s || d.c !== c) {
    t.style.borderLeftColor = _statColor(c.s);
    const st = t.querySelector('.stag');
    st.textContent = tr(c.s);
    st.style.background = _statColor(c.s);
    t.classList.toggle('hide', S.filterS !== 'all' && c.s !== S.filterS);
    _runFit(t.parentElement);
  }
  if (!d || d.t !== c.t) t.querySelector('.ctitle').textContent = c.t;
  if (!d || d.x !== c.x) t.querySelector('.csum').textContent = c.x;
  if (!d || d.full !== c.full || d.c !== c) _wordTag(t.querySelector('.wcx'), c.full);
  _mark(t, c);
  return true;
}

/** Refreshes in place the tiles whose card changed since they were drawn. */
export function render2() {
  const list = $('list');
  if (!list || S.histCard != null) return;
  if (_tilesLive()) {
    for (let i = 0; i < _tiles.length; i++) _refreshTile(_tiles[i], S.beats[i]);
  } else {
    for (const t of list.querySelectorAll('.card')) {
      const c = S.beats[+t.dataset.i];
      if (c) _refreshTile(t, c);
    }
  }
  buildFilterBar();
  updateGauge();
  emit('pile:refreshed');
}

function _tileOf(i) {
  if (_owed) _drawOwed(i);
  if (_tilesLive()) return _tiles[i] || null;
  const list = $('list');
  return list && list.querySelector('.card[data-i="' + i + '"]');
}

// Moves the selection mark between tiles; false when the list must be rebuilt instead.
function _markSel(prev, next) {
  const list = $('list');
  if (!list || S.histCard != null || !_tilesLive()) return false;
  if (next != null && _owed) _drawOwed(next);
  if (prev != null && _tiles[prev]) _tiles[prev].classList.remove('sel');
  if (next != null && _tiles[next]) _tiles[next].classList.add('sel');
  return true;
}

function _scrollTo(i) {
  const t = _tileOf(i);
  if (t) t.scrollIntoView({ block: 'nearest', behavior: 'smooth' });
}

/** Selects card i and opens it in the editor (or under the montage track). */
export function selectCard(i) {
  document.body.classList.remove('audit-on');
  if (S.sel != null && S.sel !== i) histSnap(false);
  const prevI = S.sel;
  const prev = S.sel != null && S.beats[S.sel] ? S.beats[S.sel].id : null;
  S.sel = i;
  if (!_markSel(prevI, i)) render();
  // The pane follows: a view that holds the sheet itself (the montage) refreshes it.
  emit('pile:changed', { selected: true });
  const card = S.beats[i];
  emit('card:selected', { prevId: prev, id: card ? card.id : null });
  requestAnimationFrame(_textInSight);
}

// In a low window the sheet's fields push the card's text below the bottom edge: the
// window scrolls until its first lines show under the format bar. The pile's column
// sticks under the header, so it stays where it was.
function _textInSight() {
  // The montage keeps its track in sight above the sheet.
  if (S.montageOpen) return;
  const ed = $('e_full');
  if (!ed || !ed.isConnected) return;
  const r = ed.getBoundingClientRect();
  if (!r.width || r.top + 120 <= window.innerHeight) return;
  const head = $('top');
  const bar = $('e_fmtbar');
  const under = (head ? head.getBoundingClientRect().bottom : 0) + (bar ? bar.getBoundingClientRect().height : 0) + 12;
  window.scrollBy(0, r.top - under);
}

/** The one jump to a card by its id: selected exactly as a click in the list does. */
export function selectCardById(cid) {
  if (cid == null || cid === '' || !Array.isArray(S.beats)) return;
  const i = S.beats.findIndex((c) => c && c.id != null && String(c.id) === String(cid));
  if (i < 0) { flash('cartouche introuvable'); return; }
  emit('card:jumping', { id: cid });
  selectCard(i);
  const list = $('list');
  const tile = list && list.querySelector('.card[data-i="' + i + '"]');
  if (tile) tile.scrollIntoView({ block: 'center' });
}

// ---- Status filter

export function buildFilterBar() {
  const fl = $('filterlist');
  const btn = $('filterBtn');
  if (fl) {
    fl.textContent = '';
    for (const [key, label] of FILTER_DEFS) {
      const b = textEl('button');
      b.dataset.f = key;
      if (key === S.filterS) {
        b.classList.add('on');
        b.append('✓ ');
      }
      const n = key === 'all' ? S.beats.length : S.beats.filter((c) => c.s === key).length;
      b.append(textEl('span', null, tr(label)), textEl('span', 'n', String(n)));
      fl.append(b);
    }
  }
  if (btn) {
    const cur = FILTER_DEFS.find(([k]) => k === S.filterS);
    btn.textContent = S.filterS === 'all' || !cur ? tr('État ▾') : tr(cur[1]) + ' ▾';
    btn.classList.toggle('dirty', S.filterS !== 'all');
  }
}

export function setFilter(key) {
  S.filterS = key;
  buildFilterBar();
  applyFilter();
  const fl = $('filterlist');
  if (fl) applyLang(fl);
}

/** Hides the tiles whose status differs from the chosen one; heads stay. */
export function applyFilter() {
  const list = $('list');
  if (!list) return;
  for (const t of _tilesLive() ? _tiles : list.querySelectorAll('.card')) {
    const c = S.beats[+t.dataset.i];
    t.classList.toggle('hide', S.filterS !== 'all' && !!c && c.s !== S.filterS);
  }
  for (const r of list.querySelectorAll('.crun')) _runFit(r);
}

// ---- Section menu, folds and focus

export function buildSecBar() {
  const secs = sectionsOf();
  if (S.filterSec !== 'all' && !secs.includes(S.filterSec)) S.filterSec = 'all';
  const sl = $('seclist');
  const gl = groupLabel();
  if (sl) {
    sl.textContent = '';
    const act = (a, mark, label) => {
      const b = textEl('button');
      b.dataset.sa = a;
      b.append(mark, textEl('span', null, label));
      return b;
    };
    sl.append(act('unfold', '▾ ', 'Tout déplier'), act('fold', '▸ ', 'Tout plier'), textEl('div', 'mdiv'));
    const row = (value, labelNodes, n) => {
      const b = textEl('button');
      b.dataset.sv = value;
      if (S.filterSec === value) {
        b.classList.add('on');
        b.append('✓ ');
      }
      b.append(...labelNodes, textEl('span', 'n', String(n)));
      sl.append(b);
    };
    row('all', [textEl('span', null, 'Toutes')], S.beats.length);
    for (const s of secs) row(s, _withLabel(s) ? [_data('span', null, s)] : [textEl('span', null, gl), ' ', _data('span', null, s)], _count(s));
    applyLang(sl);
  }
  const btn = $('secBtn');
  if (btn) {
    btn.textContent = S.filterSec === 'all' ? tr('Déplier ▾') : (_withLabel(S.filterSec) ? '' : tr(gl) + ' ') + S.filterSec + ' ▾';
    btn.classList.toggle('dirty', S.filterSec !== 'all');
  }
}

/** Folds (true) or unfolds (false) every section and drops the focus. */
export function foldAll(collapse) {
  S.filterSec = 'all';
  S.secFold = {};
  if (collapse) for (const s of sectionsOf()) S.secFold[s] = true;
  render();
}

/** Focuses one section (every other folded); "all" unfolds everything. */
export function setSecFilter(value) {
  S.filterSec = value;
  S.secFold = {};
  if (value !== 'all') for (const s of sectionsOf()) S.secFold[s] = s !== value;
  render();
}

export function toggleSecFold(sec) {
  S.secFold[sec] = !S.secFold[sec];
  S.filterSec = 'all';
  render();
}

/** Progress gauge: share of "[ÉCRIT]" cards. */
export function updateGauge() {
  const n = S.beats.length;
  const w = S.beats.filter((c) => c.s === '[ÉCRIT]').length;
  const pct = Math.round((w / Math.max(n, 1)) * 100);
  const fill = $('gfill');
  if (fill) fill.style.width = pct + '%';
  const txt = $('gpct');
  if (txt) txt.textContent = w + '/' + n + ' ' + tr('écrits') + ' · ' + pct + ' %';
}

// ---- Structure changes

function _rebuild(i) {
  render();
  emit('pile:changed');
  save();
  if (i != null) _scrollTo(i);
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
  _scrollTo(at);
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
  // A thin section select gets every section before it opens.
  const fill = (e) => { if (e.target.matches && e.target.matches('select.csec')) _fillSel(e.target); };
  for (const type of ['pointerdown', 'mousedown', 'focusin', 'keydown']) list.addEventListener(type, fill, true);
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
