// Card locks, presence and roster of the open cloud project. Selecting a card takes
// its lock, a heartbeat keeps it, leaving the card gives it back; cards others hold
// open read-only with a banner. Around the locks the page beats its presence, shows
// how many others are there and draws the project's members.
//
// Lock requests of one page run one after another: two quick selections cannot then
// leave a lock taken after its card was already given back.
import { S, isViewer, api, action, $, sheetReadOnly, lsRead } from '../core/index.js';
import { tr } from '../chrome/index.js';
import { curCloudId } from './keys.js';
import { isSharedProject, lockableProject, myMail, lockReq } from './project.js';
import { chatPollUnread, openChatWith } from './chat.js';

export { myMail, lockReq };

import { cloudState } from './state.js';

const HB_MS = 15000;
const POLL_MS = 8000;

let _hbTick = null;
let _locksTick = null;
let _lockPid = null; // project of myLockCard: a release after a switch still goes there
// The take under way, answered or not: the service may hold it before this page knows.
let _taking = null; // {cardId, pid, given: a release went out meanwhile}
let _chain = Promise.resolve();


const _isMe = (mail) => !!mail && String(mail).trim().toLowerCase() === myMail();

const _selId = () => (S.sel != null && S.beats[S.sel] ? S.beats[S.sel].id : null);
const _card = (id) => '/cards/' + encodeURIComponent(id);

// ---- take, renew, give back -------------------------------------------------------

/** True when the card may be edited (taken, or no lock possible); false when another holds it. */
export async function acquireLock(cardId) {
  if (!cardId || !lockableProject()) return true;
  const pid = curCloudId();
  const take = { cardId, pid, given: false };
  _taking = take;
  let r;
  try {
    r = await lockReq('POST', _card(cardId) + '/lock', pid);
  } catch (_) {
    return true;
  } finally {
    if (_taking === take) _taking = null;
  }
  const lk = r.body && typeof r.body.lock === 'object' && r.body.lock ? r.body.lock : {};
  if (r.ok) {
    // Taken for a card no longer open here (a later selection or opening), or given
    // back while the answer was on its way (that release may have come first): give it back.
    if (take.given || curCloudId() !== pid || _selId() !== cardId || S.RO) {
      try { await lockReq('POST', _card(cardId) + '/release', pid); } catch (_) { /* lapses */ }
      return true;
    }
    S.myLockCard = cardId;
    _lockPid = pid;
    S.LOCKS[cardId] = { mine: true, user_email: lsRead('zemq:user') || 'moi', expires_at: lk.expires_at };
    startHeartbeat();
    return true;
  }
  if (r.status === 409) {
    if (curCloudId() === pid) S.LOCKS[cardId] = { mine: false, user_email: lk.user_email || "quelqu'un", expires_at: lk.expires_at };
    return false;
  }
  return true;
}

/**
 * Gives back what this page holds or is taking, as the page is hidden or left: a take
 * whose answer has not come yet is already held by the service.
 */
export function releaseHeld() {
  if (S.myLockCard) return releaseLock(S.myLockCard);
  if (!_taking) return Promise.resolve();
  const take = _taking;
  take.given = true;
  return lockReq('POST', _card(take.cardId) + '/release', take.pid, { keepalive: true }).catch(() => {});
}

/** Gives a card's lock back (also one this page may not hold); failures are ignored. */
export async function releaseLock(cardId) {
  if (!cardId) return;
  const mine = cardId === S.myLockCard;
  const pid = mine && _lockPid != null ? _lockPid : isSharedProject() ? curCloudId() : null;
  if (pid == null) return;
  if (mine) {
    S.myLockCard = null;
    _lockPid = null;
    stopHeartbeat();
  }
  const e = S.LOCKS[cardId];
  if (e && e.mine) delete S.LOCKS[cardId];
  try {
    // Kept alive: the release of a page being closed still reaches the service.
    await lockReq('POST', _card(cardId) + '/release', pid, { keepalive: true });
  } catch (_) { /* the lease ends on its own */ }
}

export function startHeartbeat() {
  stopHeartbeat();
  _hbTick = setInterval(() => { _beat().catch(() => {}); }, HB_MS);
}

export function stopHeartbeat() {
  clearInterval(_hbTick);
  _hbTick = null;
}

async function _beat() {
  const card = S.myLockCard;
  const pid = _lockPid;
  if (!card || pid == null) { stopHeartbeat(); return; }
  if (isViewer()) {
    // A viewer renews nothing: the lease runs out.
    S.myLockCard = null;
    _lockPid = null;
    stopHeartbeat();
    return;
  }
  let r;
  try {
    r = await lockReq('POST', _card(card) + '/heartbeat', pid);
  } catch (_) {
    return; // unreachable: kept, renewed at the next tick
  }
  if (r.ok || S.myLockCard !== card) return;
  // Only these say the lease is gone; anything else is passing and tried again.
  if (r.status !== 409 && r.status !== 404) return;
  _lost(card, r.body && r.body.lock);
}

