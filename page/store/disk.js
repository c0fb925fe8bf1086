// The disk store: projects as whole "<slug>.vellora.json" files in one folder the
// writer picks. Two engines: the host's bridge (a folder path, remembered across runs)
// and, for a page opened outside the host, the browser's directory handle.
// Every write is the whole project document. A write never replaces a file that holds
// another project: a mirror's file is checked once before its first write and then
// remembered, so that the write on hiding the window can start at once (the host only
// waits for bridge commands already running when the window goes).
import {
  S, flash, alertT, normCard, cardsSame, afterLoad, curProjType, isDiskFile, PROJTYPES, lsRead, lsPut, lsDel,
  idbGet, idbSet, projFlush, OVR, ovrCards, pileMarked, versionsReady,
} from '../core/index.js';
import { tr } from '../chrome/index.js';
import { isCloudFile, curCloudId, cloudBaseOf } from '../cloud/index.js';
import { normChar, normObject, normTLE } from '../sheets/index.js';
import { _dsSlug, _dsJoin, _dsNth, _dsDocText, _dsEntry, _dsIsProjectFile, _dsMayReplace, _dsAsideStem } from './rules.js';
import { storeState } from './state.js';

export { _dsSlug };

const TITLE = 'Dossier de mes projets Vellora';
const _arr = (v) => (Array.isArray(v) ? v : []);
const _isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
export const _dsMsg = (e) => (e && e.message) || String(e);

/** The host's bridge when it offers both groups the store uses; null outside the host. */
export function _dsBridge() {
  const b = globalThis.__BRIDGE__;
  return b && b.fs && b.dialog ? b : null;
}

/** Short description of the engine in use, for the start-up console line. */
export const _dsEngine = () => (_dsBridge() ? 'pont natif de l’hôte (persistant)' : 'File System Access API (repli)');

export const dsLinked = () => !!(S._dsPath || storeState._dsDir);

// Which folder a record speaks of: a path, or the handle's name for the browser engine.
const _dirId = () => (_dsBridge() ? 'path:' + S._dsPath : 'dir:' + (storeState._dsDir ? storeState._dsDir.name : ''));

// ---- the engines' file primitives (names are plain file names of the linked folder)

async function _exists(name) {
  const b = _dsBridge();
  if (b) return !!(await b.fs.exists(_dsJoin(S._dsPath, name)));
  try {
    await storeState._dsDir.getFileHandle(name);
    return true;
  } catch (e) {
    if (e && e.name === 'NotFoundError') return false;
    if (e && e.name === 'TypeMismatchError') return true; // a folder holds that name
    throw e;
  }
}

async function _read(name) {
  const b = _dsBridge();
  if (b) return b.fs.readTextFile(_dsJoin(S._dsPath, name));
  return (await (await storeState._dsDir.getFileHandle(name)).getFile()).text();
}

// Called without any await before it, the bridge write is posted in the caller's turn.
function _write(name, text) {
  const b = _dsBridge();
  if (b) return b.fs.writeTextFile(_dsJoin(S._dsPath, name), text);
  return (async () => {
    const h = await storeState._dsDir.getFileHandle(name, { create: true });
    const w = await h.createWritable();
    await w.write(text);
    await w.close();
  })();
}

// ---- link and relink

/** Relinks the remembered folder at start-up; true when it is linked again. */
export async function dsReconnectDir() {
  if (_dsBridge()) {
    const p = lsRead('zemq:folderpath');
    if (!p) return false;
    try {
      if (await _dsBridge().fs.exists(p)) {
        _setLinked(p, null);
        return true;
      }
    } catch (e) {
      console.warn('dsReconnect(natif)', e);
    }
    return false;
  }
  try {
    const h = await idbGet('dirhandle');
    if (!h || typeof h.queryPermission !== 'function') return false;
    if ((await h.queryPermission({ mode: 'readwrite' })) !== 'granted') return false;
    _setLinked(null, h);
    return true;
  } catch (_) {
    return false;
  }
}

