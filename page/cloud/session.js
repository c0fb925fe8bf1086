// The session's life: the start-up check of a stored token, entering cloud mode,
// the profile, leaving cloud mode (also after a 401 or an idle delay) and the links
// from e-mails read at load. What the rest of the page does on entering, on the
// profile and on leaving listens to the session's moments.
import { S, flash, alertT, lsPut, lsDel, bootProjects, updateUserWho, render, editor, emit, $ } from '../core/index.js';
import { buildPrefs, idleDelay } from '../chrome/index.js';
import { api, apiBase, authHdr, authPrefix } from './client.js';
import { syncPending } from './engine.js';
import { owed } from './owed.js';

export { idleDelay };

const CHECK_MS = 10000; // a service that never answers must not hold the splash back for good
const CHECK_RETRY_MS = [500, 1000, 2000]; // between the check's attempts, the last one repeating
// Answers that say the service is passing through trouble, not that the token is bad.
const _passing = (status) => status >= 500 || status === 408 || status === 429;
const PUSH_WAIT_MS = 3000; // how long a sign-out waits for what it holds in
const IDLE_RECHECK_MS = 30000; // the pending-push tick: an owed push may have gone out by then
const MAX_TIMER_MS = 2 ** 31 - 1; // longer delays would fire at once
const ACTIVITY = ['mousemove', 'keydown', 'scroll', 'click', 'touchstart', 'wheel'];

function _cloudInd(state) {
  const el = $('cloudInd');
  if (el) el.className = state;
}

// ---- The stored session

/** Stores a new session: token and the account's address. */
export function storeSession(token, user) {
  S.TOKEN = token;
  lsPut('zemq:token', token, false);
  lsPut('zemq:user', user == null ? '' : String(user), false);
}

/**
 * Does the stored token open a session: a 2xx or a 404 from the profile route says
 * yes; a 401 or another refusal says no. No answer or a server error is asked again
 * a moment later, within 10 s in all: a service that is restarting must not send the
 * writer to local work. Past the bound, or without a token, no. A token answered 401
 * is dropped, so the next start does not try it again.
 */
export async function cloudCheck() {
  const tok = S.TOKEN;
  if (!tok) return false;
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), CHECK_MS);
  const pause = (ms) => new Promise((r) => {
    const t = setTimeout(r, ms);
    ctl.signal.addEventListener('abort', () => { clearTimeout(t); r(); }, { once: true });
  });
  try {
    for (let i = 0; ; i++) {
      let r = null;
      try {
        r = await fetch(apiBase() + authPrefix('/api/auth') + '/me', { headers: authHdr(), signal: ctl.signal });
      } catch (_) { /* no answer: asked again below */ }
      // A sign-in made meanwhile (an e-mailed link) holds the session now.
      if (S.TOKEN !== tok) return S.CLOUD;
      if (r && r.status === 401) {
        S.TOKEN = null;
        lsDel('zemq:token');
        return false;
      }
      if (r && !_passing(r.status)) return r.status === 404 || r.ok;
      if (!ctl.signal.aborted) await pause(CHECK_RETRY_MS[Math.min(i, CHECK_RETRY_MS.length - 1)]);
      if (ctl.signal.aborted) return S.TOKEN !== tok && S.CLOUD;
    }
  } finally {
    clearTimeout(timer);
  }
}

// ---- Entering cloud mode

let _profile = Promise.resolve();

/** The profile load started by the last `cloudEnter`; settles, never rejects. */
export function profileLoad() {
  return _profile;
}

/** Enters cloud mode; the token and the address are already stored. */
export function cloudEnter() {
  S.CLOUD = true;
  S.cloudBooting = true;
  S.CLOUDPROJ = [];
  const b = document.body;
  b.classList.add('cloud-on');
  b.classList.remove('is-admin');
  _profile = refreshAdmin();
  const sp = $('splash');
  if (sp) sp.classList.add('hide');
  _cloudInd('on');
  const out = $('logoutBtn');
  if (out) out.style.display = '';
  const sync = $('syncBtn');
  if (sync) sync.style.display = '';
  updateUserWho();
  startIdle();
  emit('session:entered');
}

/** Loads the profile and sets the interface for the account; failures are silent. */
export async function refreshAdmin() {
  const tok = S.TOKEN;
  let j;
  try {
    j = await api('GET', '/auth/me');
  } catch (_) {
    return;
  }
  // An answer for a session that has ended since changes nothing.
  if (!S.CLOUD || S.TOKEN !== tok) return;
  const u = j && typeof j.user === 'object' && j.user ? j.user : {};
  const b = document.body;
  lsPut('zemq:admin', u.is_admin ? '1' : '', false);
  b.classList.toggle('is-admin', !!u.is_admin);
  document.documentElement.classList.remove('was-admin');
  lsPut('zemq:news', u.newsletter_opt_in ? '1' : '', false);
  const type = u.account_type ? (u.account_type === 'editor' ? 'editor' : 'author') : (u.is_editor ? 'editor' : 'author');
  lsPut('zemq:accttype', type, false);
  b.classList.toggle('is-editor', type === 'editor');
  b.classList.toggle('editor-account', type === 'editor');
  emit('session:profile', { user: u, type });
}