function _lost(card, lk) {
  S.myLockCard = null;
  _lockPid = null;
  stopHeartbeat();
  const who = lk && typeof lk === 'object' && lk.user_email && !_isMe(lk.user_email) ? lk.user_email : undefined;
  S.LOCKS[card] = who ? { mine: false, user_email: who } : { mine: false };
  if (_selId() === card) applyEditorLockUI();
  renderLockBadges();
}

/** A selection: the card left is given back, then the new one asked for. */
export function lockOnOpen(prevId, nextId) {
  if (S.RO) return Promise.resolve();
  const run = async () => {
    if (S.RO) return;
    if (prevId && prevId !== nextId) await releaseLock(prevId);
    // A later selection supersedes this one: it asks for its own card.
    if (!nextId || _selId() !== nextId) return;
    await acquireLock(nextId);
    applyEditorLockUI();
    renderLockBadges();
  };
  const p = _chain.then(run, run);
  _chain = p.catch(() => {});
  return p;
}

// ---- lock list, poll, presence ---------------------------------------------------

export async function pullLocks() {
  if (!isSharedProject() || S.offline) return;
  const pid = curCloudId();
  let r;
  try {
    r = await lockReq('GET', '/locks', pid);
  } catch (_) {
    return;
  }
  if (!r.ok || curCloudId() !== pid) return;
  const list = Array.isArray(r.body.locks) ? r.body.locks : [];
  const mineHere = S.myLockCard != null && _lockPid === pid ? S.myLockCard : null;
  const next = {};
  let mineListed = false;
  let takenFromMe = null;
  for (const l of list) {
    if (!l || typeof l !== 'object' || l.card_id == null) continue;
    const id = String(l.card_id);
    // Mine only when the card is the one this page holds and the holder is this page's
    // session (the service says so), or at least this account when it does not say.
    const holderMine = typeof l.mine === 'boolean' ? l.mine : l.user_email == null || _isMe(l.user_email);
    const mine = id === mineHere && holderMine;
    if (id === mineHere) { if (mine) mineListed = true; else takenFromMe = l; }
    next[id] = { mine, user_email: l.user_email == null ? undefined : String(l.user_email), expires_at: l.expires_at };
  }
  if (mineHere && !mineListed && !takenFromMe) next[mineHere] = { mine: true, user_email: lsRead('zemq:user') || 'moi' };
  S.LOCKS = next;
  if (takenFromMe) {
    // Someone else holds the card this page thought it held: the lease had ended.
    S.myLockCard = null;
    _lockPid = null;
    stopHeartbeat();
  }
  renderLockBadges();
  applyEditorLockUI();
}

function _chatUnread() {
  Promise.resolve().then(chatPollUnread).catch(() => {});
}

function _pollOnce() {
  pullLocks().catch(() => {});
  presenceBeat().catch(() => {});
  _chatUnread();
}

export function startLocksPoll() {
  stopLocksPoll();
  if (!isSharedProject()) return;
  presenceBeat().catch(() => {});
  _chatUnread();
  _locksTick = setInterval(_pollOnce, POLL_MS);
}

export function stopLocksPoll() {
  clearInterval(_locksTick);
  _locksTick = null;
  renderPresence([]);
}

export async function presenceBeat() {
  if (!isSharedProject() || S.offline) return;
  const pid = curCloudId();
  let r;
  try {
    r = await lockReq('POST', '/presence', pid);
  } catch (_) {
    return;
  }
  if (!r.ok || curCloudId() !== pid) return;
  const present = Array.isArray(r.body.present) ? r.body.present.filter((p) => p && typeof p === 'object') : [];
  renderPresence(present);
  cloudState.PRESENT = new Set(present.filter((p) => p.user_id != null).map((p) => String(p.user_id)));
  renderRoster();
}

let _presWired = false;
/** The header's count of the other members present, their addresses in the tooltip. */
export function renderPresence(present) {
  const el = $('presenceInd');
  if (!el) return;
  if (!_presWired) {
    _presWired = true;
    // The collaboration panel is one floor up: reached through the actions.
    const openCollab = action('collab.openCollab');
    el.addEventListener('click', () => {
      Promise.resolve().then(openCollab).catch((e) => console.warn('[présence]', e));
    });
  }
  el.classList.add('cloudind');
  const others = (Array.isArray(present) ? present : []).filter((p) => p && !_isMe(p.user_email));
  if (!others.length) {
    el.style.display = 'none';
    el.classList.remove('on');
    el.textContent = '';
    el.removeAttribute('title');
    return;
  }
  el.style.display = '';
  el.classList.add('on');
  el.textContent = '🟢 ' + others.length;
  el.title = others.map((p) => (p.user_email ? String(p.user_email) : '—')).join(', ') + ' · ' + tr('en ligne');
}

