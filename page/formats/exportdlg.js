// The book export dialog (one way out for every format), and the print document that
// the cloud service renders to PDF: CSS paged media for the paperback trims (mirrored
// margins, folios, running heads) and the plain A4 reading copy.
import {
  S, flash, alertT, groupLabel, sectionsOf, isDiskFile, isCloudFile, apiBase, authHdr, $, lsRead,
} from '../core/index.js';
import { tr, applyLang } from '../chrome/index.js';
import { isScript } from './script.js';
import { xesc, fmtBody } from './reading.js';
import { slugf, downloadBlob, runNow, runSliced } from './book.js';
import { exportDOCX, exportODT } from './office.js';
import { exportEPUB } from './epub.js';

const _radio = (name) => { const r = document.querySelector('input[name="' + name + '"]:checked'); return r ? r.value : ''; };
const _val = (id) => { const el = $(id); return el ? String(el.value ?? '').trim() : ''; };

/** Paperback trims in inches, by the value of `exTrim`. */
export const PDF_TRIMS = { '5x8': [5, 8], '5.25x8': [5.25, 8], '5.5x8.5': [5.5, 8.5], '6x9': [6, 9] };

/** The open project's name; "Mon livre" when no list names it. */
export function bookTitle() {
  const f = S.PROJ_FILE;
  let name = '';
  if (isCloudFile(f)) {
    const e = (S.CLOUDPROJ || []).find((p) => p && 'cloud:' + p.id === f);
    name = e ? e.nom : '';
  } else if (isDiskFile(f)) {
    name = S._dsOpenName;
  } else {
    const e = (S.PROJ_LIST || []).find((p) => p && p.file === f);
    name = e ? e.name : '';
  }
  name = name == null ? '' : String(name);
  return name.trim() ? name : 'Mon livre';
}

let _wired = false;
function _wire() {
  const m = $('exportModal');
  if (_wired || !m) return;
  _wired = true;
  m.addEventListener('click', (e) => {
    const a = e.target.closest('[data-act]');
    if (!a) return;
    if (a.dataset.act === 'close') closeExport();
    else if (a.dataset.act === 'export') doExport();
  });
  m.addEventListener('change', (e) => { if (e.target.name === 'exFmt') exFmtChange(); });
}

/** Opens the export dialog. */
export function exportBook() { openExport(); }

/** Fills the dialog (title always, author and copyright when they have nothing better) and shows it. */
export function openExport() {
  const m = $('exportModal');
  if (!m) return;
  _wire();
  $('exTitle').value = bookTitle();
  const metaAuthor = S.PROJ_META && typeof S.PROJ_META.author === 'string' ? S.PROJ_META.author.trim() : '';
  const au = $('exAuthor');
  if (metaAuthor) au.value = metaAuthor;
  else if (!au.value.trim()) {
    au.value = (lsRead('zemq:pseudo') || '').trim();
  }
  const cp = $('exCopyright');
  if (!cp.value.trim() && au.value.trim()) cp.value = '© ' + new Date().getFullYear() + ' ' + au.value.trim();
  m.classList.add('show');
  applyLang(m);
  exFmtChange();
}

/** Hides the export dialog. */
export function closeExport() {
  const m = $('exportModal');
  if (m) m.classList.remove('show');
}

/** Shows the trim list for the paperback, the notes box for the bible, and names the button. */
export function exFmtChange() {
  const f = _radio('exFmt') || 'epub';
  const trim = $('exTrimRow'), bible = $('exBibleRow'), btn = $('exBtn');
  if (trim) trim.hidden = f !== 'pdf';
  if (bible) bible.hidden = f !== 'bible';
  if (btn) {
    btn.textContent = tr(f === 'pdf' || f === 'pdfsimple' ? 'Générer le PDF'
      : f === 'docx' ? 'Générer le Word' : f === 'odt' ? "Générer l'ODT" : f === 'bible' ? 'Générer la bible' : "Générer l'EPUB");
  }
}

