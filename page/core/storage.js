// Save funnel and local storage.
// Every edit of the pile ends in save(), which decides where the change goes: nowhere
// in a read-only view, to the cloud push for a cloud project, to the local overlay for
// any other project, and to the linked folder whenever one is linked.
// The overlay is the whole pile: serialising it at every keystroke of a long novel
// costs more than a frame, so its write waits for a short quiet spell (and never more
// than a couple of seconds while typing goes on), and is made at once whenever the page
// is hidden or left, a project is switched, exported or deleted, and before the stored
// overlay is read. A crash loses at most that spell.
// A long pile (past PILE_FROM characters, or once kept so) is kept card by card in
// IndexedDB instead (pilestore.js), its versions apart, and each write carries only
// what changed; the mark zemq:pile:<key> says where it is. The older single value of
// such a pile is read until the first card-by-card write has been kept, then removed.
// Local storage holds about five million characters. A value it refuses is kept in the
// page's IndexedDB store under the same key instead, read back from a copy in memory
// filled at start-up; the lasting warning shows only when that write fails too.
import { S } from './state.js';
import { flash, flashCount, alertT } from './kit.js';
import { isDiskFile, isCloudFile } from './model.js';
import { isViewer } from './roles.js';
import { emit, ask } from './hooks.js';
import { tr } from './lang.js';
import { pileOk, pileWrite, pileRead, pileDrop, pileClear, pileOwed, pileVersions, pileFocus, pileUnfocus } from './pilestore.js';
import { idbOpener } from './idbopen.js';

const STORE_FULL = '⚠ Stockage local plein : ce projet n’est plus enregistré sur cet ordinateur. Exporte-le (📤 Exporter .json) ou lie un dossier (📂 Projets).';
const ASIDE_MSG = 'Une copie locale illisible a été mise de côté, sans être écrasée, sous la clé :';

/** Overlay key of a project key. */
export const OVR = (file) => 'zemq:ovr:' + file;

/** Raw text under `key`, or null when absent or storage is unreachable. */
export function lsRaw(key) {
  if (_ovrPending && key === OVR(_ovrPending.key)) projFlush();
  if (_spill.has(key)) return _spill.get(key);
  try { return localStorage.getItem(key); } catch (_) { return null; }
}

/** Every stored key: local storage's and those kept in IndexedDB. */
export function lsKeys() {
  const out = new Set(_spill.keys());
  try {
    for (let i = 0; i < localStorage.length; i++) {
      const k = localStorage.key(i);
      if (k != null) out.add(k);
    }
  } catch (_) { /* storage closed: what IndexedDB holds */ }
  return [...out];
}

/** Parsed JSON under `key`; null when the key is absent or its text does not parse. */
export function lsGet(key) {
  const t = lsRaw(key);
  if (t == null) return null;
  try { return JSON.parse(t); } catch (_) { return null; }
}

/**
 * Stores `text` under `key`. Returns false when storage refuses it (full, or closed);
 * true when local storage took it, or when it went on to IndexedDB, whose answer comes
 * later: `lsOutcome(key)` gives it. With `warn` a refusal (IndexedDB's included) raises
 * the lasting "storage full" warning, which stays up until every key that was refused
 * has been written again (or removed).
 */
export function lsPut(key, text, warn = true) {
  const r = _put(key, String(text), warn);
  _last.set(key, r);
  return r !== false;
}

/**
 * Promise of the real outcome of the latest write of `key`: true once it is kept (in
 * local storage, or in IndexedDB once IndexedDB has answered), false when refused.
 */
export function lsOutcome(key) {
  const r = _last.get(key);
  return r instanceof Promise ? r : Promise.resolve(r !== false);
}

// Outcome of the latest write of each key: true, false, or IndexedDB's answer to come.
const _last = new Map();

function _put(key, text, warn) {
  if (_spillLate) _spillLate.add(key);
  // A key kept in IndexedDB stays there, unless IndexedDB refused it last time.
  if (_spill.has(key) && !_spillFailed.has(key)) return _spillPut(key, text, warn);
  try {
    localStorage.setItem(key, text);
  } catch (e) {
    if (_quota(e) && _idbOk()) return _spillPut(key, text, warn);
    console.warn('[storage] écriture refusée', key, e && e.name);
    if (warn) { _refused.add(key); _storeWarn(); }
    return false;
  }
  if (_spill.has(key)) _spillDrop(key);
  if (_refused.delete(key)) _storeWarn();
  return true;
}

