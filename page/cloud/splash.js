// The sign-in screen (splash) and the reset dialog: password sign-in, account creation
// as author or publisher, the e-mailed sign-in link, the forgotten password, the API
// address and the way on without an account. Every text from the service goes into
// the page as text.
import { S, flash, alertT, lsRead, lsPut, lsDel, action, guarded, isDesktopApp, $ } from '../core/index.js';
import { tr } from '../chrome/index.js';
import { apiBase, authPrefix, authTry, bodyJson, fval, tokenOf, AUTH_PREFIXES, LOGIN_NAMES, REG_NAMES } from './client.js';
import { cloudEnter, storeSession } from './session.js';
import { previewInvite, showInviteWelcome } from './invite.js';
import { confirmDeletionLink } from './account.js';
import { cloudState } from './state.js';

const JSON_CT = { 'Content-Type': 'application/json' };
const EMAIL_RE = /^[^@\s]+@[^@\s]+\.[^@\s]+$/;
const LOOPBACK = new Set(['127.0.0.1', 'localhost', '[::1]']);
const NO_TOKEN = 'réponse sans jeton';
const API_REFUSED = "Adresse de l'API refusée : https:// seulement, ou http:// vers cette machine (127.0.0.1, localhost, [::1]).";

/** Version of the publisher agreement last received; "" until one arrives. */
export let _spAgVersion = '';
/** The token the reset dialog works on. */
export let resetToken = null;
// The address the agreement shown was asked from: a publisher signs the text of the
// service the account is made on, so another address in the field asks it again.
let _agFrom = null;
let _agSeq = 0;

const _show = (el, on) => { if (el) el.style.display = on ? '' : 'none'; };

// A result line: plain text in the warning or accent colour, or neutral.
function _line(el, text, tone) {
  if (!el) return;
  el.textContent = text;
  el.style.color = tone === 'warn' ? 'var(--warn, #e0764a)' : tone === 'ok' ? 'var(--lime2, #9dc23a)' : '';
}

// "before", the address in bold, "after", all as text.
function _bold(el, before, strong, after, cls) {
  el.textContent = '';
  el.style.color = '';
  const box = cls ? document.createElement('div') : el;
  if (cls) { box.className = cls; el.append(box); }
  const b = document.createElement('b');
  b.textContent = strong;
  box.append(before, b, after);
}

const _str = (v) => (v == null || v === '' ? null : String(v));
const _reason = (r, keys) => keys.map((k) => _str(r.json[k])).find((v) => v != null) || 'HTTP ' + r.status;

// ---- API address

/** Only https://, or http:// to this machine, may become the service's address. */
export function apiAddressOk(v) {
  let u;
  try { u = new URL(v); } catch (_) { return false; }
  if (u.protocol === 'https:') return !!u.hostname;
  if (u.protocol === 'http:') return LOOPBACK.has(u.hostname);
  return false;
}

// Stores a typed address before the request that uses it; a refused one is reported
// and stops that request. An empty field leaves the stored address as it is.
function _takeApi(report) {
  const v = fval('spApi');
  if (!v) return true;
  if (!apiAddressOk(v)) {
    report(API_REFUSED);
    return false;
  }
  lsPut('zemq:api', v, false);
  _apiBackUI();
  return true;
}

function _apiBackUI() {
  _show($('spApiBack'), lsRead('zemq:api') != null);
}

/** Drops the typed address: the built-in one is in force again. */
export function spApiBuiltIn() {
  lsDel('zemq:api');
  const f = $('spApi');
  if (f) f.value = '';
  _apiBackUI();
  flash('adresse intégrée rétablie');
}

/** Shows or hides the API address row. */
export function spToggleAdvanced() {
  const row = $('spApiRow');
  if (!row) return;
  _show(row, row.style.display === 'none');
  _apiBackUI();
}

// ---- Sign-in and sign-up

function _welcome() {
  Promise.resolve().then(() => showInviteWelcome(cloudState.pendingInvite)).catch((e) => console.error('[invitation]', e));
}