/** Asks for the projects folder; true when one is linked. */
export async function dsPickFolder() {
  const b = _dsBridge();
  if (b) {
    try {
      const r = await b.dialog.open({ directory: true, multiple: false, title: TITLE });
      if (r == null || r === '') return false;
      const p = typeof r === 'string' ? r : (r && r.path) || String(r);
      _setLinked(p, null);
      lsPut('zemq:folderpath', p, false);
      flash(tr('📁 dossier lié : ') + p);
      return true;
    } catch (e) {
      alertT(tr('Erreur dossier : ') + _dsMsg(e));
      return false;
    }
  }
  try {
    const h = await window.showDirectoryPicker({ mode: 'readwrite' });
    if ((await h.requestPermission({ mode: 'readwrite' })) !== 'granted') return false;
    _setLinked(null, h);
    try { await idbSet('dirhandle', h); } catch (e) { console.warn('dsPickFolder', e); }
    flash(tr('📁 dossier lié : ') + h.name);
    return true;
  } catch (e) {
    if (e && e.name === 'AbortError') return false;
    alertT(tr('Erreur dossier : ') + _dsMsg(e));
    return false;
  }
}

function _setLinked(path, dir) {
  S._dsPath = path;
  storeState._dsDir = dir;
  _targets.clear();
}

// ---- the document of the open project

function _curId() {
  const key = S.PROJ_FILE;
  if (isDiskFile(key)) return storeState._dsOpenId == null ? null : storeState._dsOpenId;
  if (isCloudFile(key)) return key.slice(6);
  const id = curCloudId();
  return id == null ? null : id;
}

/** Display name of the open project. */
export function _dsCurName() {
  const key = S.PROJ_FILE;
  if (isDiskFile(key)) return S._dsOpenName || 'projet';
  if (isCloudFile(key)) {
    const id = key.slice(6);
    const e = (S.CLOUDPROJ || []).find((p) => p && String(p.id) === id);
    return (e && e.nom) || 'projet';
  }
  const e = (S.PROJ_LIST || []).find((p) => p && p.file === key);
  return (e && e.name) || 'projet';
}

/** A new project document of the live state, stamped now. */
export function dsCurrentDoc() {
  const disk = isDiskFile(S.PROJ_FILE);
  // A folder project keeps the type its file carries (or the one set since).
  const type = disk ? (Object.prototype.hasOwnProperty.call(PROJTYPES, S.CUR_TYPE) ? S.CUR_TYPE : 'libre') : curProjType();
  const id = _curId();
  const doc = {
    schema: 1,
    id,
    nom: _dsCurName(),
    type,
    json_data: _arr(S.beats),
    notes: _arr(S.NOTES),
    montages: _arr(S.MONTAGES),
    characters: _arr(S.PROJ_CHARS),
    objects: _arr(S.PROJ_OBJECTS),
    timeline: _arr(S.PROJ_TIMELINE),
    meta: _isObj(S.PROJ_META) ? S.PROJ_META : {},
    editor_access: _arr(S.EDITOR_ACCESS),
    updated_at: new Date().toISOString(),
  };
  // The cloud copy's time this content is based on: at the next launch the folder copy
  // may replace the cloud copy only when the cloud copy has not changed since.
  if (id != null) doc.cloud_updated_at = disk ? storeState._dsOpenBase : cloudBaseOf(S.PROJ_FILE);
  return doc;
}

// ---- which file a write goes to

// Mirror files settled this run: key -> { dir, name, nom, id }. A folder project
// always writes its own file and needs no entry.
const _targets = new Map();
const _resolving = new Map();
const OWN = (key) => 'zemq:dsown:' + key;

function _known(key, sig) {
  if (isDiskFile(key)) return S._dsOpenFile || key.slice(5);
  const t = _targets.get(String(key));
  return t && t.dir === sig.dir && t.nom === sig.nom && t.id === sig.id ? t.name : null;
}

const _sig = () => ({ dir: _dirId(), nom: _dsCurName(), id: _curId() });
const _sigKey = (s) => JSON.stringify([s.dir, s.nom, s.id]);