export function lsDel(key) {
  if (_ovrPending && key === OVR(_ovrPending.key)) _ovrCancel();
  // The overlay gone, or its mark: so are its cards kept in IndexedDB.
  const pk = key.startsWith('zemq:ovr:') ? key.slice(9) : key.startsWith(PILE_MARK) ? key.slice(PILE_MARK.length) : null;
  if (pk != null && pileMarked(pk)) {
    try { localStorage.removeItem(PILE_MARK + pk); } catch (_) { /* the records go anyway */ }
    pileDrop(pk);
  }
  _last.delete(key);
  if (_spillLate) _spillLate.add(key);
  try { localStorage.removeItem(key); } catch (_) { /* nothing to undo */ }
  if (_spill.has(key)) _spillDrop(key);
  if (_refused.delete(key)) _storeWarn();
}

function _spillDrop(key) {
  _spill.delete(key);
  _spillFailed.delete(key);
  _spillSeq.set(key, (_spillSeq.get(key) || 0) + 1);
  _tx('readwrite', (st, tx, resolve, reject) => {
    st.delete(key);
    tx.oncomplete = () => resolve();
    tx.onerror = () => reject(tx.error);
  }).catch((e) => console.warn('[storage] effacement IndexedDB', key, e));
}

// ---- Values local storage refused, kept in IndexedDB ("zemq-db", store "kv") under
// the same key as { lsv: text, at: time }. A key once there stays there (writing it
// back to local storage would only bounce between the two); once its value is safely
// in IndexedDB, the stale copy in local storage is removed, which also frees the room.
// So a key found in both places is newest in IndexedDB.
// Opening IndexedDB costs a few hundred milliseconds at start, so it is only waited for
// when the mark below says that something was ever kept there; the mark is set before
// the first value goes (or, when local storage has no room even for it, in the same
// task as IndexedDB's answer), so no value is there without it.
const SPILL_MARK = 'zemq:spill';

const _spill = new Map(); // key -> text
const _spillSeq = new Map(); // key -> number of the latest write, to drop stale answers
const _spillFailed = new Set(); // keys whose latest write IndexedDB refused too
let _spillRead = null;
// Keys written or removed while the start-up read is on its way: what that read brings
// of them is older and must not shadow them.
let _spillLate = new Set();

const _quota = (e) => !!e && (e.name === 'QuotaExceededError' || e.code === 22 || e.code === 1014
  || e.name === 'NS_ERROR_DOM_QUOTA_REACHED');
const _idbOk = () => typeof indexedDB !== 'undefined';
const _isSpillRec = (v) => !!v && typeof v === 'object' && typeof v.lsv === 'string';

function _marked() {
  try { return localStorage.getItem(SPILL_MARK) === '1'; } catch (_) { return false; }
}

function _markNow() {
  if (_marked()) return true;
  try { localStorage.setItem(SPILL_MARK, '1'); return true; } catch (_) { return false; }
}

// Once the value is safely in IndexedDB: when local storage had no room even for the
// mark, the key's own copy there (older than the value just kept) gives the room. Its
// removal waits for IndexedDB's answer, so a refusal there still leaves that copy.
function _markAfter(key) {
  if (_markNow()) return true;
  try { localStorage.removeItem(key); localStorage.setItem(SPILL_MARK, '1'); return true; } catch (_) { return false; }
}

// Resolves true once IndexedDB holds the value, false when it (or the mark) is refused.
function _spillPut(key, text, warn) {
  _markNow();
  _spillFailed.delete(key);
  _spill.set(key, text);
  const seq = (_spillSeq.get(key) || 0) + 1;
  _spillSeq.set(key, seq);
  const refuse = (e) => {
    if (_spillSeq.get(key) !== seq) return false;
    _spillFailed.add(key);
    console.warn('[storage] écriture refusée (IndexedDB aussi)', key, e && e.name);
    if (warn) { _refused.add(key); _storeWarn(); }
    return false;
  };
  return idbSet(key, { lsv: text, at: Date.now() }).then(() => {
    // Without the mark the next start would not look in IndexedDB.
    if (!_markAfter(key)) return refuse({ name: 'marque' });
    if (_spillSeq.get(key) !== seq) return true;
    try { localStorage.removeItem(key); } catch (_) { /* stays shadowed by the kept value */ }
    if (_refused.delete(key)) _storeWarn();
    return true;
  }, refuse);
}

