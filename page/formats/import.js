// Import of a manuscript: DOCX and ODT documents read into paragraphs with heading
// levels and cut into cards in a dialog (by heading level or by a text marker), and
// Final Draft screenplays read into scene cards of typed blocks. Both replace the pile
// after a confirmation, only for a role that may change the structure. Files come from
// outside: the archive reader is bounded, XML entity declarations are refused, and a
// failure leaves the open project as it was.
import {
  S, flash, alertT, confirmT, normCard, cardId, render, editor, save, projFlush, esc, setProjectType,
  pileReplaceRefused, isCloudFile, $,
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

/**
 * The paragraphs of a WordprocessingML body: text of the paragraph's own runs (a tab is
 * a space, a break a line feed), level from its style. A text box's paragraphs count
 * once: the fallback copy a word processor writes beside the drawing is not read.
 * @param {string} xml
 * @returns {{text: string, level: number}[]}
 */
export function parseDocx(xml) {
  const doc = _xml(xml);
  const out = [];
  for (const p of doc.getElementsByTagName('w:p')) {
    if (_inside(p, ['mc:Fallback'])) continue;
    let text = '';
    let style = null;
    _own(p, ['w:p'], ['mc:Fallback'], (e) => {
      const n = e.nodeName;
      if (n === 'w:t') { text += e.textContent; return false; }
      if (n === 'w:tab') text += ' ';
      else if (n === 'w:br' || n === 'w:cr') text += '\n';
      else if (n === 'w:pStyle' && style === null) style = e.getAttribute('w:val') || '';
      return true;
    });
    out.push({ text: text.trim(), level: _docLevel(style) });
  }
  return out;
}

function _docLevel(style) {
  if (style === null) return 0;
  const m = /(?:heading|titre|title)\D*([1-6])/i.exec(style);
  if (m) return Number(m[1]);
  return /heading|titre|title/i.test(style) ? 1 : 0;
}

/**
 * The paragraphs and headings of an OpenDocument text: their own text (spaces, tabs and
 * line breaks as written), the heading level from `text:outline-level` (1 when missing,
 * zero or not a number).
 * @param {string} xml
 * @returns {{text: string, level: number}[]}
 */
export function parseOdt(xml) {
  const doc = _xml(xml);
  const out = [];
  const all = doc.getElementsByTagName('*');
  for (const p of all) {
    if (p.nodeName !== 'text:p' && p.nodeName !== 'text:h') continue;
    let text = '';
    const take = (n) => {
      for (let c = n.firstChild; c; c = c.nextSibling) {
        if (c.nodeType === 3) text += c.nodeValue;
        else if (c.nodeType === 1) {
          const name = c.nodeName;
          if (name === 'text:p' || name === 'text:h') continue;
          if (name === 'text:s') text += ' '.repeat(Math.min(1000, Number(c.getAttribute('text:c')) || 1));
          else if (name === 'text:tab') text += ' ';
          else if (name === 'text:line-break') text += '\n';
          else if (name !== 'office:annotation') take(c);
        }
      }
    };
    take(p);
    let level = 0;
    if (p.nodeName === 'text:h') {
      const n = parseInt(p.getAttribute('text:outline-level'), 10);
      level = n > 0 ? n : 1;
    }
    out.push({ text: text.trim(), level });
  }
  return out;
}

/**
 * The paragraphs of a chosen DOCX or ODT file (by its name's extension).
 * @param {File} file
 * @returns {Promise<{text: string, level: number}[]>}
 * @throws the archive reader's errors, "XML illisible", "fichier trop volumineux"
 */
export async function readDocParas(file) {
  if (file.size > IMPORT_MAX) throw new Error('fichier trop volumineux');
  const bytes = new Uint8Array(await file.arrayBuffer());
  const odt = String(file.name || '').toLowerCase().endsWith('.odt');
  const entry = await unzipEntry(bytes, odt ? 'content.xml' : 'word/document.xml');
  const text = new TextDecoder('utf-8').decode(entry);
  return odt ? parseOdt(text) : parseDocx(text);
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
 * section of the chunks that follow; text before the first chunk becomes "Ouverture".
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
  for (const p of paras || []) {
    if (!p || !p.text) continue;
    if (secLevel > 0 && p.level === secLevel) { section = p.text; continue; }
    if (isChapter(p)) { chunks.push({ t: p.text, p: section, body: [] }); continue; }
    (chunks.length ? chunks[chunks.length - 1].body : prelude).push(p.text);
  }
  const make = (t, p, body) => {
    const full = body.join('\n\n').trim();
    return {
      id: cardId(), p, t, r: '', s: '[ÉCRIT]', x: _summary(full), full,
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
  S.beats = cards.map(normCard);
  S.sel = null;
  S.histCard = null;
  S.histCmp = [];
  if (S.montageOpen) S.montageOrder = S.beats.map((_, i) => i);
  render();
  editor();
  save();
  if (!isCloudFile(S.PROJ_FILE) && !projFlush()) {
    S.beats = before.beats;
    if (S.CUR_TYPE !== before.type) setProjectType(before.type);
    render();
    editor();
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
      for (const c of cards) c.full = c.full ? scriptSeedHTML(c.full.replace(/\n{2,}/g, '\n')) : '';
    } finally {
      S.CUR_TYPE = prevType;
    }
  }
  if (!(await confirmT('Importer ' + cards.length + ' cartouche(s) ?\n\n' + WARN))) return;
  if (!(await _replacePile(cards, scenario ? 'scenario' : null))) return;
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
  flash('lecture du document…');
  try {
    const paras = await readDocParas(file);
    _docParas = paras;
  } catch (e) {
    alertT('Import impossible : ' + ((e && e.message) || e));
    return;
  }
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
