// Front door of the cloud subsystem. Until the account client is built the page is
// always signed out: `S.CLOUD` stays false and every call behaves as it does then.
import { S, flash, alertT } from '../core/index.js';
import { tr } from '../chrome/index.js';

const _ls = (k) => { try { return localStorage.getItem(k); } catch (_) { return null; } };
const _json = (k) => { try { const o = JSON.parse(_ls(k) || 'null'); return o && typeof o === 'object' ? o : {}; } catch (_) { return {}; } };

export function isCloudFile(key) {
  return typeof key === 'string' && key.startsWith('cloud:');
}

export function curCloudId() {
  const f = S.PROJ_FILE;
  if (isCloudFile(f)) return f.slice(6);
  if (f == null) return null;
  const id = _json('zemq:cloudmap')[f];
  return id == null ? null : id;
}

export function roleForFile(key) {
  if (isCloudFile(key)) {
    const e = (S.CLOUDPROJ || []).find((p) => p && 'cloud:' + p.id === key);
    return (e && e.role) || 'editor';
  }
  const r = _json('zemq:roles')[key];
  if (r) return r;
  return Object.prototype.hasOwnProperty.call(_json('zemq:cloudmap'), key) ? 'editor' : 'owner';
}

export function apiBase() {
  const typed = (_ls('zemq:api') || '').trim();
  const base = typed || (typeof __API_BASE__ !== 'undefined' ? __API_BASE__ : '');
  return base.replace(/\/+$/, '');
}

export function authHdr() {
  const h = { 'Content-Type': 'application/json' };
  const tok = _ls('zemq:token');
  if (tok) h.Authorization = 'Bearer ' + tok;
  return h;
}

export function fval(id) {
  const el = typeof document !== 'undefined' && document.getElementById(id);
  return el ? String(el.value || '').trim() : '';
}

export function idleDelay() {
  const n = Number(_ls('zemq:idledelay'));
  return Number.isFinite(n) && n > 0 ? n : 0;
}

// Signed out, only the stored delay and the notice apply; the idle timer runs in cloud mode.
export function setIdleDelay(ms) {
  try { localStorage.setItem('zemq:idledelay', String(ms)); } catch (_) { /* storage full or closed */ }
  const n = Number(ms) || 0;
  flash(n > 0 ? 'déco auto : ' + Math.round(n / 60000) + ' min' : 'déco auto désactivée');
}

export async function cloudCheck() {
  const tok = _ls('zemq:token');
  if (!tok) return false;
  try {
    const r = await fetch(apiBase() + (_ls('zemq:authprefix') || '/api/auth') + '/me',
      { headers: { Authorization: 'Bearer ' + tok } });
    return r.status === 404 || r.ok;
  } catch (_) {
    return false;
  }
}

// No client yet: every request fails as an unreachable service does.
export function api(method, path, body) {
  return Promise.reject(new Error('API injoignable'));
}

export function syncSchedule() { /* signed out: nothing is owed */ }
export function syncPushCurrent() { /* signed out: nothing to push */ }
export async function syncPull() { /* signed out: no list to pull */ }
export async function syncFlush() { /* signed out: nothing to push */ }

export async function cloudOpen(id) { /* reached only from cloud mode */ }
export async function cloudNew(name, type, silent, meta) {
  flash('création impossible (hors-ligne ?)');
}
export async function ensureFirstProject() { /* cloud mode only */ }
export function cloudEnter() { /* completed with the account client */ }
export function cloudLogout() { /* already signed out */ }
export function refreshAdmin() { /* cloud mode only */ }
export function splashEnter(cloud) { /* the sign-in splash comes with the account client */ }
export function openLoginSplash() { /* idem */ }
export function openNotifs() { /* cloud mode only */ }
export function openChat() { /* cloud mode only */ }
export function openSupport() { /* the support form comes with the account client */ }
export function showInviteWelcome(token) { /* invitations need cloud mode */ }

export function exportMyData() {
  if (!S.CLOUD) alertT('Connexion requise.');
}
export function deleteAccount() {
  if (!S.CLOUD) alertT('Connexion requise.');
}

// Card locks, presence and roster exist only for cloud projects.
export async function releaseLock(cardId) {}
export function stopHeartbeat() {}
export function startLocksPoll() {}
export function pullLocks() {}
export async function lockOnOpen(prevId, nextId) { applyEditorLockUI(); }
export function renderLockBadges() {}

export function loadRoster() {
  S.PROJ_MEMBERS = [];
  S.PRESENT = new Set();
  const el = typeof document !== 'undefined' && document.getElementById('collabRoster');
  if (el) el.style.display = 'none';
}

// Translated piece by piece: the holder's address sits inside the sentence.
function _lockReason() {
  if (S.curRole === 'viewer') return tr('👁 Lecture seule — rôle observateur');
  if (S.CLOUD && isCloudFile(S.PROJ_FILE) && S.offline) return tr('⚠ Hors-ligne — projet partagé en lecture seule');
  const card = S.beats[S.sel];
  const lk = card && S.LOCKS[card.id];
  if (lk && S.myLockCard !== card.id) return '✍ ' + (lk.email || tr("quelqu'un")) + tr(' édite cette cartouche');
  return '';
}

export function applyEditorLockUI() {
  const pane = document.getElementById('editor');
  if (!pane || S.sel == null || !S.beats[S.sel]) return;
  const why = _lockReason();
  for (const id of ['e_t', 'e_x', 'e_p', 'e_s']) {
    const f = document.getElementById(id);
    if (f) f.disabled = !!why;
  }
  const full = document.getElementById('e_full');
  if (full) full.contentEditable = why ? 'false' : 'true';
  for (const el of pane.querySelectorAll('.vtools, .histbox')) el.style.display = why ? 'none' : '';
  let ban = pane.querySelector('.eh.roBanner');
  if (!why) { if (ban) ban.remove(); return; }
  if (!ban) {
    ban = document.createElement('div');
    ban.className = 'eh roBanner';
    ban.style.color = 'var(--warn, #e0a040)';
    const h = pane.querySelector('h1, h2, h3, h4, h5, h6');
    if (h) h.after(ban); else pane.prepend(ban);
  }
  ban.textContent = why;
}