// The first name, from "<slug>.vellora.json" on, that is free or already holds this
// project; names another project of this run settled on are passed over.
function _resolve(key, sig) {
  const k = String(key);
  const sk = _sigKey(sig);
  const running = _resolving.get(k);
  if (running && running.sk === sk) return running.p;
  const p = (async () => {
    const own = lsRead(OWN(k), { json: true });
    const stem = _dsSlug(sig.nom);
    const taken = new Set([..._targets].filter(([o, t]) => o !== k && t.dir === sig.dir).map(([, t]) => t.name));
    for (let n = 1; n <= 999; n++) {
      const name = _dsNth(stem, n);
      if (taken.has(name)) continue;
      if (!(await _exists(name))) return name;
      let text;
      try { text = await _read(name); } catch (_) { continue; }
      if (_dsMayReplace({ id: sig.id }, text, own, sig.dir, name)) return name;
    }
    throw new Error(tr('aucun nom de fichier libre pour ') + stem);
  })();
  const entry = { sk, p };
  _resolving.set(k, entry);
  p.then((name) => {
    if (_dirId() === sig.dir) _targets.set(k, { ...sig, name });
  }, () => {}).finally(() => {
    if (_resolving.get(k) === entry) _resolving.delete(k);
  });
  return p;
}

// Settles the open mirror's file ahead of time, so that hiding the window writes at once.
function _prepare() {
  const key = S.PROJ_FILE;
  if (isDiskFile(key) || (isCloudFile(key) && !S.cloudReady)) return;
  const sig = _sig();
  if (!_known(key, sig)) _resolve(key, sig).catch(() => { /* tried again by the write */ });
}

// After a write: the mirror remembers its file (the time stamped in it proves, next
// run, that the file is still its own); a folder project's file is no one else's.
function _wrote(key, sig, name, doc) {
  if (isDiskFile(key)) return _forget(sig.dir, name);
  lsPut(OWN(String(key)), JSON.stringify({ dir: sig.dir, file: name, at: doc.updated_at }), false);
}

/** Forgets every mirror that settled on `name`: a folder project now owns that file. */
export function _dsClaim(name) {
  _forget(_dirId(), name);
}

function _forget(dir, name) {
  for (const [k, t] of _targets) if (t.dir === dir && t.name === name) _targets.delete(k);
}

// ---- writes

/** Writes the open project into the linked folder; the file name written, or false. */
export async function dsSaveCurrent(silent = false) {
  if (!dsLinked()) {
    if (!silent) flash('aucun dossier lié');
    return false;
  }
  const key = S.PROJ_FILE;
  // A cloud project still loading may leave another project's content in the live state.
  if (S.RO || (isCloudFile(key) && !S.cloudReady)) return false;
  try {
    const sig = _sig();
    const doc = dsCurrentDoc();
    // The file carries every card's versions: a long pile opens without them.
    if (!(await versionsReady(key, doc.json_data))) return false;
    const text = _dsDocText(doc);
    const name = _known(key, sig) || (await _resolve(key, sig));
    await _write(name, text);
    _wrote(key, sig, name, doc);
    // Never lowered: a save kept in the overlay while this write was on its way is newer.
    if (key) lsPut('zemq:uat:' + key, String(Math.max(Date.parse(doc.updated_at), Number(lsRead('zemq:uat:' + key)) || 0)), false);
    _folderWarn(null);
    if (!silent) flash('💾 ' + name + ' ✓');
    return name;
  } catch (e) {
    console.warn('dsSaveCurrent', e);
    _folderWarn(e);
    if (!silent) alertT(_dsWriteAlert(e));
    return false;
  }
}

