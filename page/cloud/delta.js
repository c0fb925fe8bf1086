// What the open cloud project changed since the copy the service last confirmed, and
// the adoption of what the service holds, kept free of the DOM so node can test it.
//
// The base is that copy, record by record: a snapshot of each record as last received
// or acknowledged. Snapshots share the record's strings and its versions (a version is
// never edited once taken), so taking one costs the record's shape, not its text, and
// comparing an unchanged record against its snapshot mostly compares references: a
// push of a long book costs the records that changed.
//
// A field of a record counts as edited by this page when it differs from the base; the
// push sends each changed record whole with `_was`, the base value of each edited
// field. Versions (`hist`) are a union and never an edit: they go with the record but
// never in `_was`.

/** Document parts that are lists of records, and the page state each one lives in. */
export const LIST_PARTS = [
  ['json_data', 'beats'], ['notes', 'NOTES'], ['montages', 'MONTAGES'], ['characters', 'PROJ_CHARS'],
  ['objects', 'PROJ_OBJECTS'], ['timeline', 'PROJ_TIMELINE'],
];
export const MAX_VERSIONS = 25;

const _isObj = (v) => v !== null && typeof v === 'object';
const _idOf = (r) => (_isObj(r) && typeof r.id === 'string' && r.id !== '' ? r.id : null);

/** A copy that shares strings and versions: what later edits in place cannot reach. */
export function snap(v, key) {
  if (!_isObj(v)) return v;
  if (Array.isArray(v)) return key === 'hist' ? v.slice() : v.map((x) => snap(x));
  const o = {};
  for (const k of Object.keys(v)) o[k] = snap(v[k], k);
  return o;
}

/** Deep equality, references first. */
export function same(a, b) {
  if (a === b) return true;
  if (!_isObj(a) || !_isObj(b)) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  if (Array.isArray(a)) {
    if (a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (!same(a[i], b[i])) return false;
    return true;
  }
  const ka = Object.keys(a);
  if (ka.length !== Object.keys(b).length) return false;
  for (const k of ka) if (!Object.prototype.hasOwnProperty.call(b, k) || !same(a[k], b[k])) return false;
  return true;
}

// Versions compared by reference, else by content; a base entry found equal takes the
// live entry's reference, so the next comparison is a reference one again.
function _sameHist(live, base) {
  const a = Array.isArray(live) ? live : [];
  const b = Array.isArray(base) ? base : [];
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) {
    if (a[i] === b[i]) continue;
    if (!same(a[i], b[i])) return false;
    if (Array.isArray(base)) base[i] = a[i];
  }
  return true;
}

/** Fields of `rec` that differ from its snapshot `base`, versions aside. */
export function editedFields(rec, base) {
  const out = [];
  const seen = new Set();
  for (const k of Object.keys(rec)) {
    seen.add(k);
    if (k === 'hist' || k === '_was') continue;
    if (!same(rec[k], base[k])) out.push(k);
  }
  for (const k of Object.keys(base)) if (!seen.has(k) && k !== 'hist') out.push(k);
  return out;
}

/** True when the record's versions differ from its snapshot's. */
export const histChanged = (rec, base) => !_sameHist(rec.hist, base.hist);

// A list whose records all carry an id is kept by id; any other (project notes have
// none) is kept and sent as a whole.
const _keyed = (list) => list.every((r) => _idOf(r) !== null);

function _listBase(list) {
  const arr = Array.isArray(list) ? list : [];
  if (!_keyed(arr)) return { all: snap(arr) };
  const recs = new Map();
  for (const r of arr) recs.set(r.id, snap(r));
  return { recs, order: arr.map((r) => r.id) };
}

/**
 * The base of a document state: `{json_data: [...], notes, ..., type, meta, editor_access}`.
 * @returns {{rev: number, lists: object, meta: object, type: string, editor_access: any}}
 */
export function makeBase(state, rev = 0) {
  const lists = {};
  for (const [p] of LIST_PARTS) lists[p] = _listBase(state[p]);
  return {
    rev: Number(rev) || 0, lists, meta: snap(_isObj(state.meta) ? state.meta : {}),
    type: state.type, editor_access: snap(Array.isArray(state.editor_access) ? state.editor_access : []),
  };
}

/**
 * What `state` changed since `base`: `changes` in the push's form (empty object when
 * nothing changed) and `sent`, the snapshots the base takes once the push is
 * acknowledged (`commitSent`).
 */
