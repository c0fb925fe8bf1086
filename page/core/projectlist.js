// The local project list's entries: a free key for a title, the creation of a local
// project, the removal of a key's records, and the open project's work type.
import { S } from './state.js';
import { PROJTYPES, isDiskFile, curCloudId, isScript } from './model.js';
import { flash } from './kit.js';
import { projSave, idxSave, slug, lsPut, lsDel, lsKeys, OVR, ovrStored } from './storage.js';
import { lsRead } from './lsread.js';
import { afterLoad } from './lifecycle.js';
import { canStructure } from './roles.js';
import { emit } from './hooks.js';

const _hasType = (t) => typeof t === 'string' && Object.prototype.hasOwnProperty.call(PROJTYPES, t);
function _lsSet(k, v) {
  if (v == null) lsDel(k); else lsPut(k, v, false);
}

/** First free local key for a title: "<slug>.js", then "<slug>-2.js", "<slug>-3.js"… */
export function uniqueKey(title) {
  const base = slug(title);
  const used = new Set((S.PROJ_LIST || []).map((e) => e && e.file));
  let key = base + '.js';
  for (let n = 2; used.has(key); n++) key = `${base}-${n}.js`;
  return key;
}

/**
 * Removes every per-project local-storage record of a key ("zemq:<record>:<key>"):
 * overlay, notes, sheets, montages, view choices. A project later created under
 * the same key must start empty instead of inheriting them.
 */
export function dropProjectKeys(key) {
  if (!key) return;
  const tail = ':' + key;
  const doomed = [];
  for (const k of lsKeys()) {
    if (!k || !k.startsWith('zemq:') || !k.endsWith(tail)) continue;
    const rec = k.slice(5, k.length - tail.length);
    if (rec && !rec.includes(':')) doomed.push(k);
  }
  doomed.forEach((k) => lsDel(k));
}

/**
 * Appends a local project entry, makes it the open project with `cards` and ends
 * the load. When local storage refuses the list or the cards, everything is put
 * back as it was (the open project stays open and unchanged) and false is returned.
 */
export function localNew(entry, cards) {
  const prev = { list: S.PROJ_LIST, file: S.PROJ_FILE, beats: S.beats, type: S.CUR_TYPE, meta: S.PROJ_META };
  try {
    S.PROJ_LIST = [...(S.PROJ_LIST || []), entry];
    idxSave();
    const idx = lsRead('zemq:idx', { json: true });
    if (!Array.isArray(idx) || !idx.some((e) => e && e.file === entry.file)) throw new Error('list not stored');
    S.PROJ_FILE = entry.file;
    if (!lsPut('zemq:cur', entry.file, false)) throw new Error('key not stored');
    S.CUR_TYPE = entry.type;
    S.PROJ_META = entry.meta || {};
    S.beats = cards;
    projSave(true);
    if (!ovrStored(entry.file)) throw new Error('cards not stored');
  } catch (e) {
    console.warn('[projects] local creation failed', e);
    S.PROJ_LIST = prev.list;
    S.PROJ_FILE = prev.file;
    S.beats = prev.beats;
    S.CUR_TYPE = prev.type;
    S.PROJ_META = prev.meta;
    try { idxSave(); } catch (_) { /* the stored list may keep the entry until the next list save */ }
    _lsSet('zemq:cur', prev.file);
    _lsSet(OVR(entry.file), null);
    return false;
  }
  afterLoad();
  return true;
}

/**
 * Changes the open project's work type (JSON import, screenplay imports).
 * Returns true when applied. An unknown key changes nothing; so does a role
 * that may not change the structure, with its reason shown.
 */
export function setProjectType(t) {
  if (!_hasType(t)) return false;
  if (!canStructure()) { flash('🔒 structure réservée au propriétaire'); return false; }
  S.CUR_TYPE = t;
  const script = isScript();
  document.body.classList.toggle('script-type', script);
  if (!script && S.montageOpen) S.montageOpen = false;
  if (S.CLOUD) {
    const id = curCloudId();
    const e = (S.CLOUDPROJ || []).find((p) => p && String(p.id) === String(id));
    if (e) e.type = t;
    emit('project:changed', { push: true, file: false });
  } else if (isDiskFile(S.PROJ_FILE)) {
    emit('project:changed', { push: false, file: true });
  } else {
    const e = (S.PROJ_LIST || []).find((p) => p && p.file === S.PROJ_FILE);
    if (e) { e.type = t; idxSave(); }
  }
  return true;
}
