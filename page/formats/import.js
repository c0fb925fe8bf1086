// Import of a manuscript: DOCX and ODT documents read into paragraphs with heading
// levels and cut into cards in a dialog (by heading level or by a text marker), and
// Final Draft screenplays read into scene cards of typed blocks. Both replace the pile
// after a confirmation, only for a role that may change the structure. Files come from
// outside: the archive reader is bounded, XML entity declarations are refused, and a
// failure leaves the open project as it was.
import {
  S, flash, alertT, confirmT, normCard, cardId, replacePile, save, projFlush, esc, setProjectType,
  pileReplaceRefused, isCloudFile, progress, slicer, $,
} from '../core/index.js';
import { unzipEntry } from './zip.js';
import { blocksToHTML, scriptSeedHTML } from './script.js';

/** Largest file an import reads (bytes). */
export const IMPORT_MAX = 256 * 1024 * 1024;

const WARN = '⚠ Remplace le contenu du projet courant (crée d\'abord un projet vide si besoin).';

let _docParas = [];

// The held paragraphs, for the dialog's own reads.
export const docParas = () => _docParas;

// Parses XML from outside. Entity declarations have no place in these formats and
// would let a small file expand without bound: refused before parsing.
function _xml(text) {
  if (/<!ENTITY/i.test(text)) throw new Error('XML illisible');
  const doc = new DOMParser().parseFromString(text, 'application/xml');
  if (!doc || !doc.documentElement || doc.getElementsByTagName('parsererror').length) throw new Error('XML illisible');
  return doc;
}

// Walks the element's own content in document order: a nested paragraph of `ptag`
// (a text box's) is its own paragraph, and skipped subtrees (`skip`) are not read.
function _own(el, ptags, skip, visit) {
  const walk = (n) => {
    for (let c = n.firstChild; c; c = c.nextSibling) {
      if (c.nodeType !== 1) continue;
      if (ptags.includes(c.nodeName) || skip.includes(c.nodeName)) continue;
      if (visit(c) !== false) walk(c);
    }
  };
  walk(el);
}

const _inside = (el, names) => {
  for (let p = el.parentNode; p && p.nodeType === 1; p = p.parentNode) if (names.includes(p.nodeName)) return true;
  return false;
};

// ---- Paragraph runs: text with its bold and italic, kept as escaped markup

// Only the line ends and spaces a word processor adds around a paragraph go; no-break
// spaces are the writer's and stay.
const EDGE_LEAD = /^[ \t\r\n]+/;
const EDGE_TRAIL = /[ \t\r\n]+$/;

// A paragraph from its runs: `text` trimmed (titles, markers, summaries), `html` its
// escaped markup with <b>, <i> and <br>, no paragraph element around it.
function _para(runs, level) {
  const text = runs.map((r) => r.t).join('').trim();
  const parts = [];
  for (const r of runs) {
    const prev = parts[parts.length - 1];
    if (prev && prev.b === r.b && prev.i === r.i) prev.t += r.t; else if (r.t) parts.push({ ...r });
  }
  if (parts.length) {
    parts[0].t = parts[0].t.replace(EDGE_LEAD, '');
    parts[parts.length - 1].t = parts[parts.length - 1].t.replace(EDGE_TRAIL, '');
  }
  const html = parts.filter((r) => r.t).map((r) => {
    let h = r.t.split('\n').map(esc).join('<br>');
    if (r.i) h = '<i>' + h + '</i>';
    return r.b ? '<b>' + h + '</b>' : h;
  }).join('');
  return { text, level, html };
}

// ---- WordprocessingML

// A toggle property of a run: absent is null, present is on unless its value says off.
const _toggle = (el) => {
  if (!el) return null;
  const v = el.getAttribute('w:val');
  return !(v === '0' || v === 'false' || v === 'off' || v === 'none');
};
const _child = (el, name) => {
  if (!el) return null;
  for (let c = el.firstChild; c; c = c.nextSibling) if (c.nodeName === name) return c;
  return null;
};