export function changesOf(state, base) {
  const changes = {};
  const sent = { lists: {}, meta: null, type: undefined, editor_access: undefined };
  for (const [p] of LIST_PARTS) {
    const list = Array.isArray(state[p]) ? state[p] : [];
    const b = base.lists[p];
    if (!b.recs || !_keyed(list)) {
      if (!b.recs ? !same(list, b.all) : true) {
        changes[p] = list;
        sent.lists[p] = { all: snap(list) };
      }
      continue;
    }
    const put = [];
    const puts = new Map();
    const ids = new Array(list.length);
    let i = 0;
    for (const r of list) {
      const id = r.id;
      const was = b.recs.get(id);
      if (b.gone && b.gone.has(id)) {
        // Deleted elsewhere while open here: it goes again, as new, only once written in.
        if (!editedFields(r, was).length && !histChanged(r, was)) continue;
        ids[i++] = id;
        put.push(r);
        puts.set(id, snap(r));
        continue;
      }
      ids[i++] = id;
      if (!was) {
        put.push(r);
        puts.set(id, snap(r));
        continue;
      }
      const fields = editedFields(r, was);
      if (!fields.length && !histChanged(r, was)) continue;
      const w = {};
      for (const f of fields) w[f] = was[f] === undefined ? null : was[f];
      put.push({ ...r, _was: w });
      puts.set(id, snap(r));
    }
    ids.length = i;
    const present = new Set(ids);
    const del = [];
    for (const id of b.recs.keys()) if (!present.has(id) && !(b.gone && b.gone.has(id))) del.push(id);
    const moved = ids.length !== b.order.length || ids.some((id, k) => id !== b.order[k]);
    if (!put.length && !del.length && !moved) continue;
    const c = {};
    if (put.length) c.put = put;
    if (del.length) c.del = del;
    if (moved) c.order = ids;
    changes[p] = c;
    sent.lists[p] = { puts, del, order: moved ? ids : null };
  }
  const meta = _isObj(state.meta) ? state.meta : {};
  const mput = {};
  const mdel = [];
  for (const k of Object.keys(meta)) if (!same(meta[k], base.meta[k])) mput[k] = meta[k];
  for (const k of Object.keys(base.meta)) if (!Object.prototype.hasOwnProperty.call(meta, k)) mdel.push(k);
  if (Object.keys(mput).length || mdel.length) {
    changes.meta = {};
    if (Object.keys(mput).length) changes.meta.put = mput;
    if (mdel.length) changes.meta.del = mdel;
    sent.meta = { put: snap(mput), del: mdel };
  }
  if (state.type !== undefined && state.type !== base.type) { changes.type = state.type; sent.type = state.type; }
  const ea = Array.isArray(state.editor_access) ? state.editor_access : [];
  if (!same(ea, base.editor_access)) { changes.editor_access = ea; sent.editor_access = snap(ea); }
  return { changes, sent };
}

/** The base after the service acknowledged a push that carried `sent`. */
export function commitSent(base, sent) {
  for (const [p, s] of Object.entries(sent.lists)) {
    const b = base.lists[p];
    if (s.all) { base.lists[p] = { all: s.all }; continue; }
    if (!b.recs) continue;
    for (const [id, r] of s.puts) { b.recs.set(id, r); if (b.gone) b.gone.delete(id); }
    for (const id of s.del) b.recs.delete(id);
    if (s.order) b.order = s.order.slice();
    else if (s.puts.size) for (const id of s.puts.keys()) if (!b.order.includes(id)) b.order.push(id);
  }
  if (sent.meta) {
    for (const [k, v] of Object.entries(sent.meta.put)) base.meta[k] = v;
    for (const k of sent.meta.del) delete base.meta[k];
  }
  if (sent.type !== undefined) base.type = sent.type;
  if (sent.editor_access !== undefined) base.editor_access = sent.editor_access;
}

const _verKey = (v) => (_isObj(v) ? (v.ts ?? '') + '\u0000' + (typeof v.full === 'string' ? v.full : '') : '');

/**
 * Versions of both lists once each (by time and text), newest first: the newest 25
 * ordinary versions and, beside them, the newest 25 conflict copies, as the service
 * keeps them. Entries of `a` win over equal ones of `b`.
 */
export function histUnion(a, b) {
  const seen = new Set();
  const all = [];
  for (const v of [...(Array.isArray(a) ? a : []), ...(Array.isArray(b) ? b : [])]) {
    if (!_isObj(v)) continue;
    const k = _verKey(v);
    if (seen.has(k)) continue;
    seen.add(k);
    all.push(v);
  }
  all.sort((x, y) => (Number(y.ts) || 0) - (Number(x.ts) || 0));
  if (all.length <= MAX_VERSIONS) return all;
  let ordinary = 0;
  let copies = 0;
  return all.filter((v) => (v.conflict ? ++copies : ++ordinary) <= MAX_VERSIONS);
}

