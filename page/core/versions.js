// Card versions (a rolling history of 25 snapshots of text and notes per card), the
// history mode that shows them in place of the pile, their word comparison, and the
// notes: those of a card (versioned with it) and those of the whole project.
import { S } from './state.js';
import { isDiskFile, isCloudFile, isScript } from './model.js';
import { esc, inertDoc, sanitizeHTML, isMarkup, asMarkup, toText } from './text.js';
import { flash, confirmT } from './kit.js';
import { save, lsPut, versionsReady, versionsOwed } from './storage.js';
import { lsRead } from './lsread.js';
import { tokenize, diffTokens } from './diff.js';
import { tr, applyLang } from './lang.js';
import { ask, emit, on } from './hooks.js';

const MAX_VERSIONS = 25;
const _clone = (x) => JSON.parse(JSON.stringify(x));
const _notesOf = (o) => (o && Array.isArray(o.notes) ? o.notes : []);
const _selected = () => (S.sel != null ? S.beats[S.sel] || null : null);
const _histCard = () => (S.histCard != null ? S.beats[S.histCard] || null : null);

// ——— Versions ———

/**
 * Snapshots the selected card's text and notes at the front of its history.
 * Unforced, an empty card without notes is skipped; either way an unchanged card is.
 * @param {boolean} force an explicit request (it reports what it did)
 */
export function histSnap(force) {
  const card = _selected();
  if (!card) return;
  // A card another member holds is their text, not this writer's: no version of it here.
  if (!force && S.LOCKS && S.LOCKS[card.id] && !S.LOCKS[card.id].mine) return;
  const notes = JSON.stringify(_notesOf(card));
  const full = card.full || '';
  if (!force && !full && notes === '[]') return;
  if (!Array.isArray(card.hist)) card.hist = [];
  const top = card.hist[0];
  if (top && (top.full || '') === full && JSON.stringify(_notesOf(top)) === notes) {
    if (force) flash('déjà la version courante');
    return;
  }
  card.hist.unshift({ ts: Date.now(), full, notes: JSON.parse(notes) });
  // Conflict copies have their own 25 places: a new version never pushes one out, nor they it.
  if (card.hist.length > MAX_VERSIONS) {
    let ordinary = 0;
    card.hist = card.hist.filter((v) => !v || v.conflict || ++ordinary <= MAX_VERSIONS);
  }
  save();
  renderHist();
  if (force) flash('version enregistrée ✓');
}

/** The card's versions oldest first: position p is V(p+1). */
export function chronos(card = _histCard()) {
  return card && Array.isArray(card.hist) ? card.hist.slice().reverse() : [];
}

/** Enters history mode on card `i`, after snapshotting its current state. */
export function openHist(i) {
  if (i == null || !S.beats[i]) return;
  S.montageOpen = false;
  // Leaving another card for this history is leaving it: its edits get their version too.
  if (S.sel != null && S.sel !== i) histSnap(false);
  S.sel = i;
  histSnap(false);
  S.histCard = i;
  S.histCmp = [];
  S.histVer = Math.max(0, chronos().length - 1);
  emit('history:changed');
  // A card whose stored versions are read later: shown again once they are in.
  const card = S.beats[i];
  const apart = ask('pile.versions');
  if (!apart || !apart.owed(S.PROJ_FILE, [card.id])) return;
  apart.ready([card.id]).then(() => {
    if (_histCard() !== card) return;
    S.histVer = Math.max(0, chronos().length - 1);
    emit('history:changed');
  });
}

/** Leaves history mode. */
export function closeHist() {
  S.histCard = null;
  S.histCmp = [];
  emit('history:changed');
}

/** Adds or removes chronological position `i` from the comparison (at most two, oldest choice dropped). */
export function toggleCmp(i) {
  const at = S.histCmp.indexOf(i);
  if (at >= 0) S.histCmp.splice(at, 1);
  else {
    S.histCmp.push(i);
    if (S.histCmp.length > 2) S.histCmp.shift();
  }
  emit('history:changed');
}

on('pile:versions', () => renderHist());

/** Writes the selected card's version count into the sheet. */
export function renderHist() {
  const el = document.getElementById('histN');
  const card = _selected();
  if (el && card) el.textContent = String(Array.isArray(card.hist) ? card.hist.length : 0);
}

