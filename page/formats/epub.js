// EPUB 3 writer: a title page, one XHTML document per chapter (a card or a section),
// the navigation document, an NCX for older readers and the package document, stored
// in a ZIP whose first entry is the MIME type. Chapter bodies come from the reading
// form, so the book carries the text and the script blocks, never the card's markup.
import { S, flash, groupLabel, sectionsOf } from '../core/index.js';
import { xesc, fmtBody } from './reading.js';
import { zipStore } from './zip.js';
import { slugf, downloadBlob, runNow, runSliced } from './book.js';

const CSS = 'body{font-family:serif;line-height:1.5;margin:1em}'
  + 'h1{page-break-before:always;font-size:1.5em;margin:1em 0 .6em}'
  + 'h2{font-size:1.2em;margin:1em 0 .4em}'
  + 'p{margin:0 0 .2em;text-indent:1.4em}'
  + 'p.sec{text-align:center;text-transform:uppercase;letter-spacing:.15em;color:#666;text-indent:0;margin:0 0 1em}'
  + 'p.empty{color:#999;text-indent:0}'
  + 'p.el-scene{font-weight:700;text-transform:uppercase;text-indent:0;margin:1em 0 .2em}'
  + 'p.el-action{text-indent:0;margin:.2em 0}'
  + 'p.el-character{text-align:center;font-weight:700;text-transform:uppercase;text-indent:0;margin:.7em 0 0}'
  + 'p.el-paren{text-align:center;font-style:italic;text-indent:0;margin:0}'
  + 'p.el-dialog{margin:0 15%;text-indent:0}'
  + 'p.el-transition{text-align:right;font-weight:700;text-transform:uppercase;text-indent:0}'
  + 'p.el-dida{font-style:italic;text-indent:0;margin:.2em 0}';

const XHTML_NS = 'http://www.w3.org/1999/xhtml';

// A document title, a navigation entry and an NCX label may not be empty.
const _label = (t) => (String(t ?? '').trim() ? t : 'Sans titre');

function _xhtml(title, body) {
  return '<?xml version="1.0" encoding="utf-8"?>\n<!DOCTYPE html>\n'
    + '<html xmlns="' + XHTML_NS + '" xml:lang="fr" lang="fr"><head><meta charset="utf-8"/>'
    + '<title>' + xesc(_label(title)) + '</title><link rel="stylesheet" type="text/css" href="style.css"/></head>'
    + '<body>' + body + '</body></html>';
}

/**
 * The chapters of the open project: one per card ("card", a section marker where the
 * section changes) or one per section ("section", its cards as sub-headings).
 * @param {string} mode
 * @returns {{id: string, file: string, title: string, xhtml: string}[]}
 */
export function epubChapters(mode) {
  return runNow(_chapters(mode));
}

function* _chapters(mode) {
  const cards = S.beats.slice();
  const label = groupLabel();
  const out = [];
  const add = (i, title, xhtml) => {
    const id = 'c' + i;
    out.push({ id, file: id + '-' + slugf(title) + '.xhtml', title: String(title ?? ''), xhtml });
  };
  if (mode === 'section') {
    const secs = sectionsOf();
    for (let i = 0; i < secs.length; i++) {
      const title = label + ' ' + secs[i];
      const parts = [];
      for (const c of cards) {
        if (!c || c.p !== secs[i]) continue;
        parts.push('<h2>' + xesc(c.t) + '</h2>\n' + fmtBody(c.full));
        yield;
      }
      add(i, title, '<h1>' + xesc(title) + '</h1>\n' + parts.join('\n'));
    }
  } else {
    let prev;
    for (let i = 0; i < cards.length; i++) {
      const c = cards[i];
      if (!c) continue;
      let body = '';
      if (i === 0 || c.p !== prev) body += '<p class="sec">' + xesc(label + ' ' + c.p) + '</p>\n';
      prev = c.p;
      add(i, c.t, body + '<h1>' + xesc(c.t) + '</h1>\n' + fmtBody(c.full));
      yield;
    }
  }
  return out;
}

function _bookId() {
  const c = globalThis.crypto;
  return 'urn:uuid:' + (c && typeof c.randomUUID === 'function' ? c.randomUUID() : 'x' + Date.now());
}

/**
 * The EPUB's entries, in package order, for a chapter list.
 * @param {string} title
 * @param {string} author
 * @param {object[]} chapters from `epubChapters`
 * @param {{id?: string, now?: Date}} [o] the book identifier and modification time
 * @returns {{name: string, data: string}[]}
 */
