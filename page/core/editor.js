// The editing pane: what it shows (history, chronology, montage, nothing selected or the
// card sheet) and the sheet of the selected card — fields, format bar, highlight, split
// at the caret, counts. Edits change the card in place, refresh the tiles and save;
// only a change of view or structure rebuilds the pane, so typing is never interrupted.
import { S } from './state.js';
import { STATUTS, groupLabel, cardLabel, normCard, cardId } from './model.js';
import { esc, sanitizeHTML, asMarkup, storedMarkup, wc, v, toText } from './text.js';
import { flash, uiPrompt } from './kit.js';
import { save } from './storage.js';
import { lsRead } from './lsread.js';
import { render, render2, renderInserted, sectionsOf, assignSection } from './pile.js';
import { histSnap, openHist, renderHist, renderCardNotes, noteAddFor, renderHistEditor } from './versions.js';
import { tr, applyLang } from './lang.js';
import { canStructure, isViewer } from './roles.js';
import { ask, slot, on } from './hooks.js';

const NORESUME = 'zemq:noresume';
// Commands whose value only makes sense as an inline style.
const CSS_CMDS = new Set(['foreColor', 'fontName', 'fontSize', 'hiliteColor']);

// Format bar, left to right. Selects fall back to their heading after each choice.
const FMT_SELECTS = [
  { cmd: 'formatBlock', head: '¶ Style', title: 'Style de paragraphe', opts: [['Normal', 'p'], ['Titre', 'h2'], ['Sous-titre', 'h3']] },
  { cmd: 'fontName', head: 'Police', title: 'Police', opts: [['Serif', 'Georgia, serif'], ['Sans', 'Arial, Helvetica, sans-serif'], ['Mono', "'Courier New', monospace"]] },
  { cmd: 'fontSize', head: 'Taille', title: 'Taille', opts: [['Petit', '2'], ['Normal', '3'], ['Grand', '4'], ['Titre', '5'], ['Énorme', '6']] },
];
const _lines = (ys) => '<svg viewBox="0 0 14 12" width="14" height="12" aria-hidden="true">'
  + ys.map(([x1, x2], i) => `<line x1="${x1}" x2="${x2}" y1="${1.5 + i * 3}" y2="${1.5 + i * 3}" stroke="currentColor" stroke-width="1.6" stroke-linecap="round"/>`).join('')
  + '</svg>';
const FMT_BUTTONS = [
  '|',
  { cmd: 'bold', title: 'Gras (Ctrl+B)', html: '<b>G</b>' },
  { cmd: 'italic', title: 'Italique (Ctrl+I)', html: '<i>I</i>' },
  { cmd: 'underline', title: 'Souligné (Ctrl+U)', html: '<u>S</u>' },
  { cmd: 'strikeThrough', title: 'Barré', html: '<s>S</s>' },
  'color',
  '|',
  { cmd: 'justifyLeft', title: 'Aligner à gauche', html: _lines([[1, 13], [1, 9], [1, 13], [1, 7]]) },
  { cmd: 'justifyCenter', title: 'Centrer', html: _lines([[1, 13], [3, 11], [1, 13], [4, 10]]) },
  { cmd: 'justifyFull', title: 'Justifier', html: _lines([[1, 13], [1, 13], [1, 13], [1, 13]]) },
  { cmd: 'insertUnorderedList', title: 'Liste à puces', html: '•—' },
  { cmd: 'insertOrderedList', title: 'Liste numérotée', html: '1.' },
  { cmd: 'removeFormat', title: 'Effacer la mise en forme', html: 'T×' },
  '|',
  { act: 'refs', title: 'Références de cette cartouche (ouvrir/fermer)', html: '🖼' },
  { act: 'zen', title: 'Plein cadre (masque la liste)', html: '⤢' },
  { act: 'preview', title: 'Aperçu', html: '👁' },
];

// The card the open sheet edits, captured when it was built.
let _edCard = null;
let _edHost = null; // where the sheet of _edCard is drawn (the pane, or the montage's host)
// Last selection inside the text region: a select or the colour picker takes the focus
// before its command runs, and the command must still apply to what was selected.
let _edRange = null;
let _selWatch = false;

const _region = () => document.getElementById('e_full');
const _selected = () => (S.sel != null ? S.beats[S.sel] || null : null);

