// The touch shell: the open project's cards by section, one card's editor and the
// project notes, over the desktop layout. It keeps no data of its own: it edits the
// core's live state and stores through the core's saves. The open card is known by
// its id and its project, so a project loaded meanwhile never receives its edits;
// the card's text is edited as the desktop editor holds it (rich prose keeps its
// marks, script blocks keep their types and blank lines).
import {
  S, save, histSnap, normCard, sectionsOf, groupLabel, noteAdd, notesSave, switchProject, toText, esc, flash,
  confirmT, uiPrompt, STATUTS, cardLabel, sanitizeHTML, asMarkup, storedMarkup, localNew, uniqueKey, canStructure, isScript, $,
  lsRead,
} from '../core/index.js';
import { cloudNew, lockOnOpen, lockReason } from '../cloud/index.js';
import { scriptSeedHTML } from '../formats/index.js';
import { mobileState } from './state.js';

const SAVE_MS = 700;
const FOCUS_MS = 40;
const EXCERPT = 120;
const ROMAN = ['I', 'II', 'III', 'IV', 'V', 'VI', 'VII', 'VIII', 'IX', 'X', 'XI', 'XII', 'XIII', 'XIV', 'XV', 'XVI', 'XVII', 'XVIII', 'XIX', 'XX'];
const PILLS = {
  '[ÉCRIT]': ['mp-ecrit', 'Écrit'], '[ESQUISSÉ]': ['mp-esq', 'Esquissé'],
  '[À DÉVELOPPER]': ['mp-dev', 'À développer'], '[À AJOUTER]': ['mp-add', 'À ajouter'],
};
const NEW_TYPES = [['livre', 'Roman'], ['nouvelles', 'Nouvelle'], ['scenario', 'Scénario'], ['theatre', 'Théâtre'], ['libre', 'Libre']];

const _bare = (s) => String(s == null ? '' : s).replace(/^\[|\]$/g, '');

/** True when the stored view setting asks for the touch shell. */
export function isMobileApp() {
  return lsRead('zemq:view') === 'mobile';
}

/** Stores the view setting and reloads into it. */
export function mobSetView(v) {
  try { localStorage.setItem('zemq:view', v); } catch (_) { /* the reload happens all the same */ }
  location.reload();
}

export function mountMobile() {
  if ($('mobileShell')) return;
  document.body.classList.add('mobileapp');
  const shell = document.createElement('div');
  shell.id = 'mobileShell';
  shell.addEventListener('click', _onClick);
  shell.addEventListener('input', _onInput);
  shell.addEventListener('change', _onChange);
  shell.addEventListener('paste', _onPaste);
  document.body.append(shell);
  mobRefresh();
}

// ---- the open card

/** Position of the open card in the pile, or null when it is not in the open project. */
function _openIndex() {
  if (mobileState._mobCardId == null || mobileState._mobProj !== S.PROJ_FILE) return null;
  const i = S.beats.findIndex((c) => c && c.id === mobileState._mobCardId);
  return i < 0 ? null : i;
}

function _cardAt(i) {
  const n = Number(i);
  return Number.isInteger(n) && n >= 0 && n < S.beats.length ? S.beats[n] : null;
}

function _readOnly() {
  return !!(S.RO || lockReason());
}

// ---- redraw

export function mobRefresh() {
  const shell = $('mobileShell');
  if (!shell) return;
  document.body.classList.add('mob-live');
  if (mobileState._mobView === 'editor' && _openIndex() == null) {
    // Another project loaded, or the card is gone: its pending edit cannot land anywhere else.
    clearTimeout(mobileState._mobSaveT);
    mobileState._mobSaveT = null;
    mobileState._mobCardId = null;
    mobileState._mobView = 'list';
  }
  document.body.classList.toggle('mob-script', !!isScript());
  if (mobileState._mobView === 'editor') shell.innerHTML = _editorHTML();
  else if (mobileState._mobView === 'notes') shell.innerHTML = _notesHTML();
  else shell.innerHTML = _listHTML();
  if (mobileState._mobView === 'editor') _fillEditor();
  for (const ta of shell.querySelectorAll('textarea.mob-grow')) _grow(ta);
  shell.scrollTop = 0;
  window.scrollTo(0, 0);
}

function _grow(ta) {
  ta.style.height = 'auto';
  ta.style.height = ta.scrollHeight + 2 + 'px';
}

/** Changes screen; leaving the editor stores the pending edit first. */
export function mobGo(view) {
  if (mobileState._mobView === 'editor' && view !== 'editor') mobFlush();
  mobileState._mobView = view;
  mobRefresh();
}

