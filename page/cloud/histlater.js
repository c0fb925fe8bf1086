// The versions of a cloud project opened from its kept copy: the cards open without them
// (a book's versions are most of its bytes) and they are read afterwards from that copy,
// a slice at a time in idle moments, or at once for the cards something needs them for
// (the history view, an export, the folder write).
//
// The base knows which cards still wait (`histOwed`, card ids). Until a card's versions
// are in, its live versions and its base's hold only what was taken since the opening
// (or came with what was owed), and they are united with the stored ones when these come.
// A card that the service sends again meanwhile comes with all its versions: it waits no
// more, and the copy's older list is never laid over it.
import { S, emit, on } from '../core/index.js';
import { heldHist, heldDistrust } from './held.js';
import { histUnion } from './delta.js';
import { eng } from './engine.js';

const _idle = () => new Promise((resolve) => {
  if (typeof requestIdleCallback === 'function') requestIdleCallback(() => resolve(), { timeout: 500 });
  else setTimeout(resolve, 0);
});

const _with = (kept, stored) => (Array.isArray(kept) && kept.length ? histUnion(kept, stored) : stored.slice());

// The live cards of id `rid`: in the pile, and among the deletions that can be undone.
function _live(rid) {
  const out = S.beats.filter((c) => c && c.id === rid);
  for (const e of Array.isArray(S.delUndo) ? S.delUndo : []) if (e && e.card && e.card.id === rid && !out.includes(e.card)) out.push(e.card);
  return out;
}

// Versions read for some cards, put into the live cards and the base of `base`.
function _apply(base, got) {
  if (eng.base !== base || !base.histOwed) return;
  const b = base.lists.json_data;
  for (const [rid, stored] of got) {
    if (!base.histOwed.has(rid)) continue;
    base.histOwed.delete(rid);
    const rec = b && b.recs ? b.recs.get(rid) : null;
    if (rec) rec.hist = _with(rec.hist, stored);
    for (const c of _live(rid)) c.hist = _with(c.hist, stored);
  }
  if (!base.histOwed.size) emit('pile:versions');
}

/** Whether the open cloud project `key` (the open one when absent) still waits for versions (of the cards `ids`, or of any). */
export function histOwed(key = S.PROJ_FILE, ids = null) {
  const base = eng.base;
  if (!base || base.key !== key || !base.histOwed || !base.histOwed.size) return false;
  return ids ? ids.some((x) => base.histOwed.has(x)) : true;
}

function _failed(base, e) {
  console.warn('[held] versions illisibles', e);
  // The copy is not read again: the next opening reads the project whole.
  if (eng.held && eng.base === base) heldDistrust(eng.held.user, eng.held.id);
  return false;
}

/**
 * Resolves once the versions of the cards `ids` (null: of every card) are in: true, or
 * false when they could not be read (the cards then hold only what was taken here).
 */
export function histReady(ids = null) {
  const base = eng.base;
  const h = eng.held;
  if (!base || !base.histOwed || !base.histOwed.size) return Promise.resolve(true);
  if (!h || base.key !== 'cloud:' + h.id) return Promise.resolve(false);
  if (!ids) return _all(base, h, false);
  const want = ids.filter((x) => base.histOwed.has(x));
  if (!want.length) return Promise.resolve(true);
  return heldHist(h.user, h.id, want).then((got) => {
    for (const x of want) if (!got.has(x)) got.set(x, []);
    _apply(base, got);
    return true;
  }, (e) => _failed(base, e));
}

// Every card's versions, one read per base; `slow`: in idle moments.
function _all(base, h, slow) {
  if (base.histAll) {
    if (!slow) base.histAllNow = true;
    return base.histAll;
  }
  base.histAllNow = !slow;
  const pause = async (got) => {
    _apply(base, got);
    got.clear();
    if (eng.base !== base) throw new Error('stale');
    if (!base.histAllNow) await _idle();
  };
  base.histAll = heldHist(h.user, h.id, null, pause).then((got) => {
    _apply(base, got);
    // A card without stored versions has none.
    if (eng.base === base && base.histOwed.size) _apply(base, new Map([...base.histOwed].map((x) => [x, []])));
    return true;
  }, (e) => (e && e.message === 'stale' ? true : _failed(base, e)));
  return base.histAll;
}

const TILES_WAIT = 5000; // at most, for the pile's tiles to be in before the versions are read

/** Resolves once the next drawing of the pile has every tile in (or after a while). */
export function tilesIn() {
  return new Promise((resolve) => {
    let off = null;
    const done = () => { if (off) off(); off = null; resolve(); };
    off = on('pile:tiles', done);
    setTimeout(done, TILES_WAIT);
  });
}

/** Reads the open project's versions in idle moments, once `after` (the tiles) is done. */
export function histLater(after = Promise.resolve()) {
  const base = eng.base;
  const h = eng.held;
  if (!base || !base.histOwed || !base.histOwed.size || !h) return;
  after.then(_idle).then(() => { if (eng.base === base) _all(base, h, true); });
}

/**
 * What the service sent again (a change list) carries those cards' versions whole: they
 * wait no more. A whole list of cards replaces every card.
 */
export function histCame(base, changes) {
  if (!base || !base.histOwed || !base.histOwed.size || !changes) return;
  const c = changes.json_data;
  if (Array.isArray(c)) { base.histOwed.clear(); emit('pile:versions'); return; }
  if (!c || !Array.isArray(c.put)) return;
  for (const r of c.put) if (r && typeof r.id === 'string' && Array.isArray(r.hist)) base.histOwed.delete(r.id);
  if (!base.histOwed.size) emit('pile:versions');
}
