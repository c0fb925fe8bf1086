// Escaping, the allow-list sanitiser for stored rich text, plain text and word counts.
import { S } from './state.js';
import { tr } from './lang.js';

/** Folds a text for matching: accents gone, lower case; nothing else changes. */
export function fold(s) {
  return String(s == null ? '' : s).normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLowerCase();
}

// For element content and double-quoted attribute values only: `'` is left as is,
// so no attribute built from data may be single-quoted.
export function esc(s) {
  if (s == null || s === '') return '';
  return String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

// A DOMParser document has no browsing context: nothing runs, nothing is fetched.
export function inertDoc(markup) {
  try {
    if (typeof DOMParser === 'undefined') return null;
    return new DOMParser().parseFromString(markup == null ? '' : String(markup), 'text/html');
  } catch (_) {
    return null;
  }
}

const KEEP = new Set(('P DIV SPAN BR B STRONG I EM U S STRIKE SUB SUP BLOCKQUOTE UL OL LI '
  + 'H1 H2 H3 H4 H5 H6 HR A MARK SMALL CODE PRE FONT').split(' '));
const DROP = new Set(('SCRIPT STYLE IFRAME OBJECT EMBED LINK META BASE FORM INPUT BUTTON TEXTAREA '
  + 'SELECT IMG SVG MATH VIDEO AUDIO SOURCE TRACK TEMPLATE NOSCRIPT CANVAS PORTAL FRAME FRAMESET').split(' '));
const HREF_OK = /^(https?:|mailto:|#|\/)/i;
const REL = 'noopener noreferrer nofollow';

// CSS escapes (`\75rl(`, `u\rl(`) and comments would let a resource loader slip past a
// plain text match, so the value is read the way the CSS parser reads it first.
function _cssPlain(v) {
  return v
    .replace(/\/\*[\s\S]*?(\*\/|$)/g, '')
    .replace(/\\([0-9a-fA-F]{1,6})[ \t\n\r\f]?|\\([\s\S])/g, (m, hex, ch) => {
      if (hex == null) return ch === '\n' ? '' : ch;
      const cp = parseInt(hex, 16);
      return cp === 0 || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff) ? '\ufffd' : String.fromCodePoint(cp);
    });
}
// image-set("a.png" 1x) fetches without any url(.
const STYLE_BAD = /url\s*\(|image-set\s*\(|expression|javascript:|@import|behaviou?r:/i;

function _styleOk(v) {
  return !STYLE_BAD.test(v) && !STYLE_BAD.test(_cssPlain(v));
}

// Named form controls shadow element properties (`<form><input name="nodeType">`), so
// every node is read through the DOM's own getters and methods, never its properties.
const _get = (proto, name) => Object.getOwnPropertyDescriptor(proto, name).get;
let _dom = null;
function _D() {
  if (!_dom) {
    _dom = {
      type: _get(Node.prototype, 'nodeType'),
      kids: _get(Node.prototype, 'childNodes'),
      first: _get(Node.prototype, 'firstChild'),
      tag: _get(Element.prototype, 'tagName'),
      local: _get(Element.prototype, 'localName'),
      attrs: _get(Element.prototype, 'attributes'),
      insert: Node.prototype.insertBefore,
      removeChild: Node.prototype.removeChild,
      replaceChild: Node.prototype.replaceChild,
      append: Node.prototype.appendChild,
      set: Element.prototype.setAttribute,
      remAttr: Element.prototype.removeAttributeNode,
      body: _get(Document.prototype, 'body'),
      html: _get(Element.prototype, 'innerHTML'),
      text: _get(Node.prototype, 'textContent'),
    };
  }
  return _dom;
}
// `doc.body` itself answers to `<img name="body">`.
const _body = (doc) => (doc ? _D().body.call(doc) : null);

function _attrs(el, tag) {
  const D = _D();
  let is = false;
  for (const a of Array.from(D.attrs.call(el))) {
    const n = a.name.toLowerCase();
    if (n === 'class' || n === 'title') continue;
    if (n === 'style' && _styleOk(a.value)) continue;
    if (tag === 'A' && n === 'href' && HREF_OK.test(a.value.trim())) continue;
    if (tag === 'A' && n === 'target') { D.set.call(el, a.name, '_blank'); continue; }
    if (n === 'is') is = true;
    D.remAttr.call(el, a);
  }
  if (tag === 'A') D.set.call(el, 'rel', REL);
  return is;
}

// The serialiser writes an element's `is` value back even once the attribute is gone:
// such an element is rebuilt without it.
function _rebuild(el, parent) {
  const D = _D();
  const fresh = el.ownerDocument.createElement(D.local.call(el));
  for (const a of Array.from(D.attrs.call(el))) D.set.call(fresh, a.name, a.value);
  for (let c = D.first.call(el); c; c = D.first.call(el)) D.append.call(fresh, c);
  D.replaceChild.call(parent, fresh, el);
}

function _clean(node) {
  const D = _D();
  for (const ch of Array.from(D.kids.call(node))) {
    const type = D.type.call(ch);
    if (type === 8) { D.removeChild.call(node, ch); continue; }
    if (type !== 1) continue;
    // Foreign (svg, math) names keep their case: compare in upper case.
    const tag = String(D.tag.call(ch)).toUpperCase();
    if (DROP.has(tag)) { D.removeChild.call(node, ch); continue; }
    _clean(ch);
    if (!KEEP.has(tag)) {
      for (let c = D.first.call(ch); c; c = D.first.call(ch)) D.insert.call(node, c, ch);
      D.removeChild.call(node, ch);
    } else if (_attrs(ch, tag)) {
      _rebuild(ch, node);
    }
  }
}

// ---- Stored card texts: markup this page wrote, or plain text
//
// A card's text is either markup written by the editor, the sanitiser or an import, or
// plain text (older imports, other tools): "<" and "&" in a plain text are characters,
// never tags. Markup is recognised by the form the engine's serialiser gives it (the
// editor stores what it serialises, whatever was dropped into it): tag names of
// letters, digits and hyphens, every attribute with a quoted value, every element but
// the void ones closed in order, comments whole. Anything else ("<<Bonjour>>",
// "a<b et x>y", "<file.patch", "1 < 2", a lone "<script>") reads as text. Elements
// whose content the serialiser writes raw never come from it escaped, so they are text.
const MARKUP_VOID = new Set('area base br col embed hr img input link meta param source track wbr'.split(' '));
const MARKUP_RAW = new Set('script style textarea title xmp iframe noembed noframes noscript plaintext'.split(' '));
const MARKUP_TAG = /<(\/?)([a-zA-Z][a-zA-Z0-9:-]*)((?:[\t\n\f\r ]+[a-zA-Z_:][-a-zA-Z0-9_:.]*=(?:"[^"]*"|'[^']*'))*)[\t\n\f\r ]*(\/?)>/y;

/**
 * Whether a stored card text is markup (as opposed to plain text).
 * @param {*} s
 * @returns {boolean} false for plain text, with or without "<", and for anything not a string
 */
export function isMarkup(s) {
  if (typeof s !== 'string') return false;
  let i = s.indexOf('<');
  if (i < 0) return false;
  const open = [];
  while (i >= 0) {
    if (s.startsWith('<!--', i)) {
      const end = s.indexOf('-->', i + 4);
      if (end < 0) return false;
      i = s.indexOf('<', end + 3);
      continue;
    }
    MARKUP_TAG.lastIndex = i;
    const m = MARKUP_TAG.exec(s);
    if (!m) return false;
    const name = m[2].toLowerCase();
    if (MARKUP_RAW.has(name)) return false;
    if (m[1]) {
      if (m[3] || m[4] || open.pop() !== name) return false;
    } else if (!MARKUP_VOID.has(name)) {
      if (m[4]) return false;
      open.push(name);
    }
    i = s.indexOf('<', MARKUP_TAG.lastIndex);
  }
  return open.length === 0;
}

/**
 * Plain text as markup: a blank line parts paragraphs, a line feed is a line break,
 * every character stays a character.
 * @param {*} t
 * @returns {string} "" when there is no text
 */
export function plainToMarkup(t) {
  const s = String(t ?? '').replace(/\r\n?/g, '\n');
  if (!s.trim()) return '';
  return s.split(/\n[ \t]*(?:\n[ \t]*)+/).filter((p) => p.trim())
    .map((p) => '<p>' + p.replace(/^\n+|\n+$/g, '').split('\n').map(esc).join('<br>') + '</p>').join('');
}

/** A stored card text as markup: itself when it is markup, else its plain text as paragraphs. */
export function asMarkup(full) {
  if (full == null || full === '') return '';
  const s = String(full);
  return isMarkup(s) ? s : plainToMarkup(s);
}

/**
 * The form an edited region's markup is stored in: one that reads back as markup, so
 * an escaped "&lt;" typed in a text without tags is never taken for plain text.
 * @param {string} html the region's markup
 * @returns {string}
 */
export function storedMarkup(html) {
  let h = String(html ?? '');
  if (!h || isMarkup(h)) return h;
  // Markup of another kind (dropped in from outside the region): cleaned first.
  if (h.includes('<')) h = sanitizeHTML(h);
  if (!h || isMarkup(h)) return h;
  return '<p>' + h + '</p>';
}

export function sanitizeHTML(html) {
  const body = _body(inertDoc(html));
  if (!body) return '';
  _clean(body);
  return _D().html.call(body);
}

// Block starts are word separators too: typed text often runs straight into a block
// ("Titre web<div>Un paragraphe</div>"). A start only breaks the line where no line
// break already stands before it, so paragraphs still give one break each.
const BLOCK_OPEN = /<(?:div|p|li|h[1-6])(?=[\s/>])[^>]*>/gi;
const MARKS = ['\ue000', '\ue001', '\ue002', '\ufdd0'];
const _markRe = new Map();
// The marks' patterns: at a line's start (dropped), elsewhere (a line break).
function _markRes(mark) {
  let r = _markRe.get(mark);
  if (!r) {
    r = [new RegExp('(^|\n)([ \\t\u00a0]*)' + mark + '+', 'g'), new RegExp(mark + '+', 'g')];
    _markRe.set(mark, r);
  }
  return r;
}

// The text the parser gives of `s`'s body; without a parser, `s` without its tags.
export function _parsedText(s) {
  if (typeof DOMParser !== 'undefined') {
    const quick = _quickText(s);
    if (quick != null) return quick;
  }
  const body = _body(inertDoc(s));
  return body ? _D().text.call(body) : s.replace(/<[^>]*>/g, '');
}

// Parsing every card of a long pile costs more than drawing it. Markup made only of
// the elements an edited text holds, with the common character references, reads the
// same without the parser; anything else (comments, tables, raw-text elements, rare
// references, carriage returns, an unclosed quote) answers null and goes to it.
const QUICK_TAGS = new Set(('p div span br b strong i em u s strike sub sup blockquote ul ol li '
  + 'h1 h2 h3 h4 h5 h6 hr a mark small code font').split(' '));
// A tag as the tokenizer reads it: name, then attributes split by white space or "/",
// each maybe with a quoted or unquoted value.
const TAG = /<(\/?)([a-zA-Z][^\t\n\f \/>]*)(?:[\t\n\f \/]+(?:[^\t\n\f \/>=][^\t\n\f \/>=]*|=[^\t\n\f \/>=]*)(?:[\t\n\f ]*=[\t\n\f ]*(?:"[^"]*"|'[^']*'|[^\t\n\f >"'][^\t\n\f >]*))?)*[\t\n\f \/]*>/y;
const REF_NAMED = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: '\u00a0' };
const REF = /&(?:(amp|lt|gt|quot|apos|nbsp);|#([0-9]{1,7});|#[xX]([0-9a-fA-F]{1,6});)|&(?=[a-zA-Z0-9#])/g;
// Code points a numeric reference gives back unchanged.
const _refOk = (cp) => cp === 9 || cp === 10 || cp === 12 || (cp >= 0x20 && cp <= 0x7e)
  || (cp >= 0xa0 && cp <= 0xd7ff) || (cp >= 0xe000 && cp <= 0x10ffff);

function _refs(t) {
  let bad = false;
  const out = t.replace(REF, (m, name, dec, hex) => {
    if (name) return REF_NAMED[name];
    const cp = dec != null ? parseInt(dec, 10) : hex != null ? parseInt(hex, 16) : -1;
    if (!_refOk(cp)) { bad = true; return m; }
    return String.fromCodePoint(cp);
  });
  return bad ? null : out;
}

export function _quickText(s) {
  if (/[\0\r]/.test(s)) return null;
  let out = '';
  // White space before the first text or start tag belongs to the head, not the body.
  let body = false;
  let i = 0;
  const n = s.length;
  while (i < n) {
    const lt = s.indexOf('<', i);
    const end = lt < 0 ? n : lt;
    if (end > i) {
      let t = s.slice(i, end);
      if (t.includes('&')) {
        t = _refs(t);
        if (t == null) return null;
      }
      if (!body) {
        t = t.replace(/^[\t\n\f ]+/, '');
        if (t) body = true;
      }
      out += t;
    }
    if (lt < 0) break;
    TAG.lastIndex = lt;
    const m = TAG.exec(s);
    if (!m || !QUICK_TAGS.has(m[2].toLowerCase())) return null;
    // A start tag opens the body; so does "</br>", which the parser reads as a line break.
    if (!m[1] || m[2].toLowerCase() === 'br') body = true;
    i = TAG.lastIndex;
  }
  return out;
}

export function toText(html) {
  if (html == null || html === '') return '';
  let s = String(html);
  if (!isMarkup(s)) return s;
  const mark = MARKS.find((m) => !s.includes(m));
  s = s.replace(/<\s*br\s*\/?>/gi, '\n').replace(/<\/(div|p|li|h[1-6]|blockquote)>/gi, '\n');
  if (mark) s = s.replace(BLOCK_OPEN, mark + '$&');
  s = _parsedText(s);
  if (mark) {
    const [lead, rest] = _markRes(mark);
    s = s.replace(lead, '$1$2').replace(rest, '\n');
  }
  return s.replace(/\u00a0/g, ' ').replace(/\n{3,}/g, '\n\n').replace(/[ \t]+\n/g, '\n');
}

// JavaScript's \s and trim() cover exactly the white space that separates words here
// (no-break and narrow no-break spaces included). Counted in one pass, without splitting:
// a long pile counts hundreds of thousands of words at start.
const _ws = (c) => (c <= 32 ? c === 32 || (c >= 9 && c <= 13)
  : c >= 0xa0 && (c === 0xa0 || c === 0x1680 || (c >= 0x2000 && c <= 0x200a) || c === 0x2028
    || c === 0x2029 || c === 0x202f || c === 0x205f || c === 0x3000 || c === 0xfeff));

/** Number of white-space-separated pieces of a plain text. */
export function wordCount(t) {
  t = String(t);
  let n = 0;
  let inWord = false;
  for (let i = 0; i < t.length; i++) {
    if (_ws(t.charCodeAt(i))) inWord = false;
    else if (!inWord) { inWord = true; n++; }
  }
  return n;
}
const _count = wordCount;

// Counts are kept per text: a pile of thousands of cards is recounted at every
// refresh, and only the text being edited is new. Oldest entries go first.
const MEMO_MAX = 8192;
function _memo(map, key, fn) {
  let n = map.get(key);
  if (n === undefined) {
    n = fn(key);
    if (map.size >= MEMO_MAX) map.delete(map.keys().next().value);
    map.set(key, n);
  }
  return n;
}
const _nw = new Map();
const _vw = new Map();

export function nwords(html) {
  if (html == null || html === '') return 0;
  return _memo(_nw, String(html), _countText);
}

function _countText(h) {
  if (!isMarkup(h)) return _count(h);
  const n = typeof DOMParser !== 'undefined' ? _quickWords(h) : null;
  return n != null ? n : _count(toText(h));
}

// Counting every card of a long pile at start costs more than drawing its tiles: the
// markup `_quickText` reads is counted in one pass, without making its text. The words
// are those of toText(): a line break, a block's start or end parts them, any other tag
// joins. Anything else answers null and is counted from toText().
const BR_AT = /<\s*br\s*\/?>/iy;
const BLOCK_END_AT = /<\/(?:div|p|li|h[1-6]|blockquote)>/iy;
const BLOCK_START = /^(?:div|p|li|h[1-6])$/i;
const REF_AT = new RegExp(REF.source, 'y');
export function _quickWords(s) {
  // Carriage returns and NULs go to the parser; the private marks toText() uses would
  // change what it parts.
  if (/[\0\r\ue000\ue001\ue002\ufdd0]/.test(s)) return null;
  let n = 0;
  let inWord = false;
  const len = s.length;
  let i = 0;
  while (i < len) {
    const c = s.charCodeAt(i);
    if (c === 60) { // <
      BR_AT.lastIndex = i;
      BLOCK_END_AT.lastIndex = i;
      if (BR_AT.test(s)) { inWord = false; i = BR_AT.lastIndex; continue; }
      if (BLOCK_END_AT.test(s)) { inWord = false; i = BLOCK_END_AT.lastIndex; continue; }
      TAG.lastIndex = i;
      const m = TAG.exec(s);
      // A "<" inside a tag may be rewritten by toText() before the tag is read.
      if (!m || !QUICK_TAGS.has(m[2].toLowerCase()) || m[0].indexOf('<', 1) >= 0) return null;
      if (!m[1] && BLOCK_START.test(m[2])) inWord = false;
      i = TAG.lastIndex;
      continue;
    }
    let ch = c;
    let step = 1;
    if (c === 38) { // &
      REF_AT.lastIndex = i;
      const m = REF_AT.exec(s);
      if (m) {
        if (m[1]) ch = REF_NAMED[m[1]].charCodeAt(0);
        else {
          const cp = m[2] != null ? parseInt(m[2], 10) : m[3] != null ? parseInt(m[3], 16) : -1;
          if (!_refOk(cp)) return null;
          ch = cp > 0xffff ? 0x41 : cp;
        }
        step = m[0].length;
      }
    }
    if (_ws(ch)) inWord = false;
    else if (!inWord) { inWord = true; n++; }
    i += step;
  }
  return n;
}

// Validated words need a background in a style; without one (spelled out: no CSS
// escape, no numeric reference) there is nothing to parse.
const _noBackground = (h) => !/background/i.test(h) && !h.includes('\\') && !h.includes('&#');

export function valwords(html) {
  if (html == null || !isMarkup(String(html)) || _noBackground(String(html))) return 0;
  return _memo(_vw, String(html), _valwords);
}

function _valwords(html) {
  const body = _body(inertDoc(html));
  if (!body) return 0;
  let n = 0;
  for (const el of Element.prototype.querySelectorAll.call(body, 'span, mark')) {
    if (el.tagName === 'SPAN' && !(el.getAttribute('style') || '').includes('background')) continue;
    const bg = (el.style.backgroundColor || '').replace(/\s+/g, '');
    if (!bg || bg === 'transparent' || bg === 'rgba(0,0,0,0)') continue;
    n += _count(el.textContent || '');
  }
  return n;
}

const PAGE_WORDS = 275;

/** Word count: writes the selected card's words and pages into the sheet's #wc. */
export function wc() {
  const el = document.getElementById('wc');
  const card = S.sel != null ? S.beats[S.sel] : null;
  if (!el || !card) return;
  const n = nwords(card.full);
  const pages = Math.max(1, Math.ceil(n / PAGE_WORDS));
  el.textContent = n === 0
    ? '· ' + tr('à écrire')
    : '· ' + n + ' ' + (n === 1 && S.LANG === 'en' ? 'word' : tr('mots')) + ' · ≈ ' + pages + ' ' + tr('page(s)');
}

/** A CSS variable of the body (a theme value), trimmed; "" without a document. */
export function v(name) {
  if (typeof document === 'undefined' || !document.body) return '';
  return getComputedStyle(document.body).getPropertyValue(name).trim();
}

/** Colour token of a status ("--ecrit", "--esq", "--add" or "--dev"). */
export const statTok = (s) => {
  s = String(s || '');
  if (s.includes('ÉCRIT')) return '--ecrit';
  if (s.includes('ESQ')) return '--esq';
  if (s.includes('AJOUTER')) return '--add';
  return '--dev';
};

export function statVar(s) {
  return v(statTok(s));
}

// Its former name, which callers outside the page still use.
export { sanitizeHTML as _sanitizeHTML };