/** Password sign-in through the discovered route. */
export async function cloudLogin() {
  const email = fval('spEmail');
  const password = fval('spPass');
  if (!_takeApi(alertT)) return;
  if (!email || !password) {
    alertT('Email + mot de passe requis.');
    return;
  }
  const r = await authTry(LOGIN_NAMES, { email, username: email, password });
  if (r.net) {
    alertT('API injoignable (' + apiBase() + '). Le docker tourne ?');
    return;
  }
  if (r.allNotFound) {
    alertT('Aucune route de connexion trouvée sur ' + apiBase() + '.\nTesté : '
      + AUTH_PREFIXES.map((p) => p + '/login').join(', ') + "\nDonne-moi la vraie route, je l'ajoute.");
    return;
  }
  if (!r.ok) {
    alertT('Connexion refusée : ' + _reason(r, ['message', 'error', 'msg']) + '  (' + r.path + ')');
    return;
  }
  // A yes without a token opens nothing: it is a refusal.
  const tok = tokenOf(r.json);
  if (!tok) {
    alertT('Connexion refusée : ' + NO_TOKEN + '  (' + r.path + ')');
    return;
  }
  const u = r.json.user && typeof r.json.user === 'object' ? r.json.user : {};
  storeSession(tok, _str(u.email) || _str(u.name) || email);
  cloudEnter();
  _welcome();
  flash('connecté (' + r.path + ')');
}

/** "editor" when the publisher type is chosen, else "author". */
export function _regType() {
  const ed = $('regTypeEditor');
  return ed && ed.checked ? 'editor' : 'author';
}

export function showRegister() {
  _show($('spLoginBox'), false);
  _show($('spRegBox'), true);
  regTypeChange();
}

export function showLogin() {
  _show($('spRegBox'), false);
  _show($('spLoginBox'), true);
}

// The address the sign-up will go to: the one in the field when it is allowed, else
// the one in force; null for a refused one.
function _regApi() {
  const v = fval('spApi');
  if (!v) return apiBase();
  return apiAddressOk(v) ? v.replace(/\/+$/, '') : null;
}

/** Shows the agreement while the publisher type is chosen; fetched once per address. */
export function regTypeChange() {
  const ed = _regType() === 'editor';
  _show($('spEditorNda'), ed);
  const box = $('spAgText');
  const api = _regApi();
  // Fetched again for another address or another language.
  const from = api === null ? null : api + '|' + S.LANG;
  if (!ed || !box || from === _agFrom) return null;
  _agFrom = from;
  _spAgVersion = '';
  const seq = ++_agSeq;
  if (from === null) {
    box.textContent = tr(API_REFUSED);
    return null;
  }
  box.textContent = '';
  return fetch(api + authPrefix('/auth') + '/editor-agreement' + (S.LANG === 'en' ? '?lang=en' : ''))
    .then((r) => r.json())
    .then((j) => {
      if (seq !== _agSeq) return;
      _spAgVersion = _str(j.version) || '';
      box.textContent = _str(j.text) || '—';
    })
    .catch(() => { if (seq === _agSeq) box.textContent = tr('Accord indisponible (API injoignable).'); });
}

/** Account creation, then sign-in. */
export async function cloudRegister() {
  const email = fval('spEmail');
  const password = fval('spPass');
  const msg = $('spRegMsg');
  _line(msg, '', '');
  if (!_takeApi((m) => _line(msg, tr(m), 'warn'))) return;
  if (!email || !password) {
    alertT('Email + mot de passe requis.');
    return;
  }
  const type = _regType();
  const body = { email, username: email, password, account_type: type };
  if (type === 'editor') {
    const name = fval('spAgName');
    const accept = $('spAgAccept');
    if (!accept || !accept.checked) {
      _line(msg, tr("Coche la case pour accepter l'accord."), 'warn');
      return;
    }
    if ([...name].length < 2) {
      _line(msg, tr('Saisis ton nom complet (signature).'), 'warn');
      return;
    }
    // Only an agreement received from this address can be signed.
    if (_agFrom !== (_regApi() === null ? null : _regApi() + '|' + S.LANG) || !_spAgVersion) {
      _agFrom = null;
      await regTypeChange();
    }
    if (!_spAgVersion) {
      _line(msg, tr("L'accord n'a pas pu être lu à cette adresse : vérifie l'adresse de l'API, puis réessaie."), 'warn');
      return;
    }
    body.agreement = { version: _spAgVersion, name };
  }
  const r = await authTry(REG_NAMES, body);
  if (r.net) {
    alertT('API injoignable (' + apiBase() + ').');
    return;
  }
  if (r.allNotFound) {
    alertT("Aucune route d'inscription trouvée sur " + apiBase() + '.');
    return;
  }
  const tok = r.ok ? tokenOf(r.json) : null;
  if (!tok) {
    _line(msg, tr('Inscription refusée') + ' : ' + (r.ok ? NO_TOKEN : _reason(r, ['message', 'error'])), 'warn');
    return;
  }
  storeSession(tok, email);
  const u = r.json.user && typeof r.json.user === 'object' ? r.json.user : {};
  lsPut('zemq:accttype', _str(u.account_type) || type, false);
  cloudEnter();
  _welcome();
  flash(type === 'editor' ? 'compte éditeur créé ✓' : 'compte créé');
}