/**
 * Date label of a version, always French: "lundi 14 décembre 2026 – 09:05".
 * @param {number} ts milliseconds since the epoch
 */
export function histFmt(ts) {
  const d = new Date(ts);
  return d.toLocaleDateString('fr-FR', { weekday: 'long', day: 'numeric', month: 'long', year: 'numeric' })
    + ' – ' + d.toLocaleTimeString('fr-FR', { hour: '2-digit', minute: '2-digit' });
}

// Entities decoded, so "&nbsp;" reads as the space it is in the preview and the count.
function _decode(s) {
  if (!s.includes('&')) return s;
  const doc = inertDoc('<p>' + s.replace(/</g, '&lt;') + '</p>');
  return doc && doc.body ? doc.body.textContent : s;
}
// Tags removed without a space, as the tile's count reads them.
function _tileWords(full) {
  const s = String(full || '');
  const t = (isMarkup(s) ? _decode(s.replace(/<[^>]*>/g, '')) : s).trim();
  return t ? t.split(/\s+/).length : 0;
}
function _tilePreview(full) {
  const s = String(full || '');
  return (isMarkup(s) ? _decode(s.replace(/<[^>]*>/g, ' ')) : s).replace(/\s+/g, ' ').trim().slice(0, 90);
}

/**
 * Draws the version list of the history card in place of the pile.
 * @param {HTMLElement} [el] the list element (default `list`)
 */
export function renderHistList(el = document.getElementById('list')) {
  const card = _histCard();
  if (!el || !card) return;
  const ch = chronos(card);
  const n = ch.length;
  let h = `<div class="hist-head"><span>Historique</span> · ${esc(card.t)} · ${n} <span>${n > 1 ? 'versions' : 'version'}</span></div>`;
  if (n > 1) {
    h += `<div class="hist-hint muted"><span>⇄ coche deux versions pour les comparer côte à côte</span>${S.histCmp.length ? ` (${S.histCmp.length}/2)` : ''}</div>`;
  }
  if (!n) h += '<div class="hist-none muted">Aucune version enregistrée.<br>Utilise « Enregistrer une version » dans l\'éditeur.</div>';
  ch.forEach((ver, p) => {
    const pick = S.histCmp.indexOf(p);
    const on = !S.histCmp.length && p === S.histVer ? ' on' : '';
    h += `<div class="vcard${on}${ver && ver.conflict ? ' conflict' : ''}" data-pos="${p}">`
      + `<div class="vc-l1"><span>V.${p + 1} – ${esc(histFmt(ver.ts))}${pick === 0 ? ' (A)' : pick === 1 ? ' (B)' : ''}</span>`
      + `<button type="button" class="vc-cmp${pick >= 0 ? ' on' : ''}" data-act="cmp" title="Comparer">⇄</button></div>`
      + _conflictLine(ver, 'vc-conf')
      + `<div class="vc-l2 muted">${_tileWords(ver.full)} <span>mots</span></div>`
      + `<div class="vc-l3">${esc(_tilePreview(ver.full))}…</div></div>`;
  });
  h += '<button type="button" class="hist-close" data-act="close">✕ Fermer l\'historique</button>';

  const box = document.createElement('div');
  box.className = 'histlist';
  box.innerHTML = h;
  // The list column's own handlers are for card tiles: keep these clicks here.
  box.addEventListener('click', (e) => {
    e.stopPropagation();
    const act = e.target.closest('[data-act]');
    const tile = e.target.closest('.vcard');
    if (act && act.dataset.act === 'close') { closeHist(); return; }
    if (!tile) return;
    const p = Number(tile.dataset.pos);
    if (act && act.dataset.act === 'cmp') { toggleCmp(p); return; }
    S.histVer = p;
    emit('history:changed');
  });
  el.replaceChildren(box);
  applyLang(el);
}

// A version the service kept from a conflict names the writer of that text and the
// time of their push.
function _conflictLine(ver, cls) {
  const c = ver && ver.conflict && typeof ver.conflict === 'object' ? ver.conflict : null;
  if (!c) return '';
  const at = typeof c.at === 'number' ? c.at : Date.parse(c.at);
  const by = c.by != null && c.by !== '' ? String(c.by) : '';
  return `<div class="${cls}"><span>⚠ copie en conflit</span>${by ? ' — ' + esc(by) : ''}${Number.isFinite(at) ? ', ' + esc(histFmt(at)) : ''}</div>`;
}