// What word processors name their heading styles: the built-in names (English in the
// file whatever the interface language) and the identifiers they write for them,
// localised ones included. "ListHeading" or "TableHeading" are not headings.
const HEAD_NAME = /^(?:heading|titre|title|berschrift|überschrift|titolo|título|titulo|kop|rubrik|otsikko|nagłówek)\s*([1-9])$/i;
const TITLE_NAME = /^(?:title|titre|subtitle|sous-titre|untertitel|titel|titolo|título)$/i;
const _headLevel = (v) => {
  const m = HEAD_NAME.exec(String(v || '').trim());
  return m ? Number(m[1]) : null;
};
const _nameLevel = (v) => _headLevel(v) ?? (TITLE_NAME.test(String(v || '').trim()) ? 1 : null);
// An outline level as the file writes it (0 to 8; 9 is body text).
const _outline = (el) => {
  if (!el) return null;
  const n = parseInt(el.getAttribute('w:val'), 10);
  return Number.isFinite(n) ? (n >= 0 && n < 9 ? n + 1 : 0) : null;
};

/**
 * The styles of a WordprocessingML styles part, by id: name, parent, outline level and
 * the bold and italic they set. Empty for a missing or unreadable part.
 * @param {string} [xml]
 * @returns {Map<string, {name: string, based: string, outline: number|null, b: boolean|null, i: boolean|null}>}
 */
export function parseDocxStyles(xml) {
  const out = new Map();
  if (!xml) return out;
  let doc;
  try { doc = _xml(xml); } catch (_) { return out; }
  for (const st of doc.getElementsByTagName('w:style')) {
    const id = st.getAttribute('w:styleId');
    if (!id) continue;
    const rPr = _child(st, 'w:rPr');
    const name = _child(st, 'w:name'), based = _child(st, 'w:basedOn');
    out.set(id, {
      name: name ? name.getAttribute('w:val') || '' : '',
      based: based ? based.getAttribute('w:val') || '' : '',
      outline: _outline(_child(_child(st, 'w:pPr'), 'w:outlineLvl')),
      b: _toggle(_child(rPr, 'w:b')), i: _toggle(_child(rPr, 'w:i')),
    });
  }
  return out;
}

// A property of a style, from it or the first of its parents that sets it.
function _inherit(styles, id, get) {
  const seen = new Set();
  for (let s = styles.get(id); s && !seen.has(s); s = styles.get(s.based)) {
    seen.add(s);
    const v = get(s);
    if (v != null) return v;
  }
  return null;
}

function _styleLevel(styles, id) {
  if (id == null) return 0;
  if (!styles.has(id)) return _nameLevel(id) || 0;
  return _inherit(styles, id, (s) => (s.outline != null ? s.outline : _nameLevel(s.name))) || 0;
}

function* _docxParas(doc, styles) {
  for (const p of doc.getElementsByTagName('w:p')) {
    if (_inside(p, ['mc:Fallback'])) continue;
    const runs = [];
    let style = null;
    let direct = null;
    let run = null;
    const add = (t) => { if (run) run.t += t; else runs.push({ t, b: false, i: false }); };
    _own(p, ['w:p'], ['mc:Fallback', 'w:rPr', 'w:del', 'w:moveFrom'], (e) => {
      const n = e.nodeName;
      if (n === 'w:r') {
        const rPr = _child(e, 'w:rPr');
        const rs = _child(rPr, 'w:rStyle');
        const rid = rs ? rs.getAttribute('w:val') : null;
        const look = (k) => {
          const d = _toggle(_child(rPr, 'w:' + k));
          if (d != null) return d;
          const r = rid ? _inherit(styles, rid, (s) => s[k]) : null;
          if (r != null) return r;
          return !!(style && _inherit(styles, style, (s) => s[k]));
        };
        run = { t: '', b: look('b'), i: look('i') };
        runs.push(run);
        return true;
      }
      if (n === 'w:t') { add(e.textContent); return false; }
      if (n === 'w:tab') add(' ');
      else if (n === 'w:br' || n === 'w:cr') add('\n');
      else if (n === 'w:noBreakHyphen') add('\u2011');
      else if (n === 'w:pPr') {
        const ps = _child(e, 'w:pStyle');
        if (ps && style === null) style = ps.getAttribute('w:val') || '';
        direct = _outline(_child(e, 'w:outlineLvl'));
        return false;
      }
      return true;
    });
    yield _para(runs, direct != null ? direct : _styleLevel(styles, style));
  }
}

/**
 * The paragraphs of a WordprocessingML body: text of the paragraph's own runs (a tab is
 * a space, a break a line feed) with their bold and italic, and the heading level that
 * the paragraph or its style declares (an outline level, or a heading style by name).
 * A text box's paragraphs count once: the fallback copy a word processor writes beside
 * the drawing is not read.
 * @param {string} xml
 * @param {string} [stylesXml] the styles part
 * @returns {{text: string, level: number, html: string}[]}
 */
