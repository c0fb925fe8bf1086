// The audit report: what the pane holds for the open cloud project, as a Word file
// built here (store-only ZIP, the timeline as a PNG on a landscape last section)
// or as a PDF that the service renders from an HTML document written here.
import { S, flash, apiBase, authHdr } from '../core/index.js';
import { tr } from '../chrome/index.js';
import { xesc, slugf, downloadBlob, wordParagraph, wordParagraphRuns, zipStore } from '../formats/index.js';
import { _auditDate } from './common.js';
import { _timelineSVG, _timelineLayout, _paintTimeline } from './timeline.js';

const _arr = (v) => (Array.isArray(v) ? v : []);
const _obj = (v) => (v && typeof v === 'object' && !Array.isArray(v) ? v : {});
const _str = (v) => (v == null ? '' : String(v));

const XML_DECL = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>';
const W_NS = 'http://schemas.openxmlformats.org/wordprocessingml/2006/main';
const R_NS = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships';
const DOCX_MIME = 'application/vnd.openxmlformats-officedocument.wordprocessingml.document';
const SECT_PORTRAIT = '<w:sectPr><w:pgSz w:w="11906" w:h="16838"/>'
  + '<w:pgMar w:top="1440" w:right="1440" w:bottom="1440" w:left="1440" w:header="708" w:footer="708" w:gutter="0"/></w:sectPr>';
const SECT_LANDSCAPE = '<w:sectPr><w:pgSz w:w="16838" w:h="11906" w:orient="landscape"/>'
  + '<w:pgMar w:top="720" w:right="720" w:bottom="720" w:left="720" w:header="708" w:footer="708" w:gutter="0"/></w:sectPr>';

const SEV = { high: 'Élevé', warn: 'À vérifier', info: 'Info' };
const CONF = { high: 'confiance élevée', medium: 'confiance moyenne', low: 'confiance faible' };
const KIND = { character: 'personnage', place: 'lieu', object: 'objet', thread: 'intrigue' };
const SEV_PDF = { high: '#c0392b', warn: '#c77f16', info: '#777' };

export const _sevLabel = (s) => (SEV[s] ? tr(SEV[s]) : _str(s));
export const _confLabel = (s) => (CONF[s] ? tr(CONF[s]) : '');
export const _kindLabel = (s) => (KIND[s] ? tr(KIND[s]) : '');
const _statusLabel = (s) => tr(s === 'resolved' ? 'dénouée' : 'en suspens');

/** The title of the card `id`, "cartouche" when untitled, '' when there is no such card. */
export function _cardName(id) {
  if (id == null || id === '') return '';
  const c = _arr(S.beats).find((b) => b && String(b.id) === String(id));
  if (!c) return '';
  return _str(c.t).trim() || tr('cartouche');
}

/** An evidence or counter list as one line of text. */
export function _evTxt(list) {
  return _arr(list).map((x) => {
    x = _obj(x);
    const n = _cardName(x.card_id);
    const q = _str(x.quote);
    return (n ? '[' + n + '] ' : '') + (q ? '« ' + q + ' »' : '');
  }).join(' · ');
}

const _two = (n) => String(n).padStart(2, '0');
/** Local date and time as YYYYMMDD-HHMM. */
export function _stampf(d = new Date()) {
  return d.getFullYear() + _two(d.getMonth() + 1) + _two(d.getDate()) + '-' + _two(d.getHours()) + _two(d.getMinutes());
}

/** What the report holds, at the moment of the export. */
export function _auditGather() {
  const t = document.getElementById('projTitle');
  const entities = Object.values(_obj(S._lastAuditLong && S._lastAuditLong.entities))
    .filter((e) => e && typeof e === 'object' && !Array.isArray(e) && Object.keys(e).length);
  const key = (e) => _str(e.kind) + ' ' + _str(e.name);
  entities.sort((a, b) => key(a).localeCompare(key(b)));
  return {
    title: (t ? t.textContent : '').trim() || 'Projet',
    date: new Date().toLocaleString(),
    global: S._lastAudit && typeof S._lastAudit === 'object' ? S._lastAudit : null,
    entities,
    threads: _arr(S._lastThreads && S._lastThreads.threads).filter((x) => x && typeof x === 'object'),
  };
}