export function _mobPill(s) {
  const [cls, label] = PILLS[s] || ['mp-dev', _bare(s)];
  return `<span class="mob-pill ${cls}">${esc(label)}</span>`;
}

function _mobProjOptions() {
  const opts = S.CLOUD
    ? (S.CLOUDPROJ || []).map((e) => ['cloud:' + e.id, e.nom || 'Projet'])
    : (S.PROJ_LIST || []).map((e) => [e.file, e.name || 'Projet']);
  return opts.map(([v, l]) => `<option value="${esc(v)}"${v === S.PROJ_FILE ? ' selected' : ''}>${esc(l)}</option>`).join('')
    + '<option value="__new__">＋ Nouveau projet…</option>';
}

function _listHTML() {
  const out = ['<div class="mob-head"><span class="mob-logo">Vellora</span></div><div class="mob-body mob-list">'];
  if (!S.beats.length) {
    out.push('<p class="mob-empty">Aucune cartouche pour ce projet.<br>Choisis un projet ci-dessus.</p>');
  } else {
    const gl = groupLabel();
    for (const sec of sectionsOf()) {
      const idx = [];
      S.beats.forEach((c, i) => { if (c.p === sec) idx.push(i); });
      const open = !S.secFold[sec];
      out.push(`<div class="mob-sec${open ? ' open' : ''}"><button type="button" class="mob-secbar" data-sec="${esc(sec)}">`
        + `<span class="mob-chev">▶</span><span class="mob-seclab">${esc(sec)}</span><span class="mob-gl">${esc(gl)}</span>`
        + `<span class="mob-count">${idx.length}</span></button>`);
      if (open) {
        for (const i of idx) {
          const c = S.beats[i];
          const n = Array.isArray(c.notes) ? c.notes.length : 0;
          const ex = toText(c.full || '').replace(/\s+/g, ' ').trim().slice(0, EXCERPT);
          out.push(`<div class="mob-card" data-open="${i}">${_mobPill(c.s)}`
            + (c.t ? `<div class="mob-ct">${esc(c.t)}</div>` : '<div class="mob-ct mob-muted">Sans titre</div>')
            + (n ? `<span class="mob-cn">🗒 ${n}</span>` : '')
            + (ex ? `<div class="mob-ex">${esc(ex)}</div>` : '') + '</div>'
            + `<button type="button" class="mob-ins" data-ins="${i}">＋ cartouche</button>`);
        }
      }
      out.push('</div>');
    }
    out.push(`<button type="button" class="mob-addsec" data-act="addsec">＋ ${esc(gl)} (à la fin)</button>`);
  }
  out.push('<button type="button" class="mob-desk" data-act="desktop">Passer à la version bureau</button></div>');
  const nn = (S.NOTES || []).length;
  out.push(`<div class="mob-bar"><select id="mobProj" class="mob-proj">${_mobProjOptions()}</select>`
    + `<button type="button" data-go="notes">🗒 Notes${nn ? ' (' + nn + ')' : ''}</button></div>`);
  return out.join('');
}

function _editorHTML() {
  const i = _openIndex();
  const c = S.beats[i];
  const ro = _readOnly();
  let n = 0;
  for (let k = 0; k <= i; k++) if (S.beats[k].p === c.p) n++;
  const statuses = STATUTS.map((s) => `<option value="${esc(s)}"${s === c.s ? ' selected' : ''}>${esc(_bare(s))}</option>`).join('');
  const notes = (Array.isArray(c.notes) ? c.notes : []).map((nt, j) =>
    `<div class="mob-note"><textarea class="mob-grow mob-cnote" rows="1" data-j="${j}"${ro ? ' disabled' : ''}>${esc(nt && nt.x ? nt.x : '')}</textarea>`
    + (ro ? '' : `<button type="button" class="mob-x" data-delcn="${j}">✕</button>`) + '</div>').join('');
  const why = lockReason();
  return '<div class="mob-head"><button type="button" class="mob-back" data-act="back">‹</button><span class="mob-htitle">Édition</span></div>'
    + '<div class="mob-body mob-ed">'
    + `<div class="mob-ctx">${esc(groupLabel())} ${esc(c.p)} · Cartouche ${n}</div>`
    + (why ? `<div class="mob-ro">${esc(why)}</div>` : '')
    + `<input id="mobTitle" class="mob-title" placeholder="Titre de la cartouche" value="${esc(c.t || '')}"${ro ? ' disabled' : ''}>`
    + `<div class="mob-row"><select id="mobStatus"${ro ? ' disabled' : ''}>${statuses}</select>`
    + `<span class="mob-kind">${isScript() ? 'Scénario' : 'Prose'}</span>`
    + `<span class="mob-vers" title="versions">🕘 ${Array.isArray(c.hist) ? c.hist.length : 0}</span></div>`
    + `<div id="mobTA" class="mob-ta${isScript() ? ' scripted' : ''}" data-placeholder="Écris ici…" contenteditable="${ro ? 'false' : 'true'}"></div>`
    + `<div class="mob-cap">Notes de la cartouche</div>${notes}`
    + (ro ? '' : '<button type="button" class="mob-addnote" data-act="addcn">＋ Note</button>')
    + '<div class="mob-spacer"></div></div>'
    + (ro ? '' : '<div class="mob-bar"><button type="button" data-act="insert">＋ Cartouche</button>'
      + '<button type="button" data-act="snap">🕘 Version</button>'
      + '<button type="button" class="mob-danger" data-act="del">🗑 Suppr.</button></div>');
}