// A conflict copy keeps the other writer's title, summary and status too: shown with it.
function _copyFields(ver) {
  if (!ver || !ver.conflict) return '';
  let h = '';
  for (const [k, label] of [['t', 'Titre'], ['s', 'Statut'], ['x', 'Résumé']]) {
    if (typeof ver[k] === 'string' && ver[k] !== '') h += `<div class="hv-field"><span>${label}</span> : ${esc(ver[k])}</div>`;
  }
  return h;
}

/** Plain text of a version for the comparison. */
export function txtOf(html) {
  return toText(html).replace(/\r/g, '');
}

/**
 * Word comparison of two card texts.
 * @param {string} A left text (rich)
 * @param {string} B right text (rich)
 * @returns {[Array<{t:string,m:boolean}>, Array<{t:string,m:boolean}>]|null} the left tokens
 *   (m: removed) and the right tokens (m: added); null when they differ too much to compare.
 */
export function diffWords(A, B) {
  const a = tokenize(txtOf(A)), b = tokenize(txtOf(B));
  const r = diffTokens(a, b);
  if (!r) return null;
  return [a.map((t, i) => ({ t, m: !!r.rem[i] })), b.map((t, j) => ({ t, m: !!r.add[j] }))];
}

/** Markup of compared tokens: every marked one in a span of class `cls`. */
export function renderTok(toks, cls) {
  let h = '';
  for (const k of toks) h += k.m ? `<span class="${cls}">${esc(k.t)}</span>` : esc(k.t);
  return h;
}

function _readOnlyBody(full) {
  const reading = ask('card.reading', full || '');
  if (reading != null) return reading;
  const html = sanitizeHTML(asMarkup(full || ''));
  return html.trim() ? html : '<i>(vide)</i>';
}

/**
 * Draws the version view: the comparison of two chosen versions, else the version shown.
 * @param {HTMLElement} [pane] the editor pane (default `editor`)
 */
export function renderHistEditor(pane = document.getElementById('editor')) {
  const card = _histCard();
  if (!pane || !card) return;
  const ch = chronos(card);
  const [pa, pb] = S.histCmp;
  let h;
  if (S.histCmp.length === 2 && ch[pa] && ch[pb]) {
    const A = ch[pa], B = ch[pb];
    const cmp = diffWords(A.full, B.full);
    const left = cmp ? renderTok(cmp[0], 'd-rem') : esc(txtOf(A.full));
    const right = cmp ? renderTok(cmp[1], 'd-add') : esc(txtOf(B.full));
    h = `<div class="hv"><h2 class="eh"><span>Comparaison</span> V${pa + 1} ⇄ V${pb + 1}</h2>`
      + `<div class="hv-sub muted">« ${esc(card.t)} » — <span class="d-rem">retiré</span> / <span class="d-add">ajouté</span></div>`
      + `<div class="hv-tools"><button type="button" class="vb" data-act="cmpquit">✕ Quitter la comparaison</button></div>`
      + (cmp ? '' : '<div class="hv-warn">Versions trop différentes pour une comparaison mot à mot : textes montrés sans marques.</div>')
      + `<div class="hv-cols"><div class="hv-col"><div class="hv-colhead">V${pa + 1} — ${esc(histFmt(A.ts))}</div><div class="hv-body">${left}</div></div>`
      + `<div class="hv-col"><div class="hv-colhead">V${pb + 1} — ${esc(histFmt(B.ts))}</div><div class="hv-body">${right}</div></div></div></div>`;
  } else {
    const ver = ch[S.histVer];
    if (!ver) {
      h = '<div class="empty">Pas de version à afficher.<br>Enregistre une version depuis l\'éditeur.</div>';
    } else {
      const notes = _notesOf(ver);
      const mono = isScript() ? ' fmtbody' + (S.CUR_TYPE === 'scenario' ? ' is-sp' : '') : '';
      h = `<div class="hv"><h2 class="eh"><span>Version</span> V${S.histVer + 1}</h2>`
        + `<div class="hv-sub muted">— ${esc(histFmt(ver.ts))} · <span>aperçu lecture seule</span> « ${esc(card.t)} »</div>`
        + _conflictLine(ver, 'hv-conf')
        + _copyFields(ver)
        + '<div class="hv-tools"><button type="button" class="vb" data-act="restore">↩ Restaurer cette version</button>'
        + '<button type="button" class="vb" data-act="delete">🗑 Supprimer</button></div>'
        + `<div id="histRo" class="hv-ro${mono}">${_readOnlyBody(ver.full)}</div>`
        + `<div class="hv-notes"><div class="edlab"><span>🗒 Notes de cette version</span> (${notes.length})</div>`
        + (notes.length
          ? notes.map((nt) => `<div class="hv-note">${esc(nt && nt.x)}</div>`).join('')
          : '<div class="muted">Aucune note sur cette version.</div>')
        + '</div></div>';
    }
  }
  pane.innerHTML = h;
  const root = pane.firstElementChild;
  if (root) root.addEventListener('click', (e) => {
    const b = e.target.closest('[data-act]');
    if (!b) return;
    if (b.dataset.act === 'cmpquit') { S.histCmp = []; emit('history:changed'); }
    else if (b.dataset.act === 'restore') restoreVer();
    else if (b.dataset.act === 'delete') delVer();
  });
  applyLang(pane);
}