function _docxFinding(f) {
  f = _obj(f);
  const n = _cardName(f.card_id);
  let h = wordParagraphRuns([{ t: '[' + _sevLabel(_str(f.severity)) + '] ', b: true }, { t: _str(f.title), b: true },
    { t: n ? '  (' + n + ')' : '', i: true }], { sz: 22, after: 20 });
  if (f.detail) h += wordParagraph(_str(f.detail), { sz: 22, after: 20 });
  if (f.confidence) h += wordParagraphRuns([{ t: _confLabel(_str(f.confidence)), i: true }], { sz: 18, after: 20 });
  if (_arr(f.evidence).length) h += wordParagraph('✓ ' + tr('Preuves') + ' : ' + _evTxt(f.evidence), { sz: 20, after: 20 });
  if (_arr(f.counter).length) h += wordParagraph('⚖ ' + tr('À nuancer') + ' : ' + _evTxt(f.counter), { sz: 20, after: 20 });
  if (f.suggestion) h += wordParagraphRuns([{ t: '→ ' + _str(f.suggestion), i: true }], { sz: 20, after: 140 });
  return h;
}

/** The WordprocessingML paragraphs of the report body. */
export function _auditDocxBody(R) {
  let h = wordParagraph(R.title, { b: true, sz: 44, jc: 'center', after: 60 });
  h += wordParagraph(tr('Rapport d\'audit de cohérence') + ' — ' + R.date, { sz: 22, jc: 'center', after: 240 });
  const g = R.global;
  if (g) {
    const c = _obj(g.coverage);
    h += wordParagraph(tr('Vue globale'), { b: true, sz: 30, after: 120 });
    h += wordParagraph(tr('Couverture') + ' : ' + (Number(c.cards_audited) || 0) + '/' + (Number(c.cards_total) || 0) + ' ' + tr('cartouches')
      + (g.at ? '  ·  ' + _auditDate(g.at) : ''), { sz: 20, after: 60 });
    if (g.summary) h += wordParagraph(_str(g.summary), { sz: 24, after: 160 });
    const fs = _arr(g.findings).filter((f) => f && typeof f === 'object');
    h += fs.map(_docxFinding).join('');
    if (!fs.length) h += wordParagraph('✓ ' + tr('Aucune incohérence détectée.'), { sz: 22, after: 120 });
  }
  for (const e of R.entities) {
    const k = _kindLabel(_str(e.kind));
    h += wordParagraph(_str(e.name) + (k ? ' (' + k + ')' : ''), { b: true, sz: 28, before: 200, after: 80, brk: true });
    if (e.at) h += wordParagraph(_auditDate(e.at), { sz: 18, after: 60 });
    if (e.arc_summary) h += wordParagraph(_str(e.arc_summary), { sz: 24, after: 120 });
    for (const b of _arr(e.timeline)) h += wordParagraph('• ' + _str(_obj(b).beat), { sz: 20, ind: 200, after: 20 });
    const fs = _arr(e.findings).filter((f) => f && typeof f === 'object');
    h += fs.map(_docxFinding).join('');
    if (!fs.length) h += wordParagraph('✓ ' + tr('Aucune incohérence.'), { sz: 22, after: 120 });
  }
  if (R.threads.length) {
    h += wordParagraph(tr('Intrigues'), { b: true, sz: 28, before: 200, after: 80, brk: true });
    for (const t of R.threads) {
      h += wordParagraphRuns([{ t: _str(t.label) + ' ', b: true },
        { t: '— ' + _statusLabel(t.status) + (t.note ? ' · ' + _str(t.note) : ''), i: true }], { sz: 22, after: 60 });
    }
  }
  return h;
}

