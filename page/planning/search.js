// Global search: the field above the card list looks for a word or a phrase in the
// title, the summary and the plain text of every card of the pile, whatever the
// filters and folds show, and lists the matching cards with highlighted excerpts.
// Matching ignores case only: accents, punctuation and spacing count as typed.
// Results act on the mouse-button press, which comes before the field loses the
// focus, so a result is opened before the box hides.
import { S, esc, selectCardById, $ } from '../core/index.js';
import { tr } from '../chrome/index.js';
import { cardBody } from './cardtext.js';
import { planningState } from './state.js';

const DEBOUNCE = 160;
const HIDE_DELAY = 180;

let _hits = []; // card ids of the results shown, by result position
let _run = 0; // the search whose results are being written; older chunks stop
// The first results are written at once, the rest in chunks after it, so a word found
// in every card of a large pile does not hold the keystroke up.
const FIRST = 40, CHUNK = 200;

const _reQuote = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

/**
 * Markup of `s` with every occurrence of `q` (case ignored, its characters taken
 * literally) wrapped in `mark`. Occurrences are found in the raw text and each piece
 * is escaped afterwards, so a query never matches inside an entity ("amp", "lt").
 * Without a usable query the escaped text comes back without highlights.
 */
export function _shl(s, q) {
  s = s == null ? '' : String(s);
  q = q == null ? '' : String(q);
  if (!q) return esc(s);
  let re;
  try { re = new RegExp(_reQuote(q), 'gi'); } catch (_) { return esc(s); }
  let out = '', last = 0;
  for (let m = re.exec(s); m; m = re.exec(s)) {
    if (!m[0]) { re.lastIndex++; continue; }
    out += esc(s.slice(last, m.index)) + '<mark>' + esc(m[0]) + '</mark>';
    last = m.index + m[0].length;
  }
  return out + esc(s.slice(last));
}

/**
 * Cards of the pile matching `q`, in pile order.
 * @returns {Array<{id: string, i: number, title: string, excerpt: string}>}
 */
export function searchPile(q) {
  const lq = q.toLowerCase();
  const out = [];
  const cards = S.beats;
  for (let i = 0; i < cards.length; i++) {
    const c = cards[i];
    const { body, low, title, tlow } = cardBody(c);
    const h = low.indexOf(lq);
    if (h < 0 && !tlow.includes(lq)) continue;
    let excerpt = '';
    if (h >= 0) {
      const from = Math.max(0, h - 30);
      excerpt = body.slice(from, h + q.length + 50).replace(/\s+/g, ' ').trim();
      excerpt = (from > 0 ? '…' : '') + excerpt + '…';
    }
    out.push({ id: c.id, i, title, excerpt });
  }
  return out;
}

/** Searches the pile for `q` and fills the results box. */
export function _runSearch(q) {
  const box = $('searchResults');
  if (!box) return;
  q = String(q == null ? '' : q).trim();
  if (q.length < 2) {
    _run++;
    _hits = [];
    box.innerHTML = '';
    box.classList.remove('on');
    return;
  }
  const run = ++_run;
  const found = searchPile(q);
  _hits = found.map((r) => r.id);
  if (!found.length) {
    box.innerHTML = '<div class="sr-info">' + esc(tr('Aucun résultat')) + '</div>';
    box.classList.add('on');
    return;
  }
  const untitled = tr('(sans titre)');
  // Titles and excerpts are the writer's words: the language sweep leaves them.
  const item = (r, k) => '<button type="button" class="sr-item" data-k="' + k + '" translate="no"><div class="sr-t">'
    + (r.i + 1) + '. ' + _shl(r.title || untitled, q) + '</div>'
    + (r.excerpt ? '<div class="sr-x muted">' + _shl(r.excerpt, q) + '</div>' : '') + '</button>';
  const items = (from, to) => {
    let h = '';
    for (let k = from; k < to; k++) h += item(found[k], k);
    return h;
  };
  box.innerHTML = '<div class="sr-info">' + found.length + ' ' + esc(tr('résultat(s)')) + '</div>'
    + items(0, Math.min(FIRST, found.length));
  box.classList.add('on');
  const more = (from) => {
    if (run !== _run || from >= found.length) return;
    const to = Math.min(from + CHUNK, found.length);
    box.insertAdjacentHTML('beforeend', items(from, to));
    setTimeout(() => more(to), 0);
  };
  if (found.length > FIRST) setTimeout(() => more(FIRST), 0);
}

/** Searches `q` 160 ms after the last input of a burst. */
export function searchCards(q) {
  clearTimeout(planningState._searchT);
  planningState._searchT = setTimeout(() => {
    planningState._searchT = null;
    _runSearch(q);
  }, DEBOUNCE);
}

/** Hides the results box; its content stays. */
export function searchHide() {
  const box = $('searchResults');
  if (box) box.classList.remove('on');
}

/** Empties the field and the results box, and hides it. */
export function searchClear() {
  clearTimeout(planningState._searchT);
  planningState._searchT = null;
  const f = $('searchBox');
  if (f) f.value = '';
  const box = $('searchResults');
  _run++;
  _hits = [];
  if (box) {
    box.innerHTML = '';
    box.classList.remove('on');
  }
}

/** Hides the results and opens the card `id`. */
export function searchGoto(id) {
  searchHide();
  if (!id) return undefined;
  return selectCardById(id);
}

/** Opens the first result of the last search, shown or hidden; nothing without one. */
export function searchFirst() {
  const box = $('searchResults');
  const first = box && box.querySelector('.sr-item');
  if (!first) return;
  first.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, cancelable: true, button: 0 }));
}

/** Wires the search field and its results box; once per element. */
export function searchInit() {
  const f = $('searchBox');
  const box = $('searchResults');
  if (f && !f._srWired) {
    f._srWired = true;
    f.addEventListener('input', () => searchCards(f.value));
    f.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') { e.preventDefault(); searchFirst(); }
      else if (e.key === 'Escape') searchClear();
    });
    // A field focused again meanwhile keeps its results: the writer is typing in it.
    f.addEventListener('blur', () => setTimeout(() => { if (document.activeElement !== f) searchHide(); }, HIDE_DELAY));
  }
  if (box && !box._srWired) {
    box._srWired = true;
    box.addEventListener('mousedown', (e) => {
      if (e.button !== 0) return;
      const b = e.target.closest && e.target.closest('.sr-item');
      if (!b || !box.contains(b)) return;
      try { searchGoto(_hits[+b.dataset.k]); } catch (err) { console.error('[recherche]', err); }
    });
  }
}
