// A long pile's overlay, kept card by card in IndexedDB ("zemq-pile", store "rec"):
// each card's fields under [project, "c", slot], its versions apart under
// [project, "h", slot], and the order of the slots under [project, "o", ""]. A save
// writes only the records that differ from what the store was last given, in one
// transaction, so typing in a long revised novel costs one card, not the book; the
// store's own order keeps successive writes in sequence, and a crash keeps the last
// whole transaction.
// What the store holds of each project is mirrored in memory as copies of the records'
// containers sharing their strings: comparing the live pile with it is mostly
// reference checks, and a card mutated in place still shows as changed.
// Opening reads the order and the cards without their versions (a quarter of a book's
// bytes): each card comes with an empty list of versions, filled in place once
// pileVersions() has read them. Until then a write leaves the stored versions alone.
import { idbOpener } from './idbopen.js';

const DB = 'zemq-pile';
const STORE = 'rec';
// Records put per task: a whole book (an import, the first write) goes in pieces, each
// issued from the answer to the one before, so the transaction stays whole and the page
// answers in between.
const PIECE = 40;

const _open = idbOpener(DB, [STORE]);

const _range = (proj) => IDBKeyRange.bound([proj], [proj, []]);
const _kind = (proj, k) => IDBKeyRange.bound([proj, k], [proj, k, []]);
// Versions read per request: a book's versions at once would be one long task.
const HIST_CHUNK = 250;

// What the mirror holds for a card whose stored versions have not been read yet.
const OWED = Symbol('versions owed');
// proj -> { slots: Map(slot -> the empty list the card was given), read: promise | null }
const _owed = new Map();

// proj -> { ids: [slot], cards: Map(slot -> { b: fields, h: versions }) }
const _held = new Map();
// Projects whose stored records could not be read: writing over them would lose them.
const _blocked = new Set();
// Refusals per project: a write compared with what an earlier write that failed was
// to store does not count as kept either.
const _fails = new Map();

// Only the open project is written: the memory of another one would only hold its
// strings (a book's worth) until it is read again, which renews it anyway.
function _only(proj) {
  for (const k of [..._held.keys()]) if (k !== proj && !_owed.has(k)) _held.delete(k);
}

/** Whether IndexedDB is there at all. */
export const pileOk = () => typeof indexedDB !== 'undefined';