/** The paragraph of the timeline picture at `cx` × `cy` EMU. */
export function _wImg(cx, cy) {
  return '<w:p><w:pPr><w:spacing w:before="120" w:after="120"/></w:pPr><w:r><w:drawing>'
    + '<wp:inline xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing" distT="0" distB="0" distL="0" distR="0">'
    + '<wp:extent cx="' + cx + '" cy="' + cy + '"/><wp:docPr id="1" name="Timeline"/>'
    + '<a:graphic xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main">'
    + '<a:graphicData uri="http://schemas.openxmlformats.org/drawingml/2006/picture">'
    + '<pic:pic xmlns:pic="http://schemas.openxmlformats.org/drawingml/2006/picture">'
    + '<pic:nvPicPr><pic:cNvPr id="1" name="Timeline"/><pic:cNvPicPr/></pic:nvPicPr>'
    + '<pic:blipFill><a:blip r:embed="rIdImg1"/><a:stretch><a:fillRect/></a:stretch></pic:blipFill>'
    + '<pic:spPr><a:xfrm><a:off x="0" y="0"/><a:ext cx="' + cx + '" cy="' + cy + '"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/></a:prstGeom></pic:spPr>'
    + '</pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing></w:r></w:p>';
}

const BOX_W = Math.round((15398 / 1440) * 914400);
const BOX_H = Math.round((10466 / 1440) * 914400);

/** The picture's extent in EMU: its pixels at 96 per inch, shrunk to fit the landscape page. */
export function _imgExtent(wpx, hpx) {
  const nw = wpx * 9525;
  const nh = hpx * 9525;
  const s = Math.min(BOX_W / nw, BOX_H / nh, 1);
  return [Math.round(nw * s), Math.round(nh * s)];
}

/** The Word package entries of the report. */
export function _docxReportEntries(body, pic) {
  let doc;
  if (pic) {
    const [cx, cy] = _imgExtent(pic.width, pic.height);
    doc = body + '<w:p><w:pPr>' + SECT_PORTRAIT + '</w:pPr></w:p>' + wordParagraph('Timeline', { b: true, sz: 28, after: 120 })
      + _wImg(cx, cy) + SECT_LANDSCAPE;
  } else {
    doc = body + SECT_PORTRAIT;
  }
  const entries = [
    { name: '[Content_Types].xml', data: XML_DECL + '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
      + '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
      + '<Default Extension="xml" ContentType="application/xml"/>'
      + (pic ? '<Default Extension="png" ContentType="image/png"/>' : '')
      + '<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>'
      + '</Types>' },
    { name: '_rels/.rels', data: XML_DECL + '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
      + '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>'
      + '</Relationships>' },
    { name: 'word/document.xml', data: XML_DECL + '<w:document xmlns:w="' + W_NS + '" xmlns:r="' + R_NS + '"><w:body>' + doc + '</w:body></w:document>' },
  ];
  if (pic) {
    entries.push({ name: 'word/_rels/document.xml.rels', data: XML_DECL + '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
      + '<Relationship Id="rIdImg1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target="media/timeline.png"/>'
      + '</Relationships>' });
    entries.push({ name: 'word/media/timeline.png', data: pic.bytes });
  }
  return entries;
}

/** Builds the Word package around `body` (with the picture when given) and downloads it. */
export function _dlDocxReport(body, pic, name) {
  downloadBlob(zipStore(_docxReportEntries(body, pic), DOCX_MIME), name);
}

const _b64 = (s) => {
  const bytes = new TextEncoder().encode(s);
  let bin = '';
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(bin);
};

function _pngBytes(cv) {
  const data = cv.toDataURL('image/png');
  const bin = atob(data.slice(data.indexOf(',') + 1));
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return bytes;
}

// A canvas of w × h at `scale`, on a white ground (the print's paper).
function _whiteCanvas(w, h, scale) {
  const cw = Math.round(w * scale);
  const ch = Math.round(h * scale);
  const cv = document.createElement('canvas');
  cv.width = cw;
  cv.height = ch;
  const g = cv.getContext('2d');
  g.fillStyle = '#ffffff';
  g.fillRect(0, 0, cw, ch);
  return { cv, g, cw, ch };
}

/** The print timeline painted straight on a canvas, for a web view that will not encode a drawn SVG. */
export function _timelinePngDirect(scale = 2) {
  const lay = _timelineLayout({ print: true });
  if (!lay) throw new Error('timeline');
  const { cv, g, cw, ch } = _whiteCanvas(lay.width, lay.height, scale);
  g.scale(scale, scale);
  _paintTimeline(g, lay);
  return { bytes: _pngBytes(cv), width: cw, height: ch };
}

