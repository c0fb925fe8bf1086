// Names of the audit: the search keys of a name and its whole-word count in a text,
// under the page's one text folding. Keys are cleaned to a-z, 0-9 and single
// blanks and searched literally, never turned into patterns.
import { S, toText, fold, isScript } from '../core/index.js';
import * as sheets from '../sheets/index.js';
import { fmtBody } from '../formats/index.js';

/** The page's text folding, under the audit's name. */
export const _norm = fold;

const TITLES = new Set(['docteur', 'dr', 'professeur', 'pr', 'madame', 'mme', 'monsieur', 'mr', 'm', 'mlle',
  'maitre', 'me', 'le', 'la', 'les', 'un', 'une', 'saint', 'sainte']);

/** The one to two search keys of a name (cleaned whole name, longest word). */
export function _nameKeys(name) {
  const clean = _norm(name).replace(/[^a-z0-9]+/g, ' ').trim();
  if (!clean) return [];
  const keys = [];
  if (clean.includes(' ')) keys.push(clean);
  let best = '';
  for (const w of clean.split(' ')) if (w.length >= 3 && !TITLES.has(w) && w.length > best.length) best = w;
  if (best && !keys.includes(best)) keys.push(best);
  if (!keys.length) keys.push(clean);
  return keys;
}

const WORD = /[A-Za-z0-9_]/;

function _countKey(text, key) {
  let n = 0;
  let pos = 0;
  for (;;) {
    const i = text.indexOf(key, pos);
    if (i < 0) return n;
    const end = i + key.length;
    if ((i === 0 || !WORD.test(text[i - 1])) && (end >= text.length || !WORD.test(text[end]))) {
      n++;
      pos = end;
    } else {
      pos = i + 1;
    }
  }
}

/** How many times `name` occurs in `text`: the largest count of its keys. */
export function _countName(text, name) {
  const t = _norm(text);
  let best = 0;
  for (const k of _nameKeys(name)) {
    try { best = Math.max(best, _countKey(t, k)); } catch { /* counts 0 */ }
  }
  return best;
}

/** A card's title, one blank, and the plain text of its full text. */
export function _plainText(c) {
  return (c && c.t ? c.t : '') + ' ' + toText(c && c.full ? c.full : '');
}

/** Elements of `cls` in the reading form of a card, parsed in an inert document; null when it fails. */
export function _readingElems(full, classes) {
  try {
    const html = fmtBody(full || '');
    const doc = new DOMParser().parseFromString(String(html || ''), 'text/html');
    return [...doc.querySelectorAll(classes.map((c) => '.' + c).join(','))].map((e) => e.textContent || '');
  } catch {
    return null;
  }
}

const LETTERS = /[A-Za-z\u00c0-\u00ff]/g;
const HEAD_START = new Set(['-', '–', '—', '«', '»', '"', "'", '#', '*', '.']);
const HEAD_END = new Set(['!', '?', '.', '…', ',', ':', ';', '»', '"', "'"]);
const NOT_NAME = /^(int|ext|scene|scène|acte|jour|nuit|voix off|off)(?![A-Za-z0-9_])/;

/** A speaker head candidate made into a name, or '' when it is refused. */
export function _headName(c) {
  const n = String(c == null ? '' : c).replace(/\([^)]*\)/g, '').replace(/\s+/g, ' ').trim();
  if (!n || n.length > 40) return '';
  if (HEAD_START.has(n[0]) || HEAD_END.has(n[n.length - 1])) return '';
  if (n.split(' ').length > 5) return '';
  const k = _norm(n);
  if (NOT_NAME.test(k)) return '';
  if (!/[a-z\u00e0-\u00ff]/i.test(k)) return '';
  return n;
}

/** Speaker heads of a script project, most frequent first; none for prose. */
export function _scriptCharNames() {
  if (!isScript()) return [];
  const heads = new Map();
  for (const c of Array.isArray(S.beats) ? S.beats : []) {
    if (!c) continue;
    let cands = _readingElems(c.full, ['el-character', 'sp-char']);
    if (!cands || !cands.length) {
      cands = toText(c.full || '').split(/[\r\n]+/).map((l) => l.trim()).filter((l) => {
        if (!l) return false;
        const ls = (l.match(LETTERS) || []).join('');
        return ls.length >= 2 && ls === ls.toUpperCase();
      });
    }
    for (const cand of cands) {
      const n = _headName(cand);
      if (!n) continue;
      const k = _norm(n);
      const h = heads.get(k);
      if (!h) heads.set(k, { n, count: 1 });
      else {
        h.count++;
        if (n.length < h.n.length) h.n = n;
      }
    }
  }
  // Map keeps first-met order; the sort is stable.
  return [...heads.values()].sort((a, b) => b.count - a.count).map((h) => h.n);
}

function _entryName(e) {
  if (!e || typeof e !== 'object') return '';
  return String(e.name || e.label || '').trim();
}

/** The auditable names: sheets, script heads, the stored extraction, the detection. */
export function _allEntityNames() {
  const out = [];
  const seen = new Set();
  const add = (n) => {
    n = String(n == null ? '' : n).trim();
    if (!n) return;
    const k = _norm(n);
    if (seen.has(k)) return;
    seen.add(k);
    out.push(n);
  };
  const chars = sheets.curChars();
  for (const c of chars || []) add(c && c.name);
  for (const h of _scriptCharNames()) add(h);
  const x = S._lastExtract;
  for (const c of (x && Array.isArray(x.characters) ? x.characters : [])) add(_entryName(c));
  for (const n of (Array.isArray(S._detectedChars) ? S._detectedChars : [])) add(n);
  return out;
}