// What the host's file commands answer, "failed to write <path>: <cause>", with the
// cause in the system's own stable words: told to the writer with what to do.
const WRITE_CAUSES = [
  [/No space left on device|Disk quota exceeded/i, 'le disque du dossier est plein. Libère de la place sur ce disque ou choisis un autre dossier (📁 Dossier, en bas à gauche) : l’écriture reprend à la prochaine modification.'],
  [/Read-only file system/i, 'le dossier est en lecture seule (disque protégé ou monté en lecture seule). Choisis un autre dossier (📁 Dossier, en bas à gauche) : l’écriture reprend à la prochaine modification.'],
  [/Permission denied|Operation not permitted/i, 'Vellora n’a pas le droit d’écrire dans ce dossier. Vérifie ses droits ou choisis un autre dossier (📁 Dossier, en bas à gauche) : l’écriture reprend à la prochaine modification.'],
  [/No such file or directory/i, 'le dossier lié est introuvable (disque débranché, dossier déplacé ?). Rebranche-le ou choisis un autre dossier (📁 Dossier, en bas à gauche) : l’écriture reprend à la prochaine modification.'],
];

/** A failed write told in the writer's words (translated), or the error's own text when its cause is not a known one. */
export function _dsWriteMsg(e) {
  const raw = _dsMsg(e);
  const hit = WRITE_CAUSES.find(([re]) => re.test(raw));
  return hit ? tr(hit[1]) : raw;
}

/** The alert of a failed write: the cause told, then the host's own words. */
export function _dsWriteAlert(e) {
  const said = _dsWriteMsg(e);
  const raw = _dsMsg(e);
  return tr('Écriture échouée : ') + said + (said === raw ? '' : '\n\n' + raw);
}

let _lastFail = null;

// A folder write that failed stays on screen until one goes through: the status line's
// "enregistré ✓" speaks of this computer only. The host's own words stay under "détail".
function _folderWarn(e) {
  _lastFail = e;
  let el = document.getElementById('folderWarn');
  if (!e) {
    if (el) { el.hidden = true; el.replaceChildren(); }
    return;
  }
  if (!el) {
    el = document.createElement('div');
    el.id = 'folderWarn';
    el.setAttribute('role', 'alert');
    const after = document.getElementById('storeWarn');
    if (after) after.after(el);
    else (document.getElementById('top') || document.body).append(el);
  }
  const said = _dsWriteMsg(e);
  const raw = _dsMsg(e);
  const parts = [document.createTextNode('⚠ 📁 ' + tr('Écriture échouée : ') + said)];
  if (said !== raw) {
    const more = document.createElement('details');
    const sum = document.createElement('summary');
    sum.textContent = tr('détail');
    const code = document.createElement('code');
    code.textContent = raw;
    code.setAttribute('translate', 'no');
    more.append(sum, code);
    parts.push(more);
  }
  el.replaceChildren(...parts);
  el.hidden = false;
}

/** Says the lasting folder warning again, in the language now chosen. */
export function dsWarnAgain() {
  if (_lastFail) _folderWarn(_lastFail);
}

// The live state holds `key`'s content: no load under way, no other project opened since.
const _live = (key) => key === S.PROJ_FILE && S.loadedKey === key;

const DS_QUIET = 1000;
// While typing goes on, the write is not put off past this after the first change it
// owes: with the time the write itself takes, a crash costs about two seconds at most.
const DS_MAX = 1500;

/** Writes the open project a second after the last of a burst of changes, at most 1.5 s after its first. */
export function dsSchedule() {
  if (!dsLinked()) return;
  clearTimeout(storeState._dsTimer);
  const key = S.PROJ_FILE;
  const now = Date.now();
  if (storeState._dsSince == null || storeState._dsSinceKey !== key) {
    storeState._dsSince = now;
    storeState._dsSinceKey = key;
  }
  storeState._dsTimer = setTimeout(() => {
    storeState._dsTimer = null;
    storeState._dsSince = null;
    if (_live(key)) dsSaveCurrent(true);
  }, Math.max(0, Math.min(DS_QUIET, storeState._dsSince + DS_MAX - now)));
  _prepare();
}

/** Writes at once (window hidden or page left); the write starts before this returns. */
export function dsFlush() {
  clearTimeout(storeState._dsTimer);
  storeState._dsTimer = null;
  storeState._dsSince = null;
  if (!dsLinked() || !_live(S.PROJ_FILE)) return Promise.resolve(false);
  return dsSaveCurrent(true);
}

