// The notification bell and the service's event stream. The bell lists what the
// service keeps for the account (publisher notes, the end of audit runs,
// announcements); a poll every 20 s and the stream keep it current. The stream also
// says when the locks or the chat of the open project changed.
//
// The session token never goes into an address: the stream is opened with a
// short-lived single-use ticket that an authenticated request asks for. A ticket
// cannot be used twice, so a dropped stream is opened again here with a fresh one.
import { S, flash, confirmT, openHist, selectCardById, api, emit, action, $, textEl } from '../core/index.js';
import { tr, applyLang } from '../chrome/index.js';
import { apiBase } from './client.js';
import { pullLocks } from './locks.js';
import { conflictNotice } from './notices.js';
import { syncPull, syncChanged } from './projects.js';
import { chatShown, chatLoad, chatPollUnread } from './chat.js';
import { inList, isOpen, openAndWait, jumpToCard } from './jump.js';

export { selectCardById };

const POLL_MS = 20000;
const SSE_FIRST_RETRY_MS = 2000;
const SSE_MAX_RETRY_MS = 60000;

let __notifs = [];
let _notifTick = null;
let _es = null;
let _sseWant = false;
let _sseBusy = false;
let _sseRetry = null;
let _sseDelay = SSE_FIRST_RETRY_MS;

const _publisher = () => typeof document !== 'undefined' && document.body.classList.contains('editor-account');
const _same = (a, b) => a != null && b != null && String(a) === String(b);

export const notifList = () => __notifs.slice();

// ---- poll and badge --------------------------------------------------------------

export function notifStart() {
  if (_notifTick) return;
  notifPoll().catch(() => {});
  _notifTick = setInterval(() => { notifPoll().catch(() => {}); }, POLL_MS);
  sseStart();
}

export function notifStop() {
  clearInterval(_notifTick);
  _notifTick = null;
  sseStop();
  const b = $('notifBtn');
  if (b) b.classList.remove('shown');
  const badge = $('notifBadge');
  if (badge) badge.hidden = true;
}

export async function notifPoll() {
  if (!S.CLOUD || _publisher()) return;
  const tok = S.TOKEN;
  let j;
  try {
    j = await api('GET', '/follows/notifs');
  } catch (_) {
    return;
  }
  if (!S.CLOUD || S.TOKEN !== tok || _publisher()) return;
  __notifs = j && Array.isArray(j.notifs) ? j.notifs.filter((n) => n && typeof n === 'object') : [];
  const n = Number(j && j.unread);
  renderNotifBadge(Number.isFinite(n) && n > 0 ? n : 0);
  // A conflict with another writer's push stays on screen too, not only in the bell.
  for (const x of __notifs) if (x.type === 'sync_conflict' && !x.read) conflictNotice(_conflictOf(x), x.project_id, true);
}

// The fields of a conflict notification, at its top level or in its `data`.
function _conflictOf(n) {
  const d = n.data && typeof n.data === 'object' ? n.data : {};
  const pick = (k) => (n[k] != null && n[k] !== '' ? n[k] : d[k]);
  // What became of the reader's own text, as the service said it from their side.
  return {
    id: pick('card_id'), title: pick('title') || n.text, by: pick('by') || n.from_email, at: pick('at') || n.created_at,
    mine: d.outcome, part: d.part, set_aside: d.set_aside, self: d.self === true,
  };
}

export function renderNotifBadge(n) {
  const b = $('notifBtn');
  if (b) b.classList.toggle('shown', !!(S.CLOUD && !_publisher()));
  const badge = $('notifBadge');
  if (!badge) return;
  badge.textContent = n > 9 ? '9+' : String(n);
  badge.hidden = !(n > 0);
}

// ---- the dialog ------------------------------------------------------------------

let _wired = false;
function _wire() {
  if (_wired) return;
  if (!$('notifModal')) return;
  _wired = true;
  $('notifClose')?.addEventListener('click', closeNotifs);
  $('notifClearAll')?.addEventListener('click', () => { notifDelAll().catch(() => {}); });
}

export function openNotifs() {
  _wire();
  renderNotifs();
  const m = $('notifModal');
  if (m) {
    m.classList.add('show');
    applyLang(m);
  }
  api('POST', '/follows/notifs/read', {}).catch(() => {});
  for (const n of __notifs) n.read = true;
  renderNotifBadge(0);
}

export function closeNotifs() {
  const m = $('notifModal');
  if (m) m.classList.remove('show');
}

/** The creation time as local date and time; "" when missing or not a date. */
export function _notifDate(d) {
  if (d == null || d === '') return '';
  const t = new Date(d);
  return Number.isNaN(t.getTime()) ? '' : t.toLocaleString();
}

