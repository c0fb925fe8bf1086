// The administration panel: the service's figures and the AI provider's credit, the
// accounts with a filter and their deletion, and an announcement to every account's
// bell. The service checks the administrator flag on every request; the panel keeps no
// data of its own beyond the last answer, the tab, the filter and a typed announcement.
// Addresses and texts from the service go in as text; controls hold addresses as data.
import { S, flash, confirmT, $, on } from '../core/index.js';
import { tr, applyLang } from '../chrome/index.js';
import * as cloud from '../cloud/index.js';
import { el, ownText } from './dom.js';
import { collabState } from './state.js';

const MIB = 1048576;
const LOW_CREDIT = 10;
const DIM_AFTER_DAYS = 14;
const DAY_MS = 86400000;

const _num = (v) => {
  const n = Number(v);
  return v != null && v !== '' && Number.isFinite(n) ? n : 0;
};
const _muted = (text) => el('span', { class: 'muted', text });

// Draws overtaken by a later one (a deletion's redraw) leave the panel to it.
let _drawSeq = 0;
let _creditSeq = 0;
let _wired = false;

function _wire() {
  if (_wired) return;
  const modal = $('adminModal');
  if (!modal) return;
  _wired = true;
  modal.addEventListener('click', (e) => {
    if (e.target.closest('[data-adm="close"]')) closeAdmin();
  });
  // The switch leaves tooltips and the filter's placeholder built from pieces: the
  // accounts tab is drawn again from the last answer.
  on('lang:changed', () => {
    if (modal.classList.contains('show') && $('admComptes')) _admRenderComptes();
  });
}

/** Money text: "$" and the amount with two decimals (missing = 0), as in $12.50. */
export function _usd(n) {
  return '$' + _num(n).toFixed(2);
}

/** The stored data's size: mebibytes with one decimal from 1 MiB up, else whole kibibytes. */
export function _admSize(bytes) {
  const b = _num(bytes);
  return b >= MIB ? [(b / MIB).toFixed(1), 'Mo'] : [String(Math.round(b / 1024)), 'Ko'];
}

// A French short date (day/month/year); null for a missing or unreadable time.
function _frDate(iso) {
  if (!iso) return null;
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? null : d.toLocaleDateString('fr-FR');
}

// How long ago, in whole days; English puts the figure first.
const _ago = (days) => (S.LANG === 'en' ? days + ' d ago' : tr('il y a ') + days + ' j');

// ---- The panel

export function openBoard() {
  const modal = $('adminModal');
  if (!modal) return;
  _wire();
  $('boardTitle').textContent = tr('🗂 Board');
  modal.classList.add('show');
  applyLang(modal);
  const body = $('adminBody');
  body.textContent = '';
  body.append(el('div', { id: 'boardAdmin' }, el('span', { class: 'muted', text: tr('chargement…') })));
  return renderBoardAdmin();
}

export function closeAdmin() {
  const modal = $('adminModal');
  if (modal) modal.classList.remove('show');
}

/** Asks the figures again and draws the whole panel; a refusal shows only its reason. */
export async function renderBoardAdmin() {
  const seq = ++_drawSeq;
  let data;
  try {
    data = await cloud.api('GET', '/admin/stats');
  } catch (e) {
    if (seq !== _drawSeq) return;
    const box = $('boardAdmin');
    if (!box) return;
    box.textContent = '';
    box.append(el('div', { class: 'cloudbox', text: tr((e && e.message) || 'accès refusé') }));
    return;
  }
  const box = $('boardAdmin');
  if (seq !== _drawSeq || !box) return;
  collabState._admData = data && typeof data === 'object' ? data : {};
  const [size, unit] = _admSize(collabState._admData.db && collabState._admData.db.dataSize);
  const kpi = (fig, label) => el('div', { class: 'adm-k' }, el('div', { class: 'adm-fig' }, ...fig), el('div', { class: 'adm-lab', text: tr(label) }));
  box.textContent = '';
  box.append(
    el('div', { class: 'adm-head', text: tr('🛠 Administration') }),
    el('div', { class: 'adm-kpi' },
      kpi([String(_num(collabState._admData.users))], 'comptes'),
      kpi([size, ' ', tr(unit)], 'données')),
    el('div', { id: 'admCredit', class: 'adm-credit' }, ..._creditHead(), _muted('…')),
    el('div', { class: 'adm-tabs' },
      el('button', { type: 'button', id: 'admTabC', text: tr('👥 Comptes'), onclick: () => admTab('comptes') }),
      el('button', { type: 'button', id: 'admTabN', text: tr('📣 Annonce MAJ'), onclick: () => admTab('news') })),
    el('div', { id: 'admComptes' }),
    el('div', { id: 'admNews' }));
  _admRenderComptes();
  _admRenderNews();
  admTab(collabState._admTab);
  _admLoadCredit();
}