/** Reads the dialog, sets the export options, closes it and runs the chosen writer. */
export function doExport() {
  const title = _val('exTitle') || bookTitle();
  // No name stands in for an empty author: the title page then names nobody.
  const author = _val('exAuthor');
  const mode = _radio('exChap') || 'card';
  const fmt = _radio('exFmt') || 'epub';
  S.EXP_TP = { subtitle: _val('exSubtitle'), copyright: _val('exCopyright') };
  const notes = !!($('exNotes') && $('exNotes').checked);
  S.EXP_BIBLE = fmt === 'bible'
    ? { fiche: true, univers: true, perso: true, notes }
    : { fiche: false, univers: false, perso: false, notes: false };
  closeExport();
  if (fmt === 'pdf') return exportPDF(title, author, mode, _val('exTrim') || '5x8', false);
  if (fmt === 'pdfsimple') return exportPDF(title, author, mode, null, true);
  if (fmt === 'docx') return exportDOCX(title, author, mode);
  if (fmt === 'odt') return exportODT(title, author, mode);
  if (fmt === 'bible') return exportDOCX(title, author, mode, 'bible');
  return exportEPUB(title, author, mode);
}

const TEXT_RULES = '.titlepage{text-align:center}'
  + '.titlepage h1{font-size:26pt; margin-top:2.4in; string-set:booktitle content()}'
  + '.titlepage .au{font-size:13pt; margin-top:.6in}'
  + 'section.chapter{break-before:page}'
  + 'h1.ch{font-size:16pt; text-align:center; margin:1.3in 0 .9em; string-set:chaptitle content()}'
  + 'h2.sc{font-size:13pt; margin:1.1em 0 .4em; text-align:center}'
  + 'p{text-indent:1.3em; margin:0; text-align:justify; orphans:2; widows:2}'
  + 'h1.ch + p, h2.sc + p, p.empty + p{text-indent:0}'
  + 'p.empty{color:#999; text-indent:0}'
  + 'p.el-scene{font-weight:700;text-transform:uppercase;text-indent:0;margin:1em 0 .2em}'
  + 'p.el-action{text-indent:0;margin:.2em 0}'
  + 'p.el-character{text-align:center;font-weight:700;text-transform:uppercase;text-indent:0;margin:.7em 0 0}'
  + 'p.el-paren{text-align:center;font-style:italic;text-indent:0;margin:0}'
  + 'p.el-dialog{margin:0 12%;text-indent:0}'
  + 'p.el-transition{text-align:right;font-weight:700;text-transform:uppercase;text-indent:0}'
  + 'p.el-dida{font-style:italic;text-indent:0}'
  + '.titlepage .tpl{font-size:11pt;margin-top:.35in;color:#333}';

/**
 * The print document: one self-contained HTML text (no outside resource) with its
 * paged-media style sheet; `simple` makes the A4 copy, otherwise the paperback at `trim`
 * (5 × 8 in for a key outside the list).
 * @returns {string}
 */
export function buildPrintHTML(title, author, mode, trim, simple) {
  return runNow(_printHTML(title, author, mode, trim, simple));
}