function _quoted(n) {
  const t = n.text == null ? '' : String(n.text);
  return t ? textEl('div', 'n-text muted', '« ' + t + ' »') : null;
}

function _row(n) {
  const row = textEl('div', 'n-row' + (n.read ? '' : ' unread'));
  const main = textEl('div', 'n-main');
  const lab = textEl('div', 'n-lab');
  let text = null;
  let act;
  const type = n.type == null ? '' : String(n.type);
  if (type === 'sync_conflict') {
    const c = _conflictOf(n);
    lab.append('⚠ ', textEl('b', null, tr('Conflit de synchronisation')), ' · ', tr('avec'), ' ', c.by ? String(c.by) : tr('un co-auteur'));
    if (c.title) text = textEl('div', 'n-text muted', '« ' + String(c.title) + ' »');
    act = () => notifOpenHistory(n.project_id, c.id);
  } else if (type === 'audit_done' || type === 'audit_failed') {
    lab.append(type === 'audit_done' ? '✨ ' : '⚠ ', textEl('b', null, tr(type === 'audit_done' ? 'Audit terminé' : 'Audit échoué')));
    text = _quoted(n);
    act = () => notifOpenAudit(n.project_id);
  } else if (type === 'cohort_invite') {
    // A trainer asked for the account; nothing is shared before it agrees. The cohort's id rides in card_id.
    lab.append('🎓 ', textEl('b', null, tr('Invitation à une formation')), ' — ', n.from_email ? String(n.from_email) : '');
    text = _quoted(n);
    const answer = textEl('div', 'n-answer');
    const yes = textEl('button', 'n-accept', tr('Accepter'));
    const no = textEl('button', 'n-decline', tr('Refuser'));
    yes.type = 'button';
    no.type = 'button';
    yes.addEventListener('click', (e) => { e.stopPropagation(); cohortAnswer(n, true); });
    no.addEventListener('click', (e) => { e.stopPropagation(); cohortAnswer(n, false); });
    answer.append(yes, ' ', no);
    main.append(lab);
    if (text) { text.setAttribute('translate', 'no'); main.append(text); }
    text = answer;
    act = () => {};
  } else if (type === 'update') {
    lab.append('📣 ', textEl('b', null, tr('Mise à jour')));
    const t = n.text == null ? '' : String(n.text);
    if (t) text = textEl('div', 'n-text n-pre', t);
    act = () => closeNotifs();
  } else {
    const from = (other) => textEl('b', null, n.from_email ? String(n.from_email) : tr(other));
    if (type === 'editor_note') lab.append('🖋 ', tr('Note de'), ' ', from('un éditeur'));
    else if (type === 'cohort_note') lab.append('🎓 ', tr('Note de ta formation, par'), ' ', from('ton formateur'));
    else if (type === 'cohort_message') lab.append('🎓 ', tr('Message de ta formation, par'), ' ', from('ton formateur'));
    // A kind this page does not know yet still reads as a notification, never as a code.
    else lab.append('🔔 ', textEl('b', null, tr('Notification')));
    text = _quoted(n);
    act = () => notifOpen(n.project_id, n.card_id);
  }
  lab.setAttribute('translate', 'no');
  if (!main.contains(lab)) main.append(lab);
  if (text) { if (!text.classList.contains('n-answer')) text.setAttribute('translate', 'no'); main.append(text); }
  main.append(textEl('div', 'n-date muted', _notifDate(n.created_at)));
  main.addEventListener('click', () => { Promise.resolve().then(act).catch((e) => console.warn('[cloche]', e)); });
  const del = textEl('button', 'n-del', '×');
  del.type = 'button';
  del.title = tr('Supprimer cette notification');
  del.addEventListener('click', (e) => notifDelOne(e, n.id));
  row.append(main, del);
  return row;
}

export function renderNotifs() {
  const list = $('notifList');
  if (!list) return;
  list.textContent = '';
  if (!__notifs.length) list.append(textEl('div', 'n-empty muted', tr('Aucune notification.')));
  for (const n of __notifs) list.append(_row(n));
  const all = $('notifClearAll');
  if (all) all.hidden = !__notifs.length;
}

/** The learner's answer to a cohort's invitation; on agreement the cohort's project joins the list. */
export async function cohortAnswer(n, accept) {
  const cid = n && n.card_id != null ? String(n.card_id) : '';
  if (!cid) return;
  let j;
  try {
    j = await api('POST', '/cohort-invitations/' + encodeURIComponent(cid) + (accept ? '/accept' : '/decline'), {});
  } catch (e) {
    flash((e && e.message) || tr('échec'));
    return;
  }
  __notifs = __notifs.filter((x) => x.id !== n.id);
  renderNotifs();
  renderNotifBadge(__notifs.filter((x) => !x.read).length);
  flash(accept ? 'Formation rejointe ✓' : 'Invitation refusée');
  if (!accept) return;
  await syncPull();
  const pid = j && j.project_id != null ? String(j.project_id) : '';
  if (!pid) return;
  closeNotifs();
  if (inList(pid) && !isOpen(pid)) await openAndWait(pid);
}

