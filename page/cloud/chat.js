// Project chat: one thread for the whole project and private threads between two
// members. The service keeps the messages (oldest first, only those the caller may
// see); the page keeps per project the time of the last message seen, always a time
// the service gave, so a wrong clock here cannot hide or repeat messages.
import { S, flash, api, $, lsRead } from '../core/index.js';
import { tr, applyLang } from '../chrome/index.js';
import { curCloudId } from './keys.js';
import { lockReq, myMail, isSharedProject } from './project.js';
import { cloudState } from './state.js';

const RELOAD_MS = 4000;
const FOCUS_MS = 60;

let CHAT_MSGS = [];
let _chatPid = null; // project whose messages CHAT_MSGS holds
let _chatNow = null; // the service's time given with the last load, when it gives one
let chatTarget = '';
let chatTick = null;
let CHAT_UNREAD = 0;
let _chatPrevUnread = 0;
let _sending = false;

const _lsSet = (k, v) => { try { localStorage.setItem(k, v); } catch (_) { /* full: read again next time */ } };
const _mine = (m) => !!m && m.from_email != null && String(m.from_email).toLowerCase() === myMail() && myMail() !== '';
const _msgs = (j) => (j && Array.isArray(j.messages) ? j.messages.filter((m) => m && typeof m === 'object') : []);
const _path = (pid) => '/projects/' + encodeURIComponent(pid) + '/messages';

export const chatMessages = () => CHAT_MSGS.slice();
export const chatUnread = () => CHAT_UNREAD;

export function chatSeenKey() {
  return 'zemq:chatseen:' + curCloudId();
}

export function _chatSeen() {
  return lsRead(chatSeenKey()) || '';
}

/** The dialog is on screen. */
export function chatShown() {
  const m = $('chatModal');
  return !!(m && m.classList.contains('show'));
}

let _wired = false;
function _wire() {
  if (_wired) return;
  const m = $('chatModal');
  if (!m) return;
  _wired = true;
  $('chatClose')?.addEventListener('click', closeChat);
  $('chatTarget')?.addEventListener('change', chatSwitchTarget);
  $('chatSendBtn')?.addEventListener('click', () => { chatSend().catch(() => {}); });
  $('chatInput')?.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' || e.isComposing || e.shiftKey) return;
    e.preventDefault();
    chatSend().catch(() => {});
  });
}

export function openChat() {
  return openChatWith(null);
}

export function openChatWith(userId) {
  if (!isSharedProject()) {
    flash('Ouvre un projet partagé pour discuter.');
    return undefined;
  }
  _wire();
  chatTarget = userId == null ? '' : String(userId);
  chatMembersOptions();
  const sel = $('chatTarget');
  if (sel) sel.value = chatTarget;
  const m = $('chatModal');
  if (m) {
    m.classList.add('show');
    applyLang(m);
  }
  CHAT_MSGS = [];
  _chatPid = curCloudId();
  _chatNow = null;
  renderChatList(false);
  const first = chatLoad(true);
  clearInterval(chatTick);
  chatTick = setInterval(() => { chatLoad(false).catch(() => {}); }, RELOAD_MS);
  setTimeout(() => { const i = $('chatInput'); if (i && chatShown()) i.focus(); }, FOCUS_MS);
  return first;
}

/** The recipients: the whole project, then every other member by address. */
export function chatMembersOptions() {
  const sel = $('chatTarget');
  if (!sel) return;
  sel.textContent = '';
  sel.append(new Option(tr('Tous (projet)'), ''));
  const me = myMail();
  for (const mb of Array.isArray(cloudState.PROJ_MEMBERS) ? cloudState.PROJ_MEMBERS : []) {
    if (!mb || mb.user_id == null) continue;
    if (me && String(mb.email || '').toLowerCase() === me) continue;
    const o = new Option(mb.email ? String(mb.email) : '—', String(mb.user_id));
    o.setAttribute('translate', 'no');
    sel.append(o);
  }
}

export function closeChat() {
  const m = $('chatModal');
  if (m) m.classList.remove('show');
  clearInterval(chatTick);
  chatTick = null;
  _chatMarkSeen();
}

export function chatSwitchTarget() {
  const sel = $('chatTarget');
  chatTarget = sel ? sel.value : '';
  renderChatList(true);
}