// ---- Leaving cloud mode

let _leaving = null;

/**
 * Leaves cloud mode. First, while the token and the open project are still the
 * account's, `session:leaving` lets what must still go out with this token be held in
 * (an owed push, a waiting theme push): the sign-out waits for it at most 3 s, and the
 * token is revoked once it is answered. Calls made while a sign-out waits join it.
 * Returns a promise that settles once signed out. With `expired` (the service refused
 * the token) nothing is waited for: an owed push stays owed for the next sign-in.
 */
export function cloudLogout(opts) {
  if (_leaving) return _leaving;
  const expired = !!(opts && typeof opts === 'object' && opts.expired);
  const held = [];
  emit('session:leaving', { expired, hold: (p) => { if (p) held.push(Promise.resolve(p).catch(() => {})); } });
  const hdr = authHdr();
  Promise.all(held).then(() =>
    fetch(apiBase() + authPrefix('/auth') + '/logout', { method: 'POST', headers: hdr }))
    .catch(() => { /* the service may be gone: signing out goes on */ });
  if (expired || !held.length) {
    _leave();
    return Promise.resolve();
  }
  _leaving = Promise.race([Promise.all(held), new Promise((r) => setTimeout(r, PUSH_WAIT_MS))])
    .then(() => _leave())
    .finally(() => { _leaving = null; });
  return _leaving;
}

function _leave() {
  S.TOKEN = null;
  lsDel('zemq:token');
  lsDel('zemq:accttype');
  S.CLOUD = false;
  const b = document.body;
  for (const c of ['cloud-on', 'editor-account', 'is-editor', 'is-admin']) b.classList.remove(c);
  lsDel('zemq:admin');
  document.documentElement.classList.remove('was-admin');
  _cloudInd('');
  for (const id of ['logoutBtn', 'syncBtn']) {
    const el = $(id);
    if (el) el.style.display = 'none';
  }
  stopIdle();
  // The bell, the audit and the lock polls end with the account.
  emit('session:left');
  S.LOCKS = {};
  S.myLockCard = null;
  updateUserWho();
  S.CLOUDPROJ = [];
  S.PROJ_FILE = null;
  S.cloudBooting = false;
  // A publisher's read-only view ends here, so that the local boot replaces its pile.
  if (S.RO) {
    S.RO = false;
    S.RO_PID = null;
    S.RO_CHARS = null;
    S.RO_WORLD = null;
    b.classList.remove('ed-viewing', 'ro');
    // The author's cards leave with the view: typed into until the local boot, they
    // would be saved nowhere, then replaced under the writer.
    S.beats = [];
    S.sel = null;
    try {
      render();
      editor();
    } catch (e) {
      console.error('[session] fin de la lecture', e);
    }
  }
  bootProjects();
  const sp = $('splash');
  if (sp) sp.classList.remove('hide');
}

// ---- Idle sign-out

let _idleTimer = null;

/** Stores the delay, applies it at once and says so. */
export function setIdleDelay(ms) {
  const n = Number(ms) > 0 ? Number(ms) : 0;
  lsPut('zemq:idledelay', String(n), false);
  idleReset();
  buildPrefs();
  flash(n > 0 ? 'déco auto : ' + Math.round(n / 60000) + ' min' : 'déco auto désactivée');
}

/** Restarts the idle timer (cloud mode only). */
export function idleReset() {
  if (!S.CLOUD) return;
  clearTimeout(_idleTimer);
  _idleTimer = null;
  const d = idleDelay();
  if (d) _idleTimer = setTimeout(_idleFire, Math.min(d, MAX_TIMER_MS));
}

function _idleFire() {
  _idleTimer = null;
  if (!S.CLOUD) return;
  // Signing out now would drop work that cannot reach the service.
  if (S.offline && (syncPending || owed())) {
    _idleTimer = setTimeout(_idleFire, Math.min(idleDelay() || IDLE_RECHECK_MS, IDLE_RECHECK_MS));
    return;
  }
  cloudLogout().then(() => alertT('Déconnecté après inactivité.'));
}

/** Listens to activity (once) and arms the timer. */
export function startIdle() {
  for (const ev of ACTIVITY) document.addEventListener(ev, idleReset, { passive: true });
  idleReset();
}

/** Cancels the pending idle timer; the listeners stay and do nothing signed out. */
export function stopIdle() {
  clearTimeout(_idleTimer);
  _idleTimer = null;
}