export function notifDelOne(e, id) {
  if (e && typeof e.stopPropagation === 'function') e.stopPropagation();
  api('DELETE', '/follows/notifs', { id }).catch(() => {});
  __notifs = __notifs.filter((n) => n.id !== id);
  renderNotifs();
  renderNotifBadge(__notifs.filter((n) => !n.read).length);
}

export async function notifDelAll() {
  if (!__notifs.length) return;
  if (!(await confirmT('Supprimer toutes les notifications ?'))) return;
  api('DELETE', '/follows/notifs', {}).catch(() => {});
  __notifs = [];
  renderNotifs();
  renderNotifBadge(0);
}

// ---- jumps ----------------------------------------------------------------------

export async function notifOpen(pid, cid) {
  closeNotifs();
  await jumpToCard(pid, cid);
}

/** Jumps to a card and shows its history (a conflict copy is there). */
export async function notifOpenHistory(pid, cid) {
  await notifOpen(pid, cid);
  if (!isOpen(pid)) return;
  const i = S.beats.findIndex((c) => c && _same(c.id, cid));
  if (i >= 0) openHist(i);
}

export async function notifOpenAudit(pid) {
  closeNotifs();
  if (pid == null || pid === '') return;
  if (!isOpen(pid)) {
    if (!inList(pid)) { flash('projet introuvable'); return; }
    if (!(await openAndWait(pid))) return;
  }
  // The audit is one floor up: reached through the actions.
  await action('audit.openAudit')();
}

// ---- event stream ----------------------------------------------------------------

export function sseStart() {
  if (_es || _sseBusy || !S.CLOUD || !S.TOKEN || _publisher()) return;
  _sseWant = true;
  _sseOpen().catch(() => {});
}

export function sseStop() {
  _sseWant = false;
  clearTimeout(_sseRetry);
  _sseRetry = null;
  _sseDelay = SSE_FIRST_RETRY_MS;
  if (_es) {
    _es.close();
    _es = null;
  }
}

/** The stream is open (or opening). */
export const sseOpen = () => !!_es;

async function _sseOpen() {
  if (typeof EventSource === 'undefined') return;
  _sseBusy = true;
  const tok = S.TOKEN;
  let ticket = null;
  try {
    const j = await api('POST', '/events/ticket', {});
    if (j && j.ticket != null && j.ticket !== '') ticket = String(j.ticket);
  } catch (_) { /* tried again later */ } finally {
    _sseBusy = false;
  }
  if (!_sseWant || !S.CLOUD || S.TOKEN !== tok || _es || _publisher()) return;
  if (!ticket) { _sseLater(); return; }
  const es = new EventSource(apiBase() + '/events?ticket=' + encodeURIComponent(ticket));
  _es = es;
  es.onopen = () => { _sseDelay = SSE_FIRST_RETRY_MS; };
  es.onmessage = (m) => { _onEvent(m.data); };
  es.onerror = () => {
    if (_es !== es) return;
    // The browser would try the used ticket again: close, and come back with a new one.
    es.close();
    _es = null;
    _sseLater();
  };
}

function _sseLater() {
  if (!_sseWant) return;
  clearTimeout(_sseRetry);
  _sseRetry = setTimeout(() => {
    _sseRetry = null;
    if (_sseWant && !_es && !_sseBusy && S.CLOUD) _sseOpen().catch(() => {});
  }, _sseDelay);
  _sseDelay = Math.min(_sseDelay * 2, SSE_MAX_RETRY_MS);
}

function _onEvent(data) {
  let ev;
  try { ev = JSON.parse(data); } catch (_) { return; }
  if (!ev || typeof ev !== 'object') return;
  const here = isOpen(ev.project_id);
  emit('cloud:event', { ev, here });
  if (ev.type === 'notif') {
    notifPoll().catch(() => {});
    if (ev.kind === 'update') {
      flash('📣 ' + tr('Nouvelle mise à jour de Vellora'));
    } else if (ev.kind === 'editor_note') {
      flash('🔔 ' + tr("nouvelle note d'éditeur"));
    }
  } else if (ev.type === 'project_changed') {
    if (here) syncChanged(ev);
  } else if (ev.type === 'lock') {
    if (here) pullLocks().catch(() => {});
  } else if (ev.type === 'chat') {
    if (!here) return;
    if (chatShown()) chatLoad(false).catch(() => {});
    else chatPollUnread().catch(() => {});
  }
}
