// Word (WordprocessingML, .docx, also the bible) and OpenDocument text (.odt) writers.
// Each paragraph carries its own look, so the packages stay small; the chapter and card
// headings also carry heading styles, so word processors list them in their outline and
// a document re-imported splits into the same chapters. The title page is plain text
// (no heading style), so it comes back as the opening card, not as a chapter.
import { flash } from '../core/index.js';
import { xesc } from './reading.js';
import { zipStore } from './zip.js';
import { slugf, downloadBlob, bookBlocksSliced } from './book.js';

const XML_DECL = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>';
const W_NS = 'http://schemas.openxmlformats.org/wordprocessingml/2006/main';
const DOCX_MIME = 'application/vnd.openxmlformats-officedocument.wordprocessingml.document';
const ODT_MIME = 'application/vnd.oasis.opendocument.text';

// A heading or a title-page line is one line of text.
const _line = (s) => String(s ?? '').replace(/[\t\n\r\v\f]+/g, ' ');

// Paragraph properties in the schema's order: style, page break, spacing, indent, justification.
function _pPr(o) {
  return '<w:pPr>'
    + (o.style ? '<w:pStyle w:val="' + xesc(o.style) + '"/>' : '')
    + (o.brk ? '<w:pageBreakBefore/>' : '')
    + '<w:spacing w:before="' + (o.before || 0) + '" w:after="' + (o.after || 120) + '"/>'
    + (o.ind ? '<w:ind w:firstLine="' + o.ind + '"/>' : '')
    + (o.jc ? '<w:jc w:val="' + xesc(o.jc) + '"/>' : '')
    + '</w:pPr>';
}

// A line feed inside a run (a sheet field of several lines) is a line break, not a space.
const _run = (text, b, i, sz) => '<w:r><w:rPr>' + (b ? '<w:b/>' : '') + (i ? '<w:i/>' : '')
  + '<w:sz w:val="' + sz + '"/><w:szCs w:val="' + sz + '"/></w:rPr>'
  + String(text).split(/\r?\n/).map((t) => '<w:t xml:space="preserve">' + xesc(t) + '</w:t>').join('<w:br/>') + '</w:r>';

/**
 * One WordprocessingML paragraph with a single run.
 * @param {string} text
 * @param {{brk?, before?, after?, jc?, ind?, b?, sz?, style?}} [o] absent, false or 0 take
 *   the defaults (no break, 0 before, 120 after, no jc, no indent, plain, size 24, no style)
 * @returns {string}
 */
export function wordParagraph(text, o = {}) {
  return '<w:p>' + _pPr(o) + _run(text ?? '', o.b, false, o.sz || 24) + '</w:p>';
}

/**
 * One WordprocessingML paragraph with one run per TextRun (bold and italic per run).
 * @param {{t: string, b?: boolean, i?: boolean}[]} runs
 * @param {object} [o] as for `wordParagraph`, without `b`
 * @returns {string}
 */
export function wordParagraphRuns(runs, o = {}) {
  const sz = o.sz || 24;
  const list = Array.isArray(runs) && runs.length ? runs : [{ t: '' }];
  return '<w:p>' + _pPr(o) + list.map((r) => _run(r.t ?? '', r.b, r.i, sz)).join('') + '</w:p>';
}

const DOCX_PRESET = {
  title: { b: true, sz: 56, jc: 'center', before: 2400, after: 160 },
  subtitle: { sz: 32, jc: 'center', after: 260 },
  author: { sz: 28, jc: 'center', after: 200 },
  tpline: { sz: 22, jc: 'center', after: 80 },
  h1: { b: true, sz: 36, jc: 'center', brk: true, before: 400, after: 240, style: 'Heading1' },
  h2: { b: true, sz: 28, after: 120, style: 'Heading2' },
};
const P_PRESET = { sz: 24, jc: 'both', after: 120, ind: 360 };

// The two heading styles the paragraphs name; their direct formatting does the rest.
const _wStyle = (id, name, lvl) => '<w:style w:type="paragraph" w:styleId="' + id + '"><w:name w:val="' + name + '"/>'
  + '<w:basedOn w:val="Normal"/><w:next w:val="Normal"/><w:qFormat/><w:pPr><w:keepNext/><w:outlineLvl w:val="' + lvl + '"/></w:pPr></w:style>';
const DOCX_STYLES = XML_DECL + '<w:styles xmlns:w="' + W_NS + '">'
  + '<w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/><w:qFormat/></w:style>'
  + _wStyle('Heading1', 'heading 1', 0) + _wStyle('Heading2', 'heading 2', 1) + '</w:styles>';

/**
 * The Word document of a block list: the package's entries, in order.
 * @param {object[]} blocks
 * @returns {{name: string, data: string}[]}
 */
export function docxEntries(blocks) {
  const body = blocks.map((k) => (k.t === 'p' ? wordParagraphRuns(k.runs, P_PRESET) : wordParagraph(_line(k.x), DOCX_PRESET[k.t] || {}))).join('');
  return [
    { name: '[Content_Types].xml', data: XML_DECL + '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
      + '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
      + '<Default Extension="xml" ContentType="application/xml"/>'
      + '<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>'
      + '<Override PartName="/word/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml"/>'
      + '</Types>' },
    { name: '_rels/.rels', data: XML_DECL + '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
      + '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>'
      + '</Relationships>' },
    { name: 'word/document.xml', data: XML_DECL + '<w:document xmlns:w="' + W_NS + '"><w:body>' + body
      + '<w:sectPr><w:pgSz w:w="11906" w:h="16838"/>'
      + '<w:pgMar w:top="1440" w:right="1440" w:bottom="1440" w:left="1440" w:header="708" w:footer="708" w:gutter="0"/>'
      + '</w:sectPr></w:body></w:document>' },
    { name: 'word/_rels/document.xml.rels', data: XML_DECL + '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
      + '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>'
      + '</Relationships>' },
    { name: 'word/styles.xml', data: DOCX_STYLES },
  ];
}