function _same(a, b) {
  if (a === b) return true;
  if (!a || !b || typeof a !== 'object' || typeof b !== 'object') return false;
  const arr = Array.isArray(a);
  if (arr !== Array.isArray(b)) return false;
  if (arr) {
    if (a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (!_same(a[i], b[i])) return false;
    return true;
  }
  const ka = Object.keys(a);
  if (ka.length !== Object.keys(b).length) return false;
  for (const k of ka) if (!Object.prototype.hasOwnProperty.call(b, k) || !_same(a[k], b[k])) return false;
  return true;
}

function _copy(v) {
  if (!v || typeof v !== 'object') return v;
  if (Array.isArray(v)) return v.map(_copy);
  const o = {};
  for (const k of Object.keys(v)) o[k] = _copy(v[k]);
  return o;
}

function _bodySame(c, b) {
  let n = 0;
  for (const k of Object.keys(c)) {
    if (k === 'hist') continue;
    n++;
    if (!Object.prototype.hasOwnProperty.call(b, k) || !_same(c[k], b[k])) return false;
  }
  return n === Object.keys(b).length;
}

function _body(c) {
  const o = {};
  for (const k of Object.keys(c)) if (k !== 'hist') o[k] = _copy(c[k]);
  return o;
}

// A card's slot: its id, made unique within the pile (an id met twice gets a suffix).
function _slots(beats) {
  const seen = new Set();
  return beats.map((c, i) => {
    let s = c && typeof c.id === 'string' && c.id ? c.id : '#' + i;
    while (seen.has(s)) s += '~';
    seen.add(s);
    return s;
  });
}

// Structured cloning refuses what JSON would drop (a function, say): such a record
// goes as JSON would keep it.
function _put(st, key, val) {
  try { return st.put(val, key); } catch (e) {
    if (e && e.name === 'DataCloneError') return st.put(JSON.parse(JSON.stringify(val)), key);
    throw e;
  }
}

/**
 * Writes what changed of `beats` under project `proj` since the store was last given
 * it (everything the first time). Resolves true once IndexedDB holds it, false when
 * refused (the next write then gives everything again).
 */
export function pileWrite(proj, beats) {
  if (_blocked.has(proj)) return Promise.resolve(false);
  _only(proj);
  const ids = _slots(beats);
  let held = _held.get(proj);
  let rec = _owed.get(proj);
  // A pile that is not the one read (a folder project's file, say) carries its own
  // versions: the stored ones are not waited for, and its write is a whole one.
  if (rec && !beats.some((c, i) => c && c.hist === rec.slots.get(ids[i]))) {
    _owed.delete(proj);
    _held.delete(proj);
    rec = held = undefined;
  }
  // Rewriting everything, or taking out a card, would drop versions not read yet.
  if (rec && (!held || (() => { const now = new Set(ids); return held.ids.some((s) => !now.has(s)); })())) {
    return pileVersions(proj, beats).then((ok) => (ok ? pileWrite(proj, beats) : false));
  }
  const cards = new Map();
  const puts = [];
  let taken = false;
  for (let i = 0; i < beats.length; i++) {
    const c = beats[i] && typeof beats[i] === 'object' ? beats[i] : {};
    const s = ids[i];
    const was = held && held.cards.get(s);
    const hist = Array.isArray(c.hist) ? c.hist : [];
    const b = was && _bodySame(c, was.b) ? was.b : _body(c);
    // Versions not read yet stay as stored; those taken meanwhile go once they are merged.
    const h = was && (was.h === OWED || _same(hist, was.h)) ? was.h : _copy(hist);
    if (h === OWED && hist.length) taken = true;
    if (!was || b !== was.b) puts.push([[proj, 'c', s], b]);
    if (!was || h !== was.h) puts.push([[proj, 'h', s], h]);
    cards.set(s, { b, h });
  }
  const dels = held ? held.ids.filter((s) => !cards.has(s)) : [];
  // Versions taken before the stored ones came: read those now, and both go together.
  if (taken) pileVersions(proj, beats);
  const order = !held || !_same(ids, held.ids);
  if (order) puts.push([[proj, 'o', ''], { ids }]);
  if (held && !puts.length && !dels.length) return Promise.resolve(true);
  _held.set(proj, { ids, cards });
  const epoch = _fails.get(proj) || 0;
  const fail = (e) => {
    _fails.set(proj, (_fails.get(proj) || 0) + 1);
    _held.delete(proj);
    console.warn('[pile] écriture IndexedDB refusée', proj, e && e.name);
    return false;
  };
  return _open().then((db) => new Promise((resolve) => {
    let tx;
    // Told kept only once on disk: a crash of the machine must not undo a write told kept.
    try { tx = db.transaction(STORE, 'readwrite', { durability: 'strict' }); } catch (e) { _open.reset(); resolve(fail(e)); return; }
    const st = tx.objectStore(STORE);
    tx.oncomplete = () => resolve((_fails.get(proj) || 0) === epoch || fail({ name: 'précédente refusée' }));
    tx.onerror = () => resolve(fail(tx.error));
    tx.onabort = () => resolve(fail(tx.error));
    try {
      // Without a memory of the store (first write, or after a refusal) nothing there counts.
      if (!held) st.delete(_range(proj));
      for (const s of dels) { st.delete([proj, 'c', s]); st.delete([proj, 'h', s]); }
    } catch (e) { try { tx.abort(); } catch (_) { /* already gone */ } return; }
    let at = 0;
    const next = () => {
      const end = Math.min(puts.length, at + PIECE);
      let last = null;
      try {
        for (; at < end; at++) last = _put(st, puts[at][0], puts[at][1]);
      } catch (e) { try { tx.abort(); } catch (_) { /* already gone */ } return; }
      if (at < puts.length && last) last.onsuccess = next;
    };
    next();
  }), fail);
}

/**
 * The pile stored under `proj`, without its versions: an array of cards, or null when
 * the store holds none. What it reads becomes what later writes are compared with.
 * Rejects when IndexedDB cannot be read; the project's records are then never written
 * over in this session.
 */
export function pileRead(proj) {
  _only(proj);
  return _open().then((db) => new Promise((resolve, reject) => {
    const tx = db.transaction(STORE, 'readonly');
    const st = tx.objectStore(STORE);
    const order = st.get([proj, 'o', '']);
    const keys = st.getAllKeys(_kind(proj, 'c'));
    const vals = st.getAll(_kind(proj, 'c'));
    tx.oncomplete = () => resolve([order.result, keys.result, vals.result]);
    tx.onerror = () => reject(tx.error);
    tx.onabort = () => reject(tx.error);
  })).then(([o, keys, vals]) => {
    const ids = o && Array.isArray(o.ids) ? o.ids : null;
    if (!ids) return null;
    const b = new Map();
    keys.forEach((k, i) => { if (Array.isArray(k)) b.set(k[2], vals[i]); });
    const cards = new Map();
    const slots = new Map();
    const out = [];
    const kept = [];
    for (const s of ids) {
      const body = b.get(s);
      if (!body || typeof body !== 'object') continue;
      const hist = [];
      cards.set(s, { b: _copy(body), h: OWED });
      slots.set(s, hist);
      kept.push(s);
      out.push({ ...body, hist });
    }
    _held.set(proj, { ids: kept, cards });
    const was = _owed.get(proj);
    if (was) was.dropped = true;
    _owed.set(proj, { slots, read: null });
    _blocked.delete(proj);
    return out;
  }, (e) => {
    _blocked.add(proj);
    throw e;
  });
}

/** Whether cards of `proj` read by pileRead still wait for their versions. */
export const pileOwed = (proj) => _owed.has(proj);

// The project being opened: another one's reading of versions waits between pieces
// (it would slow the opening's own read several times over) unless a write or a
// reader waits for it; null lets every reading go on.
let _focus = null;
const _sleepers = new Set();

function _wake() {
  const all = [..._sleepers];
  _sleepers.clear();
  for (const w of all) w();
}

/** Gives project `proj` the store first (a switch to it starts); null: to every one. */
export function pileFocus(proj) {
  _focus = proj == null ? null : proj;
  _wake();
}

/** Ends `proj`'s turn first, if it still has it. */
export function pileUnfocus(proj) {
  if (_focus === proj) pileFocus(null);
}

const _turn = (proj, rec) => {
  // A reading that a later read of the project replaced, and nobody waits for, ends here.
  if (rec.dropped && !rec.needed) return new Promise(() => {});
  if (rec.needed || _focus === null || _focus === proj) return Promise.resolve();
  return new Promise((r) => _sleepers.add(r)).then(() => _turn(proj, rec));
};

// Every stored list of versions of `proj`: slot -> versions, a piece a transaction so
// that the page answers in between. The pieces agree: a card's versions are not written
// while they are owed, and a card owed them is not taken out before they are read.
function _readHist(proj, rec) {
  const out = new Map();
  const piece = (range) => _open().then((db) => new Promise((resolve, reject) => {
    const tx = db.transaction(STORE, 'readonly');
    const st = tx.objectStore(STORE);
    const ks = st.getAllKeys(range, HIST_CHUNK);
    const vs = st.getAll(range, HIST_CHUNK);
    vs.onsuccess = () => {
      const k = ks.result;
      k.forEach((key, i) => out.set(key[2], vs.result[i]));
      resolve(k.length === HIST_CHUNK ? IDBKeyRange.bound(k[k.length - 1], [proj, 'h', []], true, false) : null);
    };
    vs.onerror = () => reject(vs.error);
    tx.onabort = () => reject(tx.error || new Error('aborted'));
  }));
  const go = (range) => _turn(proj, rec).then(() => piece(range)).then((next) => (next ? go(next) : out));
  return go(_kind(proj, 'h'));
}

const _vSame = (a, b) => !!a && !!b && (a.full || '') === (b.full || '') && JSON.stringify(a.notes || []) === JSON.stringify(b.notes || []);

// Versions taken since the pile was read (newest first) before the stored ones; the
// snapshot of a text that was already the stored newest one is that one.
function _merged(now, stored) {
  const out = now.slice();
  if (out.length && _vSame(out[out.length - 1], stored[0])) out.pop();
  for (const v of stored) if (!out.some((w) => w && v && w.ts === v.ts && w.full === v.full)) out.push(v);
  return out;
}

function _putHist(proj, lists) {
  return _open().then((db) => new Promise((resolve) => {
    const tx = db.transaction(STORE, 'readwrite', { durability: 'strict' });
    const st = tx.objectStore(STORE);
    for (const [s, h] of lists) _put(st, [proj, 'h', s], h);
    tx.oncomplete = () => resolve(true);
    tx.onerror = tx.onabort = () => {
      // What the mirror says is stored may not be: the next write gives everything.
      _held.delete(proj);
      console.warn('[pile] écriture IndexedDB refusée', proj, tx.error && tx.error.name);
      resolve(false);
    };
  })).catch(() => false);
}

/**
 * Reads the versions of the cards pileRead gave for `proj` and puts them in: in place in
 * the lists those cards were given (every copy of a card holds the same one), and into
 * the cards of `beats` whose list was replaced since. Resolves true once done (or when
 * nothing was owed), false when they cannot be read (writes of `proj` are then refused).
 * `idle`: read while the page has nothing else to do, so it waits while another project
 * is being opened; any other call is waited for and goes on at once. `merged` is told
 * how many cards of `beats` took stored versions into a list of their own.
 */
export function pileVersions(proj, beats, idle = false, merged = null) {
  const rec = _owed.get(proj);
  if (!rec) return Promise.resolve(true);
  if (!idle && !rec.needed) {
    rec.needed = true;
    _wake();
  }
  if (!rec.read) {
    rec.read = _readHist(proj, rec).then((stored) => {
      const grown = new Map(); // slot -> versions taken meanwhile and stored ones
      for (const [s, ph] of rec.slots) {
        const h = Array.isArray(stored.get(s)) ? stored.get(s) : [];
        const all = ph.length ? _merged(ph, h) : h;
        if (ph.length) grown.set(s, _copy(all));
        ph.length = 0;
        for (const v of all) ph.push(v);
      }
      rec.stored = stored;
      // A later read of the project has a mirror of its own, still owed its versions.
      const current = _owed.get(proj) === rec;
      if (current) {
        _owed.delete(proj);
        const held = _held.get(proj);
        if (held) {
          for (const [s, e] of held.cards) {
            if (e.h !== OWED) continue;
            e.h = grown.get(s) || _copy(Array.isArray(stored.get(s)) ? stored.get(s) : []);
          }
        }
      }
      // Whichever pile is open now, versions taken meanwhile are stored with the others.
      if (grown.size) _putHist(proj, grown);
      // The opening it had the store for is done: readings it held back go on.
      if (current) pileUnfocus(proj);
      return true;
    }, (e) => {
      if (_owed.get(proj) === rec) _owed.delete(proj);
      _blocked.add(proj);
      pileUnfocus(proj);
      console.warn('[pile] versions IndexedDB illisibles', proj, e && e.name);
      return false;
    });
  }
  return rec.read.then((ok) => {
    if (!ok || !Array.isArray(beats)) return ok;
    const ids = _slots(beats);
    let n = 0;
    beats.forEach((c, i) => {
      const ph = rec.slots.get(ids[i]);
      if (!c || !ph || c.hist === ph) return;
      const h = rec.stored.get(ids[i]);
      c.hist = _merged(Array.isArray(c.hist) ? c.hist : [], Array.isArray(h) ? h : []);
      n++;
    });
    if (merged) merged(n);
    return true;
  });
}

/** Removes every record of `proj`. */
export function pileDrop(proj) {
  _held.delete(proj);
  _owed.delete(proj);
  _blocked.delete(proj);
  if (!pileOk()) return Promise.resolve();
  return _open().then((db) => new Promise((resolve, reject) => {
    const tx = db.transaction(STORE, 'readwrite');
    tx.objectStore(STORE).delete(_range(proj));
    tx.oncomplete = () => resolve();
    tx.onerror = () => reject(tx.error);
  })).catch((e) => console.warn('[pile] effacement IndexedDB', proj, e));
}

/** Removes every project's records. */
export function pileClear() {
  _held.clear();
  _owed.clear();
  _blocked.clear();
  if (!pileOk()) return Promise.resolve();
  return _open().then((db) => new Promise((resolve, reject) => {
    const tx = db.transaction(STORE, 'readwrite');
    tx.objectStore(STORE).clear();
    tx.oncomplete = () => resolve();
    tx.onerror = () => reject(tx.error);
  })).catch(() => {});
}