// ---- listing and loading

/** The project files of the linked folder, in the folder's order. */
export async function dsList() {
  const out = [];
  try {
    const b = _dsBridge();
    if (b && S._dsPath) {
      const entries = await b.fs.readDir(S._dsPath);
      for (const en of _arr(entries)) {
        if (!en || en.isDirectory || !_dsIsProjectFile(en.name)) continue;
        let text;
        try { text = await b.fs.readTextFile(_dsJoin(S._dsPath, en.name)); } catch (_) { continue; }
        const e = _dsEntry(en.name, text);
        if (e) out.push(e);
      }
    } else if (!b && storeState._dsDir) {
      for await (const [name, h] of storeState._dsDir.entries()) {
        if (h.kind !== 'file' || !_dsIsProjectFile(name)) continue;
        let file;
        let text;
        try { file = await h.getFile(); text = await file.text(); } catch (_) { continue; }
        const e = _dsEntry(name, text);
        if (e) out.push({ ...e, mtime: file.lastModified });
      }
    }
  } catch (e) {
    console.warn('dsList', e);
  }
  return out;
}

// Every value a load sets, built before anything changes; throws on a document that
// cannot be a project.
function _docState(doc, name) {
  if (!_isObj(doc)) throw new Error(tr('ce fichier n’est pas un projet'));
  const cards = doc.json_data;
  if (cards != null && !Array.isArray(cards)) throw new Error(tr('json_data n’est pas une liste'));
  return {
    nom: typeof doc.nom === 'string' && doc.nom ? doc.nom : name,
    id: doc.id == null ? null : doc.id,
    type: Object.prototype.hasOwnProperty.call(PROJTYPES, doc.type) ? doc.type : 'libre',
    beats: _arr(cards).map(normCard),
    NOTES: _arr(doc.notes),
    MONTAGES: _arr(doc.montages),
    PROJ_CHARS: _arr(doc.characters).map(normChar),
    PROJ_OBJECTS: _arr(doc.objects).map(normObject),
    PROJ_TIMELINE: _arr(doc.timeline).map(normTLE),
    PROJ_META: _isObj(doc.meta) ? doc.meta : {},
    EDITOR_ACCESS: _arr(doc.editor_access),
    base: doc.cloud_updated_at == null ? null : String(doc.cloud_updated_at),
  };
}

function _loadFailed(e) {
  console.warn('dsLoadFile', e);
  alertT(tr('Lecture échouée : ') + _dsMsg(e));
  return false;
}

/**
 * Loads the file `name` under `key` (a folder key by default; the launch rule loads a
 * cloud project's copy under its cloud key). A file that cannot be read leaves the open
 * project, its key and its file untouched.
 */
export async function dsLoadFile(name, key = 'disk:' + name) {
  if (!dsLinked()) return false;
  let st;
  let doc;
  try {
    doc = JSON.parse(await _read(name));
    st = _docState(doc, name);
  } catch (e) {
    return _loadFailed(e);
  }
  try {
    // The project being left takes its owed write with it (its state is still live here).
    if (storeState._dsTimer) dsFlush();
    projFlush();
    // A long overlay is kept card by card in IndexedDB: read it there (the one wait).
    const kept = isDiskFile(key) && pileMarked(key) ? await ovrCards(key) : undefined;
    const local = isDiskFile(key) ? _newerOverlay(key, st.beats, doc.updated_at, kept) : null;
    if (local) st.beats = local;
    S.PROJ_FILE = key;
    lsPut('zemq:cur', key, false);
    if (isDiskFile(key)) {
      S._dsOpenFile = name;
      storeState._dsOpenId = st.id;
      S._dsOpenType = st.type;
      storeState._dsOpenBase = st.base;
      _dsClaim(name);
    } else {
      S.cloudBase = st.base == null ? null : { key, at: st.base };
    }
    S._dsOpenName = st.nom;
    for (const f of ['beats', 'NOTES', 'MONTAGES', 'PROJ_CHARS', 'PROJ_OBJECTS', 'PROJ_TIMELINE', 'PROJ_META', 'EDITOR_ACCESS']) S[f] = st[f];
    S.sel = null;
    S.projDirty = false;
    afterLoad();
    if (!local) {
      flash('📂 ' + st.nom + tr(' chargé'));
      return true;
    }
    flash('📂 ' + st.nom + tr(' chargé') + ' — ' + tr('modifs locales reprises, plus récentes que le fichier : écrites dans le dossier'));
    dsSaveCurrent(true);
    return true;
  } catch (e) {
    return _loadFailed(e);
  }
}