// The pane stands above the list and the history, which say when it is out of date.
on('pile:changed', ({ selected } = {}) => {
  // On a selection, a view that holds the sheet itself (the montage) refreshes it.
  if (selected && slot('editor.pane').some((view) => view.select && view.select())) return;
  editor();
});
on('history:changed', () => {
  render();
  editor();
});

/** Fills the editing pane with the view that applies, first match wins. */
export function editor() {
  const pane = document.getElementById('editor');
  if (!pane) return;
  edCtxHide();
  if (S.histCard != null) { renderHistEditor(pane); return; }
  // Views that take the whole pane (chronology, montage), in their order.
  for (const view of slot('editor.pane')) if (view.draw(pane)) return;
  if (!_selected()) {
    pane.innerHTML = '<div class="empty">Clique une cartouche pour l\'éditer,<br>ou attrape-la par ⠿ pour la déplacer.</div>';
    applyLang(pane);
    return;
  }
  renderCardEditor(pane);
}

function _fmtBarMarkup() {
  let h = '';
  for (const s of FMT_SELECTS) {
    h += `<select class="fsel" data-cmd="${s.cmd}" title="${esc(s.title)}"><option value="">${esc(s.head)}</option>`
      + s.opts.map(([lab, val]) => `<option value="${esc(val)}">${esc(lab)}</option>`).join('') + '</select>';
  }
  for (const b of FMT_BUTTONS) {
    if (b === '|') h += '<span class="fsep"></span>';
    else if (b === 'color') h += '<label class="fbtn fcolor" title="Couleur du texte">A<input type="color" id="e_color" tabindex="-1"></label>';
    else h += `<button type="button" class="fbtn" ${b.cmd ? `data-cmd="${b.cmd}"` : `data-act="${b.act}"`} title="${esc(b.title)}">${b.html}</button>`;
  }
  return h;
}

// The text's label names the work type's card, with its article.
const _FULL_LABEL = {
  Chapitre: 'Texte complet — le chapitre', Poème: 'Texte complet — le poème', Scène: 'Texte complet — la scène',
  Nouvelle: 'Texte complet — la nouvelle', Cartouche: 'Texte complet — la cartouche',
};

function _sheetMarkup(card) {
  const secs = sectionsOf();
  const gl = groupLabel();
  const secOpts = secs.map((s) => `<option value="${esc(s)}">${esc(s)}</option>`).join('')
    + `<option value="__new__">＋ ${esc(tr(gl))}…</option>`;
  const stats = STATUTS.includes(card.s) ? STATUTS : [...STATUTS, card.s];
  const statOpts = stats.map((s) => `<option value="${esc(s)}">${esc(s)}</option>`).join('');
  return `<div class="edsheet">
<h2 class="eh">Éditer la cartouche</h2>
<div class="edpos muted"><span>Carte n°</span>${S.sel + 1} <span>sur</span> ${S.beats.length}</div>
<div class="edrow">
  <label class="edf"><span class="edlab">Titre</span><input id="e_t" type="text" autocomplete="off"></label>
  <label class="edf"><span class="edlab">${esc(gl)}</span><select id="e_p">${secOpts}</select></label>
  <label class="edf"><span class="edlab">Statut</span><select id="e_s">${statOpts}</select></label>
</div>
<div class="edrez"><span class="edlab">Résumé</span> <span class="muted">(face de la carte)</span> <button type="button" class="link" id="rezTgl" data-act="rez">masquer</button></div>
<textarea id="e_x" rows="3"></textarea>
<div class="edfullhead"><span class="edlab">${esc(_FULL_LABEL[cardLabel()] || 'Texte complet')}</span> <span id="wc" class="muted"></span> <span class="muted">· clic droit pour figer/défiger une sélection</span></div>
<div id="e_scriptbar" class="scriptbar" hidden></div>
<div id="e_fmtbar" class="fmtbar">${_fmtBarMarkup()}</div>
<div id="e_full" contenteditable="true" spellcheck="true"></div>
<div class="histbox">
  <button type="button" class="vb" data-act="snap">🕘 Enregistrer une version</button>
  <button type="button" class="vb" data-act="hist"><span>📜 Voir l'historique (</span><span id="histN">0</span>)</button>
  <span class="muted">25 versions max, buffer tournant</span>
</div>
<div class="cardnotes">
  <div class="edlab">🗒 Notes de cette cartouche</div>
  <div id="cardNotesList"></div>
  <button type="button" class="vb" data-act="note">＋ Note</button>
</div>
<div id="edNotesForCard"></div>
</div>`;
}

