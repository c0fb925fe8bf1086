// The folder store's pure rules: file names, paths, the project document's text,
// the order of the browser, the launch choice between the folder and the cloud copy,
// and which existing file a write may replace. No DOM, no bridge: node tests load it.

export const EXT = '.vellora.json';
const EXT_RE = /\.vellora\.json$/i;

/** True for a project file's name (the extension compared without case). */
export const _dsIsProjectFile = (name) => typeof name === 'string' && EXT_RE.test(name);

/**
 * File-name stem of a project name: lower case first, then canonical decomposition,
 * accents dropped, runs of anything but a-z0-9 become one "-", trimmed; "projet" when empty.
 */
export function _dsSlug(s) {
  const r = String(s == null || s === '' ? 'projet' : s)
    .toLowerCase()
    .normalize('NFD')
    .replace(/[\u0300-\u036f]/g, '')
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-+|-+$/g, '');
  return r || 'projet';
}

/** The folder, without its trailing separators, then "/", then the name. */
export function _dsJoin(folder, name) {
  return String(folder).replace(/[/\\]+$/, '') + '/' + name;
}

// File systems take at most 255 bytes in a name.
const NAME_MAX = 255;
const _bytes = (s) => new TextEncoder().encode(s).length;

/** `s` cut to at most `max` bytes of UTF-8, on a character boundary. */
export function _dsCutBytes(s, max) {
  s = String(s);
  if (_bytes(s) <= max) return s;
  let out = '';
  let n = 0;
  for (const ch of s) {
    const b = _bytes(ch);
    if (n + b > max) break;
    out += ch;
    n += b;
  }
  return out;
}

/**
 * The n-th file name tried for a stem: "<stem>.vellora.json", then "<stem>-2.vellora.json"…
 * A long stem is cut so that the whole name stays within 255 bytes; the number after
 * it keeps cut names apart.
 */
export function _dsNth(stem, n) {
  const tail = (n <= 1 ? '' : '-' + n) + EXT;
  const cut = _dsCutBytes(stem, NAME_MAX - _bytes(tail)).replace(/-+$/, '') || 'projet';
  return cut + tail;
}

/** Milliseconds of an ISO time, 0 when missing or unreadable. */
export function _dsTime(t) {
  if (t == null || t === '') return 0;
  const ms = Date.parse(t);
  return Number.isFinite(ms) ? ms : 0;
}

/** A project document as written to its file: indented by two spaces, no trailing newline. */
export const _dsDocText = (doc) => JSON.stringify(doc, null, 2);

/**
 * One listed file, or null when its text is not a project document (not JSON, or
 * not an object).
 */
export function _dsEntry(name, text) {
  let d;
  try { d = JSON.parse(text); } catch (_) { return null; }
  if (!d || typeof d !== 'object' || Array.isArray(d)) return null;
  return {
    name,
    nom: typeof d.nom === 'string' && d.nom ? d.nom : name,
    id: d.id == null ? null : d.id,
    updated_at: d.updated_at == null ? null : d.updated_at,
    base: d.cloud_updated_at == null ? null : d.cloud_updated_at,
  };
}

/** Browser order: newest `updated_at` first; undated or unreadable times last, in listing order. */
export function _dsSortList(list) {
  return list
    .map((e, i) => ({ e, i, t: _dsTime(e && e.updated_at) }))
    .sort((a, b) => {
      if (!a.t !== !b.t) return a.t ? -1 : 1;
      return b.t - a.t || a.i - b.i;
    })
    .map((x) => x.e);
}

/**
 * The launch rule: the folder copy of cloud project `id` (the newest of the listed
 * files carrying that id) when it is strictly newer than the cloud copy, else null.
 */
export function _dsPickLaunch(id, cloudUpdatedAt, list) {
  const cloudT = _dsTime(cloudUpdatedAt);
  let best = null;
  let bestT = -1;
  for (const e of list || []) {
    if (!e || e.id == null || String(e.id) !== String(id)) continue;
    const t = _dsTime(e.updated_at);
    if (t > bestT) { best = e; bestT = t; }
  }
  return best && bestT > cloudT ? best : null;
}

/**
 * Whether a write of `doc` may replace the file `name` of folder `dir`, whose text
 * is `fileText`. Only the same project may be replaced: the same cloud id, or a file
 * this very project wrote last (`own` is the record of its last write: folder,
 * file name and the time stamped in it). A file that cannot be read as a project
 * document is never replaced.
 */
export function _dsMayReplace(doc, fileText, own, dir, name) {
  let f;
  try { f = JSON.parse(fileText); } catch (_) { return false; }
  if (!f || typeof f !== 'object' || Array.isArray(f)) return false;
  if (doc.id != null && f.id != null && String(f.id) === String(doc.id)) return true;
  return !!(own && own.dir === dir && own.file === name && f.updated_at != null && own.at === f.updated_at);
}

/**
 * The launch choice between the folder copy and the cloud copy of project `id`, whose
 * list entry is `entry`: `copy` is the newest listed file carrying that id (or null);
 * `folder` says the folder copy opens. It does only when it is strictly newer than
 * the cloud copy, the cloud copy has not changed since that file was written from it
 * (the cloud time the file records, none counting as 0), and the role may push it
 * back (never a viewer).
 */
export function _dsLaunchChoice(id, entry, list) {
  const cloudT = _dsTime(entry && entry.updated_at);
  let copy = null;
  let copyT = -1;
  for (const e of list || []) {
    if (!e || e.id == null || String(e.id) !== String(id)) continue;
    const t = _dsTime(e.updated_at);
    if (t > copyT) { copy = e; copyT = t; }
  }
  const folder = !!copy && copyT > cloudT && _dsTime(copy.base) === cloudT && !(entry && entry.role === 'viewer');
  return { copy, newer: !!copy && copyT > cloudT, folder };
}

/** Name of the side copy kept for `name` (a folder copy the cloud copy replaces): stem, "-copie-", time. */
export function _dsAsideStem(name, at) {
  const stem = String(name).replace(EXT_RE, '');
  const d = new Date(_dsTime(at) || Date.now()).toISOString();
  return stem + '-copie-' + d.slice(0, 10) + '-' + d.slice(11, 13) + d.slice(14, 16) + d.slice(17, 19);
}
