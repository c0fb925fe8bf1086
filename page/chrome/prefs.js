// Preferences side panel and the in-page help.
import { S, alertT, updateUserWho, lsRead } from '../core/index.js';
import { apiBase, authPrefix, authHdr, fval } from '../core/api.js';
import { action } from '../core/hooks.js';
import { tr } from '../core/lang.js';
import { buildThemeSelect, tlabBuild, themeSelToggle, themeSelDel, tlabSetRelief, tlabReset, tlabPresetSave, themeSelBind } from './theme.js';
import { HELP_FR, HELP_EN } from './helptext.js';
import { fold } from '../core/text.js';
import { $ } from '../core/dom.js';

const PSEUDO_KEY = 'zemq:pseudo';
const HELP_FOCUS_MS = 40;

// ---- preferences

/** The idle sign-out delay in ms; 0 (never) when unset or not a number. */
export function idleDelay() {
  const n = Number(lsRead('zemq:idledelay'));
  return Number.isFinite(n) && n > 0 ? n : 0;
}

// The account's commands on the panel belong to the cloud, found among the actions
// (written out whole, so the layer check sees each one called).

export function buildPrefs() {
  buildThemeSelect();
  tlabBuild();
  const ps = $('prefPseudo');
  if (ps) ps.value = lsRead(PSEUDO_KEY) || '';
  const d = idleDelay();
  for (const b of document.querySelectorAll('#idleSeg button')) b.classList.toggle('on', Number(b.dataset.ms) === d);
}

export function openPrefs() {
  _bindPrefs();
  buildPrefs();
  const p = $('prefs');
  if (p) p.classList.add('show');
}

export function closePrefs() {
  const p = $('prefs');
  if (p) p.classList.remove('show');
}

// The address in force, under the same rule as sign-in: https, or http to this machine.
function _safeBase(base) {
  let u;
  try { u = new URL(base); } catch { return null; }
  if (u.protocol === 'https:') return base;
  // The service that served this page answers on the page's own origin.
  if (typeof location !== 'undefined' && u.origin === location.origin) return base;
  const loop = ['localhost', '127.0.0.1', '[::1]'].includes(u.hostname) || /^127\./.test(u.hostname);
  return u.protocol === 'http:' && loop ? base : null;
}

export async function changePassword() {
  if (!S.CLOUD) { alertT('Connexion cloud requise pour changer le mot de passe.'); return; }
  const cur = fval('pwOld');
  const fresh = fval('pwNew');
  if (!fresh) { alertT('Nouveau mot de passe requis.'); return; }
  const base = _safeBase(apiBase());
  if (!base) { alertT('API injoignable.'); return; }
  let r;
  try {
    r = await fetch(base + authPrefix('/api/auth') + '/password', {
      method: 'POST',
      headers: authHdr(),
      body: JSON.stringify({ currentPassword: cur, oldPassword: cur, newPassword: fresh, password: fresh }),
    });
  } catch {
    alertT('API injoignable.');
    return;
  }
  if (r.status === 404) { alertT('Route de changement inconnue (404) — donne-moi l\'endpoint de ton API.'); return; }
  if (!r.ok) {
    let j = null;
    try { j = await r.json(); } catch { /* no JSON body */ }
    const why = (j && typeof j.message === 'string' && j.message) || (j && typeof j.error === 'string' && j.error) || 'HTTP ' + r.status;
    // The service's own words are shown as they come.
    alertT('Refusé : ' + why);
    return;
  }
  for (const id of ['pwOld', 'pwNew']) { const el = $(id); if (el) el.value = ''; }
  alertT('Mot de passe changé ✓');
}

let _prefsBound = false;
function _bindPrefs() {
  if (_prefsBound) return;
  const p = $('prefs');
  if (!p) return;
  _prefsBound = true;
  themeSelBind();
  p.addEventListener('click', (e) => {
    const t = e.target instanceof Element ? e.target : null;
    if (!t) return;
    if (t.closest('.pclose')) return closePrefs();
    if (t.closest('#themeSelBtn')) return themeSelToggle(e);
    if (t.closest('#themeDelBtn')) return void themeSelDel();
    if (t.closest('#tlabResetBtn')) return tlabReset();
    if (t.closest('#tlabSaveBtn')) return void tlabPresetSave();
    if (t.closest('#pwBtn')) return void changePassword();
    if (t.closest('#exportDataBtn')) return void action('cloud.exportMyData')();
    if (t.closest('#deleteAccountBtn')) return void action('cloud.deleteAccount')();
    const seg = t.closest('#idleSeg button');
    if (seg) {
      action('cloud.setIdleDelay')(Number(seg.dataset.ms));
      buildPrefs();
    }
  });
  const rel = $('tlabRelief');
  if (rel) rel.addEventListener('change', () => tlabSetRelief(rel.checked));
  const ps = $('prefPseudo');
  if (ps) ps.addEventListener('input', () => {
    try { localStorage.setItem(PSEUDO_KEY, ps.value); } catch { /* storage full */ }
    updateUserWho();
  });
}

// ---- help

// The help search folds text as the audit matches names: one folding for the page.
export function _helpFold(s) {
  return fold(s);
}

export function _helpGroup(body) {
  const nodes = [...body.childNodes];
  body.textContent = '';
  let sec = null;
  for (const n of nodes) {
    if (n.nodeType === 1 && n.tagName === 'H3') sec = null;
    if (!sec) {
      sec = document.createElement('div');
      sec.className = 'help-sec';
      body.appendChild(sec);
    }
    sec.appendChild(n);
  }
}

export function helpSearch(query) {
  const body = $('helpBody');
  if (!body) return;
  const q = query == null ? '' : String(query);
  const needle = _helpFold(q).trim();
  let shown = 0;
  for (const sec of body.querySelectorAll('.help-sec')) {
    const ok = !needle || _helpFold(sec.textContent).includes(needle);
    sec.hidden = !ok;
    if (ok) shown++;
  }
  const nr = $('helpNoRes');
  if (!nr) return;
  if (needle && !shown) {
    nr.textContent = tr('Aucune rubrique ne correspond à') + ' « ' + q + ' ».';
    nr.hidden = false;
  } else {
    nr.textContent = '';
    nr.hidden = true;
  }
}

export function renderHelp() {
  const body = $('helpBody');
  if (!body) return;
  body.innerHTML = S.LANG === 'en' ? HELP_EN : HELP_FR;
  _helpGroup(body);
  const f = $('helpSearch');
  helpSearch(f ? f.value : '');
}

export function openHelp() {
  _bindHelp();
  const f = $('helpSearch');
  if (f) f.value = '';
  renderHelp();
  const m = $('helpModal');
  if (m) m.classList.add('show');
  setTimeout(() => { const s = $('helpSearch'); if (s) s.focus(); }, HELP_FOCUS_MS);
}

export function closeHelp() {
  const m = $('helpModal');
  if (m) m.classList.remove('show');
}

let _helpBound = false;
function _bindHelp() {
  if (_helpBound) return;
  const m = $('helpModal');
  if (!m) return;
  _helpBound = true;
  m.addEventListener('click', (e) => {
    const t = e.target instanceof Element ? e.target : null;
    if (!t) return;
    if (t.closest('.pclose') || t.closest('#helpCloseBtn')) closeHelp();
    else if (t.closest('#helpSupportBtn')) action('cloud.openSupport')();
  });
  const f = $('helpSearch');
  if (f) {
    f.addEventListener('input', () => helpSearch(f.value));
    f.addEventListener('keydown', (e) => {
      if (e.key === 'Escape') { f.value = ''; helpSearch(''); }
    });
  }
}