/**
 * Writes the editing sheet of the selected card into `host` (the pane or the host under
 * the montage track). Does nothing without a selected card.
 * @param {HTMLElement} host
 */
export function renderCardEditor(host) {
  const card = _selected();
  if (!host || !card) return;
  _edCard = card;
  _edHost = host;
  _edRange = null;
  S._edCutRange = null;
  host.innerHTML = _sheetMarkup(card);
  _watchSelection();

  const inSheet = (id) => host.querySelector('#' + id);
  const title = inSheet('e_t'), sec = inSheet('e_p'), stat = inSheet('e_s'), sum = inSheet('e_x'), ed = inSheet('e_full');
  refreshSheet(card);

  title.addEventListener('input', () => { card.t = title.value; render2(card); save(); });
  sum.addEventListener('input', () => { card.x = sum.value; render2(card); save(); });
  stat.addEventListener('change', () => { card.s = stat.value; render2(card); save(); });
  sec.addEventListener('change', () => _sectionChange(card, sec.value));

  // Format bar and sheet buttons: one listener each; buttons keep the text selection.
  const bar = inSheet('e_fmtbar');
  bar.addEventListener('mousedown', (e) => { if (e.target.closest('button')) e.preventDefault(); });
  bar.addEventListener('click', (e) => {
    const b = e.target.closest('button');
    if (!b) return;
    if (b.dataset.cmd) exec(b.dataset.cmd);
    else if (b.dataset.act === 'zen') toggleZen();
    else {
      const item = slot('editor.bar').find((x) => x.act === b.dataset.act);
      if (item) item.run();
    }
  });
  bar.addEventListener('change', (e) => {
    const t = e.target;
    if (t.id === 'e_color') { exec('foreColor', t.value); return; }
    if (t.matches('select.fsel') && t.value) {
      const val = t.value;
      t.selectedIndex = 0;
      exec(t.dataset.cmd, val);
    }
  });
  host.querySelector('.edsheet').addEventListener('click', (e) => {
    const b = e.target.closest('[data-act]');
    if (!b || b.closest('#e_fmtbar')) return;
    if (b.dataset.act === 'snap') histSnap(true);
    else if (b.dataset.act === 'hist') openHist(S.beats.indexOf(card));
    else if (b.dataset.act === 'note') { if (!isViewer()) noteAddFor(); }
    else if (b.dataset.act === 'rez') toggleResume();
  });

  _loadText(card, ed, inSheet('e_scriptbar'));
  ed.addEventListener('paste', _onPaste);
  ed.addEventListener('contextmenu', edCtx);
  ed.addEventListener('keydown', edSplitKey);

  const parts = slot('editor.sheet');
  // Parts built into the sheet (lock banner, images pane, notes), translated with it.
  for (const part of parts) if (part.built) part.built(host, card);
  applyResume();
  wc();
  renderHist();
  renderCardNotes();
  _cardNotesReadOnly(host);
  applyLang(host);
  // Parts laid over the translated sheet: someone's own words are never swept.
  for (const part of parts) if (part.shown) part.shown(host, card);
}

// The sheet's fields, by the card's key they show.
const SHEET_FIELDS = { t: 'e_t', x: 'e_x', s: 'e_s', p: 'e_p' };

/**
 * Writes `fields` of `card` into its open sheet: its title, summary, status and section
 * (all four when omitted), its notes and history when named; the field being typed in
 * is left to its writer. Nothing when the open sheet is another card's.
 */
export function refreshSheet(card, fields = Object.keys(SHEET_FIELDS)) {
  const host = _edHost;
  if (!host || !card || card !== _edCard) return;
  const active = typeof document !== 'undefined' ? document.activeElement : null;
  for (const f of fields) {
    if (SHEET_FIELDS[f]) {
      const el = host.querySelector('#' + SHEET_FIELDS[f]);
      if (el && el !== active) el.value = card[f] == null ? '' : card[f];
    } else if (f === 'notes') {
      const notes = host.querySelector('#cardNotesList');
      if (notes && !notes.contains(active)) renderCardNotes();
    } else if (f === 'hist') {
      renderHist();
    }
  }
}