const _creditHead = () => ['💳 ', tr('Crédit OpenRouter :'), ' '];

/** Asks the AI credit and fills the credit box of the panel drawn at that moment. */
export async function _admLoadCredit() {
  const seq = ++_creditSeq;
  let j = null;
  try {
    j = await cloud.api('GET', '/admin/ai-credit');
  } catch (_) {
    j = null;
  }
  const box = $('admCredit');
  if (seq !== _creditSeq || !box) return;
  box.textContent = '';
  box.style.borderColor = '';
  box.style.background = '';
  box.append(..._creditHead());
  if (!j || j.ok !== true) {
    box.append(_muted(tr('indisponible')));
    // The service's reasons are its own short texts, translated like the page's.
    if (j && j.error) box.append(' (', el('span', { text: tr(String(j.error)) }), ')');
    return;
  }
  if (j.remaining == null) {
    box.append(el('b', { text: tr('sans plafond') }));
    if (j.used != null) box.append(el('span', { class: 'muted' }, ' · ', tr('utilisé'), ' ', _usd(j.used)));
    box.style.borderColor = 'var(--line2)';
    return;
  }
  const low = _num(j.remaining) < LOW_CREDIT;
  box.append(ownText('b', _usd(j.remaining), { class: 'adm-amount ' + (low ? 'adm-low' : 'adm-ok') }));
  if (j.total != null) box.append(_muted(' / '), ownText('span', _usd(j.total), { class: 'muted' }));
  if (low) {
    box.append(' — ', el('b', { class: 'adm-warn' }, '⚠ ', tr('sous les 10 $, pense à recharger')));
    box.style.borderColor = 'var(--warn)';
    box.style.background = 'rgba(230,120,60,.10)';
  } else {
    box.style.borderColor = 'var(--line2)';
    box.style.background = 'var(--box-bg)';
  }
}

/** Shows the accounts ("comptes") or the announcement ("news") pane; any other value hides both. */
export function admTab(t) {
  collabState._admTab = t;
  const c = $('admComptes');
  const n = $('admNews');
  if (c) c.style.display = t === 'comptes' ? '' : 'none';
  if (n) n.style.display = t === 'news' ? '' : 'none';
  const bc = $('admTabC');
  const bn = $('admTabN');
  if (bc) bc.classList.toggle('on', t === 'comptes');
  if (bn) bn.classList.toggle('on', t === 'news');
}

/** The filter: redraws the table only, so the field keeps its focus. */
export function admSearch(q) {
  collabState._admQ = String(q == null ? '' : q).toLowerCase();
  _admRenderUsersTable();
}

// ---- The accounts tab

export function _admRenderComptes() {
  const pane = $('admComptes');
  if (!pane) return;
  pane.textContent = '';
  const q = el('input', { type: 'text', id: 'admQ', class: 'adm-q', placeholder: '🔎 ' + tr('filtrer par e-mail'), autocomplete: 'off' });
  q.value = collabState._admQ;
  q.addEventListener('input', () => admSearch(q.value));
  pane.append(q, el('div', { id: 'admUsersWrap' }));
  _admRenderUsersTable();
  if (collabState._admQ) {
    q.focus();
    const end = q.value.length;
    q.setSelectionRange(end, end);
  }
}

export function _admRenderUsersTable() {
  const wrap = $('admUsersWrap');
  if (!wrap) return;
  const all = collabState._admData && Array.isArray(collabState._admData.list) ? collabState._admData.list.filter((u) => u && typeof u === 'object') : [];
  const rows = collabState._admQ ? all.filter((u) => String(u.email == null ? '' : u.email).toLowerCase().includes(collabState._admQ)) : all;
  const now = Date.now();
  const tbody = el('tbody');
  for (const u of rows) {
    const email = String(u.email == null ? '' : u.email);
    const created = _frDate(u.created_at);
    const seen = _frDate(u.last_seen_at);
    let vu;
    if (seen) {
      // A clock ahead of the service's never reads as a negative age.
      const days = Math.max(0, Math.floor((now - new Date(u.last_seen_at).getTime()) / DAY_MS));
      vu = el('td', { class: days > DIM_AFTER_DAYS ? 'adm-vu adm-old' : 'adm-vu', title: _ago(days), text: seen });
    } else {
      vu = el('td', { class: 'adm-vu muted', title: tr('pas encore vu'), text: '—' });
    }
    const act = u.admin
      ? el('td', { text: '—' })
      : el('td', {}, el('button', {
        type: 'button', class: 'adm-del', title: tr('Supprimer définitivement ce compte et ses données'), text: '🗑',
        onclick: () => adminDeleteUser(email),
      }));
    tbody.append(el('tr', {},
      ownText('td', email, { class: 'adm-mail' }),
      el('td', { text: String(_num(u.projects)) }),
      el('td', { text: created || '—' }),
      vu, act));
  }
  const head = el('tr', {}, ...['Compte', 'Proj.', 'Créé', 'Vu', 'Actions'].map((h) => el('th', { text: tr(h) })));
  wrap.textContent = '';
  wrap.append(
    el('div', { class: 'muted adm-count' }, String(rows.length), ' ', tr('compte(s)')),
    el('table', { class: 'adm-tbl' }, el('thead', {}, head), tbody));
}