/** Rasterises an SVG text into PNG bytes at `scale` (2 by default). */
export function _svgToPng(svg, w, h, scale = 2) {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => {
      try {
        const { cv, g, cw, ch } = _whiteCanvas(w, h, scale);
        g.drawImage(img, 0, 0, cw, ch);
        const bytes = _pngBytes(cv);
        resolve({ bytes, width: cw, height: ch });
      } catch (e) {
        reject(e);
      }
    };
    img.onerror = () => reject(new Error('svg->png'));
    img.src = 'data:image/svg+xml;base64,' + _b64(svg);
  });
}

const PDF_CSS = '@page{size:A4;margin:1.6cm 1.5cm}'
  + '@page land{size:A4 landscape;margin:1cm}'
  + 'body{font:11pt/1.5 Georgia,serif;color:#222}'
  + 'h1{font-size:20pt;text-align:center;margin:0}'
  + '.meta{text-align:center;color:#666;font-size:10pt;margin:2px 0 18px}'
  + 'h2{font-size:14pt;border-bottom:1px solid #ccc;padding-bottom:2px;margin:18px 0 8px}'
  + '.k{font-weight:400;font-size:10pt;color:#888}'
  + '.cov{color:#666;font-size:9.5pt}'
  + '.sum,.arc{margin:6px 0}'
  + '.find{margin:8px 0;padding:4px 10px;background:#f6f6f6}'
  + '.sev{font-size:8.5pt;font-weight:700;text-transform:uppercase;color:#555}'
  + '.ft{font-weight:700}'
  + '.fd{font-size:10pt}'
  + '.fs{font-size:9.5pt;color:#555;font-style:italic}'
  + '.ev{font-size:9pt;color:#2e7d32;margin-top:3px}'
  + '.ct{font-size:9pt;color:#c77f16;margin-top:2px}'
  + '.cf{font-size:7.5pt;color:#888;font-weight:700}'
  + '.ok{color:#2e7d32}'
  + '.tl,.th{margin:4px 0 8px 18px}'
  + '.tlpage{page:land;break-before:page}'
  + '.tlpage h2{margin-top:0}'
  + '.tlwrap{width:100%}'
  + '.tlwrap svg{width:100%;height:auto}';

function _htmlFinding(f) {
  f = _obj(f);
  const sev = _str(f.severity);
  const n = _cardName(f.card_id);
  const col = SEV_PDF[sev] || '#999';
  return '<div class="find" style="border-left:3px solid ' + col + '">'
    + '<div class="sev">' + xesc('[' + _sevLabel(sev) + '] · ' + _str(f.category) + (n ? ' · ' + n : '')) + ' '
    + (f.confidence ? '<span class="cf">' + xesc(_confLabel(_str(f.confidence))) + '</span>' : '') + '</div>'
    + '<div class="ft">' + xesc(_str(f.title)) + '</div>'
    + (f.detail ? '<div class="fd">' + xesc(_str(f.detail)) + '</div>' : '')
    + (_arr(f.evidence).length ? '<div class="ev">' + xesc('✓ ' + tr('Preuves') + ' : ' + _evTxt(f.evidence)) + '</div>' : '')
    + (_arr(f.counter).length ? '<div class="ct">' + xesc('⚖ ' + tr('À nuancer') + ' : ' + _evTxt(f.counter)) + '</div>' : '')
    + (f.suggestion ? '<div class="fs">' + xesc('→ ' + _str(f.suggestion)) + '</div>' : '')
    + '</div>';
}