export function parseDocx(xml, stylesXml) {
  return [..._docxParas(_xml(xml), parseDocxStyles(stylesXml))];
}

// ---- OpenDocument

// Bold and italic of the text and paragraph styles, by name, with their parents, and the
// outline level a paragraph style declares (or its heading name, "Heading_20_2").
function _odtStyles(docs) {
  const out = new Map();
  for (const doc of docs) {
    if (!doc) continue;
    for (const st of doc.getElementsByTagName('style:style')) {
      const name = st.getAttribute('style:name');
      if (!name) continue;
      const tp = _child(st, 'style:text-properties');
      const w = tp && tp.getAttribute('fo:font-weight');
      const f = tp && tp.getAttribute('fo:font-style');
      const ol = parseInt(st.getAttribute('style:default-outline-level'), 10);
      out.set(name, {
        based: st.getAttribute('style:parent-style-name') || '',
        outline: Number.isFinite(ol) ? Math.max(0, ol) : _headLevel(st.getAttribute('style:display-name') || name.replace(/_20_/g, ' ')),
        b: w ? w === 'bold' || Number(w) >= 600 : null,
        i: f ? f === 'italic' || f === 'oblique' : null,
      });
    }
  }
  return out;
}

function* _odtParas(doc, styles) {
  const look = (name, k, outer) => {
    const v = name ? _inherit(styles, name, (s) => s[k]) : null;
    return v != null ? v : outer;
  };
  for (const p of doc.getElementsByTagName('*')) {
    if (p.nodeName !== 'text:p' && p.nodeName !== 'text:h') continue;
    const runs = [];
    const take = (n, b, i) => {
      for (let c = n.firstChild; c; c = c.nextSibling) {
        if (c.nodeType === 3) runs.push({ t: c.nodeValue, b, i });
        else if (c.nodeType === 1) {
          const name = c.nodeName;
          if (name === 'text:p' || name === 'text:h') continue;
          if (name === 'text:s') runs.push({ t: ' '.repeat(Math.min(1000, Number(c.getAttribute('text:c')) || 1)), b, i });
          else if (name === 'text:tab') runs.push({ t: ' ', b, i });
          else if (name === 'text:line-break') runs.push({ t: '\n', b, i });
          else if (name !== 'office:annotation') {
            const st = c.getAttribute('text:style-name');
            take(c, look(st, 'b', b), look(st, 'i', i));
          }
        }
      }
    };
    const pst = p.getAttribute('text:style-name');
    take(p, look(pst, 'b', false), look(pst, 'i', false));
    let level = 0;
    if (p.nodeName === 'text:h') {
      const n = parseInt(p.getAttribute('text:outline-level'), 10);
      level = n > 0 ? n : 1;
    } else if (pst) {
      // A paragraph in a heading style, as a word processor writes one that carries a page style.
      level = _inherit(styles, pst, (s) => s.outline) || 0;
    }
    yield _para(runs, level);
  }
}

/**
 * The paragraphs and headings of an OpenDocument text: their own text (spaces, tabs and
 * line breaks as written) with the bold and italic of their styles, the heading level
 * from `text:outline-level` (1 when missing, zero or not a number).
 * @param {string} xml content.xml
 * @param {string} [stylesXml] styles.xml
 * @returns {{text: string, level: number, html: string}[]}
 */
export function parseOdt(xml, stylesXml) {
  const doc = _xml(xml);
  let sdoc = null;
  if (stylesXml) { try { sdoc = _xml(stylesXml); } catch (_) { /* the document's own styles still count */ } }
  return [..._odtParas(doc, _odtStyles([sdoc, doc]))];
}

// An entry the reader may do without.
async function _optional(bytes, name) {
  try { return new TextDecoder('utf-8').decode(await unzipEntry(bytes, name)); } catch (_) { return ''; }
}

/**
 * The paragraphs of a chosen DOCX or ODT file (by its name's extension). The walk over
 * the paragraphs gives the page back between slices and tells `onStep` how far it got.
 * @param {File} file
 * @param {(done: number, total: number) => void} [onStep]
 * @returns {Promise<{text: string, level: number, html: string}[]>}
 * @throws the archive reader's errors, "XML illisible", "fichier trop volumineux"
 */