/**
 * Reads the values kept in IndexedDB into memory, once; resolves when done (also when
 * IndexedDB cannot be opened, or after `ms` when it does not answer: each caller says
 * how long it may wait, a long book's record takes seconds to read back).
 */
export function spillLoad(ms = 3000) {
  if (!_spillRead) {
    const read = _idbOk() && _marked() ? _tx('readonly', (st, _t, resolve, reject) => {
      const keys = st.getAllKeys();
      const vals = st.getAll();
      vals.onsuccess = () => resolve([keys.result, vals.result]);
      vals.onerror = () => reject(vals.error);
    }).then(([keys, vals]) => {
      const stale = [];
      keys.forEach((k, i) => {
        if (typeof k !== 'string' || !_isSpillRec(vals[i])) return;
        if (_spillLate.has(k)) { if (!_spill.has(k)) stale.push(k); return; }
        if (!_spill.has(k)) _spill.set(k, vals[i].lsv);
      });
      // A copy left in local storage by an interrupted move is older: let it go.
      for (const k of _spill.keys()) { if (!_spillLate.has(k)) try { localStorage.removeItem(k); } catch (_) { /* shadowed anyway */ } }
      // Rewritten in local storage meanwhile: the copy there would shadow it at the next start.
      if (stale.length) {
        _tx('readwrite', (st, tx, resolve, reject) => {
          for (const k of stale) st.delete(k);
          tx.oncomplete = () => resolve();
          tx.onerror = () => reject(tx.error);
        }).catch((e) => console.warn('[storage] effacement IndexedDB', e));
      }
    }) : Promise.resolve();
    _spillRead = read.catch((e) => console.warn('[storage] IndexedDB illisible', e)).finally(() => { _spillLate = null; });
  }
  return Promise.race([_spillRead, new Promise((r) => setTimeout(r, ms))]);
}

/** Empties local storage and the values kept in IndexedDB. */
export function lsClear() {
  _ovrCancel();
  try { localStorage.clear(); } catch (_) { /* closed */ }
  pileClear();
  const keys = [..._spill.keys()];
  _spill.clear();
  if (!keys.length || !_idbOk()) return Promise.resolve();
  return _tx('readwrite', (st, tx, resolve, reject) => {
    for (const k of keys) st.delete(k);
    tx.oncomplete = () => resolve();
    tx.onerror = () => reject(tx.error);
  }).catch(() => {});
}

const _refused = new Set();
let _warnOn = false;
function _storeWarn() {
  const on = _refused.size > 0;
  if (on === _warnOn) return;
  _warnOn = on;
  const el = typeof document !== 'undefined' && document.getElementById('storeWarn');
  if (el) {
    el.textContent = on ? tr(STORE_FULL) : '';
    el.hidden = !on;
  }
  if (on) flash(STORE_FULL);
}

/** True while the lasting "storage full" warning is up. */
export const storeFull = () => _warnOn;

/**
 * Reads a stored record that the page would otherwise overwrite at its next save.
 * A text that is present but unreadable (not JSON, or not what `ok` accepts) is moved
 * aside under a key of its own and the writer is told, so the broken copy survives.
 * Returns the parsed value, or null when absent or moved aside.
 */
export function lsGetKept(key, ok = Array.isArray) {
  const t = lsRaw(key);
  if (t == null) return null;
  let v;
  try { v = JSON.parse(t); } catch (_) { v = undefined; }
  if (v !== undefined && ok(v)) return v;
  const aside = 'zemq:aside:' + Date.now() + ':' + key;
  if (!lsPut(aside, t, false)) {
    // Cannot keep a copy: leave the original in place rather than lose it.
    console.warn('[storage] copie illisible laissée en place', key);
    return null;
  }
  lsDel(key);
  console.warn('[storage] copie illisible mise de côté', key, '→', aside);
  alertT(tr(ASIDE_MSG) + ' ' + aside);
  return null;
}