/**
 * Closes the sheet in `host` to editing: its fields, its text and its version tools.
 * `why` is said in a banner under the sheet's heading; `true` closes it without one;
 * '' opens it all again.
 */
export function sheetReadOnly(host, why) {
  if (!host) return;
  for (const id of Object.values(SHEET_FIELDS)) {
    const f = host.querySelector('#' + id);
    if (f) f.disabled = !!why;
  }
  const full = host.querySelector('#e_full');
  if (full) full.contentEditable = why ? 'false' : 'true';
  for (const el of host.querySelectorAll('.histbox')) el.style.display = why ? 'none' : '';
  let ban = host.querySelector('.eh.roBanner');
  if (typeof why !== 'string' || !why) { if (ban) ban.remove(); return; }
  if (!ban) {
    ban = document.createElement('div');
    ban.className = 'eh roBanner';
    const h = host.querySelector('h1, h2, h3, h4, h5, h6');
    if (h) h.after(ban); else host.prepend(ban);
  }
  ban.textContent = why;
}

// A viewer's notes would never reach the service: they are shown, not edited.
function _cardNotesReadOnly(host) {
  if (!isViewer()) return;
  const box = host.querySelector('.cardnotes');
  if (!box) return;
  box.classList.add('ro');
  for (const ta of box.querySelectorAll('textarea')) ta.readOnly = true;
  for (const el of box.querySelectorAll('[data-act="note"], .ndel')) el.style.display = 'none';
}

function _loadText(card, ed, scriptbar) {
  // A body of another kind (typed blocks) loads itself; else rich text.
  const body = ask('card.body');
  if (body) { body.load(card, ed, scriptbar); return; }
  const full = card.full || '';
  // A plain text shows as its paragraphs; it is stored as markup only once edited.
  ed.innerHTML = sanitizeHTML(asMarkup(full));
  ed.addEventListener('input', () => { if (!_pasting) _store(ed); });
}

// The region's markup goes back into the card as the editing engine wrote it.
function _store(ed) {
  const card = _edCard;
  if (!card || !ed) return;
  card.full = storedMarkup(ed.innerHTML);
  wc();
  render2(card);
  save();
}

function _persist(ed) {
  const body = ask('card.body');
  if (body) body.persist(ed); else _store(ed);
}

async function _sectionChange(card, value) {
  if (value !== '__new__') { assignSection(S.beats.indexOf(card), value); return; }
  const ans = await uiPrompt(tr(groupLabel()) + ' — ' + tr('titre :'));
  const name = (ans || '').trim();
  if (!name) { editor(); return; }
  assignSection(S.beats.indexOf(card), name);
}

// Pasted content enters as plain text only, so no outside formatting reaches a card.
// A paste of any length is one edit: the engine may report each pasted line as an
// input of its own, so those are let through unhandled and the text is stored once.
// Lines go in as line breaks in one command (still one step of the engine's undo):
// inserting them one paragraph at a time costs the engine the square of their number.
let _pasting = false;
function _onPaste(e) {
  e.preventDefault();
  const ed = e.currentTarget;
  const text = (e.clipboardData && e.clipboardData.getData('text')) || '';
  if (!text) return;
  _pasting = true;
  try {
    if (!/[\r\n]/.test(text)) document.execCommand('insertText', false, text);
    else document.execCommand('insertHTML', false, text.replace(/\r\n?/g, '\n').split('\n').map(esc).join('<br>'));
  } catch (_) {
    /* a failing command leaves the text as it is */
  } finally {
    _pasting = false;
  }
  _persist(ed);
}

function _watchSelection() {
  if (_selWatch) return;
  _selWatch = true;
  document.addEventListener('selectionchange', () => {
    const ed = _region();
    const sel = document.getSelection();
    if (ed && sel && sel.rangeCount && ed.contains(sel.getRangeAt(0).commonAncestorContainer)) {
      _edRange = sel.getRangeAt(0).cloneRange();
    }
  });
}

function _restoreRange(ed) {
  const sel = document.getSelection();
  if (!sel) return;
  const inside = sel.rangeCount && ed.contains(sel.getRangeAt(0).commonAncestorContainer);
  if (!inside && _edRange && ed.contains(_edRange.commonAncestorContainer)) {
    sel.removeAllRanges();
    sel.addRange(_edRange);
  }
}

