// Interface languages. The interface is written in French; English is shown by
// looking whole trimmed texts up in the dictionary, either when a message is
// produced (`tr`) or by sweeping markup already in the document (`applyLang`).
// Stored values never change language: only what is displayed is translated.
import { S } from './state.js';
import { emit } from './hooks.js';
import { DICT } from './dictionary.js';

const LANG_KEY = 'zemq:lang';

// "fr" is the source language and has no block.
export const LANGS = ['fr', ...Object.keys(DICT)];

// Dictionary blocks as Maps (no prototype lookups: a text such as "constructor"
// must miss) and their reverse maps, built once on first use.
let _blocks = null;
let _rev = null;
function _maps() {
  if (!_blocks) {
    _blocks = {};
    _rev = {};
    for (const [code, pairs] of Object.entries(DICT)) {
      // Map.set on a known key keeps its first place and takes the last value.
      const m = new Map();
      for (const [fr, en] of pairs) m.set(fr, en);
      const r = new Map();
      for (const [fr, en] of m) if (!r.has(en)) r.set(en, fr);
      _blocks[code] = m;
      _rev[code] = r;
    }
  }
  return _blocks;
}
const _block = (code) => _maps()[code] || null;
const _revMap = (code) => (_maps(), _rev[code] || null);

// Replaces the trimmed core of `text` by `to`, keeping the white space around it.
function _swap(text, key, to) {
  const lead = text.length - text.trimStart().length;
  return text.slice(0, lead) + to + text.slice(lead + key.length);
}

let _chosen = false;
const _bound = new WeakSet();

function _ensure() {
  if (!_chosen) initLang();
}

// Chooses the language once at load: the stored choice, else the browser's
// language, else French (also whenever storage cannot be read).
export function initLang() {
  _chosen = true;
  let l = 'fr';
  try {
    const stored = localStorage.getItem(LANG_KEY);
    if (stored && LANGS.includes(stored)) l = stored;
    else {
      const nav = (typeof navigator !== 'undefined' && navigator.language) || 'fr';
      const code = String(nav).slice(0, 2).toLowerCase();
      if (LANGS.includes(code)) l = code;
    }
  } catch {
    l = 'fr';
  }
  S.LANG = l;
  if (typeof document !== 'undefined') langSwitchBind(document.getElementById('langBtn'));
  return l;
}

export function tr(s) {
  if (s === null || s === undefined) return s;
  _ensure();
  if (S.LANG === 'fr') return s;
  const block = _block(S.LANG);
  if (!block) return s;
  const text = String(s);
  const key = text.trim();
  const to = key ? block.get(key) : undefined;
  return to === undefined ? s : _swap(text, key, to);
}

// Writer's own words (card titles, section names, summaries) are marked translate="no".
const _SKIP = 'script,style,textarea,input,[translate="no"]';

// Translates the text nodes and the placeholder and title values below `root`
// with `map` (a block, or a reverse map to go back to French).
export function _sweep(root, map) {
  if (!root || typeof root.querySelectorAll !== 'function' || !map) return;
  try {
    const doc = root.ownerDocument || root;
    const walker = doc.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    const nodes = [];
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const p = n.parentElement;
      if (p && (p.closest(_SKIP) || p.isContentEditable)) continue;
      nodes.push(n);
    }
    // Collected first so that the changes cannot disturb the walk.
    for (const n of nodes) {
      const v = n.nodeValue;
      if (!v) continue;
      const key = v.trim();
      if (!key) continue;
      const to = map.get(key);
      if (to !== undefined) n.nodeValue = _swap(v, key, to);
    }
  } catch { /* a failing pass ends quietly */ }
  for (const attr of ['placeholder', 'title']) {
    try {
      for (const el of root.querySelectorAll('[' + attr + ']')) {
        if (el.closest('[translate="no"]')) continue;
        const key = el.getAttribute(attr).trim();
        if (!key) continue;
        const to = map.get(key);
        if (to !== undefined) el.setAttribute(attr, to);
      }
    } catch { /* each attribute pass fails on its own */ }
  }
}

// Translates `root` (the body when omitted) into the current language and
// brings the language-dependent views up to date.
export function applyLang(root) {
  _ensure();
  root = root || document.body;
  const block = S.LANG !== 'fr' ? _block(S.LANG) : null;
  if (block) _sweep(root, block);
  for (const el of document.querySelectorAll('.langsw')) el.classList.toggle('en', S.LANG === 'en');
  // Written only when it changes: even the same value restyles the whole page.
  try { if (document.documentElement.lang !== S.LANG) document.documentElement.lang = S.LANG; } catch { /* ignored */ }
  // Views that assemble their texts from pieces are rebuilt rather than swept, once per
  // whole-page sweep: a part of the page swept after it was drawn (the pile's tiles, at
  // each redraw) leaves them as they are, which at thousands of cards saves a recount.
  if (root !== document.body) return;
  // Shown from the next frame, the switch's knob already in place.
  if (document.documentElement.classList.contains('lang-wait')) {
    requestAnimationFrame(() => document.documentElement.classList.remove('lang-wait'));
  }
  emit('lang:applied');
}

export function setLang(l) {
  _ensure();
  if (l === S.LANG || !LANGS.includes(l)) return;
  // Back to French first, so the new language is applied to French texts.
  const rev = S.LANG !== 'fr' ? _revMap(S.LANG) : null;
  if (rev) _sweep(document.body, rev);
  S.LANG = l;
  try { localStorage.setItem(LANG_KEY, l); } catch { /* the switch holds until reload */ }
  applyLang(document.body);
  // Views that assemble their texts from pieces rebuild themselves in the new language.
  emit('lang:changed', l);
}

export function toggleLang() {
  _ensure();
  setLang(S.LANG === 'en' ? 'fr' : 'en');
}

// Wires a language switch: click, and Enter or Space with the key's default
// cancelled. Pass keys=false for a switch that answers clicks only.
export function langSwitchBind(el, keys = true) {
  if (!el || _bound.has(el)) return;
  _bound.add(el);
  el.addEventListener('click', () => toggleLang());
  if (keys) el.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); toggleLang(); }
  });
}
