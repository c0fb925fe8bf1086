// Joining a project through an e-mailed invitation: the box on the sign-in screen,
// the welcome dialog after sign-in, and the acceptance on the service.
import { flash, esc, lsPut, refreshProjUI, $ } from '../core/index.js';
import { tr, applyLang } from '../chrome/index.js';
import { apiBase, authHdr, bodyJson } from './client.js';
import { syncPull, cloudOpen } from './projects.js';
import { cloudState } from './state.js';

let welcomeTok = null;

export function roleLabel(role) {
  if (role === 'owner') return 'propriétaire';
  if (role === 'editor') return 'éditeur';
  return 'observateur';
}

async function _look(token) {
  const r = await fetch(apiBase() + '/invites/' + encodeURIComponent(token));
  const j = await r.json();
  return j && typeof j === 'object' && j.invite && typeof j.invite === 'object' ? j.invite : null;
}

export async function previewInvite(token) {
  if (!token) return;
  let inv;
  try { inv = await _look(token); } catch (_) { return; }
  if (!inv) return;
  const area = $('spCloud');
  if (!area) return;
  const old = $('spInviteBox');
  if (old) old.remove();
  const box = document.createElement('div');
  box.className = 'cloudbox';
  box.id = 'spInviteBox';
  box.style.marginBottom = '12px';
  box.innerHTML = esc(tr('📨 Invitation à ')) + '<b>' + esc(inv.project_nom || tr('un projet')) + '</b>' +
    esc(tr(' — rôle ')) + esc(String(inv.role == null ? '' : inv.role)) + '.<br>' +
    esc(tr('Connecte-toi (mot de passe ou lien e-mail) pour rejoindre.'));
  area.prepend(box);
  if (inv.email) {
    const f = $('spEmail');
    if (f) f.value = String(inv.email);
  }
}

function _ensureWelcome() {
  if ($('welcomeInvite')) return;
  const m = document.createElement('div');
  m.className = 'modal';
  m.id = 'welcomeInvite';
  m.innerHTML = '<div class="panel wi-panel">' +
    '<div class="wi-hand">👋</div><h3>' + esc(tr('Bienvenue')) + '\u00a0!</h3>' +
    '<p id="wiMsg"></p><div id="wiResult"></div>' +
    '<button type="button" class="btn wi-join" id="wiJoin">Rejoindre le projet</button>' +
    '<button type="button" class="link" id="wiLater">Plus tard</button></div>';
  document.body.appendChild(m);
  $('wiJoin').addEventListener('click', () => { doJoinInvite(); });
  $('wiLater').addEventListener('click', closeWelcomeInvite);
}

export async function showInviteWelcome(token) {
  if (!token) return;
  cloudState.pendingInvite = null;
  _ensureWelcome();
  $('wiResult').textContent = '';
  let inv;
  try { inv = await _look(token); } catch (_) { welcomeTok = null; return; }
  if (!inv) { welcomeTok = null; return; }
  if (inv.expired === true && inv.accepted !== true) {
    welcomeTok = null;
    flash('invitation expirée');
    return;
  }
  welcomeTok = token;
  $('wiMsg').innerHTML = esc(tr('Tu rejoins ')) + '<b>' + esc(inv.project_nom || tr('un projet')) + '</b>' +
    esc(tr(" en tant qu'")) + '<b>' + esc(tr(roleLabel(inv.role))) + '</b>.';
  const m = $('welcomeInvite');
  m.classList.add('show');
  applyLang(m);
}

export function closeWelcomeInvite() {
  const m = $('welcomeInvite');
  if (m) m.classList.remove('show');
}

export async function doJoinInvite() {
  if (!welcomeTok) { closeWelcomeInvite(); return; }
  cloudState.pendingInvite = welcomeTok;
  welcomeTok = null;
  const b = $('wiJoin');
  if (b) { b.disabled = true; b.textContent = '…'; }
  try {
    await acceptPendingInvite();
  } finally {
    if (b) { b.disabled = false; b.textContent = tr('Rejoindre le projet'); }
    closeWelcomeInvite();
  }
}

export async function acceptPendingInvite() {
  const token = cloudState.pendingInvite;
  if (!token) return;
  cloudState.pendingInvite = null;
  let r;
  try {
    r = await fetch(apiBase() + '/invites/' + encodeURIComponent(token) + '/accept', { method: 'POST', headers: authHdr() });
  } catch (_) {
    return;
  }
  const j = (await bodyJson(r)) || {};
  if (!r.ok) {
    flash(j.error || 'invitation non acceptée');
    return;
  }
  flash('projet rejoint ✓');
  await syncPull();
  refreshProjUI();
  if (j.project_id) {
    lsPut('zemq:cur', 'cloud:' + j.project_id, false);
    Promise.resolve().then(() => cloudOpen(j.project_id)).catch((e) => console.warn('[invitation]', e));
  }
}
