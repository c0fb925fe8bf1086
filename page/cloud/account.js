// The account services: the support form, the download of everything the service
// holds for the account, and the account's deletion.
import { S, flash, alertT, confirmT, uiPrompt, lsRead, lsKeys, lsDel, TESSARA_BUILD, $ } from '../core/index.js';
import { tr, applyLang, closeHelp } from '../chrome/index.js';
import { apiBase, authPrefix, authHdr, api, bodyJson } from './client.js';

const CLOSE_AFTER_SENT_MS = 1400;
const EXPORT_NAME = 'tessara-mes-donnees.json';
const DELETION_MAILED = "Ton compte n'a pas de mot de passe : un lien de confirmation vient de t'être envoyé par e-mail. "
  + 'Ouvre-le pour supprimer ton compte (valable une heure).';
let _closeTimer = null;

function _field(label, hint, input) {
  const l = document.createElement('label');
  l.className = 'sup-field';
  const t = document.createElement('span');
  t.textContent = label;
  l.append(t);
  if (hint) {
    const h = document.createElement('span');
    h.className = 'muted';
    h.textContent = ' ' + hint;
    l.append(h);
  }
  l.append(input);
  return l;
}

function _ensureSupport() {
  if ($('supportModal')) return;
  const mk = (tag, props) => Object.assign(document.createElement(tag), props);
  const modal = mk('div', { className: 'modal', id: 'supportModal' });
  const panel = mk('div', { className: 'panel sup-panel' });
  const x = mk('button', { type: 'button', className: 'x', textContent: '×', title: 'Fermer' });
  x.addEventListener('click', closeSupport);
  const email = mk('input', { type: 'email', id: 'supEmail', placeholder: 'toi@exemple.fr' });
  const subject = mk('input', { type: 'text', id: 'supSubject', placeholder: 'Sujet' });
  const msg = mk('textarea', { id: 'supMsg', placeholder: 'Décris ton problème ou ta suggestion…' });
  msg.style.minHeight = '120px';
  const result = mk('div', { id: 'supResult', className: 'sup-result' });
  const btn = mk('button', { type: 'button', id: 'supBtn', className: 'btn', textContent: 'Envoyer' });
  btn.addEventListener('click', sendSupportMsg);
  panel.append(x, mk('h3', { textContent: '✉️ Contacter le support' }), _field('Ton e-mail', '(pour la réponse)', email),
    _field('Objet', '', subject), _field('Message', '', msg), result, btn);
  modal.append(panel);
  document.body.append(modal);
}

function _result(text, color) {
  const r = $('supResult');
  if (!r) return;
  r.textContent = text;
  r.style.color = color || '';
}

export function openSupport() {
  closeHelp();
  _ensureSupport();
  const email = $('supEmail');
  if (!email.value.trim()) email.value = String(lsRead('zemq:user') || '').trim();
  _result('', '');
  const modal = $('supportModal');
  modal.classList.add('show');
  applyLang(modal);
}

export function closeSupport() {
  clearTimeout(_closeTimer);
  const m = $('supportModal');
  if (m) m.classList.remove('show');
}

export async function sendSupportMsg() {
  const email = ($('supEmail') || {}).value || '';
  const subject = ($('supSubject') || {}).value || '';
  const message = (($('supMsg') || {}).value || '').trim();
  if (!message) {
    _result(tr('Écris un message.'), 'var(--warn)');
    return;
  }
  const btn = $('supBtn');
  if (btn) btn.disabled = true;
  _result(tr('envoi…'), '');
  try {
    const r = await fetch(apiBase() + authPrefix('/auth') + '/support', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ email: email.trim(), subject: subject.trim(), message, build: TESSARA_BUILD || '', lang: S.LANG === 'en' ? 'en' : 'fr' }),
    });
    if (!r.ok) {
      const j = await bodyJson(r);
      _result((j && j.error) || tr('échec'), 'var(--warn)');
      return;
    }
    _result(tr('Message envoyé, merci ✓'), 'var(--lime2)');
    $('supMsg').value = '';
    clearTimeout(_closeTimer);
    _closeTimer = setTimeout(closeSupport, CLOSE_AFTER_SENT_MS);
  } catch (_) {
    _result(tr('API injoignable.'), 'var(--warn)');
  } finally {
    if (btn) btn.disabled = false;
  }
}

