// Sheet records of the open project: characters, objects, the chronology's events
// and the world sheet. One normaliser per kind fixes the fields and their defaults;
// one load and one save per list decide where it lives: local storage for a local
// project, the project document (folder file, cloud copy) for the others. Every save
// also schedules the cloud push and the folder write, which carry the lists whole.
// A refused local write (portraits fill local storage quickly) is remembered so the
// dialogs can say it was not kept instead of "Enregistré". A value local storage has no
// room for goes on to IndexedDB, whose answer comes later: the state of its kind stays
// as it was until then, and the dialogs are told when it changes.
import { S, isDiskFile, lsPut, lsRead, lsOutcome, idxSave, isCloudFile, curCloudId, isViewer, emit } from '../core/index.js';
import { sheetsState } from './state.js';

const _isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);

// A text field keeps a present, non-empty stored value; numbers and flags read as
// their text, anything else (records, lists) as empty.
function _txt(v) {
  if (v == null || v === '') return '';
  if (typeof v === 'string') return v;
  if (typeof v === 'number' || typeof v === 'boolean') return String(v);
  return '';
}
const _num = (v) => {
  const n = Number(v);
  return Number.isFinite(n) ? n : 0;
};

/** A new id: the prefix and up to seven base-36 digits of a random fraction. */
const _rid = (pre) => pre + Math.random().toString(36).slice(2, 9);
export const _cid = () => _rid('ch');
export const _oid = () => _rid('ob');
export const _tid = () => _rid('tl');
const _id = (v, make) => (_txt(v) || make());

// Only an image carried inside the record may be shown: no address that would fetch
// something or run script when it lands in an image source.
const PORTRAIT = /^data:image\/(jpeg|png|webp);base64,[A-Za-z0-9+/=\s]*$/;
export const _portraitOk = (v) => typeof v === 'string' && PORTRAIT.test(v);

export const ITEM_TYPES = ['fait', 'objet', 'trait', 'relation', 'date', 'lieu'];
export const OBJ_CATS = ['arme', 'artefact', 'indice', 'document', 'objet', 'autre'];

const CHAR_TEXT_A = ['name', 'alias', 'age', 'job', 'role', 'looks', 'marks', 'qualities', 'flaws',
  'blindFlaws', 'fears', 'values', 'voice', 'tics', 'tastes', 'want', 'need', 'wound', 'lie'];

/** Any stored value in, a Character with exactly its fields out (null: a fresh one). */
export function normChar(o) {
  o = _isObj(o) ? o : {};
  const c = { id: _id(o.id, _cid), portrait: _portraitOk(o.portrait) ? o.portrait : '' };
  for (const k of CHAR_TEXT_A) c[k] = _txt(o[k]);
  c.depth = _num(o.depth);
  c.arc = _num(o.arc);
  c.secrets = !!o.secrets;
  c.relations = _txt(o.relations);
  c.items = Array.isArray(o.items) ? o.items.map(_normItem) : [];
  c.intents = Array.isArray(o.intents) ? o.intents.map(_normIntent) : [];
  return c;
}

function _normItem(it) {
  it = _isObj(it) ? it : {};
  return { id: _id(it.id, _cid), type: _txt(it.type) || 'fait', text: _txt(it.text) };
}

function _normIntent(it) {
  it = _isObj(it) ? it : {};
  return { id: _id(it.id, _cid), text: _txt(it.text) };
}

/** Any stored value in, a StoryObject out. */
export function normObject(o) {
  o = _isObj(o) ? o : {};
  return {
    id: _id(o.id, _oid), name: _txt(o.name), cat: _txt(o.cat) || 'objet', desc: _txt(o.desc),
    origin: _txt(o.origin), holder: _txt(o.holder), role: _txt(o.role), secrets: _txt(o.secrets),
  };
}

/** Any stored value in, a TimelineEvent out; an empty `start` reads the legacy `when`. */
export function normTLE(o) {
  o = _isObj(o) ? o : {};
  return {
    id: _id(o.id, _tid), start: _txt(o.start) || _txt(o.when), end: _txt(o.end),
    title: _txt(o.title), desc: _txt(o.desc), color: _txt(o.color),
  };
}

// ---- where each list lives

const KINDS = {
  chars: { prefix: 'zemq:chars:', field: 'PROJ_CHARS', norm: normChar },
  objs: { prefix: 'zemq:objs:', field: 'PROJ_OBJECTS', norm: normObject },
  timeline: { prefix: 'zemq:timeline:', field: 'PROJ_TIMELINE', norm: normTLE },
};

const _key = () => S.PROJ_FILE || 'default';
export const charsKey = () => KINDS.chars.prefix + _key();
export const objectsKey = () => KINDS.objs.prefix + _key();
export const timelineKey = () => KINDS.timeline.prefix + _key();