function* _printHTML(title, author, mode, trim, simple) {
  const script = isScript();
  const cards = S.beats.filter(Boolean);
  const chapters = [];
  if (mode === 'section') {
    const label = groupLabel();
    for (const sec of sectionsOf()) {
      let h = '<h1 class="ch">' + xesc(label + ' ' + sec) + '</h1>';
      for (const c of cards) {
        if (c.p !== sec) continue;
        h += '<h2 class="sc">' + xesc(c.t) + '</h2>' + fmtBody(c.full);
        yield;
      }
      chapters.push(h);
    }
  } else {
    for (const c of cards) {
      chapters.push('<h1 class="ch">' + xesc(c.t) + '</h1>' + fmtBody(c.full));
      yield;
    }
  }
  const byline = script ? tr(S.CUR_TYPE === 'theatre' ? 'une pièce de' : 'un scénario de') + ' ' : '';
  const tp = S.EXP_TP || {};
  const sub = String(tp.subtitle ?? '').trim(), copy = String(tp.copyright ?? '').trim();
  const titlePage = '<section class="titlepage"><h1>' + xesc(title) + '</h1>'
    + (sub ? '<div style="text-align:center;font-size:14pt;color:#444;margin:.15in 0">' + xesc(sub) + '</div>' : '')
    + (String(author ?? '').trim() ? '<div class="au">' + xesc(byline) + xesc(author) + '</div>' : '')
    + (copy ? '<div class="tpl">' + xesc(copy) + '</div>' : '') + '</section>';
  let pages;
  if (simple) {
    pages = '@page{ size:A4; margin:2cm 2cm 2.2cm; @bottom-center{ content:counter(page); font:9pt Georgia,serif; color:#444 } }'
      + '@page:first{ margin:2cm; @bottom-center{content:none} }';
  } else {
    const [w, h] = PDF_TRIMS[trim] || PDF_TRIMS['5x8'];
    pages = '@page{ size:' + w + 'in ' + h + 'in; margin:0.6in 0.5in 0.7in 0.5in; @bottom-center{ content:counter(page); font:9pt Georgia,serif; color:#444 } }'
      + '@page:first{ margin:0; @bottom-center{content:none} @top-center{content:none} }'
      + '@page:right{ margin-left:0.75in; margin-right:0.5in; @top-center{ content:string(chaptitle); font:italic 9pt Georgia,serif; color:#666 } }'
      + '@page:left{ margin-left:0.5in; margin-right:0.75in; @top-center{ content:string(booktitle); font:italic 9pt Georgia,serif; color:#666 } }';
  }
  const html = 'html{font:' + (script ? '11pt/1.4 "Courier New",monospace' : '11.5pt/1.5 Georgia,serif') + ';color:#111}';
  return '<!doctype html><html lang="fr"><head><meta charset="utf-8"><style>' + pages + html + TEXT_RULES + '</style></head><body>'
    + titlePage + chapters.map((c) => '<section class="chapter">' + c + '</section>').join('') + '</body></html>';
}

/**
 * Asks the cloud service for the PDF of the print document and downloads it as
 * "<slug>.pdf". Only in cloud mode; an answer that is not a PDF counts as a failure.
 */
export async function exportPDF(title, author, mode, trim, simple) {
  if (!S.CLOUD) { alertT('Le PDF nécessite une connexion (rendu côté serveur).'); return; }
  flash('génération du PDF… (quelques secondes)');
  const html = await runSliced(_printHTML(title, author, mode, trim, simple), S.beats.length);
  flash('génération du PDF… (quelques secondes)');
  let r, bytes;
  try {
    r = await fetch(apiBase() + '/pdf/render', { method: 'POST', headers: authHdr(), body: JSON.stringify({ html }) });
    bytes = new Uint8Array(await r.arrayBuffer());
  } catch (_) {
    flash('service PDF injoignable');
    return;
  }
  if (!r.ok) {
    let err = '';
    try { const j = JSON.parse(new TextDecoder().decode(bytes)); if (j && typeof j.error === 'string') err = j.error; } catch (_) { /* not JSON */ }
    flash(tr('PDF : ') + (err || 'HTTP ' + r.status));
    return;
  }
  // A proxy's page or an empty answer in 2xx is not a PDF: saving it would look like success.
  if (new TextDecoder().decode(bytes.subarray(0, 5)) !== '%PDF-') {
    flash(tr('PDF : ') + tr('la réponse du service n’est pas un PDF'));
    return;
  }
  downloadBlob(new Blob([bytes], { type: 'application/pdf' }), slugf(title) + '.pdf');
  flash(simple ? 'PDF exporté ✓' : 'PDF broché exporté ✓');
}
