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

import { idbOpener, lsRead } from '../core/index.js';

const DB = 'vellora-held';
const SLICE = 80; // records a transaction: no long task while a long book is written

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

/**
 * The copy of project `id`: `{head: {page, tag, rev, session, parts: {part: ids | null},
 * whole: {part: list}, meta, type, editor_access}, recs: {part: [records in order]}}`,
 * or null when it is missing or not whole.
 */
export async function heldRead(user, id) {
  const db = await _db();
  const pk = _pk(user, id);
  const tx = db.transaction(['heads', 'recs'], 'readonly');
  const head = await new Promise((resolve, reject) => {
    const rq = tx.objectStore('heads').get(pk);
    rq.onsuccess = () => resolve(rq.result || null);
    rq.onerror = () => reject(rq.error);
  });
  if (!head) return null;
  const range = IDBKeyRange.bound([pk, ''], [pk, '\uffff']);
  const [keys, vals] = await Promise.all(['getAllKeys', 'getAll'].map((m) => new Promise((resolve, reject) => {
    const rq = tx.objectStore('recs')[m](range);
    rq.onsuccess = () => resolve(rq.result);
    rq.onerror = () => reject(rq.error);
  })));
  const byPart = {};
  for (let i = 0; i < keys.length; i++) {
    const [, part, rid] = keys[i];
    (byPart[part] || (byPart[part] = new Map())).set(rid, vals[i]);
  }
  const recs = {};
  for (const [part, ids] of Object.entries(head.parts || {})) {
    if (!Array.isArray(ids)) continue;
    const have = byPart[part] || new Map();
    const list = [];
    for (const rid of ids) {
      const r = have.get(rid);
      if (!r) return null; // not whole: read the project instead
      list.push(r);
    }
    recs[part] = list;
  }
  return { head, recs };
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
    type: base.type, editor_access: base.editor_access,
  };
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
    // Records of another base go in: the copy is not whole again before its head is.
    heldDistrust(user, id);
    if (whole) {
      const tx = db.transaction(['heads', 'recs'], 'readwrite');
      tx.objectStore('heads').delete(pk);
      tx.objectStore('recs').delete(IDBKeyRange.bound([pk, ''], [pk, '\uffff']));
      await _done(tx);
    }
    for (let i = 0; i < jobs.length; i += SLICE) {
      const tx = db.transaction('recs', 'readwrite');
      const st = tx.objectStore('recs');
      for (const [p, rid] of jobs.slice(i, i + SLICE)) {
        const b = base.lists[p];
        const r = !b || !b.recs || (b.gone && b.gone.has(rid)) ? undefined : b.recs.get(rid);
        if (r === undefined) st.delete([pk, p, rid]); else st.put(r, [pk, p, rid]);
      }
      await _done(tx);
      if (i + SLICE < jobs.length) await new Promise((r) => setTimeout(r, 0));
    }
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