export async function readDocParas(file, onStep) {
  if (file.size > IMPORT_MAX) throw new Error('fichier trop volumineux');
  const bytes = new Uint8Array(await file.arrayBuffer());
  const odt = String(file.name || '').toLowerCase().endsWith('.odt');
  const entry = await unzipEntry(bytes, odt ? 'content.xml' : 'word/document.xml');
  const text = new TextDecoder('utf-8').decode(entry);
  const stylesXml = await _optional(bytes, odt ? 'styles.xml' : 'word/styles.xml');
  const slice = slicer();
  await slice();
  const doc = _xml(text);
  let gen;
  if (odt) {
    let sdoc = null;
    if (stylesXml) { try { sdoc = _xml(stylesXml); } catch (_) { /* the document's own styles still count */ } }
    gen = _odtParas(doc, _odtStyles([sdoc, doc]));
  } else {
    gen = _docxParas(doc, parseDocxStyles(stylesXml));
  }
  const total = odt ? doc.getElementsByTagName('text:p').length + doc.getElementsByTagName('text:h').length
    : doc.getElementsByTagName('w:p').length;
  const out = [];
  for (const para of gen) {
    out.push(para);
    const wait = slice();
    if (wait) { if (onStep) onStep(out.length, total); await wait; }
  }
  return out;
}

