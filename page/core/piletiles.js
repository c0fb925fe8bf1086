// Card list: the pile drawn as tiles under section heads, with the progress gauge,
// the status filter, the section menu (fold, unfold, focus) and selection. Changes of
// the pile's structure are in pile.js, which is the list's front.
// The list is rebuilt whole by render(); text edits refresh tiles in place (render2),
// and only the tiles whose card changed since they were drawn, so a keystroke costs the
// same at any size. Selecting a card moves the mark, it does not rebuild the list.
// Handlers are delegated to the list container and look the card up by the tile's index.
// Tiles are built already translated (their texts are fixed pieces around data), and
// status colours are the tokens themselves, so drawing reads no computed style.
import { S } from './state.js';
import { groupLabel } from './model.js';
import { flash } from './kit.js';
import { nwords, valwords, statTok } from './text.js';
import { renderHistList, histSnap } from './versions.js';
import { tr, applyLang } from './lang.js';
import { canStructure } from './roles.js';
import { emit } from './hooks.js';
import { $, textEl } from './dom.js';

/** Status filter rows, in menu order. */
export const FILTER_DEFS = [
  ['all', 'Tout'],
  ['[ÉCRIT]', 'Écrit'],
  ['[ESQUISSÉ]', 'Esquissé'],
  ['[À DÉVELOPPER]', 'À développer'],
  ['[À AJOUTER]', 'À ajouter'],
];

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

// A tile further down a long pile is drawn as its number and title alone, and gets the
// rest (grip, section select, tags, summary, buttons) once its run nears the screen or
// something reaches for it: one engine spends some 0.15 ms styling a tile's form
// controls and most of a long pile's start styling tiles nobody sees yet.
// Cold tiles -> what they need to get the rest: { T, opts, acts }.
const _cold = new WeakMap();

function _secSelect(kit, sec) {
  const sel = textEl('select', 'csec');
  sel.title = kit.T.assign;
  sel.append(kit.opts.cloneNode(true));
  sel.value = sec;
  return sel;
}

function _acts(T) {
  const acts = textEl('div', 'cacts');
  const v = textEl('button', 'cver', 'V');
  v.title = T.hist;
  const d = textEl('button', 'cdel ic-arch', '✕');
  d.title = T.del;
  acts.append(v, d);
  return acts;
}

/** Gives a tile drawn cold the rest of what a tile shows, from its card as it is now. */
export function warmTile(t) {
  const kit = t && _cold.get(t);
  if (!kit) return;
  _cold.delete(t);
  const d = _drawn.get(t);
  const c = S.beats[+t.dataset.i] || (d && d.c);
  if (!c) return;
  t.firstElementChild.prepend(textEl('span', 'grip', '⠿'));
  t.append(_tagsOf(kit, c), _data('div', 'csum', c.x), kit.acts.cloneNode(true));
  _mark(t, c);
}

function _tagsOf(kit, c) {
  const tags = textEl('div', 'ctags');
  const st = textEl('span', 'stag', tr(c.s));
  st.style.background = _statColor(c.s);
  const w = textEl('span', 'wcx');
  _wordTag(w, c.full);
  tags.append(_secSelect(kit, c.p), st, w);
  return tags;
}
function _fillRun(run) {
  for (const t of run.children) warmTile(t);
}
// Before a jump to a tile: its run and the runs beside it take their full height first,
// so that the tile stays where the scroll puts it.
function _warmAround(t) {
  const run = t.parentElement;
  if (!run || !run.classList.contains('crun')) return warmTile(t);
  const near = (r, dir) => {
    for (let e = r && r[dir]; e; e = e[dir]) if (e.classList.contains('crun')) return e;
    return null;
  };
  for (const r of [near(run, 'previousElementSibling'), run, near(run, 'nextElementSibling')]) if (r) _fillRun(r);
}
let _runSeen = null;
let _seenRoot = null;
function _watchRuns(runs, list) {
  if (typeof IntersectionObserver !== 'function') {
    for (const r of runs) _fillRun(r);
    return;
  }
  // The margin counts where the list scrolls itself (a wide window), not only where the
  // window does: a run is warmed a screenful before it shows.
  const root = list && /auto|scroll/.test(getComputedStyle(list).overflowY) ? list : null;
  if (!_runSeen || _seenRoot !== root) {
    if (_runSeen) _runSeen.disconnect();
    _seenRoot = root;
    _runSeen = new IntersectionObserver((entries) => {
      for (const e of entries) {
        if (!e.isIntersecting) continue;
        _runSeen.unobserve(e.target);
        _fillRun(e.target);
      }
    }, { root, rootMargin: '800px 0px' });
  }
  for (const r of runs) _runSeen.observe(r);
}

// What a tile shows of its card, to tell which tiles a refresh must touch.
const _drawn = new WeakMap();
const _mark = (t, c) => _drawn.set(t, { c, t: c.t, x: c.x, s: c.s, full: c.full });

