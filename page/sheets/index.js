// Front door of the story sheets: the records of the open project, their normalisers
// and their saves. The dialogs and the chronology frieze come with this subsystem.
import { S, flash } from '../core/index.js';
import { isCloudFile, syncSchedule, curCloudId } from '../cloud/index.js';
import * as store from '../store/index.js';

// The folder store is built later; until it is, no folder is linked and a folder
// write has nothing to do, which is what its scheduler does in that case.
const _dsSchedule = () => { if (typeof store.dsSchedule === 'function') store.dsSchedule(); };

const _rid = (pre) => pre + Math.random().toString(36).slice(2, 9).padEnd(7, '0');
const _str = (x) => (x == null ? '' : x);
const _obj = (o) => (o && typeof o === 'object' ? o : {});
const _key = () => S.PROJ_FILE || 'default';

const CHAR_TEXT = ['portrait', 'name', 'alias', 'age', 'job', 'role', 'looks', 'marks', 'qualities',
  'flaws', 'blindFlaws', 'fears', 'values', 'voice', 'tics', 'tastes', 'want', 'need', 'wound', 'lie', 'relations'];

export function normChar(o) {
  o = _obj(o);
  const c = { id: o.id || _rid('ch') };
  for (const k of CHAR_TEXT) c[k] = _str(o[k]);
  c.depth = Number(o.depth) || 0;
  c.arc = Number(o.arc) || 0;
  c.secrets = !!o.secrets;
  c.items = (Array.isArray(o.items) ? o.items : []).map((it) => {
    it = _obj(it);
    return { id: it.id || _rid('it'), type: it.type || 'fait', text: _str(it.text) };
  });
  c.intents = (Array.isArray(o.intents) ? o.intents : []).map((it) => {
    it = _obj(it);
    return { id: it.id || _rid('in'), text: _str(it.text) };
  });
  return c;
}

export function normObject(o) {
  o = _obj(o);
  return {
    id: o.id || _rid('ob'), name: _str(o.name), cat: o.cat || 'objet', desc: _str(o.desc),
    origin: _str(o.origin), holder: _str(o.holder), role: _str(o.role), secrets: _str(o.secrets),
  };
}

export function normTLE(o) {
  o = _obj(o);
  return {
    id: o.id || _rid('tl'), start: _str(o.start != null && o.start !== '' ? o.start : o.when), end: _str(o.end),
    title: _str(o.title), desc: _str(o.desc), color: _str(o.color),
  };
}

function _store(prefix, list) {
  try { localStorage.setItem(prefix + _key(), JSON.stringify(list)); } catch (_) { /* storage full or closed */ }
}

function _load(prefix, field, norm) {
  if (isCloudFile(S.PROJ_FILE)) {
    if (!Array.isArray(S[field])) S[field] = [];
    return;
  }
  let list = [];
  try {
    const v = JSON.parse(localStorage.getItem(prefix + _key()) || 'null');
    if (Array.isArray(v)) list = v.map(norm);
  } catch (_) { /* unreadable: an empty list */ }
  S[field] = list;
}

export function timelineSave() {
  if (S.RO) return;
  if (!isCloudFile(S.PROJ_FILE)) _store('zemq:timeline:', S.PROJ_TIMELINE);
  syncSchedule();
  _dsSchedule();
}

export function objectsSave() {
  if (S.RO) return;
  if (!isCloudFile(S.PROJ_FILE)) _store('zemq:objs:', S.PROJ_OBJECTS);
  syncSchedule();
  _dsSchedule();
}

// Characters (and the world sheet) reach the folder file with the next card write.
export function charsSave() {
  if (S.RO) return;
  if (!isCloudFile(S.PROJ_FILE)) _store('zemq:chars:', S.PROJ_CHARS);
  syncSchedule();
}

export const charsLoad = () => _load('zemq:chars:', 'PROJ_CHARS', normChar);
export const objectsLoad = () => _load('zemq:objs:', 'PROJ_OBJECTS', normObject);
export const timelineLoad = () => _load('zemq:timeline:', 'PROJ_TIMELINE', normTLE);

// With no project open each opener only says so; the sheets themselves are not built yet.
const _needProject = () => {
  if (!S.PROJ_FILE && curCloudId() == null && !S.RO) { flash('ouvre d\'abord un projet'); return true; }
  return false;
};
export function openChars() { _needProject(); }
export function openObjects() { _needProject(); }
export function openTimeline() { _needProject(); }
export function openWorld() { _needProject(); }

export function _tlPanelMarkup() { return ''; }
export function _tlWirePan() {}
