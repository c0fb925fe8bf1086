// What this machine holds of a cloud project as its service last served it to one page
// instance: the base of delta.js, record by record, in IndexedDB ("vellora-held"). A
// reload opens from it and asks the service only for what changed since, under the same
// page id, whose view on the service is exactly this copy.
//
// `zemq:held:<account>` in local storage names, per project, the page id, the session,
// the revision and the tag of the base last written whole: struck out when a write
// begins, and named again only once every record of that base is stored (a write half
// done, or a base changed while it was written, leaves none, and the next opening reads
// the project whole). The reopening asks for everything changed after
// the copy's revision, so that an answer the page never read (a push under way when it
// went) is told again. One page instance at a time holds a project's copy (a Web Lock):
// a second tab opens the project as before, under its own id.
//
// A card's versions are a record of their own (part HIST, by card id): a reopening reads
// the cards without them, and they come later (heldHist), a slice at a time or at once
// for the cards that need them. A copy written before that (versions inside the cards,
// no `shape` in its head) is read whole once and written again in this shape.

import { idbOpener, lsRead } from '../core/index.js';

const DB = 'vellora-held';
const SLICE = 80; // records a transaction: no long task while a long book is written
const SHAPE = 2; // versions apart from their cards
export const HIST = '#h'; // the part of a card's versions: sorts before every document part
const CARDS = 'json_data';
const HIST_SLICE = 40; // cards' versions a read: a book's versions are most of its bytes
// Cards are kept in buckets (by their id), a record each: a reopening reads a few dozen
// records rather than one per card, and a write of one card rewrites its bucket only.
const BUCKETS = 64;
const _buckets = new Map(); // card id -> bucket: each write looks every card up
const _bucketOf = (rid) => {
  let k = _buckets.get(rid);
  if (k) return k;
  let h = 0x811c9dc5;
  for (let i = 0; i < rid.length; i++) h = Math.imul(h ^ rid.charCodeAt(i), 0x01000193) >>> 0;
  k = 'b' + String(h % BUCKETS).padStart(2, '0');
  _buckets.set(rid, k);
  return k;
};

const _lsSet = (k, v) => { try { localStorage.setItem(k, v); return true; } catch (_) { return false; } };
const _trustKey = (user) => 'zemq:held:' + user;

export const heldUsable = () => typeof indexedDB !== 'undefined' && typeof navigator !== 'undefined'
  && !!navigator.locks && typeof navigator.locks.request === 'function';

const _db = idbOpener(DB, ['heads', 'recs']);

const _done = (tx) => new Promise((resolve, reject) => {
  tx.oncomplete = () => resolve();
  tx.onerror = () => reject(tx.error);
  tx.onabort = () => reject(tx.error || new Error('aborted'));
});

// The session the copy was served to: a view belongs to one session on the service. A
// short hash of the token (never the token itself) tells a later sign-in apart.
export function sessionStamp(token) {
  const s = String(token || '');
  let a = 0x811c9dc5, b = 0x01000193 ^ s.length;
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    a = Math.imul(a ^ c, 0x01000193) >>> 0;
    b = Math.imul(b ^ c, 0x5bd1e995) >>> 0;
  }
  return a.toString(36) + b.toString(36);
}

function _trustMap(user) {
  try {
    const o = lsRead(_trustKey(user), { json: true, fallback: {} });
    return o && typeof o === 'object' && !Array.isArray(o) ? o : {};
  } catch (_) { return {}; }
}

/** The trusted copy's {page, tag, session} for project `id`, or null. */
export function heldTrusted(user, id) {
  const e = _trustMap(user)[String(id)];
  return e && typeof e === 'object' && typeof e.page === 'string' && typeof e.tag === 'string' ? e : null;
}

/** Strikes the copy out: a request that may move the service's view is about to go. */
export function heldDistrust(user, id) {
  const m = _trustMap(user);
  if (!(String(id) in m)) return;
  delete m[String(id)];
  _lsSet(_trustKey(user), JSON.stringify(m));
}

function _trust(user, id, e) {
  const m = _trustMap(user);
  m[String(id)] = e;
  // No room left: the copy simply stays untrusted.
  _lsSet(_trustKey(user), JSON.stringify(m));
}

/**
 * Forgets every copy of this account on the machine: leaving cloud mode ends the
 * session, and with it the views the copies stood for.
 */
export function heldForgetAll(user) {
  _early = null;
  try { localStorage.removeItem(_trustKey(user)); } catch (_) { /* nothing kept */ }
  if (typeof indexedDB === 'undefined') return Promise.resolve();
  const lo = user + '\u0000';
  const hi = user + '\u0001';
  const p = _chain.then(async () => {
    const db = await _db();
    const tx = db.transaction(['heads', 'recs'], 'readwrite');
    tx.objectStore('heads').delete(IDBKeyRange.bound(lo, hi, false, true));
    tx.objectStore('recs').delete(IDBKeyRange.bound([lo], [hi], false, true));
    await _done(tx);
  }).catch((e) => console.warn('[held]', e));
  _chain = p;
  return p;
}

