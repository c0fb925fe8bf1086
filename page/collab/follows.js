// The author's side of publishers: follow requests answered or ended, the share
// switch of each owned cloud project, and the publishers' notes under the open card.
// Everything from the service is shown as text.
import { S, flash, confirmT, PROJTYPES, $ } from '../core/index.js';
import { tr } from '../chrome/index.js';
import * as cloud from '../cloud/index.js';
import { el } from './dom.js';

let _FOLLOWERS = [];
let _EDNOTES = null;
let _EDNOTES_PID = null;

export function _fstat(s) {
  if (s === 'accepted') return 'accepté';
  if (s === 'pending') return 'en attente';
  return 'révoqué';
}

// A type's display name; a type spelled as one word of a name ("roman", as other
// clients write it) takes that name, and only an unknown one shows as it stands.
export function _edTypeLabel(t) {
  const raw = String(t == null ? '' : t);
  let ty = Object.prototype.hasOwnProperty.call(PROJTYPES, raw) ? PROJTYPES[raw] : null;
  if (!ty && raw.trim()) {
    const w = raw.trim().toLowerCase();
    ty = Object.values(PROJTYPES).find((p) => p && p.nom && p.nom.toLowerCase().split(/\s*\/\s*/).includes(w)) || null;
  }
  return ty && ty.nom ? tr(ty.nom) : raw;
}

export function _ednDate(d) {
  if (d == null || d === '') return '';
  const t = new Date(d);
  if (isNaN(t.getTime())) return '';
  try { return t.toLocaleString(); } catch (_) { return ''; }
}

function _errText(e) {
  return (e && e.message) || tr('échec');
}

// The tab's boxes, built once inside the pane the board made.
function _ensureTab() {
  const pane = $('tabEditors');
  if (!pane || $('edFollowers')) return;
  const box = el('div', { id: 'edMyProjectsBox', class: 'ed-box' },
    el('div', { class: 'ed-h' }, tr('📚 Mes projets — partage éditeur'), ' ',
      el('span', { class: 'hlp', title: tr('ON = tu partages ce projet à tes éditeurs : sa fiche (titre, type, genre, résumé — jamais ton e-mail) apparaît dans le catalogue, et les éditeurs qui te suivent (demande acceptée) en voient tout le contenu en lecture seule. OFF = privé, invisible.'), text: '?' })),
    el('div', { id: 'edMyProjects' }));
  pane.prepend(box);
  pane.append(el('div', { class: 'ed-h', text: tr('Éditeurs qui me suivent') }), el('div', { id: 'edFollowers' }));
}

export function renderMyProjects() {
  _ensureTab();
  const box = $('edMyProjectsBox');
  const list = $('edMyProjects');
  if (!box || !list) return;
  if (!S.CLOUD) { box.style.display = 'none'; return; }
  const owned = (Array.isArray(S.CLOUDPROJ) ? S.CLOUDPROJ : []).filter((p) => p && p.role === 'owner');
  box.style.display = owned.length ? '' : 'none';
  list.textContent = '';
  for (const p of owned) {
    const input = el('input', { type: 'checkbox' });
    input.checked = p.share_all === true;
    input.addEventListener('change', () => setProjectShareMode(p.id, input.checked));
    const sw = el('label', { class: 'swpill', title: tr('ON = projet partagé à tes éditeurs en lecture seule · OFF = privé') },
      input, el('span', { class: 'swpill-on', text: 'ON' }), el('span', { class: 'swpill-off', text: 'OFF' }),
      el('span', { class: 'swpill-knob' }));
    list.append(el('div', { class: 'ed-prow', 'data-id': String(p.id) },
      el('b', { class: 'ed-pname', text: p.nom || '—' }),
      el('span', { class: 'muted small', text: _edTypeLabel(p.type) }), sw));
  }
}

export async function setProjectShareMode(id, full) {
  try {
    await cloud.api('PUT', '/projects/' + encodeURIComponent(id) + '/share-mode', { on: !!full });
  } catch (e) {
    flash('échec');
    renderMyProjects();
    return;
  }
  const entry = (Array.isArray(S.CLOUDPROJ) ? S.CLOUDPROJ : []).find((p) => p && String(p.id) === String(id));
  if (entry) entry.share_all = !!full;
  if (cloud.curCloudId() != null && String(cloud.curCloudId()) === String(id)) {
    if (!S.PROJ_META || typeof S.PROJ_META !== 'object') S.PROJ_META = {};
    S.PROJ_META.share_all = !!full;
  }
  renderMyProjects();
  flash(full ? 'projet complet partagé (lecture seule) ✓' : 'projet redevenu privé');
}

export async function loadFollows() {
  _ensureTab();
  let j;
  try {
    j = await cloud.api('GET', '/follows');
  } catch (_) { return; }
  renderFollowing(Array.isArray(j && j.following) ? j.following : []);
  _FOLLOWERS = Array.isArray(j && j.followers) ? j.followers : [];
  renderFollowers(_FOLLOWERS);
}