/**
 * The cards a folder project's overlay holds when they differ from its file's and were
 * saved after that file was written (a crash, or writes that failed), else null. The
 * overlay's time is that of the last save it holds; a file without a time of its own
 * was written by someone else, and wins, as does any file written later (elsewhere too).
 */
function _newerOverlay(key, fileCards, fileAt, kept) {
  const ovr = kept !== undefined ? kept : lsRead(OVR(key), { json: true });
  if (!Array.isArray(ovr)) return null;
  const cards = ovr.map(normCard);
  if (cardsSame(cards, fileCards)) {
    lsDel(OVR(key));
    return null;
  }
  const at = Number(lsRead('zemq:uat:' + key));
  const file = typeof fileAt === 'string' ? Date.parse(fileAt) : NaN;
  return Number.isFinite(at) && Number.isFinite(file) && at > file ? cards : null;
}

/** A free file name for a new project in the linked folder. */
export async function _dsFreeName(nom) {
  const stem = _dsSlug(nom);
  for (let n = 1; n <= 999; n++) {
    const name = _dsNth(stem, n);
    if (!(await _exists(name))) return name;
  }
  throw new Error(tr('aucun nom de fichier libre pour ') + stem);
}

/** The project document of file `name`, read and parsed; throws when it cannot be. */
export async function dsReadDoc(name) {
  return JSON.parse(await _read(name));
}

// What a copy holds, in one comparable text (ids of new records aside, times aside).
function _content(st) {
  return JSON.stringify([st.beats, st.NOTES, st.MONTAGES, st.PROJ_CHARS, st.PROJ_OBJECTS, st.PROJ_TIMELINE, st.PROJ_META, st.EDITOR_ACCESS]);
}

/** Whether document `doc` holds what the live state holds. */
export function dsSameAsLive(doc) {
  let st;
  try { st = _docState(doc, ''); } catch (_) { return false; }
  const live = {
    beats: _arr(S.beats).map(normCard), NOTES: _arr(S.NOTES), MONTAGES: _arr(S.MONTAGES),
    PROJ_CHARS: _arr(S.PROJ_CHARS).map(normChar), PROJ_OBJECTS: _arr(S.PROJ_OBJECTS).map(normObject),
    PROJ_TIMELINE: _arr(S.PROJ_TIMELINE).map(normTLE), PROJ_META: _isObj(S.PROJ_META) ? S.PROJ_META : {},
    EDITOR_ACCESS: _arr(S.EDITOR_ACCESS),
  };
  return _content(st) === _content(live);
}

/**
 * Keeps document `doc` (read from file `name`) beside it as a project of its own, before
 * the cloud copy replaces that file: no cloud id, so that no launch takes it for the
 * cloud project again, and its name says what it is. Answers the side file's name.
 */
export async function dsKeepAside(name, doc) {
  const stem = _dsAsideStem(name, doc && doc.updated_at);
  for (let n = 1; n <= 999; n++) {
    const side = _dsNth(stem, n);
    if (await _exists(side)) continue;
    const nom = (typeof doc.nom === 'string' && doc.nom ? doc.nom : name) + ' (' + tr('copie du dossier') + ')';
    const { cloud_updated_at: _base, ...rest } = doc;
    await _write(side, _dsDocText({ ...rest, id: null, nom }));
    return side;
  }
  throw new Error(tr('aucun nom de fichier libre pour ') + stem);
}