// ---- E-mailed sign-in link

// POST to an account route made without a session; null when the service is unreachable.
async function _post(name, body) {
  try {
    const r = await fetch(apiBase() + authPrefix('/auth') + '/' + name, {
      method: 'POST', headers: JSON_CT, body: JSON.stringify(body),
    });
    return { ok: r.ok, status: r.status, json: await bodyJson(r) };
  } catch (_) {
    return null;
  }
}

const _lang = () => (S.LANG === 'en' ? 'en' : 'fr');

/** Asks the service to mail a sign-in link. */
export async function magicRequest() {
  const out = $('spMagicResult');
  const email = fval('spEmail').toLowerCase();
  if (!_takeApi((m) => _line(out, m, 'warn'))) return;
  if (!EMAIL_RE.test(email)) {
    _line(out, 'Entre un e-mail valide.', 'warn');
    return;
  }
  _line(out, 'envoi…', '');
  const r = await _post('magic', { email, lang: _lang() });
  if (!r) _line(out, 'API injoignable.', 'warn');
  else if (!r.ok) _line(out, _str(r.json.error) || 'échec', 'warn');
  else _bold(out, 'Lien envoyé à ', email, '. Ouvre ta boîte mail et clique le lien pour te connecter.', 'cloudbox');
}

// The way in shared by the link and the reset: "/auth" is remembered when no prefix is.
function _enterFromLink(j) {
  const u = j.user && typeof j.user === 'object' ? j.user : {};
  storeSession(_str(j.token), _str(u.email) || '');
  if (lsRead('zemq:authprefix') === null) lsPut('zemq:authprefix', '/auth', false);
}

/** Verifies the token of an e-mailed sign-in link and signs in. */
export async function magicVerify(token) {
  const r = await _post('verify', { token });
  if (!r) {
    alertT('Connexion impossible (API injoignable).');
    return;
  }
  if (!r.ok) {
    alertT(_str(r.json.error) || 'Lien invalide ou expiré.');
    return;
  }
  if (!_str(r.json.token)) {
    alertT('Connexion refusée : ' + NO_TOKEN);
    return;
  }
  _enterFromLink(r.json);
  cloudEnter();
  _welcome();
}

// ---- Forgotten password and reset

/** Asks the service to mail a reset link, to the address already in force. */
export async function forgotPassword() {
  const out = $('spForgotResult');
  const email = fval('spEmail').toLowerCase();
  if (!EMAIL_RE.test(email)) {
    _line(out, "Entre d'abord ton e-mail ci-dessus.", 'warn');
    return;
  }
  _line(out, 'envoi…', '');
  const r = await _post('forgot', { email, lang: _lang() });
  if (!r) _line(out, 'API injoignable.', 'warn');
  else if (!r.ok) _line(out, _str(r.json.error) || 'échec', 'warn');
  else _bold(out, 'Si un compte existe pour ', email, ", un e-mail de réinitialisation vient d'être envoyé.");
}

/** Opens the new-password dialog on the token of a reset link. */
export function openReset(token) {
  resetToken = token;
  const m = $('resetModal');
  if (m) m.classList.add('show');
  _line($('rsResult'), '', '');
  const f = $('rsNew');
  if (f) f.value = '';
  setTimeout(() => { const g = $('rsNew'); if (g) g.focus(); }, 40);
}