// One stored record of a change list laid over its live record and its base (see adoptChanges).
function _adoptPut(p, r, list, byId, b, force, out) {
  const id = _idOf(r);
  if (id === null) return;
  const { _was, ...stored } = r;
  const live = byId.get(id);
  const was = b.recs.get(id);
  if (b.gone) b.gone.delete(id);
  if (!live) {
    list.push(stored);
    byId.set(id, stored);
    b.recs.set(id, snap(stored));
    if (!b.order.includes(id)) b.order.push(id);
    out.touched.push({ part: p, rec: stored, fields: ['*'] });
    return;
  }
  const hard = !!force(p, id);
  const fields = [];
  const nb = was ? was : snap(live);
  for (const k of new Set([...Object.keys(stored), ...Object.keys(live)])) {
    if (k === 'hist') continue;
    const sv = stored[k];
    if (same(live[k], sv)) { nb[k] = snap(sv, k); continue; }
    const edited = was ? !same(live[k], was[k]) : false;
    if (edited && !hard) continue;
    if (sv === undefined) delete live[k]; else live[k] = sv;
    nb[k] = snap(sv, k);
    fields.push(k);
  }
  if (Object.prototype.hasOwnProperty.call(stored, 'hist') || Array.isArray(live.hist)) {
    const u = histUnion(stored.hist, live.hist);
    if (!_sameHist(u, live.hist)) { live.hist = u; fields.push('hist'); }
    // The base holds the stored versions, by the references the live list shares.
    const held = new Set(Array.isArray(stored.hist) ? stored.hist : []);
    nb.hist = u.filter((v) => held.has(v));
  }
  b.recs.set(id, nb);
  if (fields.length) out.touched.push({ part: p, rec: live, fields });
}

// The project's details of a change list laid over the live ones and the base.
function _adoptMeta(state, base, m, out) {
  if (!_isObj(m) || !_isObj(state.meta)) return;
  for (const [k, v] of Object.entries(_isObj(m.put) ? m.put : {})) {
    const edited = !same(state.meta[k], base.meta[k]);
    base.meta[k] = snap(v);
    if (edited && !same(state.meta[k], v)) continue;
    state.meta[k] = v;
    out.meta.push(k);
  }
  for (const k of Array.isArray(m.del) ? m.del : []) {
    const edited = !same(state.meta[k], base.meta[k]);
    delete base.meta[k];
    if (edited) continue;
    delete state.meta[k];
    out.meta.push(k);
  }
}

/**
 * Lays what the service holds (`changes`, the answer's form) over the live state and
 * the base, field by field: a field this page has not edited since its base takes the
 * stored value (base and live alike); a field it edited keeps the live value and its
 * base, so that the next push is merged by the service against the same ancestor.
 * `force(part, id)` answers true for records whose stored value wins even over local
 * edits (a conflict's result). Lists are changed in place.
 * `kept` holds the records deleted by another page that this one had edited since, or
 * holds open (`open(part, id)`): they stay, and go again as new records once written in,
 * so that what is typed in them is not lost.
 * @returns {{touched: Array<{part: string, rec: object, fields: string[]}>, removed: object[], kept: Array<{part: string, rec: object}>, reordered: string[], meta: string[], type: boolean, editor_access: boolean}}
 */