// A tile's fixed parts, made once per render and cloned for each tile: one clone costs
// less than the dozen elements made one by one.
function _tileProto(can, T, status, cold) {
  const t = textEl('div', 'card');
  t.draggable = can;
  // One per status: its colours come with the clone, already read.
  t.style.borderLeftColor = _statColor(status);
  const head = textEl('div', 'chead');
  if (cold) {
    head.append(textEl('span', 'cnum'), _data('span', 'ctitle', ''));
    t.append(head);
    return t;
  }
  head.append(textEl('span', 'grip', '⠿'), textEl('span', 'cnum'), _data('span', 'ctitle', ''));
  const tags = textEl('div', 'ctags');
  const st = textEl('span', 'stag', tr(status));
  st.style.background = _statColor(status);
  // The select is put in place per tile (its value is the card's section).
  tags.append(st, textEl('span', 'wcx'));
  t.append(head, tags, _data('div', 'csum', ''), _acts(T));
  return t;
}

function _tile(c, i, job, cold) {
  const pk = cold ? c.s + '\u0000' : c.s;
  let proto = job.protos.get(pk);
  if (!proto) {
    proto = _tileProto(job.can, job.T, c.s, cold);
    job.protos.set(pk, proto);
  }
  const t = proto.cloneNode(true);
  t.dataset.i = i;
  if (S.sel === i) t.classList.add('sel');
  if (S.secFold[c.p]) t.classList.add('sec-collapsed');
  if (S.filterS !== 'all' && c.s !== S.filterS) t.classList.add('hide');

  const [head, tags, sum] = t.children;
  const k = cold ? 0 : 1;
  head.children[k].textContent = String(i + 1);
  head.children[k + 1].textContent = c.t;
  if (c.shared) {
    const b = textEl('span', 'cshared', '👁');
    b.title = job.T.shared;
    head.append(b);
  }

  _mark(t, c);
  if (cold) {
    if (!job.kit) job.kit = { T: job.T, opts: job.opts, acts: _acts(job.T) };
    _cold.set(t, job.kit);
    return t;
  }
  tags.prepend(_secSelect(job, c.p));
  _wordTag(tags.lastElementChild, c.full);
  sum.textContent = c.x;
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
    const t = _tile(c, i, job, i >= job.full);
    _tiles.push(t);
    run.append(t);
  }
  for (const r of runs) {
    _runFit(r);
    // Until a run has been on screen, its height is guessed from its number of tiles.
    r.style.containIntrinsicSize = 'auto ' + r.childElementCount * RUN_TILE_PX + 'px';
  }
  if (to > job.full) _watchRuns(runs, $('list'));
  job.run = run;
  job.next = to;
  return frag;
}

// Tiles built by the slices wait off the page until this many have come: every change
// of the list costs a style and layout pass at the next frame (tens of ms in one
// engine however few tiles came), so a long pile goes in in two or three.
const HOLD = 1000;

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
  // `full`: the tiles from there on are drawn without their controls.
  const job = { beats: S.beats, n, next: 0, can, T, opts, counts, protos: new Map(), full: first, kit: null, run: null };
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
  if (_cold.has(t)) {
    // The rest is drawn from the card once the tile is warmed.
    t.style.borderLeftColor = _statColor(c.s);
    t.classList.toggle('hide', S.filterS !== 'all' && c.s !== S.filterS);
    _runFit(t.parentElement);
    t.querySelector('.ctitle').textContent = c.t;
    _mark(t, c);
    return true;
  }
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

/**
 * Refreshes in place the tiles whose card changed since they were drawn. Given the one
 * card an edit changed, only its tile is looked at (a keystroke costs the card, not the
 * pile); every tile is when the call cannot say.
 */
export function render2(card) {
  const list = $('list');
  if (!list || S.histCard != null) return;
  if (card && _refreshOne(card)) {
    emit('pile:refreshed', { card });
    return;
  }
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

// The status menu and the gauge count statuses: they follow the card only when its
// status moved. False (the whole walk instead) when its tile is not where it should be.
function _refreshOne(card) {
  if (!_tilesLive()) return false;
  const i = S.sel != null && S.beats[S.sel] === card ? S.sel : S.beats.indexOf(card);
  const t = i < 0 ? null : _tiles[i];
  if (!t || +t.dataset.i !== i) return false;
  const d = _drawn.get(t);
  const moved = !d || d.c !== card || d.s !== card.s;
  _refreshTile(t, card);
  if (moved) {
    buildFilterBar();
    updateGauge();
  }
  return true;
}

function _tileOf(i) {
  if (_owed) _drawOwed(i);
  let t;
  if (_tilesLive()) t = _tiles[i] || null;
  else {
    const list = $('list');
    t = list && list.querySelector('.card[data-i="' + i + '"]');
  }
  if (t) _warmAround(t);
  return t;
}

// Moves the selection mark between tiles; false when the list must be rebuilt instead.
function _markSel(prev, next) {
  const list = $('list');
  if (!list || S.histCard != null || !_tilesLive()) return false;
  if (next != null && _owed) _drawOwed(next);
  if (prev != null && _tiles[prev]) _tiles[prev].classList.remove('sel');
  if (next != null && _tiles[next]) {
    _tiles[next].classList.add('sel');
    warmTile(_tiles[next]);
  }
  return true;
}

/** Scrolls the card's tile into view (building the tiles up to it first). */
export function scrollToCard(i) {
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
  const tile = _tileOf(i);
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