// ---- the one holder of a project's copy ------------------------------------------

const _claims = new Map(); // name -> {release}

/** Takes the copy of `id` for this page instance; false when another one holds it. */
export function heldClaim(user, id) {
  if (!heldUsable()) return Promise.resolve(false);
  const name = 'vellora-held:' + user + ':' + id;
  if (_claims.has(name)) return Promise.resolve(true);
  return new Promise((resolve) => {
    navigator.locks.request(name, { ifAvailable: true }, (lock) => {
      if (!lock) { resolve(false); return undefined; }
      return new Promise((release) => { _claims.set(name, { release }); resolve(true); });
    }).catch(() => resolve(false));
  });
}

/** Lets the copy of `id` go, once what is being written of it is written. */
export function heldRelease(user, id) {
  const name = 'vellora-held:' + user + ':' + id;
  const c = _claims.get(name);
  if (!c) return;
  _claims.delete(name);
  _chain.then(c.release, c.release);
}

// ---- reading and writing ------------------------------------------------------------

const _pk = (user, id) => user + '\u0000' + id;
let _chain = Promise.resolve();
const _broken = new Set(); // copies a failed write left half done

const _req = (rq) => new Promise((resolve, reject) => {
  rq.onsuccess = () => resolve(rq.result);
  rq.onerror = () => reject(rq.error);
});
const _partRange = (pk, part) => IDBKeyRange.bound([pk, part], [pk, part, []], false, true);

/**
 * The copy of project `id`: `{head: {page, tag, rev, session, parts: {part: ids | null},
 * whole: {part: list}, meta, type, editor_access, shape}, recs: {part: [records in order]},
 * histApart}`, or null when it is missing or not whole. With `histApart` the cards come
 * without their versions (heldHist reads them).
 */
export async function heldRead(user, id) {
  const db = await _db();
  const pk = _pk(user, id);
  const tx = db.transaction(['heads', 'recs'], 'readonly');
  const head = await _req(tx.objectStore('heads').get(pk));
  if (!head) return null;
  const apart = head.shape === SHAPE;
  const st = tx.objectStore('recs');
  const parts = Object.entries(head.parts || {}).filter(([, ids]) => Array.isArray(ids));
  const recs = {};
  // Each part's records by their own range: the versions' records are not read here. A
  // record of a kept part carries its key as its id.
  const read = await Promise.all(parts.map(([part]) => _req(st.getAll(_partRange(pk, part)))));
  for (let k = 0; k < parts.length; k++) {
    const [part, ids] = parts[k];
    const have = new Map();
    for (const r of read[k]) {
      // A bucket of cards, or (in a copy kept the older way) one record.
      if (Array.isArray(r)) { for (const c of r) if (c && typeof c.id === 'string') have.set(c.id, c); }
      else if (r && typeof r.id === 'string') have.set(r.id, r);
    }
    const list = new Array(ids.length);
    for (let i = 0; i < ids.length; i++) {
      const r = have.get(ids[i]);
      if (!r) return null; // not whole: read the project instead
      list[i] = r;
    }
    recs[part] = list;
  }
  return { head, recs, histApart: apart };
}

let _early = null; // {user, id, p}: a read begun before the project was chosen
const EARLY_KEEP = 60000;

/**
 * Begins reading the copy of `id` while the session is checked and the list asked for:
 * the project remembered is most often the one opened.
 */
export function heldPrefetch(user, id) {
  if (!heldUsable() || !heldTrusted(user, id)) return;
  const p = heldRead(user, id);
  p.catch(() => {});
  const e = { user, id: String(id), p };
  _early = e;
  // Not taken (another project opened, or the folder's copy): not kept in memory.
  setTimeout(() => { if (_early === e) _early = null; }, EARLY_KEEP);
}

/** The copy of `id`, from the read begun early when it was this one (taken once), else read now. */
export function heldTake(user, id) {
  const e = _early;
  _early = null;
  if (e && e.user === user && e.id === String(id)) return e.p;
  return heldRead(user, id);
}

/**
 * The versions kept apart for the cards `ids` of project `id` (null: every card's, a
 * slice at a time with `pause()` awaited between slices): a Map card id -> versions.
 * A card without a record of them is not in it.
 */
export async function heldHist(user, id, ids, pause = null) {
  const db = await _db();
  const pk = _pk(user, id);
  const out = new Map();
  if (ids) {
    const tx = db.transaction('recs', 'readonly');
    const st = tx.objectStore('recs');
    const got = await Promise.all([...ids].map((rid) => _req(st.get([pk, HIST, rid]))));
    [...ids].forEach((rid, i) => { if (Array.isArray(got[i])) out.set(rid, got[i]); });
    return out;
  }
  let range = _partRange(pk, HIST);
  for (;;) {
    const tx = db.transaction('recs', 'readonly');
    const st = tx.objectStore('recs');
    const [keys, vals] = await Promise.all([_req(st.getAllKeys(range, HIST_SLICE)), _req(st.getAll(range, HIST_SLICE))]);
    keys.forEach((k, i) => { if (Array.isArray(vals[i])) out.set(k[2], vals[i]); });
    if (keys.length < HIST_SLICE) return out;
    range = IDBKeyRange.bound(keys[keys.length - 1], [pk, HIST, []], true, true);
    if (pause) await pause(out);
  }
}