/**
 * File-name stem: compatibility decomposition, accents dropped, lower case, runs of
 * anything but a-z0-9 become one "-", trimmed of "-"; "projet" when nothing is left.
 */
export function slug(s) {
  const r = String(s == null ? '' : s)
    .normalize('NFKD')
    .replace(/[\u0300-\u036f]/g, '')
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-+|-+$/g, '');
  return r || 'projet';
}

/** Header project menu button shows the dirty mark while local copies are ahead. */
export function dirtyUI() {
  const b = typeof document !== 'undefined' && document.getElementById('projMenuBtn');
  if (b) b.classList.toggle('dirty', !!(S.projDirty || S.indexDirty));
}

// The overlay write owed: the key and the pile (the array itself: a later load
// replaces S.beats, not this one) and the time of the last save.
let _ovrPending = null;
let _ovrTimer = null;
let _ovrSince = 0;
const OVR_QUIET = 400;
const OVR_MAX = 2000;

// A local project being opened whose pile has not come yet: {from, to, beats}.
let _leaving = null;

/** Marks the pile on the page as still `from`'s while `to` is read (null once it came). */
export function pileLeaving(from, to) {
  // The project being opened reads first; the one left reads its versions after.
  if (to) pileFocus(to);
  // A second switch before the first pile came: the pile is still the first one's.
  if (to && _leaving && _leaving.beats === S.beats) from = _leaving.from;
  _leaving = to ? { from, to, beats: S.beats } : null;
}

function _ovrCancel() {
  clearTimeout(_ovrTimer);
  _ovrTimer = null;
  _ovrPending = null;
}

/**
 * Writes the owed overlay now (the page is hidden or left, a project switches, or the
 * stored overlay is about to be read). Returns false when storage refused it; a value
 * that went on to IndexedDB counts as kept here, and its answer is shown when it comes.
 */
export function projFlush() {
  const p = _ovrPending;
  _ovrCancel();
  if (!p) return true;
  // The overlay of a folder project is never read back (its file is the copy that
  // counts), so a refusal there loses nothing and raises no warning.
  const disk = isDiskFile(p.key);
  const key = OVR(p.key);
  const ok = _pileFor(p) ? _pileSave(p, key, !disk) : lsPut(key, JSON.stringify(p.beats), !disk);
  const settle = (kept) => {
    // The time dates the overlay it goes with: written only once that overlay is kept.
    if (kept) lsPut('zemq:uat:' + p.key, String(p.at), false);
    // A notice shown since the save (a deletion's undo hint, a warning) stays up.
    if (p.report != null && p.report === flashCount() && (kept || disk)) flash('enregistré ✓');
  };
  const r = _last.get(key);
  if (r instanceof Promise) r.then(settle);
  else settle(ok);
  return ok || disk;
}

// ---- Long piles, card by card (pilestore.js)

const PILE_MARK = 'zemq:pile:';
// About a megabyte of text: below it the whole pile is written in a few milliseconds.
const PILE_FROM = 1 << 20;

/** Whether project `key`'s overlay is kept card by card in IndexedDB. */
export function pileMarked(key) {
  try { return localStorage.getItem(PILE_MARK + key) === '1'; } catch (_) { return false; }
}

// The pile's size in characters, roughly (its texts), without serialising it.
function _sizeOver(beats, n) {
  let size = 0;
  for (const c of beats) {
    if (!c || typeof c !== 'object') continue;
    size += 200 + String(c.full || '').length + String(c.x || '').length + String(c.t || '').length;
    if (Array.isArray(c.hist)) for (const v of c.hist) size += 100 + String((v && v.full) || '').length;
    if (size > n) return true;
  }
  return false;
}

function _pileFor(p) {
  if (!pileOk()) return false;
  if (pileMarked(p.key)) return true;
  if (!_sizeOver(p.beats, PILE_FROM)) return false;
  // Without the mark the next start would not look there: the single value then.
  try { localStorage.setItem(PILE_MARK + p.key, '1'); return true; } catch (_) { return false; }
}