/** Deletes an account after its confirmation, then draws the panel from fresh answers. */
export async function adminDeleteUser(email) {
  const addr = String(email == null ? '' : email);
  const ok = await confirmT(tr('Supprimer DÉFINITIVEMENT le compte ') + addr + tr(' et toutes ses données (projets, adhésions) ? Irréversible.'));
  if (!ok) return;
  try {
    await cloud.api('POST', '/admin/user-delete', { email: addr });
  } catch (e) {
    flash(tr('échec : ') + tr((e && e.message) || 'échec'));
    return;
  }
  flash(tr('compte supprimé : ') + addr);
  await renderBoardAdmin();
}

// ---- The announcement tab

// The typed announcement lives in page state, so a redraw of the panel keeps it.
const _draft = () => {
  if (!collabState._admNews || typeof collabState._admNews !== 'object') collabState._admNews = { title: '', body: '' };
  return collabState._admNews;
};

export function _admRenderNews() {
  const pane = $('admNews');
  if (!pane) return;
  const n = _num(collabState._admData && collabState._admData.users);
  const d = _draft();
  const subject = el('input', { type: 'text', id: 'nlSubject', class: 'adm-wide', placeholder: tr('Titre (optionnel, ex. « Nouveautés du 4 octobre »)') });
  const body = el('textarea', { id: 'nlBody', class: 'adm-wide adm-body', placeholder: tr('Ton message / changelog…') });
  subject.value = d.title;
  body.value = d.body;
  subject.addEventListener('input', () => { _draft().title = subject.value; });
  body.addEventListener('input', () => { _draft().body = body.value; });
  const send = el('button', { type: 'button', id: 'nlSend', class: 'primary', text: tr('📣 Notifier tous les utilisateurs'), onclick: () => adminBroadcast() });
  send.disabled = !!collabState._admSending;
  pane.textContent = '';
  pane.append(
    el('p', { class: 'muted adm-expl' },
      tr('Annonce de mise à jour poussée en '), el('b', { text: tr('notification in-app') }), tr(' (cloche) à '),
      el('b', {}, tr('tous les '), String(n), tr(' comptes')), tr('. Texte simple, sauts de ligne conservés.')),
    subject, body, el('div', { class: 'adm-send' }, send), el('div', { id: 'nlResult', class: 'adm-result' }));
}

function _result(text, colour) {
  const r = $('nlResult');
  if (!r) return;
  r.textContent = text;
  r.style.color = colour || '';
}

/** Sends the announcement once: the button waits for the answer before it can be pressed again. */
export async function adminBroadcast() {
  if (collabState._admSending) return;
  const subject = $('nlSubject');
  const bodyEl = $('nlBody');
  const title = subject ? subject.value.trim() : '';
  const body = bodyEl ? bodyEl.value.trim() : '';
  if (!body) {
    _result(tr('message requis'), 'var(--warn)');
    return;
  }
  const busy = (on) => {
    collabState._admSending = on;
    const b = $('nlSend');
    if (b) b.disabled = on;
  };
  busy(true);
  try {
    if (!(await confirmT('Envoyer cette annonce en notification à TOUS les utilisateurs ?'))) return;
    _result(tr('envoi…'), '');
    let j;
    try {
      j = await cloud.api('POST', '/admin/broadcast', { title, body });
    } catch (e) {
      _result(tr((e && e.message) || 'échec'), 'var(--warn)');
      return;
    }
    const r = $('nlResult');
    if (r) {
      r.textContent = '';
      r.append(tr('notifié à '), String(_num(j && j.recipients)), tr(' compte(s) ✓'));
      r.style.color = 'var(--lime2)';
    }
    collabState._admNews = { title: '', body: '' };
    for (const f of [$('nlSubject'), $('nlBody')]) if (f) f.value = '';
  } finally {
    busy(false);
  }
}