/**
 * Runs one format command on the text region, then stores the text.
 * @param {string} cmd editing command name
 * @param {string} [val] its value
 */
export function exec(cmd, val) {
  const ed = _region();
  if (!ed || S.RO) return;
  ed.focus();
  _restoreRange(ed);
  try { document.execCommand('styleWithCSS', false, CSS_CMDS.has(cmd)); } catch (_) { /* engine without the mode */ }
  try { document.execCommand(cmd, false, val); } catch (_) { /* a failing command leaves the text as it is */ }
  _persist(ed);
}

/**
 * Marks (true) or unmarks (false) the selection as validated text.
 * The colour is the palette's at this moment and stays literal in the text.
 * @param {boolean} on
 */
export function valider(on) {
  const ed = _region();
  const sel = document.getSelection();
  if (!ed || !sel || !sel.rangeCount) return;
  ed.focus();
  _restoreRange(ed);
  try { document.execCommand('styleWithCSS', false, true); } catch (_) { /* engine without the mode */ }
  try { document.execCommand('hiliteColor', false, on ? (v('--hl1') || 'rgba(122,150,54,.55)') : 'transparent'); } catch (_) { /* ignored */ }
  _store(ed);
}

/**
 * Collapsed range at a viewport point, or null when the engine offers neither way.
 * @param {number} x
 * @param {number} y
 * @returns {Range|null}
 */
export function _caretRangeFromPoint(x, y) {
  if (document.caretRangeFromPoint) return document.caretRangeFromPoint(x, y);
  if (document.caretPositionFromPoint) {
    const pos = document.caretPositionFromPoint(x, y);
    if (!pos) return null;
    const r = document.createRange();
    r.setStart(pos.offsetNode, pos.offset);
    r.collapse(true);
    return r;
  }
  return null;
}

// The text from `at` to the end of the region, or null when the range cannot start there.
function _restRange(ed, at) {
  const r = document.createRange();
  try {
    r.setStart(at.startContainer, at.startOffset);
    r.setEnd(ed, ed.childNodes.length);
  } catch (_) {
    return null;
  }
  return r;
}
const _blank = (s) => !String(s).replace(/\s+/g, '');

/** Context menu of the text region: mark, unmark and split at the pointer. */
export function edCtx(ev) {
  const ed = _region();
  const sel = document.getSelection();
  // A region that cannot be edited (read-only states) keeps the engine's own menu.
  if (S.RO || !ed || !ed.isContentEditable || !sel || !sel.rangeCount || _blank(sel.toString())) return;
  const r = sel.getRangeAt(0);
  if (!ed.contains(r.startContainer) || !ed.contains(r.endContainer)) return;
  ev.preventDefault();
  ev.stopPropagation();

  S._edCutRange = null;
  let restFilled = false;
  const pt = _caretRangeFromPoint(ev.clientX, ev.clientY);
  if (pt && ed.contains(pt.startContainer)) {
    S._edCutRange = pt;
    const rest = _restRange(ed, pt);
    restFilled = !!rest && !_blank(rest.toString());
  }

  let menu = document.getElementById('edCtxMenu');
  if (!menu) {
    menu = document.createElement('div');
    menu.id = 'edCtxMenu';
    document.body.appendChild(menu);
    menu.addEventListener('mousedown', (e) => e.preventDefault());
    menu.addEventListener('click', (e) => {
      const b = e.target.closest('button[data-act]');
      if (!b || b.disabled) return;
      const act = b.dataset.act;
      edCtxHide();
      if (act === 'on') valider(true);
      else if (act === 'off') valider(false);
      else if (act === 'split') scinderCartouche();
    });
  }
  const split = canStructure() && S._edCutRange
    ? `<button type="button" data-act="split"${restFilled ? '' : ' disabled'}>${esc(tr('✂ Scinder ici (le reste part dans une nouvelle carte)'))}</button>`
    : '';
  menu.innerHTML = `<button type="button" data-act="on">${esc(tr('✓ Figer la sélection (vert)'))}</button>`
    + `<button type="button" data-act="off">${esc(tr('✗ Défiger la sélection'))}</button>` + split;
  menu.style.left = Math.max(0, Math.min(ev.clientX, innerWidth - 260)) + 'px';
  menu.style.top = Math.max(0, Math.min(ev.clientY, innerHeight - 130)) + 'px';
  menu.classList.add('on');

  if (S._edCtxCloser) document.removeEventListener('mousedown', S._edCtxCloser, true);
  S._edCtxCloser = null;
  setTimeout(() => {
    const closer = (e) => { if (!menu.contains(e.target)) edCtxHide(); };
    S._edCtxCloser = closer;
    document.addEventListener('mousedown', closer, true);
    document.addEventListener('scroll', edCtxHide, { capture: true, once: true });
  }, 0);
}