/** Reads every message of the open project; a failed read changes nothing. */
export async function chatLoad(scroll) {
  if (!isSharedProject()) return;
  const pid = curCloudId();
  let r;
  try {
    r = await lockReq('GET', '/messages', pid);
  } catch (_) {
    return;
  }
  // Answered once the dialog has closed: those messages were never shown, so they are
  // not marked seen; the next opening reads them again.
  if (!r.ok || curCloudId() !== pid || !chatShown()) return;
  CHAT_MSGS = _msgs(r.body);
  _chatPid = pid;
  _chatNow = r.body.server_time != null && r.body.server_time !== '' ? String(r.body.server_time) : null;
  renderChatList(scroll);
  _chatMarkSeen();
}

function _hhmm(d) {
  const t = new Date(d);
  if (Number.isNaN(t.getTime())) return '';
  const p = (n) => String(n).padStart(2, '0');
  return p(t.getHours()) + ':' + p(t.getMinutes());
}

function _inThread(m) {
  const priv = m.to_id != null && m.to_id !== '';
  if (!chatTarget) return !priv;
  if (!priv) return false;
  if (_mine(m)) return String(m.to_id) === chatTarget;
  return String(m.from_id) === chatTarget;
}

export function renderChatList(scroll) {
  const list = $('chatList');
  if (!list) return;
  list.textContent = '';
  const shown = CHAT_MSGS.filter(_inThread);
  if (!shown.length) {
    const e = document.createElement('div');
    e.className = 'chat-empty muted';
    e.textContent = tr("Aucun message pour l'instant.");
    list.append(e);
  }
  for (const m of shown) {
    const mine = _mine(m);
    const b = document.createElement('div');
    b.className = 'chat-msg ' + (mine ? 'mine' : 'other');
    b.setAttribute('translate', 'no');
    if (!mine) {
      const from = document.createElement('div');
      from.className = 'chat-from';
      const mail = m.from_email == null ? '' : String(m.from_email);
      from.textContent = mail ? mail.split('@')[0] || '—' : '—';
      b.append(from);
    }
    const text = document.createElement('div');
    text.className = 'chat-text';
    text.textContent = m.text == null ? '' : String(m.text);
    const time = document.createElement('div');
    time.className = 'chat-time';
    time.textContent = _hhmm(m.created_at);
    b.append(text, time);
    list.append(b);
  }
  if (scroll) list.scrollTop = list.scrollHeight;
}

export async function chatSend() {
  const input = $('chatInput');
  if (!input || _sending) return;
  const text = input.value.trim();
  if (!text) return;
  if (!isSharedProject()) return;
  const pid = curCloudId();
  const body = { text };
  if (chatTarget) body.to = chatTarget;
  _sending = true;
  try {
    await api('POST', _path(pid), body);
  } catch (e) {
    flash((e && e.message) || 'échec');
    return;
  } finally {
    _sending = false;
  }
  if (input.value.trim() === text) input.value = '';
  await chatLoad(true);
}

// The marker is the newest message's own time, or the service's time when the chat
// was seen empty; without either it stays as it was (then every later message counts).
function _chatMarkSeen() {
  if (_chatPid != null && _chatPid === curCloudId()) {
    const last = CHAT_MSGS[CHAT_MSGS.length - 1];
    const mark = last && last.created_at != null && last.created_at !== '' ? String(last.created_at) : _chatNow;
    if (mark) _lsSet(chatSeenKey(), mark);
  }
  CHAT_UNREAD = 0;
  _chatPrevUnread = 0;
  renderChatBadge();
}

export function renderChatBadge() {
  const b = $('chatBadge');
  if (!b) return;
  b.textContent = CHAT_UNREAD > 9 ? '9+' : String(CHAT_UNREAD);
  b.hidden = !(CHAT_UNREAD > 0);
}

/** Counts the others' messages after the seen marker; a notice only when the count grows. */
export async function chatPollUnread() {
  if (!isSharedProject() || S.offline || chatShown()) return;
  const pid = curCloudId();
  const seen = _chatSeen();
  let r;
  try {
    r = await lockReq('GET', '/messages' + (seen ? '?since=' + encodeURIComponent(seen) : ''), pid);
  } catch (_) {
    return;
  }
  if (!r.ok || curCloudId() !== pid || chatShown()) return;
  CHAT_UNREAD = _msgs(r.body).filter((m) => !_mine(m)).length;
  renderChatBadge();
  if (CHAT_UNREAD > _chatPrevUnread) flash('💬 ' + tr('nouveau message'));
  _chatPrevUnread = CHAT_UNREAD;
}