function _headOf(base, info) {
  const parts = {};
  const whole = {};
  for (const [p, b] of Object.entries(base.lists)) {
    if (b.recs) parts[p] = b.order.filter((rid) => b.recs.has(rid) && !(b.gone && b.gone.has(rid)));
    else whole[p] = b.all;
  }
  return {
    page: info.page, tag: base.tag, rev: base.rev, session: info.session, at: info.at, parts, whole, meta: base.meta,
    type: base.type, editor_access: base.editor_access, shape: SHAPE,
  };
}

// The buckets of the cards a write names (every bucket when whole), without versions.
async function _putBuckets(db, pk, base, whole, jobs) {
  const b = base.lists[CARDS];
  if (!b || !b.recs) return;
  const want = new Set();
  for (const [p, rid] of jobs) if (p === CARDS) want.add(_bucketOf(rid));
  if (!want.size) return;
  const fill = new Map();
  for (const k of want) fill.set(k, []);
  for (const [rid, r] of b.recs) {
    if (b.gone && b.gone.has(rid)) continue;
    const list = fill.get(_bucketOf(rid));
    if (!list) continue;
    const { hist, ...card } = r;
    list.push(card);
  }
  const tx = db.transaction('recs', 'readwrite');
  const st = tx.objectStore('recs');
  // A copy kept the older way holds one record per card: they go once the buckets are in.
  if (whole) st.delete(_partRange(pk, CARDS));
  for (const [k, list] of fill) {
    if (list.length) st.put(list, [pk, CARDS, k]); else st.delete([pk, CARDS, k]);
  }
  await _done(tx);
}

/**
 * Writes the base of project `id` (whole when `dirty` is null, else only the records
 * named there: part -> Set of ids), with `info` ({page, session, at}), then trusts it
 * when `stillSo(tag)` says the base is still the one written. Writes go one after another.
 */
export function heldWrite(user, id, base, info, dirty, stillSo) {
  const pk = _pk(user, id);
  const whole = !dirty || _broken.has(pk);
  const named = whole ? null : Object.entries(dirty).map(([p, ids]) => [p, [...ids]]);
  const run = async () => {
    // Taken when it goes: a later change of the base is written by its own turn.
    const head = _headOf(base, info);
    const jobs = [];
    for (const [p, b] of Object.entries(base.lists)) {
      if (!b.recs) continue;
      const ids = whole ? [...b.recs.keys()] : (named.find((x) => x[0] === p) || [p, []])[1];
      for (const rid of ids) jobs.push([p, rid]);
    }
    const db = await _db();
    // Versions not read yet since the copy was opened stay as they are stored.
    const owedHist = base.histOwed || new Set();
    // Records of another base go in: the copy is not whole again before its head is.
    heldDistrust(user, id);
    if (whole) {
      const tx = db.transaction(['heads', 'recs'], 'readwrite');
      tx.objectStore('heads').delete(pk);
      const recs = tx.objectStore('recs');
      if (owedHist.size) recs.delete(IDBKeyRange.bound([pk, HIST, []], [pk, '\uffff']));
      else recs.delete(IDBKeyRange.bound([pk, ''], [pk, '\uffff']));
      await _done(tx);
    }
    for (let i = 0; i < jobs.length; i += SLICE) {
      const tx = db.transaction('recs', 'readwrite');
      const st = tx.objectStore('recs');
      for (const [p, rid] of jobs.slice(i, i + SLICE)) {
        const b = base.lists[p];
        const r = !b || !b.recs || (b.gone && b.gone.has(rid)) ? undefined : b.recs.get(rid);
        if (p !== CARDS) {
          if (r === undefined) st.delete([pk, p, rid]); else st.put(r, [pk, p, rid]);
          continue;
        }
        if (owedHist.has(rid)) continue;
        if (r === undefined) st.delete([pk, HIST, rid]);
        else st.put(Array.isArray(r.hist) ? r.hist : [], [pk, HIST, rid]);
      }
      await _done(tx);
      if (i + SLICE < jobs.length) await new Promise((r) => setTimeout(r, 0));
    }
    await _putBuckets(db, pk, base, whole, jobs);
    const tx = db.transaction('heads', 'readwrite');
    tx.objectStore('heads').put(head, pk);
    await _done(tx);
    _broken.delete(pk);
    if (stillSo(head.tag)) _trust(user, id, { page: info.page, tag: head.tag, session: info.session, rev: head.rev });
  };
  const p = _chain.then(run).catch((e) => {
    // Half written: untrusted until the next write, which writes it whole.
    _broken.add(pk);
    heldDistrust(user, id);
    console.warn('[held]', e);
  });
  _chain = p;
  return p;
}

/** Waits for the writes under way (tests, and the release of a copy). */
export const heldSettled = () => _chain;