// A project document (folder file or cloud copy) filled the list before this load.
const _docProject = (key) => isCloudFile(key) || isDiskFile(key);

function _load(kind) {
  const { prefix, field, norm } = KINDS[kind];
  if (_docProject(S.PROJ_FILE)) {
    if (!Array.isArray(S[field])) S[field] = [];
    return;
  }
  // Unreadable: an empty list, the entry stays until the next save.
  const v = lsRead(prefix + _key(), { json: true });
  S[field] = Array.isArray(v) ? v.map(norm) : [];
}

export const charsLoad = () => _load('chars');
export const objectsLoad = () => _load('objs');
export const timelineLoad = () => _load('timeline');

/**
 * True when the sheets of the open project cannot change: the publisher's read-only
 * view, or a viewer, whose edits the service would never take.
 */
export const sheetsLocked = () => !!S.RO || isViewer();

// Kinds whose last local write was refused; the dialogs read it for their footers.
const _refused = new Set();
/** True while the last local write of `kind` ("chars", "objs", "timeline", "world") failed. */
export const sheetUnsaved = (kind) => _refused.has(kind);
const _mark = (kind, ok) => { if (ok) _refused.delete(kind); else _refused.add(kind); return ok; };

let _onSettle = null;
/** `fn()` runs whenever a write whose answer came late changed what `sheetUnsaved` says. */
export function sheetsOnSettle(fn) { _onSettle = fn; }

// Latest write of each kind, so an older answer never overrides a newer one.
const _seq = new Map();
// Marks `kind` from a write's outcome: true or false when known, or the keys whose
// latest writes decide it, once their answers are in. Returns false only for a refusal
// known now.
function _settle(kind, out) {
  const seq = (_seq.get(kind) || 0) + 1;
  _seq.set(kind, seq);
  if (!Array.isArray(out)) return _mark(kind, out);
  Promise.all(out.map(lsOutcome)).then((r) => {
    if (_seq.get(kind) !== seq) return;
    const was = sheetUnsaved(kind);
    _mark(kind, r.every(Boolean));
    if (sheetUnsaved(kind) !== was && _onSettle) _onSettle();
  });
  return true;
}

function _save(kind) {
  if (sheetsLocked()) return false;
  const { prefix, field } = KINDS[kind];
  const key = S.PROJ_FILE;
  const k = prefix + _key();
  const text = () => JSON.stringify(Array.isArray(S[field]) ? S[field] : []);
  let out = true;
  // A folder project's copy here is never read back (its file counts): no warning.
  if (isDiskFile(key)) lsPut(k, text(), false);
  else if (!isCloudFile(key)) out = lsPut(k, text()) ? [k] : false;
  emit('project:changed', { push: true, file: true });
  return _settle(kind, out);
}

/** Stores the characters; false when nothing may change or local storage refused them. */
export const charsSave = () => _save('chars');
/** Stores the objects; false as for `charsSave`. */
export const objectsSave = () => _save('objs');
/** Stores the chronology; false as for `charsSave`. */
export const timelineSave = () => _save('timeline');

// ---- what the current view shows

export function curChars() {
  if (S.RO) return Array.isArray(S.RO_CHARS) ? S.RO_CHARS : [];
  return S.PROJ_CHARS;
}
export function _curObjects() {
  if (S.RO) return Array.isArray(sheetsState.RO_OBJECTS) ? sheetsState.RO_OBJECTS : [];
  return S.PROJ_OBJECTS;
}
export function _curTimeline() {
  if (S.RO) return Array.isArray(sheetsState.RO_TIMELINE) ? sheetsState.RO_TIMELINE : [];
  return S.PROJ_TIMELINE;
}

/** The world sheet shown; for the open project it is made in its meta when missing. */
export function curWorld() {
  if (S.RO) return _isObj(S.RO_WORLD) ? S.RO_WORLD : {};
  if (!_isObj(S.PROJ_META)) S.PROJ_META = {};
  if (!_isObj(S.PROJ_META.world)) S.PROJ_META.world = {};
  return S.PROJ_META.world;
}

/**
 * One world field typed in the dialog. A local project keeps its world in its entry
 * of the project list; every project then goes the characters' way (push, folder).
 * Returns false when nothing may change or a local write was refused.
 */
export function worldField(k, v) {
  if (sheetsLocked()) return false;
  curWorld()[k] = v == null ? '' : String(v);
  let out = true;
  if (!(S.CLOUD && curCloudId() != null)) {
    const e = (S.PROJ_LIST || []).find((p) => p && p.file === S.PROJ_FILE);
    if (e) {
      e.meta = S.PROJ_META;
      out = idxSave() ? ['zemq:idx'] : false;
    }
  }
  const chars = charsSave();
  return _settle('world', out) && chars;
}

// Their former names, which callers outside the page still use.
export { curChars as _curChars, curWorld as _curWorld };