export async function exportMyData() {
  if (!S.CLOUD) {
    alertT('Connexion requise.');
    return;
  }
  let r;
  try {
    r = await fetch(apiBase() + '/auth/export', { headers: authHdr() });
  } catch (_) {
    flash('API injoignable');
    return;
  }
  if (!r.ok) {
    flash('export impossible');
    return;
  }
  const blob = await r.blob();
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = EXPORT_NAME;
  a.style.display = 'none';
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 0);
  flash('données exportées ✓');
}

// What belongs to the deleted account on this machine: its session, the service it
// was made on, its theme (which followed the account), its pen name, its cloud
// projects and their marks, the project it had open. The local projects and the
// machine's own settings (language, folder, idle delay) stay.
function _accountKeys(me) {
  const own = new Set(['zemq:token', 'zemq:user', 'zemq:accttype', 'zemq:admin', 'zemq:news', 'zemq:owed',
    'zemq:cloudmap', 'zemq:roles', 'zemq:role', 'zemq:authname', 'zemq:authprefix', 'zemq:api', 'zemq:cur',
    'zemq:scriptcur', 'zemq:pseudo', 'zemq:palette', 'zemq:customtheme', 'zemq:themepresets', 'zemq:activetheme']);
  const out = [];
  for (const k of lsKeys()) {
    if (own.has(k) || k.startsWith('zemq:chatseen:') || k === 'zemq:welcomed:' + me || k === 'zemq:owed:' + me
      || k.includes('cloud:')) out.push(k);
  }
  return out;
}

async function _askPassword() {
  const input = $('promptInput');
  const type = input ? input.type : 'text';
  if (input) input.type = 'password';
  try {
    return await uiPrompt('Ton mot de passe :', '');
  } finally {
    if (input) input.type = type;
  }
}

export async function deleteAccount() {
  if (!S.CLOUD) {
    alertT('Connexion requise.');
    return;
  }
  if (!(await confirmT('Supprimer DÉFINITIVEMENT ton compte et TOUS tes projets possédés ?\n\n⚠ Irréversible.'))) return;
  const typed = String((await uiPrompt('Pour confirmer, tape ton e-mail :', '')) || '').trim().toLowerCase();
  const me = String(lsRead('zemq:user') || '').trim().toLowerCase();
  if (!typed || typed !== me) {
    flash('e-mail non confirmé — annulé');
    return;
  }
  // An account made for someone else signs in by mailed links and has no password to
  // retype: its deletion is confirmed from its mailbox instead.
  let profile;
  try {
    profile = await api('GET', '/auth/me');
  } catch (e) {
    flash(tr('suppression impossible : ') + ((e && e.message) || ''));
    return;
  }
  if (profile && profile.user && profile.user.has_password === false) {
    try {
      await api('DELETE', '/auth/account', { lang: S.LANG === 'en' ? 'en' : 'fr' });
    } catch (e) {
      flash(tr('suppression impossible : ') + ((e && e.message) || ''));
      return;
    }
    alertT(DELETION_MAILED);
    return;
  }
  const password = String((await _askPassword()) || '');
  if (!password) {
    flash('mot de passe requis — annulé');
    return;
  }
  try {
    await api('DELETE', '/auth/account', { password });
  } catch (e) {
    flash(tr('suppression impossible : ') + ((e && e.message) || ''));
    return;
  }
  _deleted(me);
}

// The account is gone: what this machine kept of it goes too, then the page starts again.
// A browser that held nothing of it (a link opened elsewhere) has nothing to restart:
// a reload there would only cut across whatever the writer opens next.
function _deleted(me) {
  if (me !== null) for (const k of _accountKeys(me)) lsDel(k);
  alertT('Compte supprimé. À bientôt.');
  if (me !== null) location.reload();
}

/** The mailed link of a deletion: asks once more, then deletes the account it names. */
export async function confirmDeletionLink(token) {
  if (!(await confirmT('Supprimer DÉFINITIVEMENT ton compte et TOUS tes projets possédés ?\n\n⚠ Irréversible.'))) return;
  let r;
  try {
    r = await fetch(apiBase() + authPrefix('/auth') + '/account/delete', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ token }),
    });
  } catch (_) {
    alertT('API injoignable.');
    return;
  }
  const j = await bodyJson(r);
  if (!r.ok) {
    alertT(typeof j.error === 'string' && j.error ? j.error : 'Lien invalide ou expiré.');
    return;
  }
  // This browser's session, if it was that account's, ends with it; another account's stays.
  const gone = String(j.email || '').trim().toLowerCase();
  const me = String(lsRead('zemq:user') || '').trim().toLowerCase();
  _deleted(gone && me === gone ? me : null);
}