/** Restores the version shown, after saving the current state as a version. */
export async function restoreVer() {
  const card = _histCard();
  const pos = S.histVer;
  const ver = chronos(card)[pos];
  if (!ver) return;
  const ok = await confirmT(tr('Restaurer la version') + ' V' + (pos + 1) + ' ? '
    + tr('(le texte courant est d\'abord enregistré dans l\'historique)'));
  // The answer may come after the history was left or the project changed.
  if (!ok || _histCard() !== card) return;
  S.sel = S.histCard;
  S.histCard = null;
  S.histCmp = [];
  histSnap(true);
  card.full = ver.full || '';
  card.notes = _clone(_notesOf(ver));
  save();
  emit('history:changed');
  flash('version restaurée');
}

/** Deletes the version shown. */
export async function delVer() {
  const card = _histCard();
  if (!card || !Array.isArray(card.hist) || !card.hist.length) return;
  const pos = S.histVer;
  if (!chronos(card)[pos]) return;
  const ok = await confirmT(tr('Supprimer la version') + ' V' + (pos + 1) + ' ?');
  if (!ok || _histCard() !== card || !chronos(card)[pos]) return;
  card.hist.splice(card.hist.length - 1 - pos, 1);
  save();
  S.histCmp = [];
  if (S.histVer > card.hist.length - 1) S.histVer = Math.max(0, card.hist.length - 1);
  emit('history:changed');
}

// ——— Card notes ———

// One delegated listener per notes list (the list is rebuilt with every sheet).
const _wired = new WeakSet();
function _wireNotes(el, onEdit, onDel) {
  if (_wired.has(el)) return;
  _wired.add(el);
  el.addEventListener('input', (e) => {
    const ta = e.target.closest('textarea[data-i]');
    if (ta) onEdit(Number(ta.dataset.i), ta.value);
  });
  el.addEventListener('click', (e) => {
    const d = e.target.closest('[data-del]');
    if (d) onDel(Number(d.dataset.del));
  });
}
function _noteRows(el, notes, emptyText) {
  el.innerHTML = notes.length
    ? notes.map((_, i) => `<div class="nrow"><textarea rows="2" placeholder="note…" data-i="${i}"></textarea>`
      + `<span class="ic ndel" title="Supprimer" data-del="${i}">🗑</span></div>`).join('')
    : `<div class="muted small">${emptyText}</div>`;
  el.querySelectorAll('textarea[data-i]').forEach((ta, i) => { ta.value = (notes[i] && notes[i].x) || ''; });
  applyLang(el);
}

/** Draws the selected card's notes in the sheet. */
export function renderCardNotes() {
  const el = document.getElementById('cardNotesList');
  if (!el) return;
  const card = _selected();
  if (!card) { el.innerHTML = ''; return; }
  _wireNotes(el, cardNoteEdit, cardNoteDel);
  _noteRows(el, _notesOf(card), 'Aucune note sur cette cartouche.');
}

/** Adds an empty note at the front of the selected card's notes. */
export function noteAddFor() {
  const card = _selected();
  if (!card) return;
  if (!Array.isArray(card.notes)) card.notes = [];
  card.notes.unshift({ x: '', ts: Date.now() });
  save();
  renderCardNotes();
  const first = document.querySelector('#cardNotesList textarea');
  if (first) first.focus();
}