/** A text that matches itself literally in a regular expression. */
export function escRe(s) {
  return String(s).replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

function _summary(full) {
  const one = full.replace(/\s+/g, ' ');
  return one.length > 140 ? one.slice(0, 140) + '…' : one;
}

/**
 * Cards cut from the paragraphs: a chunk opens at each chapter paragraph (a heading of
 * `level`, or a paragraph starting with `marker`); headings of `sectionLevel` name the
 * section of the chunks that follow, and text under a section heading before its first
 * chapter becomes a card of that section titled with the heading; text before any
 * heading becomes "Ouverture". Each paragraph is one escaped paragraph of the card's
 * markup, with its bold and italic.
 * @param {{text: string, level: number}[]} paras
 * @param {{mode: string, marker?: string, level?: number, sectionLevel?: number}} o
 * @returns {object[]} cards (may be empty)
 */
export function buildFromDoc(paras, o) {
  const marker = o.mode === 'marker' ? String(o.marker || '') : '';
  const re = marker ? new RegExp('^\\s*' + escRe(marker), 'i') : null;
  const secLevel = o.mode === 'marker' ? 0 : Number(o.sectionLevel) || 0;
  const isChapter = (p) => (o.mode === 'marker' ? !!re && re.test(p.text) : p.level === Number(o.level) && p.text !== '');
  const ts = Date.now();
  let section = 'I';
  const prelude = [];
  const chunks = [];
  // A section heading whose text has no chapter yet: it opens its own card on that text.
  let secHead = null;
  for (const p of paras || []) {
    if (!p || !p.text) continue;
    if (secLevel > 0 && p.level === secLevel) { section = p.text; secHead = p.text; continue; }
    if (isChapter(p)) { chunks.push({ t: p.text, p: section, body: [] }); secHead = null; continue; }
    if (secHead != null) { chunks.push({ t: secHead, p: section, body: [] }); secHead = null; }
    (chunks.length ? chunks[chunks.length - 1].body : prelude).push(p);
  }
  const make = (t, sec, body) => {
    const plain = body.map((p) => p.text).join('\n\n').trim();
    const full = body.map((p) => '<p>' + (p.html != null ? p.html : esc(p.text)) + '</p>').join('');
    return {
      id: cardId(), p: sec, t, r: '', s: '[ÉCRIT]', x: _summary(plain), full,
      hist: full ? [{ ts, full, notes: [] }] : [],
    };
  };
  const cards = [];
  if (prelude.length) cards.push(make('Ouverture', 'I', prelude));
  for (const c of chunks) cards.push(make(c.t, c.p, c.body));
  return cards;
}

/** For each heading level with text, its number of headings. */
export function docLevels() {
  const n = {};
  for (const p of _docParas) if (p.level > 0 && p.text) n[p.level] = (n[p.level] || 0) + 1;
  return n;
}

let _wired = false;
function _wire() {
  const m = $('docModal');
  if (_wired || !m) return;
  _wired = true;
  m.addEventListener('click', (e) => {
    const a = e.target.closest('[data-act]');
    if (!a) return;
    if (a.dataset.act === 'close') closeDocImport();
    else if (a.dataset.act === 'import') doDocImport();
  });
  m.addEventListener('change', (e) => {
    if (e.target.id === 'docSplit') docSplitChange();
    else if (e.target.id === 'docSection') docPreview();
  });
  m.addEventListener('input', (e) => { if (e.target.id === 'docMarker') docPreview(); });
}

/** Opens the split dialog for the held paragraphs of the file `name`. */
export function openDocImport(name) {
  const m = $('docModal');
  if (!m) return;
  _wire();
  const counts = docLevels();
  const levels = Object.keys(counts).map(Number).sort((a, b) => a - b);
  const withText = _docParas.filter((p) => p.text).length;
  $('docInfo').innerHTML = '<b>' + esc(name) + '</b> — ' + withText + ' paragraphes'
    + (levels.length ? ' · titres : ' + levels.map((l) => 'Titre ' + l + ' (' + counts[l] + ')').join(', ') : ' · aucun style de titre détecté');
  const split = $('docSplit');
  split.innerHTML = levels.map((l) => '<option value="lvl:' + l + '">Titre ' + l + ' — ' + counts[l] + ' cartouche(s)</option>').join('')
    + '<option value="marker">Marqueur texte (ex. « Chapitre »)</option>';
  let best = null;
  for (const l of levels) if (best === null || counts[l] > counts[best]) best = l;
  split.value = best === null ? 'marker' : 'lvl:' + best;
  docSplitChange();
  m.classList.add('show');
}

/** Shows the marker or the section row for the chosen split, then the preview. */
export function docSplitChange() {
  const v = $('docSplit').value;
  $('docMarkerRow').hidden = v !== 'marker';
  const sec = $('docSection');
  const lower = v.startsWith('lvl:') ? Object.keys(docLevels()).map(Number).sort((a, b) => a - b).filter((l) => l < Number(v.slice(4))) : [];
  sec.innerHTML = '<option value="0">Aucune</option>' + lower.map((l) => '<option value="' + l + '">Titre ' + l + '</option>').join('');
  sec.value = '0';
  $('docSecRow').hidden = !lower.length;
  docPreview();
}

/** The split chosen in the dialog. */
export function docOpts() {
  const v = $('docSplit').value;
  if (v === 'marker') {
    const mk = String($('docMarker').value || '').trim();
    return { mode: 'marker', marker: mk || 'Chapitre', level: 0, sectionLevel: 0 };
  }
  return { mode: 'level', marker: '', level: Number(v.slice(4)) || 0, sectionLevel: Number($('docSection').value) || 0 };
}

/** The result line: how many cards, and the first titles. */
export function docPreview() {
  const out = $('docPrev');
  try {
    const cards = buildFromDoc(_docParas, docOpts());
    out.innerHTML = '→ <b>' + cards.length + ' cartouche(s)</b>' + (cards.length
      ? ' : ' + cards.slice(0, 4).map((c) => esc(c.t.slice(0, 22))).join(' · ') + (cards.length > 4 ? '…' : '') : '');
  } catch (_) {
    out.textContent = '';
  }
}

/** Hides the split dialog; the paragraphs stay held. */
export function closeDocImport() {
  const m = $('docModal');
  if (m) m.classList.remove('show');
}

// Replaces the pile with `cards` (and the work type with `type` when given) for a role
// that may; the project is saved at once, and a project that cannot be saved gets its
// pile back. Resolves true when the cards are in and kept.
async function _replacePile(cards, type) {
  if (pileReplaceRefused()) return false;
  const before = { beats: S.beats, type: S.CUR_TYPE };
  if (type && type !== S.CUR_TYPE && !setProjectType(type)) return false;
  replacePile(cards.map(normCard));
  save();
  if (!isCloudFile(S.PROJ_FILE) && !projFlush()) {
    replacePile(before.beats, () => { if (S.CUR_TYPE !== before.type) setProjectType(before.type); });
    alertT("Import annulé : le projet n'a pas pu être enregistré.");
    return false;
  }
  return true;
}

/** The dialog's "Importer": confirms, then replaces the pile. */
export async function doDocImport() {
  if (!_docParas.length) return;
  const cards = buildFromDoc(_docParas, docOpts());
  if (!cards.length) { flash('rien à importer'); return; }
  const scenario = !!($('docScenario') && $('docScenario').checked);
  if (scenario) {
    // Seeded line by line, as typed in a screenplay: a speech right after its cue stays dialogue.
    const prevType = S.CUR_TYPE;
    S.CUR_TYPE = 'scenario';
    try {
      for (const c of cards) c.full = c.full ? scriptSeedHTML(c.full) : '';
    } finally {
      S.CUR_TYPE = prevType;
    }
  }
  if (!(await confirmT('Importer ' + cards.length + ' cartouche(s) ?\n\n' + WARN))) return;
  // The notice is painted before the pile is drawn and saved, which takes a moment for a
  // long book; a hidden page paints no frame, so it waits at most a tenth of a second.
  progress('import en cours…');
  await new Promise((r) => {
    const late = setTimeout(r, 100);
    requestAnimationFrame(() => { clearTimeout(late); setTimeout(r, 0); });
  });
  if (!(await _replacePile(cards, scenario ? 'scenario' : null))) { progress(null); return; }
  closeDocImport();
  flash('document importé ✓');
  _docParas = [];
}

/** Change handler of `impDoc`: reads the document and opens the split dialog. */
export async function importDoc(ev) {
  const input = ev && ev.target;
  const file = input && input.files && input.files[0];
  if (!file) return;
  input.value = '';
  progress('lecture du document…');
  try {
    const paras = await readDocParas(file, (done, total) => progress('lecture du document…', done, total));
    _docParas = paras;
  } catch (e) {
    progress(null);
    alertT('Import impossible : ' + ((e && e.message) || e));
    return;
  }
  progress(null);
  openDocImport(file.name);
}

const FDX_TYPES = {
  'Scene Heading': 'scene', Action: 'action', Character: 'character', Dialogue: 'dialog',
  Parenthetical: 'paren', Transition: 'transition', Shot: 'action', General: 'action',
};

/**
 * Scene cards of a Final Draft file: one card per scene heading, each paragraph a block.
 * A paragraph that only holds others (dual dialogue) adds nothing of its own, so its
 * speeches come once.
 * @param {string} text
 * @returns {object[]} cards
 * @throws "XML illisible"
 */
export function fdxToCards(text) {
  const doc = _xml(String(text).replace(/^\uFEFF/, ''));
  const cards = [];
  let cur = null;
  const close = () => { if (cur) { cards.push({ t: cur.t, x: cur.x, s: '[À DÉVELOPPER]', p: 'I', full: blocksToHTML(cur.blocks) }); cur = null; } };
  // The script is the root's own Content; the title page keeps one of its own, not read.
  const body = [...doc.documentElement.children].filter((e) => e.nodeName === 'Content');
  for (const p of body.flatMap((c) => [...c.getElementsByTagName('Paragraph')])) {
    let own = '';
    let ownText = false;
    _own(p, ['Paragraph'], [], (e) => {
      if (e.nodeName === 'Text') { own += e.textContent; ownText = true; return false; }
      return true;
    });
    if (!ownText && p.getElementsByTagName('Paragraph').length) continue;
    const t = own.replace(/\s+/g, ' ').trim();
    const type = FDX_TYPES[p.getAttribute('Type') || ''] || 'action';
    if (type === 'scene') {
      close();
      cur = { t: t || 'Scène', x: '', blocks: [{ type: 'scene', text: t }] };
      continue;
    }
    if (!cur) cur = { t: t ? t.slice(0, 48) : 'Ouverture', x: '', blocks: [] };
    cur.blocks.push({ type, text: t });
    if (!cur.x && t && (type === 'action' || type === 'dialog')) cur.x = t.slice(0, 140);
  }
  close();
  return cards;
}

/** Change handler of `impFdx`: reads the screenplay and replaces the pile after a confirmation. */
export async function importFDX(ev) {
  const input = ev && ev.target;
  const file = input && input.files && input.files[0];
  if (!file) return;
  input.value = '';
  flash('lecture du scénario…');
  let cards;
  try {
    if (file.size > IMPORT_MAX) throw new Error('fichier trop volumineux');
    cards = fdxToCards(await file.text());
  } catch (e) {
    alertT('Import .fdx impossible : ' + ((e && e.message) || e));
    return;
  }
  if (!cards.length) { flash('aucune scène trouvée dans le .fdx'); return; }
  if (!(await confirmT('Importer ' + cards.length + ' scène(s) depuis Final Draft ?\n\n' + WARN))) return;
  if (!(await _replacePile(cards, 'scenario'))) return;
  flash('scénario importé ✓ (' + cards.length + ' scènes)');
}