/** Hides the context menu and forgets its outside-press listener. */
export function edCtxHide() {
  const menu = document.getElementById('edCtxMenu');
  if (menu) menu.classList.remove('on');
  if (S._edCtxCloser) document.removeEventListener('mousedown', S._edCtxCloser, true);
  S._edCtxCloser = null;
}

/**
 * Title for the new card of a split: the first `n` words, at most 48 characters.
 * @param {string} text
 * @param {number} [n]
 */
export function _firstWords(text, n = 6) {
  const t = String(text ?? '').replace(/\s+/g, ' ').trim();
  if (!t) return '';
  const out = t.split(' ').slice(0, n).join(' ');
  return out.length > 48 ? out.slice(0, 47) + '…' : out;
}

/** Splits the selected card at the cut point: the rest of the text becomes a new card after it. */
export function scinderCartouche() {
  const ed = _region();
  const card = _selected();
  const at = S._edCutRange;
  if (!ed || !card || !at) return;
  if (!canStructure()) { flash('🔒 structure réservée au propriétaire'); return; }
  if (!ed.contains(at.startContainer)) { flash('Place le curseur dans le texte, puis Scinder.'); return; }
  const rest = _restRange(ed, at);
  if (!rest) return;
  if (_blank(rest.toString())) { flash('Rien à couper après le curseur.'); return; }

  // The text before the cut stays restorable from the history.
  histSnap(false);
  const frag = rest.extractContents();
  card.full = storedMarkup(ed.innerHTML);
  const box = document.createElement('div');
  box.appendChild(frag);
  const fresh = normCard({
    id: cardId(), p: card.p, t: _firstWords(box.firstElementChild ? toText(box.innerHTML) : box.textContent, 6) || 'Nouvelle cartouche',
    r: card.r, s: card.s || '[À DÉVELOPPER]', x: '', full: storedMarkup(box.innerHTML),
  });
  S.beats.splice(S.sel + 1, 0, fresh);

  wc();
  renderInserted(S.sel + 1);
  editor();
  save();
  S._edCutRange = null;
  flash('✂ Cartouche scindée');
  const tile = document.querySelectorAll('#list .card')[S.sel];
  if (tile) tile.scrollIntoView({ block: 'nearest', behavior: 'smooth' });
}

/** Keydown of the text region: Ctrl/Cmd+Enter splits at the caret (a selection at its start). */
export function edSplitKey(e) {
  if (!(e.ctrlKey || e.metaKey) || e.key !== 'Enter') return;
  e.preventDefault();
  if (!canStructure()) { flash('🔒 structure réservée au propriétaire'); return; }
  const ed = _region();
  const sel = document.getSelection();
  const r = sel && sel.rangeCount ? sel.getRangeAt(0).cloneRange() : null;
  if (r) r.collapse(true);
  S._edCutRange = r;
  if (!ed || !r || !ed.contains(r.startContainer)) { flash('Place le curseur dans le texte, puis Scinder.'); return; }
  scinderCartouche();
}

/** Shows or hides the summary field from the stored setting. */
export function applyResume() {
  const hide = lsRead(NORESUME) === '1';
  const area = document.getElementById('e_x');
  const btn = document.getElementById('rezTgl');
  if (area) area.style.display = hide ? 'none' : '';
  if (btn) btn.textContent = tr(hide ? 'afficher' : 'masquer');
}

/** Flips the summary visibility setting (for every project) and applies it. */
export function toggleResume() {
  const hide = lsRead(NORESUME) === '1';
  try { localStorage.setItem(NORESUME, hide ? '' : '1'); } catch (_) { /* the toggle holds until reload */ }
  applyResume();
}

/** Full-frame writing: the list and the tools dock step aside; not remembered. */
export function toggleZen() {
  document.body.classList.toggle('edzen');
}