// The text goes in as the desktop editor shows it: script cards as their blocks,
// marked-up prose as its (cleaned) markup, plain text as text.
function _fillEditor() {
  const ed = $('mobTA');
  const c = S.beats[_openIndex()];
  if (!ed || !c) return;
  const full = c.full || '';
  if (isScript()) ed.innerHTML = sanitizeHTML(scriptSeedHTML(full));
  else ed.innerHTML = sanitizeHTML(asMarkup(full));
}

function _notesHTML() {
  const list = S.NOTES || [];
  const body = list.length
    ? list.map((nt, j) => `<div class="mob-note"><textarea class="mob-grow mob-pnote" rows="1" placeholder="Note…" data-j="${j}">${esc(nt && nt.x ? nt.x : '')}</textarea>`
      + `<button type="button" class="mob-x" data-delnote="${j}">✕</button>`
      + (nt && nt.ts ? `<div class="mob-date">${esc(new Date(nt.ts).toLocaleDateString('fr-FR'))}</div>` : '') + '</div>').join('')
    : '<p class="mob-empty">Aucune note.<br>Ajoute-en une avec ＋ Note.</p>';
  return '<div class="mob-head"><button type="button" class="mob-back" data-go="list">‹</button><span class="mob-htitle">Notes du projet</span></div>'
    + `<div class="mob-body mob-notes">${body}</div>`
    + '<div class="mob-bar"><button type="button" class="primary" data-act="addnote">＋ Note</button></div>';
}

// ---- events (one listener per kind on the shell)

function _onClick(e) {
  const t = e.target instanceof Element ? e.target : null;
  if (!t) return;
  const go = t.closest('[data-go]');
  if (go) return mobGo(go.dataset.go);
  const sec = t.closest('[data-sec]');
  if (sec) return mobToggleSec(sec.dataset.sec);
  const ins = t.closest('[data-ins]');
  if (ins) return void mobInsertAfter(Number(ins.dataset.ins));
  const open = t.closest('[data-open]');
  if (open) return mobOpenCard(Number(open.dataset.open));
  const dcn = t.closest('[data-delcn]');
  if (dcn) return mobDelCardNote(_openIndex(), Number(dcn.dataset.delcn));
  const dn = t.closest('[data-delnote]');
  if (dn) return mobDelNote(Number(dn.dataset.delnote));
  const act = t.closest('[data-act]');
  if (!act) return;
  const i = _openIndex();
  switch (act.dataset.act) {
    case 'back': return mobBack();
    case 'desktop': return mobSetView('desktop');
    case 'addsec': return void mobAddSection();
    case 'insert': return void mobInsertAfter(i);
    case 'snap': return mobSnap(i);
    case 'del': return void mobDelCard(i);
    case 'addcn': return mobAddCardNote(i);
    case 'addnote': return mobAddNote();
    default: return undefined;
  }
}

function _onInput(e) {
  const t = e.target;
  if (t.id === 'mobTitle') return mobEditTitle(_openIndex(), t.value);
  if (t.id === 'mobTA') return mobEditFull(_openIndex(), t);
  if (t.classList.contains('mob-cnote')) { _grow(t); return mobEditCardNote(_openIndex(), Number(t.dataset.j), t.value); }
  if (t.classList.contains('mob-pnote')) { _grow(t); return mobEditNote(Number(t.dataset.j), t.value); }
  return undefined;
}