export function adoptChanges(state, base, changes, force = () => false, open = () => false) {
  const out = { touched: [], removed: [], kept: [], reordered: [], meta: [], type: false, editor_access: false };
  if (!_isObj(changes)) return out;
  for (const [p] of LIST_PARTS) {
    const c = changes[p];
    if (c === undefined || c === null) continue;
    const list = state[p];
    if (!Array.isArray(list)) continue;
    if (Array.isArray(c)) {
      // A whole list: taken when this page has not changed the part since its base.
      const b = base.lists[p];
      const mine = b.recs ? false : !same(list, b.all);
      if (mine) continue;
      list.splice(0, list.length, ...c);
      base.lists[p] = _listBase(c);
      out.touched.push({ part: p, rec: null, fields: ['*'] });
      continue;
    }
    if (!_isObj(c)) continue;
    let b = base.lists[p];
    if (!b.recs) {
      if (!_keyed(list)) continue;
      base.lists[p] = b = _listBase(list);
    }
    const byId = new Map();
    for (const r of list) { const id = _idOf(r); if (id !== null) byId.set(id, r); }
    for (const r of Array.isArray(c.put) ? c.put : []) _adoptPut(p, r, list, byId, b, force, out);
    for (const id of Array.isArray(c.del) ? c.del : []) {
      const live = byId.get(id);
      const was = b.recs.get(id);
      b.recs.delete(id);
      b.order = b.order.filter((x) => x !== id);
      if (!live) continue;
      // Edited here since: kept, and pushed again as a new record.
      if (was && (editedFields(live, was).length || histChanged(live, was))) { out.kept.push({ part: p, rec: live }); continue; }
      if (!was) continue;
      // Open here, where its writer may be typing: kept with its base, as gone.
      if (open(p, id)) {
        b.recs.set(id, was);
        (b.gone || (b.gone = new Set())).add(id);
        out.kept.push({ part: p, rec: live });
        continue;
      }
      list.splice(list.indexOf(live), 1);
      byId.delete(id);
      out.removed.push(live);
    }
    if (Array.isArray(c.order)) {
      const cur = list.map(_idOf).filter((id) => b.recs.has(id) && !(b.gone && b.gone.has(id)));
      const bo = b.order.filter((id) => b.recs.has(id));
      const mineMoved = cur.length !== bo.length || cur.some((id, k) => id !== bo[k]);
      const order = c.order.filter((id) => typeof id === 'string');
      if (!mineMoved) {
        const pos = new Map(order.map((id, k) => [id, k]));
        const known = list.filter((r) => pos.has(_idOf(r))).sort((x, y) => pos.get(x.id) - pos.get(y.id));
        const rest = list.filter((r) => !pos.has(_idOf(r)));
        list.splice(0, list.length, ...known, ...rest);
        out.reordered.push(p);
      }
      b.order = order.filter((id) => b.recs.has(id));
    }
  }
  _adoptMeta(state, base, changes.meta, out);
  if (typeof changes.type === 'string') {
    if (state.type === base.type || force('type', null)) { state.type = changes.type; out.type = true; }
    base.type = changes.type;
  }
  if (Array.isArray(changes.editor_access)) {
    if (same(state.editor_access, base.editor_access)) { state.editor_access = changes.editor_access; out.editor_access = true; }
    base.editor_access = snap(changes.editor_access);
  }
  return out;
}

/**
 * A change list laid over a document as it stands (a kept push laid over the copy it
 * was made against): each `put` record taken whole, `del` removed, `order` followed
 * (records it does not name stay after, in their order). Lists are changed in place.
 */
export function applyChanges(doc, changes) {
  if (!_isObj(changes)) return doc;
  for (const [p] of LIST_PARTS) {
    const c = changes[p];
    if (c === undefined || c === null) continue;
    if (Array.isArray(c)) { doc[p] = c.slice(); continue; }
    if (!_isObj(c)) continue;
    const list = Array.isArray(doc[p]) ? doc[p] : (doc[p] = []);
    const at = new Map();
    list.forEach((r, i) => { const id = _idOf(r); if (id !== null) at.set(id, i); });
    for (const r of Array.isArray(c.put) ? c.put : []) {
      if (!_isObj(r)) continue;
      const { _was, ...rec } = r;
      const id = _idOf(rec);
      if (id === null) continue;
      if (at.has(id)) list[at.get(id)] = rec;
      else { at.set(id, list.length); list.push(rec); }
    }
    if (Array.isArray(c.del) && c.del.length) {
      const gone = new Set(c.del);
      const kept = list.filter((r) => !gone.has(_idOf(r)));
      list.splice(0, list.length, ...kept);
    }
    if (Array.isArray(c.order)) {
      const pos = new Map(c.order.map((id, k) => [id, k]));
      const known = list.filter((r) => pos.has(_idOf(r))).sort((x, y) => pos.get(x.id) - pos.get(y.id));
      const rest = list.filter((r) => !pos.has(_idOf(r)));
      list.splice(0, list.length, ...known, ...rest);
    }
  }
  const m = changes.meta;
  if (_isObj(m)) {
    if (!_isObj(doc.meta)) doc.meta = {};
    for (const [k, v] of Object.entries(_isObj(m.put) ? m.put : {})) doc.meta[k] = v;
    for (const k of Array.isArray(m.del) ? m.del : []) delete doc.meta[k];
  }
  if (typeof changes.type === 'string') doc.type = changes.type;
  if (Array.isArray(changes.editor_access)) doc.editor_access = changes.editor_access.slice();
  return doc;
}
