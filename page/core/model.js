// Project model: the card record and its normaliser, statuses, work types and labels,
// and the project keys (local file, folder file, cloud project) with the role each carries.
import { S } from './state.js';

// Stored in French whatever the interface language; order is the display order.
export const STATUTS = ['[ÉCRIT]', '[ESQUISSÉ]', '[À DÉVELOPPER]', '[À AJOUTER]'];

const _type = (nom, s, c) => ({ nom, s, c, g: s });
// `g` mirrors `s`: the creation dialog reads it under that name.
export const PROJTYPES = {
  livre: _type('Roman / Livre', 'Partie', 'Chapitre'),
  poesie: _type('Recueil de poésie', 'Section', 'Poème'),
  theatre: _type('Théâtre', 'Acte', 'Scène'),
  scenario: _type('Scénario', 'Séquence', 'Scène'),
  nouvelles: _type('Nouvelles', 'Partie', 'Nouvelle'),
  essai: _type('Essai', 'Partie', 'Chapitre'),
  libre: _type('Libre', 'Section', 'Cartouche'),
};

// Starter pile of the default local project; copied shallowly where used, never normalised.
export const SEED = [
  { id: 'c_starter', p: 'I', t: 'Chapitre 1', r: '', s: '[À DÉVELOPPER]', x: '', full: '' },
];

export const DEFAULT_FILE = 'nouveau-projet.js';

export function cardId() {
  try {
    const u = globalThis.crypto && globalThis.crypto.randomUUID && globalThis.crypto.randomUUID();
    if (u) return 'c_' + u;
  } catch (_) { /* fall through to the time-based id */ }
  return 'c_' + Date.now().toString(36) + Math.random().toString(36).slice(2, 10);
}

// Empty strings fall through on purpose: a blank title gives way to the legacy `title`.
export function normCard(o) {
  o = o || {};
  return {
    id: o.id || cardId(),
    p: o.p || 'I',
    t: o.t || o.title || '',
    r: o.r || '',
    s: o.s || '[À DÉVELOPPER]',
    x: o.x || '',
    full: o.full || o.texte || '',
    hist: Array.isArray(o.hist) ? o.hist : [],
    notes: Array.isArray(o.notes) ? o.notes : [],
    shared: !!o.shared,
  };
}

// Ids and versions are metadata: two piles with the same content compare equal.
function _content(c) {
  const { id, hist, ...rest } = c && typeof c === 'object' ? c : {};
  return JSON.stringify(rest);
}

export function cardsSame(a, b) {
  if (!Array.isArray(a) || !Array.isArray(b) || a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (_content(a[i]) !== _content(b[i])) return false;
  return true;
}

const _has = (k) => typeof k === 'string' && Object.prototype.hasOwnProperty.call(PROJTYPES, k);

export function _pt(t) {
  const k = t || S.CUR_TYPE;
  return PROJTYPES[_has(k) ? k : 'libre'];
}

export function groupLabel() {
  return _pt().s;
}

export function cardLabel(t) {
  return _pt(t).c;
}

/** True for the key of a project that is a file of the linked folder. */
export const isDiskFile = (k) => typeof k === 'string' && k.startsWith('disk:');

const _ls = (k) => { try { return localStorage.getItem(k); } catch (_) { return null; } };
const _json = (k) => { try { const o = JSON.parse(_ls(k) || 'null'); return o && typeof o === 'object' ? o : {}; } catch (_) { return {}; } };

/** True for the key of a cloud project ("cloud:" + its id). */
export function isCloudFile(key) {
  return typeof key === 'string' && key.startsWith('cloud:');
}

/** The open project's cloud id: from its key, else from the map of local files pushed to the cloud; null when none. */
export function curCloudId() {
  const f = S.PROJ_FILE;
  if (isCloudFile(f)) return f.slice(6);
  if (f == null) return null;
  const id = _json('zemq:cloudmap')[f];
  return id == null ? null : id;
}

/** The role a project key carries: the listed one for a cloud key, else the stored one. */
export function roleForFile(key) {
  if (isCloudFile(key)) {
    const e = (S.CLOUDPROJ || []).find((p) => p && 'cloud:' + p.id === key);
    return (e && e.role) || 'editor';
  }
  const r = _json('zemq:roles')[key];
  if (r) return r;
  return Object.prototype.hasOwnProperty.call(_json('zemq:cloudmap'), key) ? 'editor' : 'owner';
}

/** The work types written in typed blocks (screenplay, play). */
export const SCRIPT_TYPES = Object.freeze(['scenario', 'theatre']);

/** Whether the open project is a screenplay or a play. */
export function isScript() {
  return SCRIPT_TYPES.includes(S.CUR_TYPE);
}

export function curProjType() {
  const f = S.PROJ_FILE;
  let e;
  if (isCloudFile(f)) {
    const id = f.slice(6);
    e = (S.CLOUDPROJ || []).find((p) => p && String(p.id) === id);
  } else if (isDiskFile(f)) {
    // A folder project carries its own type in its file.
    return S._dsOpenType || 'libre';
  } else if (f != null) {
    e = (S.PROJ_LIST || []).find((p) => p && p.file === f);
  }
  return (e && e.type) || 'libre';
}