// Its outcome comes later, as IndexedDB's writes do: counted as kept meanwhile.
function _pileSave(p, key, warn) {
  const r = pileWrite(p.key, p.beats).then((kept) => {
    if (_last.get(key) !== r) return kept;
    if (kept) {
      // The single value it replaces, in local storage or kept in IndexedDB, goes now.
      try { localStorage.removeItem(key); } catch (_) { /* read only when the records are not */ }
      if (_spill.has(key)) _spillDrop(key);
      if (_refused.delete(key)) _storeWarn();
    } else if (warn) {
      _refused.add(key);
      _storeWarn();
    }
    return kept;
  });
  _last.set(key, r);
  return true;
}

/**
 * The cards stored as project `key`'s overlay: a promise of the array, or of null when
 * none is stored. `read` reads the single value (the caller's own rule for an
 * unreadable one); a pile kept card by card is read from IndexedDB first.
 */
export function ovrCards(key, read = (k) => lsGet(k)) {
  const k = OVR(key);
  if (_ovrPending && _ovrPending.key === key) projFlush();
  if (!pileMarked(key) || !pileOk()) return Promise.resolve(read(k));
  return pileRead(key).then((cards) => (cards ? cards : read(k)), (e) => {
    console.warn('[storage] cartouches IndexedDB illisibles', key, e);
    alertT(tr(ASIDE_MSG) + ' ' + PILE_MARK + key);
    return null;
  });
}

/**
 * Resolves once the open pile's cards hold their versions (a long pile opens without
 * them): true, or false when they could not be read. What reads versions over the
 * whole pile (an export, the folder write, the history view) waits for it. `beats`:
 * cards of project `key` taken from the page before (their versions are put in too).
 */
export function versionsReady(key = S.loadedKey, beats = S.beats, idle = false) {
  if (!key) return Promise.resolve(true);
  if (!pileOwed(key)) {
    const apart = ask('pile.versions');
    return apart && apart.owed(key) ? apart.ready() : Promise.resolve(true);
  }
  let merged = 0;
  return pileVersions(key, beats, idle, (n) => { merged = n; }).then((ok) => {
    if (!ok || S.loadedKey !== key || S.beats !== beats) return ok;
    // Versions taken into a list of a card's own before these came are stored with them
    // now; otherwise the store holds them already and the pile is not made owed again.
    if (merged && !S.RO) projSave();
    emit('pile:versions');
    return ok;
  });
}

/** Whether the open pile still waits for its versions. */
export function versionsOwed() {
  if (!S.loadedKey) return false;
  if (pileOwed(S.loadedKey)) return true;
  const apart = ask('pile.versions');
  return !!apart && apart.owed(S.loadedKey);
}

/** Reads the open pile's versions once the page is idle (a long pile opens without them). */
export function versionsLater() {
  const key = S.loadedKey;
  if (!key) return;
  if (!pileOwed(key)) {
    // Nothing of its own to read: what the switch to it held back goes on once idle.
    _whenIdle(() => pileUnfocus(key));
    return;
  }
  _whenIdle(() => { if (S.loadedKey === key) versionsReady(key, S.beats, true); else pileUnfocus(key); });
}

function _whenIdle(fn) {
  if (typeof requestIdleCallback === 'function') requestIdleCallback(fn, { timeout: 2000 });
  else setTimeout(fn, 200);
}

/** Whether an overlay is stored (or on its way) for project `key`. */
export const ovrStored = (key) => pileMarked(key) || lsRaw(OVR(key)) !== null;

/**
 * Owes the local overlay of the open project: written after a short quiet spell, or at
 * once with `now`. Nothing without a project or for a cloud key. With `report`, the
 * write shows "enregistré ✓" once (and only if) it is kept, unless another notice came
 * after the save. Returns false when local storage (and IndexedDB after it) refused the
 * last write of this overlay.
 */
export function projSave(now = false, report = false) {
  let f = S.PROJ_FILE;
  // Between a switch and the new pile's arrival the pile on the page is still the one left:
  // it is kept under its own key, never over the project being opened.
  if (_leaving && _leaving.to === f && _leaving.beats === S.beats) f = _leaving.from;
  if (!f || isCloudFile(f)) return true;
  if (_ovrPending && (_ovrPending.key !== f || _ovrPending.beats !== S.beats)) projFlush();
  const t = Date.now();
  if (!_ovrPending) _ovrSince = t;
  // `report`: the count of notices at the latest save that asked for one.
  const asked = report ? flashCount() : _ovrPending ? _ovrPending.report : null;
  _ovrPending = { key: f, beats: S.beats, at: t, report: asked };
  S.projDirty = true;
  dirtyUI();
  if (now) return projFlush();
  clearTimeout(_ovrTimer);
  _ovrTimer = setTimeout(projFlush, Math.max(0, Math.min(OVR_QUIET, _ovrSince + OVR_MAX - t)));
  return isDiskFile(f) || !_refused.has(OVR(f));
}