function _onChange(e) {
  const t = e.target;
  if (t.id === 'mobStatus') mobSetStatus(_openIndex(), t.value);
  else if (t.id === 'mobProj') mobProjPick(t);
}

// Pasted content enters as plain text, as in the desktop editor.
function _onPaste(e) {
  if (!(e.target instanceof Element) || !e.target.closest('#mobTA')) return;
  e.preventDefault();
  const text = (e.clipboardData && e.clipboardData.getData('text')) || '';
  if (text) document.execCommand('insertText', false, text);
}

// ---- list actions

export function mobToggleSec(label) {
  S.secFold[label] = !S.secFold[label];
  mobRefresh();
}

export function mobOpenCard(i) {
  const c = _cardAt(i);
  if (!c) return;
  const prev = S.sel != null ? S.beats[S.sel] : null;
  if (prev && prev !== c) histSnap();
  lockOnOpen(prev ? prev.id : null, c.id);
  S.sel = i;
  mobileState._mobCardId = c.id;
  mobileState._mobProj = S.PROJ_FILE;
  mobGo('editor');
}

export function mobBack() {
  mobFlush();
  const i = _openIndex();
  if (i != null) {
    S.sel = i;
    histSnap();
  }
  mobGo('list');
}

// ---- editing

export function mobEditTitle(i, text) {
  const c = _cardAt(i);
  if (!c || _readOnly()) return;
  c.t = text;
  mobSaveSoon();
}

export function mobSetStatus(i, status) {
  const c = _cardAt(i);
  if (!c || _readOnly()) return;
  c.s = status;
  mobSaveSoon();
}

/** Stores the editor's markup as the desktop editor does (`text` may also be plain text). */
export function mobEditFull(i, ed) {
  const c = _cardAt(i);
  if (!c || _readOnly()) return;
  c.full = typeof ed === 'string' ? ed : storedMarkup(ed.innerHTML);
  mobSaveSoon();
}

export function mobEditCardNote(i, j, text) {
  const c = _cardAt(i);
  if (!c || !Array.isArray(c.notes) || !c.notes[j] || _readOnly()) return;
  c.notes[j].x = text;
  mobSaveSoon();
}

export function mobSaveSoon() {
  clearTimeout(mobileState._mobSaveT);
  mobileState._mobSaveT = setTimeout(() => { mobileState._mobSaveT = null; save(); }, SAVE_MS);
}

export function mobFlush() {
  if (mobileState._mobSaveT == null) return;
  clearTimeout(mobileState._mobSaveT);
  mobileState._mobSaveT = null;
  save();
}

export function mobSnap(i) {
  if (!_cardAt(i)) return;
  mobFlush();
  S.sel = i;
  histSnap(true);
  mobRefresh();
}

// ---- structure

export function mobInsertAfter(i) {
  const c = _cardAt(i);
  if (!c) return;
  if (!canStructure()) { flash('🔒 structure réservée au propriétaire'); return; }
  mobFlush();
  const card = normCard({ p: c.p, s: '[À AJOUTER]', full: '', notes: [], t: '' });
  S.beats.splice(i + 1, 0, card);
  _openNew(i + 1);
}

function _openNew(i) {
  S.sel = i;
  mobileState._mobCardId = S.beats[i].id;
  mobileState._mobProj = S.PROJ_FILE;
  save();
  mobileState._mobView = 'editor';
  mobRefresh();
}

export async function mobDelCard(i) {
  const c = _cardAt(i);
  if (!c) return;
  if (!canStructure()) { flash('réservé au propriétaire'); return; }
  if (!(await confirmT('Supprimer cette cartouche ?'))) return;
  const at = S.beats.indexOf(c);
  if (at < 0) return;
  clearTimeout(mobileState._mobSaveT);
  mobileState._mobSaveT = null;
  S.beats.splice(at, 1);
  S.sel = null;
  mobileState._mobCardId = null;
  save();
  mobileState._mobView = 'list';
  mobRefresh();
}

/** The first Roman numeral I–XX not yet a section; past those, the count plus one. */
export function _mobNextSec() {
  const have = new Set(sectionsOf());
  const free = ROMAN.find((r) => !have.has(r));
  return free || String(have.size + 1);
}

export async function mobAddSection() {
  if (!canStructure()) { flash('🔒 structure réservée au propriétaire'); return; }
  mobFlush();
  const ans = await uiPrompt(groupLabel() + ' — nom :', _mobNextSec());
  const name = (ans || '').trim();
  if (!name) return;
  S.beats.push(normCard({ p: name, s: '[À AJOUTER]', full: '', notes: [], t: '' }));
  _openNew(S.beats.length - 1);
}