export function epubEntries(title, author, chapters, o = {}) {
  const tp = S.EXP_TP || {};
  const id = o.id || _bookId();
  const modified = (o.now || new Date()).toISOString().replace(/\.\d+Z$/, 'Z');
  const bookTitle = _label(title);
  const sub = String(tp.subtitle ?? '').trim();
  const copy = String(tp.copyright ?? '').trim();
  const titlePage = '<h1 style="text-align:center;margin-top:3em">' + xesc(title) + '</h1>'
    + (sub ? '<p style="text-align:center;text-indent:0;font-size:1.1em;color:#444">' + xesc(sub) + '</p>' : '')
    + (String(author ?? '').trim() ? '<p style="text-align:center;text-indent:0">' + xesc(author) + '</p>' : '')
    + (copy ? '<p style="text-align:center;text-indent:0;margin-top:2.5em;font-size:.85em">' + xesc(copy) + '</p>' : '');
  const nav = '<?xml version="1.0" encoding="utf-8"?>\n<!DOCTYPE html>\n'
    + '<html xmlns="' + XHTML_NS + '" xmlns:epub="http://www.idpf.org/2007/ops" lang="fr" xml:lang="fr">'
    + '<head><meta charset="utf-8"/><title>Sommaire</title></head><body><nav epub:type="toc" id="toc"><h1>Sommaire</h1><ol>'
    + chapters.map((c) => '<li><a href="' + xesc(c.file) + '">' + xesc(_label(c.title)) + '</a></li>').join('')
    + '</ol></nav></body></html>';
  const ncx = '<?xml version="1.0" encoding="utf-8"?>\n'
    + '<ncx xmlns="http://www.daisy.org/z3986/2005/ncx/" version="2005-1"><head><meta name="dtb:uid" content="' + xesc(id) + '"/></head>'
    + '<docTitle><text>' + xesc(bookTitle) + '</text></docTitle><navMap>'
    + chapters.map((c, i) => '<navPoint id="n' + i + '" playOrder="' + (i + 1) + '"><navLabel><text>' + xesc(_label(c.title))
      + '</text></navLabel><content src="' + xesc(c.file) + '"/></navPoint>').join('')
    + '</navMap></ncx>';
  const opf = '<?xml version="1.0" encoding="utf-8"?>\n'
    + '<package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="bookid">'
    + '<metadata xmlns:dc="http://purl.org/dc/elements/1.1/">'
    + '<dc:identifier id="bookid">' + xesc(id) + '</dc:identifier><dc:title>' + xesc(bookTitle) + '</dc:title>'
    + (String(author ?? '').trim() ? '<dc:creator>' + xesc(author) + '</dc:creator>' : '')
    + '<dc:language>fr</dc:language><meta property="dcterms:modified">' + modified + '</meta></metadata>'
    + '<manifest><item id="nav" href="nav.xhtml" media-type="application/xhtml+xml" properties="nav"/>'
    + '<item id="ncx" href="toc.ncx" media-type="application/x-dtbncx+xml"/>'
    + '<item id="css" href="style.css" media-type="text/css"/>'
    + '<item id="title" href="title.xhtml" media-type="application/xhtml+xml"/>'
    + chapters.map((c) => '<item id="' + c.id + '" href="' + xesc(c.file) + '" media-type="application/xhtml+xml"/>').join('')
    + '</manifest><spine toc="ncx"><itemref idref="title"/>'
    + chapters.map((c) => '<itemref idref="' + c.id + '"/>').join('')
    + '</spine></package>';
  return [
    { name: 'mimetype', data: 'application/epub+zip' },
    { name: 'META-INF/container.xml', data: '<?xml version="1.0" encoding="utf-8"?>\n'
      + '<container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles>'
      + '<rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/></rootfiles></container>' },
    { name: 'OEBPS/style.css', data: CSS },
    { name: 'OEBPS/title.xhtml', data: _xhtml(title, titlePage) },
    ...chapters.map((c) => ({ name: 'OEBPS/' + c.file, data: _xhtml(c.title, c.xhtml) })),
    { name: 'OEBPS/nav.xhtml', data: nav },
    { name: 'OEBPS/toc.ncx', data: ncx },
    { name: 'OEBPS/content.opf', data: opf },
  ];
}

/**
 * Builds and downloads "<slug>.epub" of the open project; "rien à exporter" when there
 * is no chapter (card mode, empty pile).
 * @param {string} title
 * @param {string} author
 * @param {string} mode "section" or anything else for card mode
 */
export async function exportEPUB(title, author, mode) {
  const chapters = await runSliced(_chapters(mode), S.beats.length);
  if (!chapters.length) { flash('rien à exporter'); return; }
  downloadBlob(zipStore(epubEntries(title, author, chapters)), slugf(title) + '.epub');
  flash('EPUB exporté ✓ → dossier Téléchargements');
}