export function renderFollowers(list) {
  const box = $('edFollowers');
  if (!box) return;
  box.textContent = '';
  if (!list || !list.length) {
    box.append(el('div', { class: 'muted small', text: tr('Aucune demande ni éditeur.') }));
    return;
  }
  for (const f of list) {
    const a = f.editor_agreement;
    const agr = a && typeof a === 'object'
      ? tr('🔒 confidentialité signée') + ' ' + (a.version || '') + ' · ' + _date(a.accepted_at)
      : tr('🔓 accord non signé');
    const who = el('div', { class: 'ed-who' }, el('span', { text: f.editor_email || '—' }),
      el('div', { class: 'muted small', text: agr }));
    const row = el('div', { class: 'ed-row', 'data-id': String(f.id) }, who);
    if (f.status === 'pending') {
      row.append(el('button', { type: 'button', class: 'ed-accept', text: tr('Accepter'), onclick: () => followRespond(f.id, true) }),
        el('button', { type: 'button', class: 'ed-reject', text: tr('Refuser'), onclick: () => followRespond(f.id, false) }));
    } else {
      row.append(el('span', { class: 'muted small', text: tr(_fstat(f.status)) }),
        el('button', { type: 'button', class: 'ed-x', title: tr('Retirer'), text: '✕', onclick: () => followRevoke(f.id) }));
    }
    box.append(row);
  }
}

function _date(d) {
  const t = new Date(d);
  return d && !isNaN(t.getTime()) ? t.toLocaleDateString() : '';
}

// The account's own requests, inside the publisher box that only a publisher shows.
export function renderFollowing(list) {
  const box = $('edEditorBox');
  if (!box) return;
  let host = $('edFollowing');
  if (!host) { host = el('div', { id: 'edFollowing' }); box.append(host); }
  host.textContent = '';
  for (const f of list || [])
    host.append(el('div', { class: 'ed-row' }, el('span', { text: f.author_email || '—' }),
      el('span', { class: 'muted small', text: ' (' + tr(_fstat(f.status)) + ')' })));
}

export async function followRespond(id, ok) {
  try {
    await cloud.api('POST', '/follows/' + encodeURIComponent(id) + (ok ? '/accept' : '/reject'), {});
  } catch (e) { flash(_errText(e)); return; }
  flash(ok ? 'suivi accepté ✓' : 'demande refusée');
  await loadFollows();
}

export async function followRevoke(id) {
  if (!(await confirmT('Retirer cette relation de suivi ?'))) return;
  try {
    await cloud.api('DELETE', '/follows/' + encodeURIComponent(id));
  } catch (e) { flash(_errText(e)); return; }
  flash('retiré');
  await loadFollows();
}

// Notes of the open cloud project, kept per project. A failed load is not kept
// as "no notes": the next build of the editor asks again.
export async function loadEditorNotesForProject(force) {
  const pid = S.CLOUD ? cloud.curCloudId() : null;
  if (pid == null) { _EDNOTES = null; renderEditorNotesForCard(); return; }
  if (!force && _EDNOTES_PID === pid && Array.isArray(_EDNOTES)) { renderEditorNotesForCard(); return; }
  try {
    const j = await cloud.api('GET', '/follows/notes?project_id=' + encodeURIComponent(pid));
    _EDNOTES = Array.isArray(j && j.notes) ? j.notes : [];
    _EDNOTES_PID = pid;
  } catch (_) {
    _EDNOTES = null;
    _EDNOTES_PID = null;
  }
  renderEditorNotesForCard();
}

function _openCard() {
  return S.sel != null && Array.isArray(S.beats) ? S.beats[S.sel] : null;
}

export function renderEditorNotesForCard() {
  const box = $('edNotesForCard');
  if (!box) return;
  box.textContent = '';
  const c = _openCard();
  if (!c || !Array.isArray(_EDNOTES) || S.RO) return;
  const mine = _EDNOTES.filter((n) => n && n.card_id === c.id);
  if (!mine.length) return;
  box.append(el('div', { class: 'ednote-h', text: tr('🖋 Notes de l\'éditeur') + ' (' + mine.length + ')' }));
  for (const n of mine) {
    box.append(el('div', { class: 'ednote', 'data-id': String(n.id) },
      el('span', { class: 'ednote-x', title: tr('Supprimer'), text: '×', onclick: () => authorDelEdNote(n.id) }),
      el('div', { class: 'ednote-t', text: String(n.note == null ? '' : n.note) }),
      el('div', { class: 'ednote-m muted', text: (n.editor_email || '') + ' · ' + _ednDate(n.created_at) })));
  }
}

export async function authorDelEdNote(id) {
  if (!(await confirmT('Supprimer cette note de l\'éditeur ?'))) return;
  try {
    await cloud.api('DELETE', '/follows/notes/' + encodeURIComponent(id));
  } catch (_) { flash('échec'); return; }
  if (Array.isArray(_EDNOTES)) _EDNOTES = _EDNOTES.filter((n) => n.id !== id);
  renderEditorNotesForCard();
  flash('note supprimée');
}