/** The HTML document that the service renders as the PDF report. */
export function _auditHtml(R, svg) {
  let b = '<h1>' + xesc(R.title) + '</h1><div class="meta">' + xesc(tr('Rapport d\'audit de cohérence') + ' — ' + R.date) + '</div>';
  const g = R.global;
  if (g) {
    const c = _obj(g.coverage);
    b += '<h2>' + xesc(tr('Vue globale')) + '</h2><div class="cov">'
      + xesc(tr('Couverture') + ' : ' + (Number(c.cards_audited) || 0) + '/' + (Number(c.cards_total) || 0) + ' ' + tr('cartouches')) + '</div>';
    if (g.summary) b += '<p class="sum">' + xesc(_str(g.summary)) + '</p>';
    const fs = _arr(g.findings).filter((f) => f && typeof f === 'object');
    b += fs.length ? fs.map(_htmlFinding).join('') : '<p class="ok">' + xesc('✓ ' + tr('Aucune incohérence détectée.')) + '</p>';
  }
  for (const e of R.entities) {
    const k = _kindLabel(_str(e.kind));
    b += '<h2 class="ent">' + xesc(_str(e.name)) + (k ? ' <span class="k">' + xesc('(' + k + ')') + '</span>' : '') + '</h2>';
    if (e.arc_summary) b += '<p class="arc">' + xesc(_str(e.arc_summary)) + '</p>';
    const tl = _arr(e.timeline);
    if (tl.length) b += '<ul class="tl">' + tl.map((x) => '<li>' + xesc(_str(_obj(x).beat)) + '</li>').join('') + '</ul>';
    const fs = _arr(e.findings).filter((f) => f && typeof f === 'object');
    b += fs.length ? fs.map(_htmlFinding).join('') : '<p class="ok">' + xesc('✓ ' + tr('Aucune incohérence.')) + '</p>';
  }
  if (R.threads.length) {
    b += '<h2>' + xesc(tr('Intrigues')) + '</h2><ul class="th">' + R.threads.map((t) => '<li><b>' + xesc(_str(t.label)) + '</b>'
      + xesc(' — ' + _statusLabel(t.status) + (t.note ? ' · ' + _str(t.note) : '')) + '</li>').join('') + '</ul>';
  }
  if (svg) b += '<div class="tlpage"><h2>Timeline</h2><div class="tlwrap">' + svg + '</div></div>';
  return '<!doctype html><html lang="fr"><head><meta charset="utf-8"><style>' + PDF_CSS + '</style></head><body>' + b + '</body></html>';
}

async function _pdfReport(R, tl, stem) {
  if (!S.CLOUD) {
    flash('Le PDF nécessite une connexion (rendu serveur).');
    return;
  }
  flash('génération du PDF…');
  let r;
  let bytes;
  try {
    r = await fetch(apiBase() + '/pdf/render', {
      method: 'POST',
      headers: { ...authHdr(), 'Content-Type': 'application/json' },
      body: JSON.stringify({ html: _auditHtml(R, tl ? tl.svg : null) }),
    });
    bytes = new Uint8Array(await r.arrayBuffer());
  } catch {
    flash('service PDF injoignable');
    return;
  }
  if (!r.ok) {
    let err = '';
    try { const j = JSON.parse(new TextDecoder().decode(bytes)); if (j && typeof j.error === 'string') err = j.error; } catch { /* not JSON */ }
    flash(tr('PDF : ') + (err || 'HTTP ' + r.status));
    return;
  }
  downloadBlob(new Blob([bytes], { type: 'application/pdf' }), stem + '.pdf');
  flash('PDF exporté ✓');
}

/** The report as "pdf", or as Word for any other format. */
export async function exportAuditReport(fmt) {
  const R = _auditGather();
  if (!R.global && !R.entities.length && !R.threads.length) {
    flash('Lance d\'abord un audit à exporter.');
    return;
  }
  const stem = slugf(R.title) + '-audit-' + _stampf();
  let tl = null;
  try { tl = _timelineSVG({ print: true }); } catch { tl = null; }
  if (fmt === 'pdf') {
    await _pdfReport(R, tl, stem);
    return;
  }
  let pic = null;
  if (tl) {
    flash('génération du rapport…');
    try {
      pic = await _svgToPng(tl.svg, tl.width, tl.height, 2);
    } catch {
      // A tainted canvas (some web views refuse to encode a drawn SVG): paint it ourselves.
      try { pic = _timelinePngDirect(2); } catch { pic = null; }
    }
  }
  _dlDocxReport(_auditDocxBody(R), pic, stem + '.docx');
  flash('Word (.docx) exporté ✓');
}

export { exportAuditReport as exportReport };