export function cardNoteEdit(i, val) {
  const card = _selected();
  const note = card && _notesOf(card)[i];
  if (!note) return;
  note.x = val;
  save();
}

export function cardNoteDel(i) {
  const card = _selected();
  if (!card || !_notesOf(card)[i]) return;
  card.notes.splice(i, 1);
  save();
  renderCardNotes();
}

// ——— Project notes ———

const _carried = (key) => isCloudFile(key) || isDiskFile(key);

export function notesKey() {
  return 'zemq:notes2:' + (S.PROJ_FILE || 'default');
}

/** Loads the project notes of the open project, moves legacy card notes, draws them. */
export function notesLoad() {
  if (_carried(S.PROJ_FILE)) {
    if (!Array.isArray(S.NOTES)) S.NOTES = [];
  } else {
    const list = lsRead(notesKey(), { json: true });
    S.NOTES = Array.isArray(list) ? list : [];
  }
  migrateCardNotes();
  noteRender();
}

/** Persists the project notes where the open project keeps them. */
export function notesSave() {
  if (S.RO) return;
  // A folder file carries the notes: schedule its write, or a notes-only edit would wait
  // for the next card edit (and be lost if none came).
  if (_carried(S.PROJ_FILE)) {
    emit('project:changed', { push: isCloudFile(S.PROJ_FILE), file: true });
    return;
  }
  emit('project:changed', { push: true, file: true });
  lsPut(notesKey(), JSON.stringify(S.NOTES));
}

export function noteAdd() {
  if (!Array.isArray(S.NOTES)) S.NOTES = [];
  S.NOTES.unshift({ x: '', ts: Date.now() });
  notesSave();
  noteRender();
  const first = document.querySelector('#notesList textarea');
  if (first) first.focus();
}

/** Sets the text of project note `i` without redrawing, so typing goes on. */
export function noteEdit(i, k, val) {
  const note = Array.isArray(S.NOTES) ? S.NOTES[i] : null;
  if (!note || k !== 'x') return;
  note.x = val;
  notesSave();
}

export function noteDel(i) {
  if (!Array.isArray(S.NOTES) || !S.NOTES[i]) return;
  S.NOTES.splice(i, 1);
  notesSave();
  noteRender();
}

// The notes tab of the tools dock gets its content the first time it is drawn.
function _notesPane() {
  const tab = document.getElementById('tp_notes');
  if (!tab || document.getElementById('notesList')) return;
  tab.innerHTML = '<div class="pnotes">'
    + '<div class="muted">📌 Notes générales du projet — pas rattachées à une cartouche. Pour noter une idée sur une cartouche précise, utilise « ＋ Note » sous la fiche d\'écriture.</div>'
    + '<div class="pn-tools"><button type="button" class="vb" data-act="padd">＋ Note de projet</button> <span id="noteCount" class="muted"></span></div>'
    + '<div id="notesList"></div></div>';
  tab.querySelector('[data-act="padd"]').addEventListener('click', noteAdd);
  applyLang(tab);
}

/** Draws the project notes in the notes tab. */
export function noteRender() {
  _notesPane();
  const el = document.getElementById('notesList');
  if (!el) return;
  const notes = Array.isArray(S.NOTES) ? S.NOTES : [];
  const count = document.getElementById('noteCount');
  if (count) count.textContent = notes.length + ' ' + tr('notes de projet');
  _wireNotes(el, (i, val) => noteEdit(i, 'x', val), noteDel);
  _noteRows(el, notes, 'Aucune note de projet.');
}

/** Moves project notes written for a card (older layout) into that card's notes. */
export function migrateCardNotes() {
  if (!Array.isArray(S.NOTES) || !S.NOTES.length) return;
  const byId = new Map(S.beats.map((c) => [c.id, c]));
  const keep = [];
  let moved = 0;
  for (const note of S.NOTES) {
    const card = note && note.card != null ? byId.get(note.card) : null;
    if (!card) { keep.push(note); continue; }
    if (!Array.isArray(card.notes)) card.notes = [];
    card.notes.push({ x: note.x || '', ts: note.ts || Date.now() });
    moved++;
  }
  if (!moved) return;
  S.NOTES = keep;
  notesSave();
  save();
}
