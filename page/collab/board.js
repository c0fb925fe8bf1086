// The collaboration modal: one board of every cloud project of the account, its
// members (online or not) and pending invitations, and the owner's actions on them.
// Everything from the service is shown as text; controls keep their ids as data.
import { S, flash, confirmT, lsRead, $ } from '../core/index.js';
import { tr, applyLang } from '../chrome/index.js';
import * as cloud from '../cloud/index.js';
import { renderMyProjects, loadFollows } from './follows.js';
import { el } from './dom.js';

const ONLINE = '#31c56a';
const PENDING = '#e0a030';
const CAUTION = '#f2a03d';
// The address pattern every invitation of the page is checked with.
export const EMAIL_RE = /^[^@\s]+@[^@\s]+\.[^@\s]+$/;
const CLOSE_AFTER_SENT_MS = 750;

let _bcipId = null;
let _closeTimer = null;

export function _roleLabel(role) {
  if (role === 'owner') return 'propriétaire';
  if (role === 'viewer') return 'observateur';
  return 'éditeur';
}

function _short(addr) {
  const s = String(addr == null ? '' : addr);
  const i = s.indexOf('@');
  return i > 0 ? s.slice(0, i) : s;
}

function _me() {
  return String(lsRead('zemq:user') || '').trim().toLowerCase();
}

function _projects() {
  return Array.isArray(S.CLOUDPROJ) ? S.CLOUDPROJ : [];
}

// ---- Building the modal and the popup (once, on first opening)

function _ensureModal() {
  if ($('collabModal')) return;
  const modal = el('div', { class: 'modal', id: 'collabModal' },
    el('div', { class: 'panel cc-panel' },
      el('button', { type: 'button', class: 'x', title: 'Fermer', text: '×', onclick: () => closeCollab() }),
      el('h2', { id: 'collabTitle', text: '👥 Collaboration' }),
      el('div', { class: 'cc-tabs' },
        el('button', { type: 'button', id: 'ctabCollab', class: 'on', text: '👥 Collaborateurs', onclick: () => collabTab('collab') }),
        el('button', { type: 'button', id: 'ctabEditors', text: '🖋 Éditeur', onclick: () => collabTab('editors') })),
      el('div', { id: 'tabCollab' }),
      el('div', { id: 'tabEditors', style: 'display:none' }, el('div', { id: 'edEditorBox', style: 'display:none' }))));
  const pop = el('div', { class: 'modal', id: 'bcInvitePop' },
    el('div', { class: 'panel bc-panel' },
      el('button', { type: 'button', class: 'x', title: 'Fermer', text: '×', onclick: () => closeBcInvite() }),
      el('h3', { text: '➕ Inviter un collaborateur' }),
      el('div', { id: 'bcipProj', class: 'muted' }),
      el('input', { type: 'email', id: 'bcipEmail', placeholder: 'mail collaborateur', autocomplete: 'off',
        onkeydown: (e) => { if (e.key === 'Enter') { e.preventDefault(); submitBcInvite(); } } }),
      el('select', { id: 'bcipRole' },
        el('option', { value: 'editor', text: 'Éditeur (peut écrire)' }),
        el('option', { value: 'viewer', text: 'Observateur (lecture seule)' })),
      el('div', { id: 'bcipMsg', class: 'bc-msg' }),
      el('button', { type: 'button', id: 'bcipSend', class: 'btn', text: 'Inviter', onclick: () => submitBcInvite() })));
  document.body.append(modal, pop);
}

// ---- Modal

export function openCollab(tab) {
  _ensureModal();
  const modal = $('collabModal');
  modal.classList.add('show');
  applyLang(modal);
  const pane = $('tabCollab');
  pane.textContent = '';
  if (!S.CLOUD) {
    pane.append(el('div', { class: 'cloudbox', text: tr('Connecte-toi au cloud pour gérer la collaboration.') }));
  } else {
    pane.append(
      el('div', { class: 'muted small', text: tr("Le ＋ devant chaque projet ouvre l'invitation d'un collaborateur.") }),
      el('div', { id: 'boardCollab', class: 'cc-wrap', text: tr('chargement…') }));
    renderBoardCollab().catch((e) => console.warn('[collaboration]', e));
  }
  // The publisher's tab belongs to its own views; they fill it when they exist.
  try {
    const box = $('edEditorBox');
    if (box) box.style.display = document.body.classList.contains('is-editor') ? '' : 'none';
    renderMyProjects();
    if (S.CLOUD) loadFollows();
  } catch (_) { /* the tab stays as it is */ }
  collabTab(tab === 'editors' ? 'editors' : 'collab');
}

export function closeCollab() {
  const m = $('collabModal');
  if (m) m.classList.remove('show');
}