/**
 * Writes and downloads the Word file of the open project ("<slug>.docx", or
 * "<slug>-bible.docx" when `kind` is "bible": the annexes come from `S.EXP_BIBLE`).
 * @param {string} title
 * @param {string} author
 * @param {string} mode "card" or "section"
 * @param {string} [kind]
 */
export async function exportDOCX(title, author, mode, kind) {
  const blob = zipStore(docxEntries(await bookBlocksSliced(title, author, mode)), DOCX_MIME);
  const bible = kind === 'bible';
  downloadBlob(blob, slugf(title) + (bible ? '-bible' : '') + '.docx');
  flash(bible ? 'Bible exportée ✓ → dossier Téléchargements' : 'Word (.docx) exporté ✓ → dossier Téléchargements');
}

const ODT_NS = 'xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"'
  + ' xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0"'
  + ' xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0"';
const ODT_DECL = '<?xml version="1.0" encoding="UTF-8"?>';

const _oStyle = (name, display, para, text) => '<style:style style:name="' + name + '"'
  + (display ? ' style:display-name="' + display + '"' : '') + ' style:family="paragraph">'
  + (para ? '<style:paragraph-properties ' + para + '/>' : '')
  + (text ? '<style:text-properties ' + text + '/>' : '') + '</style:style>';

const ODT_STYLES = ODT_DECL + '<office:document-styles ' + ODT_NS + ' office:version="1.2"><office:styles>'
  + _oStyle('Title', '', 'fo:text-align="center"', 'fo:font-size="26pt" fo:font-weight="bold"')
  + _oStyle('Author', '', 'fo:text-align="center"', 'fo:font-size="13pt"')
  + _oStyle('Heading_20_1', 'Heading 1', 'fo:text-align="center" fo:break-before="page" fo:margin-top="0.4cm" fo:margin-bottom="0.3cm"', 'fo:font-size="16pt" fo:font-weight="bold"')
  + _oStyle('Heading_20_2', 'Heading 2', '', 'fo:font-size="13pt" fo:font-weight="bold"')
  + _oStyle('Text_20_body', 'Text body', 'fo:text-align="justify" fo:text-indent="0.6cm"', '')
  + '</office:styles></office:document-styles>';

function _odtBlock(k) {
  if (k.t === 'p') {
    return '<text:p text:style-name="Text_20_body">' + k.runs.map((r) => {
      const t = String(r.t ?? '').split(/\r?\n/).map(xesc).join('<text:line-break/>');
      const st = r.b && r.i ? 'Tbi' : r.b ? 'Tb' : r.i ? 'Ti' : '';
      return st ? '<text:span text:style-name="' + st + '">' + t + '</text:span>' : t;
    }).join('') + '</text:p>';
  }
  const x = xesc(_line(k.x));
  if (k.t === 'h1') return '<text:h text:style-name="Heading_20_1" text:outline-level="1">' + x + '</text:h>';
  if (k.t === 'h2') return '<text:h text:style-name="Heading_20_2" text:outline-level="2">' + x + '</text:h>';
  // An outline level must be 1 or more; the title stays out of the outline as a paragraph.
  if (k.t === 'title') return '<text:p text:style-name="Title">' + x + '</text:p>';
  return '<text:p text:style-name="Author">' + x + '</text:p>';
}

/**
 * The OpenDocument text of a block list: the package's entries, mimetype first.
 * @param {object[]} blocks
 * @returns {{name: string, data: string}[]}
 */
export function odtEntries(blocks) {
  return [
    { name: 'mimetype', data: ODT_MIME },
    { name: 'META-INF/manifest.xml', data: ODT_DECL
      + '<manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0" manifest:version="1.2">'
      + '<manifest:file-entry manifest:full-path="/" manifest:version="1.2" manifest:media-type="' + ODT_MIME + '"/>'
      + '<manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml"/>'
      + '<manifest:file-entry manifest:full-path="styles.xml" manifest:media-type="text/xml"/>'
      + '</manifest:manifest>' },
    { name: 'styles.xml', data: ODT_STYLES },
    { name: 'content.xml', data: ODT_DECL + '<office:document-content ' + ODT_NS
      + ' xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" office:version="1.2">'
      + '<office:automatic-styles>'
      + '<style:style style:name="Tb" style:family="text"><style:text-properties fo:font-weight="bold"/></style:style>'
      + '<style:style style:name="Ti" style:family="text"><style:text-properties fo:font-style="italic"/></style:style>'
      + '<style:style style:name="Tbi" style:family="text"><style:text-properties fo:font-weight="bold" fo:font-style="italic"/></style:style>'
      + '</office:automatic-styles><office:body><office:text>'
      + blocks.map(_odtBlock).join('') + '</office:text></office:body></office:document-content>' },
  ];
}

/**
 * Writes and downloads the OpenDocument file of the open project ("<slug>.odt").
 * @param {string} title
 * @param {string} author
 * @param {string} mode "card" or "section"
 */
export async function exportODT(title, author, mode) {
  downloadBlob(zipStore(odtEntries(await bookBlocksSliced(title, author, mode)), ODT_MIME), slugf(title) + '.odt');
  flash('ODT exporté ✓ → dossier Téléchargements');
}
