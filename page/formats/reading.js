// Reading form of card bodies: plain paragraphs for prose, one classed paragraph per
// block for scripts. The preview, the history view and the XML writers all read cards
// through here, so the output is well-formed XHTML as well as HTML: text only, escaped,
// and free of the control characters that XML refuses.
import { inertDoc, toText } from '../core/index.js';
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

/**
 * Prose reading form: one paragraph per non-empty line of the plain text.
 * @param {string} [body]
 * @returns {string} paragraphs joined by line feeds, or the placeholder
 */
export function paras(body) {
  const t = toText(body == null ? '' : body).replace(/\r/g, '').replace(WP_BREAK, '\n').replace(XML_BAD, '');
  const parts = t.split(/\n+/).map((s) => s.trim()).filter(Boolean);
  if (!parts.length) return PLACEHOLDER;
  return parts.map((p) => '<p>' + xesc(p) + '</p>').join('\n');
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