// ---- members and roster ----------------------------------------------------------

export async function loadRoster() {
  if (!isSharedProject()) {
    cloudState.PROJ_MEMBERS = [];
    cloudState.PRESENT = new Set();
    renderRoster();
    return;
  }
  const pid = curCloudId();
  let members = [];
  try {
    const j = await api('GET', '/projects/' + encodeURIComponent(pid) + '/members');
    members = j && Array.isArray(j.members) ? j.members.filter((m) => m && typeof m === 'object') : [];
  } catch (_) { /* no members: no roster */ }
  if (curCloudId() !== pid) return;
  cloudState.PROJ_MEMBERS = members;
  renderRoster();
}

const _local = (mail) => {
  const s = mail == null ? '' : String(mail);
  if (!s) return '—';
  const at = s.indexOf('@');
  return at < 0 ? s : s.slice(0, at) || '—';
};

export function renderRoster() {
  const el = $('collabRoster');
  if (!el) return;
  const members = Array.isArray(cloudState.PROJ_MEMBERS) ? cloudState.PROJ_MEMBERS : [];
  el.textContent = '';
  if (!isSharedProject() || members.length < 2) {
    el.style.display = 'none';
    return;
  }
  el.style.display = '';
  const lab = document.createElement('span');
  lab.className = 'cr-lab';
  lab.textContent = tr('Collaborateurs');
  el.append(lab);
  const ordered = [...members.filter((m) => m.role === 'owner'), ...members.filter((m) => m.role !== 'owner')];
  for (const m of ordered) {
    const me = _isMe(m.email);
    const owner = m.role === 'owner';
    const on = m.user_id != null && cloudState.PRESENT.has(String(m.user_id));
    const chip = document.createElement('button');
    chip.type = 'button';
    chip.className = 'cr-chip' + (on ? ' on' : '') + (owner ? ' cr-owner' : '');
    const dot = document.createElement('span');
    dot.className = 'cr-dot';
    const name = document.createElement('span');
    name.className = 'cr-name';
    name.setAttribute('translate', 'no');
    name.textContent = (owner ? '👑 ' : '') + _local(m.email) + (me ? ' (' + tr('moi') + ')' : '');
    chip.append(dot, name);
    if (me) {
      chip.disabled = true;
    } else {
      chip.title = (owner ? tr('propriétaire') + ' · ' : '') + tr(on ? 'en ligne' : 'hors ligne') + ' · ' + tr('Cliquer pour discuter');
      const uid = m.user_id;
      chip.addEventListener('click', () => {
        Promise.resolve().then(() => openChatWith(uid)).catch((e) => console.warn('[chat]', e));
      });
    }
    el.append(chip);
  }
}

// ---- editor and list -------------------------------------------------------------

// Why the open card may not be edited, or '' when it may. Translated piece by piece:
// the holder's address sits inside the sentence.
export function lockReason() {
  if (isViewer()) return tr('👁 Lecture seule — rôle observateur');
  if (isSharedProject() && S.offline) return tr('⚠ Hors-ligne — projet partagé en lecture seule');
  const card = S.beats[S.sel];
  const lk = card && S.LOCKS[card.id];
  if (lk && !lk.mine) return '✍ ' + (lk.user_email || tr("quelqu'un")) + tr(' édite cette cartouche');
  return '';
}

/** The open card's read-only state: fields closed and a banner saying why, or all open again. */
export function applyEditorLockUI() {
  if (S.RO) return;
  const pane = $('editor');
  if (!pane || S.sel == null || !S.beats[S.sel]) return;
  sheetReadOnly(pane, lockReason());
}

/** Marks the cards other members hold, with the holder's address. */
export function renderLockBadges() {
  if (S.RO) return;
  const list = $('list');
  if (!list) return;
  // Without a card held by another member, only tiles still marked need a visit: a long
  // pile is not walked at every redraw.
  const held = Object.values(S.LOCKS || {}).some((lk) => lk && !lk.mine);
  for (const t of list.querySelectorAll(held ? '.card' : '.card.locked-other')) {
    const c = S.beats[+t.dataset.i];
    const lk = c && S.LOCKS[c.id];
    const other = !!(lk && !lk.mine);
    t.classList.toggle('locked-other', other);
    let b = t.querySelector('.lockbadge');
    if (!other) { if (b) b.remove(); continue; }
    if (!b) {
      b = document.createElement('span');
      b.className = 'lockbadge';
      b.setAttribute('translate', 'no');
      const head = t.querySelector('.chead') || t;
      head.append(b);
    }
    b.textContent = lk.user_email ? '✍ ' + lk.user_email : '✍ ' + tr('occupé');
  }
}
