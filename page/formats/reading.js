// Reading form of card bodies: paragraphs for prose (bold and italic kept), one classed
// paragraph per block for scripts. The preview, the history view and the XML writers all read cards
// through here, so the output is well-formed XHTML as well as HTML: text only, escaped,
// and free of the control characters that XML refuses.
import { inertDoc, asMarkup } from '../core/index.js';
import { isScript, scriptSeedHTML } from './script.js';

// Characters XML 1.0 cannot hold at all (tab, line feed and carriage return excepted).
const XML_BAD = /[\u0000-\u0008\u000b\u000c\u000e-\u001f\ufffe\uffff]/g;
// A word processor writes its line break as a vertical tab and its page break as a
// form feed: both separate words.
const WP_BREAK = /[\v\f]/g;

const PLACEHOLDER = '<p class="empty">[à écrire]</p>';

/**
 * XML and HTML escaping of a value: "&", "<", ">" and the double quote (the apostrophe
 * stays); line and page breaks become spaces and characters XML refuses are dropped.
 * @param {*} v
 * @returns {string} the empty string for null or undefined
 */
export function xesc(v) {
  if (v == null) return '';
  return String(v).replace(WP_BREAK, ' ').replace(XML_BAD, '')
    .replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

/**
 * A title or label on one line, for renderers that write it as text.
 * @param {*} s
 * @returns {string}
 */
export function plainLine(s) {
  return String(s ?? '').replace(/[\t\n\r\v\f]/g, ' ').replace(XML_BAD, '');
}

// The Document's own getter: `doc.body` answers to an element named "body".
const _bodyOf = (doc) => Object.getOwnPropertyDescriptor(Document.prototype, 'body').get.call(doc);

// White space that separates words and may be folded into one space. The no-break
// spaces (U+00A0, U+2007, U+202F) are not in it: they hold « », ; : ! ? to their words.
const WS = '\\t\\n\\v\\f\\r \\u1680\\u2000-\\u2006\\u2008-\\u200a\\u2028\\u2029\\u205f\\u3000\\ufeff';
const WS_RUN = new RegExp('[' + WS + ']+', 'g');
const WS_LEAD = new RegExp('^[' + WS + ']+');
const WS_TRAIL = new RegExp('[' + WS + ']+$');
const NOT_BLANK = /[^\s\u200b]/;
// Elements that hold a paragraph of their own.
const BLOCKS = new Set(['P', 'DIV', 'LI', 'UL', 'OL', 'BLOCKQUOTE', 'PRE', 'H1', 'H2', 'H3', 'H4', 'H5', 'H6']);

/**
 * Paragraphs of a card's text, each a non-empty list of runs {t, b, i}: bold and italic
 * kept, every other formatting flattened, empty paragraphs dropped, no-break spaces kept.
 * A plain text is read as its paragraphs. A line feed in the text is a line break (the
 * editor shows its text with white space preserved). The parse is inert: nothing in the
 * card runs or loads.
 * @param {string} [html]
 * @returns {{t: string, b: boolean, i: boolean}[][]}
 */
export function _htmlRuns(html) {
  const doc = inertDoc(asMarkup(html == null ? '' : String(html)));
  const body = doc ? _bodyOf(doc) : null;
  const done = [];
  let cur = [];
  const close = () => {
    if (cur.some((r) => NOT_BLANK.test(r.t))) done.push(cur);
    cur = [];
  };
  const walk = (node, b, i) => {
    for (let n = node.firstChild; n; n = n.nextSibling) {
      if (n.nodeType === 3) {
        n.nodeValue.replace(/\r/g, '').split('\n').forEach((line, k) => {
          if (k) close();
          const t = line.replace(WS_RUN, ' ');
          if (t) cur.push({ t, b, i });
        });
      } else if (n.nodeType === 1) {
        const tag = n.nodeName.toUpperCase();
        if (tag === 'BR' || tag === 'HR') close();
        else if (BLOCKS.has(tag)) { close(); walk(n, b, i); close(); }
        else walk(n, b || tag === 'B' || tag === 'STRONG', i || tag === 'I' || tag === 'EM');
      }
    }
  };
  if (body) walk(body, false, false);
  close();
  const out = [];
  for (const p of done) {
    p[0] = { ...p[0], t: p[0].t.replace(WS_LEAD, '') };
    const last = p.length - 1;
    p[last] = { ...p[last], t: p[last].t.replace(WS_TRAIL, '') };
    const runs = [];
    // Neighbours of the same look are one run.
    for (const r of p) {
      if (!r.t) continue;
      const prev = runs[runs.length - 1];
      if (prev && prev.b === r.b && prev.i === r.i) prev.t += r.t; else runs.push({ ...r });
    }
    if (runs.length) out.push(runs);
  }
  return out;
}

const _runXhtml = (r) => {
  let t = xesc(r.t);
  if (r.i) t = '<i>' + t + '</i>';
  return r.b ? '<b>' + t + '</b>' : t;
};

/**
 * Prose reading form: one paragraph per paragraph or line of the card, bold and italic kept.
 * @param {string} [body]
 * @returns {string} paragraphs joined by line feeds, or the placeholder
 */
export function paras(body) {
  const ps = _htmlRuns(body);
  if (!ps.length) return PLACEHOLDER;
  return ps.map((runs) => '<p>' + runs.map(_runXhtml).join('') + '</p>').join('\n');
}

/**
 * Script reading form: one paragraph per block, carrying the block's class, each followed
 * by a line feed; a body not yet in blocks is read as seeded, without changing the card.
 * @param {string} [body]
 * @returns {string}
 */
export function scriptToXhtml(body) {
  const doc = inertDoc(scriptSeedHTML(body));
  const root = doc ? _bodyOf(doc) : null;
  if (!root) return PLACEHOLDER;
  let out = '';
  for (const d of Element.prototype.querySelectorAll.call(root, 'div')) {
    const cls = d.getAttribute('class') || '';
    if (!cls.startsWith('el-')) continue;
    const m = cls.match(/el-[a-z]+/);
    out += '<p class="' + (m ? m[0] : 'el-action') + '">' + xesc((d.textContent || '').trim()) + '</p>\n';
  }
  return out || PLACEHOLDER;
}

/**
 * The reading form of a card body for the open project's work type.
 * @param {string} [full]
 * @returns {string}
 */
export function fmtBody(full) {
  return isScript() ? scriptToXhtml(full) : paras(full);
}