export function closeReset() {
  const m = $('resetModal');
  if (m) m.classList.remove('show');
}

/** Sets the new password and signs in. */
export async function doReset() {
  const out = $('rsResult');
  const password = fval('rsNew');
  if ([...password].length < 8) {
    _line(out, '8 caractères minimum.', 'warn');
    return;
  }
  _line(out, '…', '');
  const r = await _post('reset', { token: resetToken, newPassword: password });
  if (!r) _line(out, 'API injoignable.', 'warn');
  else if (!r.ok) _line(out, _str(r.json.error) || 'échec', 'warn');
  else if (!_str(r.json.token)) _line(out, NO_TOKEN, 'warn');
  else {
    _enterFromLink(r.json);
    closeReset();
    cloudEnter();
    flash('mot de passe réinitialisé ✓');
  }
}

// ---- The screen

/** Leaves the splash; without cloud, offers the local project browser 60 ms later. */
export function splashEnter(withCloud) {
  const sp = $('splash');
  if (sp) sp.classList.add('hide');
  if (!withCloud && isDesktopApp()) {
    // The folder store offers it, one floor up: reached through the actions.
    const pick = action('store.dsLocalPicker');
    setTimeout(() => {
      Promise.resolve().then(pick).catch((e) => console.error('[local]', e));
    }, 60);
  }
}

export function spSetMode(m) {
  _show($('spCloud'), m === 'cloud');
  _show($('spLocal'), m === 'local');
}

/** The header's "☁ Se connecter": the splash on the sign-in box. */
export function openLoginSplash() {
  const sp = $('splash');
  if (sp) sp.classList.remove('hide');
  const mode = $('spMode');
  if (mode) mode.value = 'cloud';
  spSetMode('cloud');
  showLogin();
}

const ACTS = {
  cloudLogin, cloudRegister, showRegister, showLogin, magicRequest, forgotPassword,
  spToggleAdvanced, spApiBuiltIn, doReset, closeReset, local: () => splashEnter(false),
};

function _run(name) {
  const f = ACTS[name];
  if (f) Promise.resolve().then(f).catch((e) => console.error('[connexion] ' + name, e));
}

// One delegated listener per layer; bound once even when the module is loaded twice.
function _bind() {
  const sp = $('splash');
  const rm = $('resetModal');
  if (!sp || sp._spBound) return;
  sp._spBound = true;
  for (const layer of [sp, rm]) {
    if (!layer) continue;
    layer.addEventListener('click', (e) => {
      const a = e.target instanceof Element && e.target.closest('[data-sp]');
      if (!a || !layer.contains(a)) return;
      e.preventDefault();
      _run(a.dataset.sp);
    });
  }
  sp.addEventListener('change', (e) => {
    const t = e.target;
    if (t.id === 'spMode') spSetMode(t.value);
    else if (t.name === 'regType' || t.id === 'spApi') regTypeChange();
  });
  const rs = $('rsNew');
  if (rs) rs.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') { e.preventDefault(); _run('doReset'); }
  });
}

if (typeof document !== 'undefined') _bind();

// ---- Links from e-mails

/**
 * Reads `invite`, `token`, `reset` and `delete` from the page's address once at load; the query
 * leaves the address before any request goes out.
 */
export function readMailLinks() {
  let q;
  try { q = new URLSearchParams(location.search); } catch (_) { return; }
  if (!q.has('invite') && !q.has('token') && !q.has('reset') && !q.has('delete')) return;
  try { history.replaceState(history.state, '', location.pathname); } catch (_) { /* the links still act */ }
  const invite = q.get('invite');
  const token = q.get('token');
  const reset = q.get('reset');
  const del = q.get('delete');
  if (invite) {
    cloudState.pendingInvite = invite;
    guarded('[session] previewInvite', () => previewInvite(invite));
  }
  if (token) magicVerify(token);
  if (reset) openReset(reset);
  if (del) guarded('[session] confirmDeletionLink', () => confirmDeletionLink(del));
}