export function collabTab(name) {
  const ed = name === 'editors';
  const a = $('tabEditors');
  const b = $('tabCollab');
  if (a) a.style.display = ed ? '' : 'none';
  if (b) b.style.display = ed ? 'none' : '';
  const ta = $('ctabEditors');
  const tb = $('ctabCollab');
  if (ta) ta.classList.toggle('on', ed);
  if (tb) tb.classList.toggle('on', !ed);
}

// ---- Board

async function _getJson(path) {
  const headers = cloud.authHdr();
  const r = await fetch(cloud.apiBase() + path, { headers });
  if (r.status === 401) {
    if (headers.Authorization === cloud.authHdr().Authorization) cloud.cloudLogout({ expired: true });
    throw new Error('session expirée');
  }
  if (!r.ok) throw new Error(String(r.status));
  return r.json();
}

async function _rowData(p) {
  let members = [];
  let invites = [];
  let online = new Set();
  try {
    const j = await _getJson('/projects/' + encodeURIComponent(p.id) + '/members');
    if (j && Array.isArray(j.members)) members = j.members;
    if (j && Array.isArray(j.invites)) invites = j.invites;
  } catch (_) { /* an empty row */ }
  try {
    const j = await _getJson('/projects/' + encodeURIComponent(p.id) + '/presence');
    if (j && Array.isArray(j.present)) online = new Set(j.present.map((x) => x && x.user_id));
  } catch (_) { /* nobody online */ }
  return { p, members, invites, online };
}

function _ctl(text, title, fn) {
  return el('button', { type: 'button', class: 'cc-ctl', title: tr(title), text, onclick: (e) => { e.stopPropagation(); fn(); } });
}

function _cells({ p, members, invites, online }) {
  const me = _me();
  const owner = p.role === 'owner';
  const cells = [];
  const memberMails = new Set(members.map((m) => String((m && m.email) || '').toLowerCase()));
  for (const m of members) {
    if (!m) continue;
    const mail = String(m.email || '');
    if (mail.toLowerCase() === me) continue;
    const on = online.has(m.user_id);
    const dot = el('span', { class: 'cc-dot', style: on ? `background:${ONLINE};box-shadow:0 0 5px ${ONLINE}` : 'background:var(--ink3,#6b6860)' });
    const chip = el('span', { class: 'cc-chip', title: mail + ' — ' + tr(_roleLabel(m.role)) + (on ? ' · ' + tr('en ligne') : '') },
      dot, el('span', { class: 'cc-name', text: _short(mail) }));
    if (owner && m.role !== 'owner') chip.append(_ctl('✕', 'Retirer ce membre', () => boardRevoke(p.id, m.user_id)));
    cells.push(chip);
  }
  for (const inv of invites) {
    if (!inv) continue;
    const mail = String(inv.email || '');
    if (memberMails.has(mail.toLowerCase())) continue;
    const role = inv.role || 'editor';
    const chip = el('span', { class: 'cc-chip cc-pending', title: mail + ' — ' + tr('En attente') + ' (' + tr(_roleLabel(role)) + ')' },
      el('span', { class: 'cc-dot', style: `background:${PENDING}` }), el('span', { class: 'cc-name', text: _short(mail) }));
    if (owner) {
      chip.append(
        _ctl('↻', "Relancer l'invitation", () => boardResend(p.id, mail, role)),
        _ctl('✕', "Annuler l'invitation", () => boardCancel(p.id, inv.id)),
        el('button', { type: 'button', class: 'cc-ctl cc-link', text: tr('Lien'), onclick: (e) => { e.stopPropagation(); copyLink(inv.link); } }));
    }
    cells.push(chip);
  }
  return cells;
}

export async function renderBoardCollab() {
  const box = $('boardCollab');
  if (!box) return;
  const list = _projects();
  if (!list.length) {
    box.textContent = tr('Aucun projet cloud.');
    return;
  }
  box.textContent = tr('chargement…');
  const rows = await Promise.all(list.map(_rowData));
  const cells = rows.map(_cells);
  const n = Math.max(1, ...cells.map((c) => c.length));
  const table = el('table', { class: 'cc-table' });
  const head = el('tr', null, el('th'), el('th', { text: tr('Projet') }));
  for (let k = 1; k <= n; k++) head.append(el('th', { text: tr('Collab.') + ' ' + k }));
  table.append(el('thead', null, head));
  const body = el('tbody');
  rows.forEach(({ p }, i) => {
    const owner = p.role === 'owner';
    const tr0 = el('tr', { 'data-id': String(p.id) });
    tr0.append(el('td', null, owner
      ? el('button', { type: 'button', class: 'cc-add', title: tr('Inviter un collaborateur'), text: '＋', onclick: () => openBcInvite(p.id) })
      : null));
    const name = p.nom ? String(p.nom) : '—';
    tr0.append(el('td', { class: 'cc-proj' },
      el('b', { class: 'cc-nom', title: name, text: name }),
      el('div', { class: 'cc-role', text: tr(_roleLabel(p.role)) })));
    for (let k = 0; k < n; k++) tr0.append(el('td', null, cells[i][k] || null));
    body.append(tr0);
  });
  table.append(body);
  const target = $('boardCollab');
  if (target) target.replaceChildren(table);
}