/** Writes what is owed when the page is hidden or left (installed once at start-up). */
export function saveInit() {
  const flush = () => {
    try { projFlush(); } catch (e) { console.warn('[storage] écriture au départ', e); }
  };
  document.addEventListener('visibilitychange', () => { if (document.visibilityState === 'hidden') flush(); });
  window.addEventListener('pagehide', flush);
  window.addEventListener('beforeunload', flush);
}

/** Writes the local project list. Returns false when local storage refused it. */
export function idxSave() {
  const ok = lsPut('zemq:idx', JSON.stringify(S.PROJ_LIST));
  if (ok) {
    S.indexDirty = true;
    dirtyUI();
  }
  return ok;
}

/**
 * The one call after any change to the pile or a card. Read-only views and viewers
 * store nothing. The folder write is scheduled first, for every kind of project; a
 * cloud project then schedules its push; any other project writes its overlay.
 * "enregistré ✓" shows only once something was actually kept: for a local project,
 * when its overlay write is made and storage (or IndexedDB) has taken it.
 */
export function save() {
  if (S.RO) return;
  if (isViewer()) return;
  const f = S.PROJ_FILE;
  // A cloud project that is loading or could not be opened holds nothing to keep.
  if (S.CLOUD && isCloudFile(f) && !S.cloudReady) {
    flash('⚠ projet non chargé — rien n’est enregistré');
    return;
  }
  // The folder write and the push are scheduled first.
  emit('project:changed', { push: true, file: true });
  if (isCloudFile(f)) {
    flash('enregistré ✓');
    return;
  }
  // The time of this save reaches zemq:uat:<key> with the overlay it dates.
  if (f) projSave(false, true);
}

/**
 * One-time move of an older storage layout into overlays. Never replaces an existing
 * overlay and never adds list entries; any error leaves the flag unset so it runs again.
 */
export function storageMigrate() {
  try {
    if (localStorage.getItem('zemq:migrated2')) return;
    const old = lsGet('zemq');
    if (Array.isArray(old) && old.length && localStorage.getItem(OVR('nouveau-projet.js')) === null)
      localStorage.setItem(OVR('nouveau-projet.js'), JSON.stringify(old));
    const meta = lsGet('zemq:meta');
    if (meta && Array.isArray(meta.list)) {
      for (const e of meta.list) {
        const cards = lsGet('zemq:p:' + (e && e.id));
        const k = OVR(slug(e && e.name) + '.js');
        if (Array.isArray(cards) && cards.length && localStorage.getItem(k) === null)
          localStorage.setItem(k, JSON.stringify(cards));
      }
    }
    localStorage.setItem('zemq:migrated2', '1');
  } catch (_) { /* runs again at the next start */ }
}

// ---- Key-value store in IndexedDB: one connection, opened on first use and kept.

/** Promise of the open connection to "zemq-db" v1 (store "kv" made on upgrade). */
export const idb = idbOpener('zemq-db', ['kv']);

function _tx(mode, run) {
  return idb().then((db) => new Promise((resolve, reject) => {
    let tx;
    try { tx = db.transaction('kv', mode); } catch (e) { idb.reset(); reject(e); return; }
    run(tx.objectStore('kv'), tx, resolve, reject);
  }));
}

/** Stores `value` (structured clone) under `key`; resolves when the write completes. */
export function idbSet(key, value) {
  return _tx('readwrite', (st, tx, resolve, reject) => {
    st.put(value, key);
    tx.oncomplete = () => resolve();
    tx.onerror = () => reject(tx.error);
    tx.onabort = () => reject(tx.error);
  });
}

/** Value stored under `key` (undefined when absent). */
export function idbGet(key) {
  return _tx('readonly', (st, _tx2, resolve, reject) => {
    const rq = st.get(key);
    rq.onsuccess = () => resolve(rq.result);
    rq.onerror = () => reject(rq.error);
  });
}