// ---- notes

export function mobAddCardNote(i) {
  const c = _cardAt(i);
  if (!c || _readOnly()) return;
  if (!Array.isArray(c.notes)) c.notes = [];
  c.notes.unshift({ x: '', ts: Date.now() });
  mobFlush();
  save();
  mobRefresh();
  setTimeout(() => { const ta = document.querySelector('#mobileShell .mob-cnote'); if (ta) ta.focus(); }, FOCUS_MS);
}

export function mobDelCardNote(i, j) {
  const c = _cardAt(i);
  if (!c || !Array.isArray(c.notes) || !c.notes[j] || _readOnly()) return;
  c.notes.splice(j, 1);
  mobFlush();
  save();
  mobRefresh();
}

export function mobAddNote() {
  noteAdd();
  mobRefresh();
  setTimeout(() => { const ta = document.querySelector('#mobileShell .mob-pnote'); if (ta) ta.focus(); }, FOCUS_MS);
}

export function mobEditNote(j, text) {
  const n = (S.NOTES || [])[j];
  if (!n) return;
  n.x = text;
  notesSave();
}

export function mobDelNote(j) {
  if (!(S.NOTES || [])[j]) return;
  S.NOTES.splice(j, 1);
  notesSave();
  mobRefresh();
}

// ---- projects

export function mobProjPick(sel) {
  const v = sel && sel.value;
  if (v === '__new__') {
    sel.value = S.PROJ_FILE || '';
    mobNewOpen();
    return;
  }
  mobFlush();
  if (v) switchProject(v);
}

export function mobNewOpen() {
  let o = $('mobNew');
  if (!o) {
    o = document.createElement('div');
    o.id = 'mobNew';
    o.addEventListener('click', (e) => {
      const t = e.target instanceof Element ? e.target : null;
      if (!t) return;
      const chip = t.closest('[data-type]');
      if (chip) mobNewSetType(chip.dataset.type);
      else if (t.closest('#mobNewCancel')) mobNewCancel();
      else if (t.closest('#mobNewCreate')) mobNewCreate();
    });
    document.body.append(o);
  }
  mobileState._mobNewType = 'livre';
  o.innerHTML = '<div class="mob-newcard"><h3>Nouveau projet</h3>'
    + '<input id="mobNewName" placeholder="Titre du projet" autocomplete="off">'
    + '<div class="mob-chips">' + NEW_TYPES.map(([k, l]) => `<button type="button" class="mob-chip${k === 'livre' ? ' on' : ''}" data-type="${k}">${l}</button>`).join('') + '</div>'
    + '<div class="mob-newacts"><button type="button" id="mobNewCancel">Annuler</button><button type="button" id="mobNewCreate" class="primary">Créer</button></div></div>';
  o.classList.add('on');
  setTimeout(() => { const f = $('mobNewName'); if (f) f.focus(); }, FOCUS_MS);
}

export function mobNewSetType(type) {
  mobileState._mobNewType = type;
  for (const b of document.querySelectorAll('#mobNew .mob-chip')) b.classList.toggle('on', b.dataset.type === type);
}

export function mobNewCancel() {
  const o = $('mobNew');
  if (o) o.classList.remove('on');
}

export async function mobNewCreate() {
  const f = $('mobNewName');
  const name = (f ? f.value : '').trim();
  if (!name) { if (f) f.focus(); return; }
  mobNewCancel();
  const type = mobileState._mobNewType || 'livre';
  mobFlush();
  if (S.CLOUD) {
    await cloudNew(name, type, true);
  } else if (localNew({ name, file: uniqueKey(name), type, meta: {} }, [normCard({ t: cardLabel(type) + ' 1' })])) {
    flash('projet créé');
  } else {
    flash("Création impossible : le stockage local n'a pas pu enregistrer le projet.");
  }
  mobRefresh();
}

// Typing still waiting for its save is handed to the core's saves when the page is
// hidden or left. Bound as the module loads, so before the start-up binds the core's
// and the sync's own leave handlers, which then write and push it.
if (typeof window !== 'undefined') {
  window.addEventListener('pagehide', () => mobFlush());
  window.addEventListener('beforeunload', () => mobFlush());
  document.addEventListener('visibilitychange', () => { if (document.visibilityState === 'hidden') mobFlush(); });
}