export function boardLoadMembers() {
  return renderBoardCollab().catch((e) => console.warn('[collaboration]', e));
}

function _fail(e) {
  flash((e && e.message) || 'échec');
}

export async function boardRevoke(id, userId) {
  if (!(await confirmT('Retirer ce membre du projet ? Il perd l\'accès immédiatement.'))) return;
  try {
    await cloud.api('DELETE', '/projects/' + encodeURIComponent(id) + '/members/' + encodeURIComponent(userId));
  } catch (e) { _fail(e); return; }
  boardLoadMembers();
  flash('membre retiré');
}

export async function boardCancel(id, inviteId) {
  try {
    await cloud.api('DELETE', '/projects/' + encodeURIComponent(id) + '/invites/' + encodeURIComponent(inviteId));
  } catch (e) { _fail(e); return; }
  boardLoadMembers();
  flash('invitation annulée');
}

function _create(id, email, role) {
  return cloud.api('POST', '/projects/' + encodeURIComponent(id) + '/invites', { email, role, lang: S.LANG === 'en' ? 'en' : 'fr' });
}

export async function boardResend(id, email, role) {
  let j;
  try { j = await _create(id, email, role || 'editor'); } catch (e) { _fail(e); return; }
  boardLoadMembers();
  if (j && j.mail_error) flash('⚠ ' + tr('e-mail non parti :') + ' ' + j.mail_error);
  else if (j && j.mail_sent === false) flash('renvoyée · e-mail désactivé');
  else flash('Invitation renvoyée ✓');
}

// ---- Invitation popup

export function openBcInvite(id) {
  _ensureModal();
  clearTimeout(_closeTimer);
  _bcipId = id;
  const p = _projects().find((x) => x && x.id === id);
  $('bcipProj').textContent = tr('Projet') + ' : ' + (p && p.nom ? String(p.nom) : '—');
  $('bcipEmail').value = '';
  _msg('', '');
  const pop = $('bcInvitePop');
  pop.classList.add('show');
  applyLang(pop);
  setTimeout(() => { const f = $('bcipEmail'); if (f) f.focus(); }, 30);
}

export function closeBcInvite() {
  const pop = $('bcInvitePop');
  if (pop) pop.classList.remove('show');
  _bcipId = null;
}

function _msg(text, color) {
  const m = $('bcipMsg');
  if (!m) return;
  m.textContent = text;
  m.style.color = color || '';
}

export async function submitBcInvite() {
  if (_bcipId == null) return;
  const email = String(($('bcipEmail') || {}).value || '').trim().toLowerCase();
  const role = ($('bcipRole') || {}).value || 'editor';
  if (!EMAIL_RE.test(email)) {
    _msg(tr('e-mail invalide'), 'var(--warn)');
    return;
  }
  _msg(tr('envoi…'), '');
  let j;
  try { j = await _create(_bcipId, email, role); } catch (e) {
    _msg((e && e.message) || tr('échec'), 'var(--warn)');
    return;
  }
  boardLoadMembers();
  if (j && j.mail_error) {
    _msg('⚠ ' + tr("Invitation créée, mais l'e-mail n'est pas parti :") + ' ' + j.mail_error, 'var(--warn)');
  } else if (j && j.mail_sent === false) {
    _msg(tr('Invitation créée · e-mail désactivé (copie le lien).'), CAUTION);
  } else {
    _msg(tr('invitation envoyée ✓'), 'var(--lime2)');
    clearTimeout(_closeTimer);
    _closeTimer = setTimeout(closeBcInvite, CLOSE_AFTER_SENT_MS);
  }
}

// ---- Links

export async function copyLink(l) {
  if (!l) return;
  const text = String(l);
  try {
    if (navigator.clipboard && navigator.clipboard.writeText) {
      await navigator.clipboard.writeText(text);
      flash('lien copié');
      return;
    }
  } catch (_) { /* the fallback below */ }
  try {
    const ta = document.createElement('textarea');
    ta.value = text;
    ta.setAttribute('readonly', '');
    ta.style.cssText = 'position:fixed;top:0;left:0;opacity:0';
    document.body.appendChild(ta);
    ta.focus();
    ta.select();
    const ok = document.execCommand('copy');
    ta.remove();
    flash(ok ? 'lien copié' : 'copie impossible');
  } catch (_) {
    flash('copie impossible');
  }
}
