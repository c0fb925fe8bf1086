// The trainer space: cohorts of learners, their progress card by card, one message to a
// whole cohort, and each learner's cohort project read with notes on its cards.
// The service keeps everything; each view is drawn again from a fresh read. Ids travel
// in closures and data attributes, and every text from the service goes in as text.
import { S, flash, toText, $, on } from '../core/index.js';
import { tr, applyLang } from '../chrome/index.js';
import * as cloud from '../cloud/index.js';
import { EMAIL_RE } from './board.js';
import { el, ownText } from './dom.js';
import { collabState } from './state.js';

// The service refuses longer lists; the page says so before sending.
export const MAX_EMAILS = 200;
export const LEARNER_ARM_MS = 4000;
export const COHORT_ARM_MS = 5000;
export const TEXT_CUT = 1400;
const STATUS_KEYS = ['ecrit', 'esq', 'dev', 'add'];
const LEGEND = [['ecrit', 'Écrit'], ['esq', 'Esquissé'], ['dev', 'À développer'], ['add', 'À ajouter']];

const enc = encodeURIComponent;
const _lang = () => (S.LANG === 'en' ? 'en' : 'fr');
const _isAdmin = () => document.body.classList.contains('is-admin');
const _err = (e) => (e && e.message) || tr('échec');
const _num = (v) => {
  const n = Number(v);
  return v != null && Number.isFinite(n) ? n : 0;
};
const _name = (c) => (c && c.name ? String(c.name) : tr('(sans nom)'));
// The colon between an author and a note: French puts a space before it, English none.
const _colon = () => (S.LANG === 'en' ? ': ' : ' : ');

// ---- Addresses

/** The pieces of a typed list: split at runs of line breaks, commas and semicolons. */
export function splitEmails(text) {
  return String(text == null ? '' : text).split(/[\r\n,;]+/).map((s) => s.trim()).filter(Boolean);
}

/** `ok`: valid addresses, first spelling of each kept, repeats in any case dropped; `bad`: the rest. */
export function checkEmails(pieces) {
  const seen = new Set();
  const ok = [];
  const bad = [];
  for (const a of pieces) {
    if (!EMAIL_RE.test(a)) { if (!bad.includes(a)) bad.push(a); continue; }
    const k = a.toLowerCase();
    if (seen.has(k)) continue;
    seen.add(k);
    ok.push(a);
  }
  return { ok, bad };
}

// ---- The dialog and its views

let _wired = false;

function _wire(modal) {
  if (_wired) return;
  _wired = true;
  modal.addEventListener('click', (e) => {
    if (e.target.closest('[data-coh="close"]')) closeCohorts();
  });
  // The switch sweeps the words; the colons take the new language's spacing.
  on('lang:changed', () => {
    for (const c of modal.querySelectorAll('.coh-colon')) c.textContent = _colon();
  });
}

export function openCohorts() {
  const modal = $('cohortModal');
  if (!modal) return undefined;
  _wire(modal);
  _disarmAll();
  modal.classList.add('show');
  applyLang(modal);
  return cohortListView();
}

export function closeCohorts() {
  const modal = $('cohortModal');
  if (modal) modal.classList.remove('show');
  _disarmAll();
  collabState._cohSeq++; // a read still on its way draws nothing
  const body = $('cohortBody');
  if (body) body.textContent = '';
}

// Each view starts with "chargement…"; only the latest view started may draw.
function _begin() {
  const seq = ++collabState._cohSeq;
  const body = $('cohortBody');
  if (body) body.replaceChildren(el('div', { class: 'muted', text: tr('chargement…') }));
  return seq;
}

function _draw(seq, view) {
  const body = $('cohortBody');
  if (!body || seq !== collabState._cohSeq) return false;
  body.replaceChildren(view);
  return true;
}

const _failView = (seq, e) => _draw(seq, el('div', { class: 'coh-err', text: _err(e) }));

// ---- Arms: one learner for removal, one cohort for deletion, one for expiry

function _arm(field, key, ms, onLapse) {
  clearTimeout(collabState[field + 'T']);
  collabState[field] = key;
  collabState[field + 'T'] = setTimeout(() => {
    if (collabState[field] !== key) return;
    collabState[field] = null;
    collabState[field + 'T'] = null;
    if (onLapse) onLapse();
  }, ms);
}

function _disarm(field) {
  clearTimeout(collabState[field + 'T']);
  collabState[field] = null;
  collabState[field + 'T'] = null;
}

function _disarmAll() {
  for (const f of ['_cohDelArm', '_cohDelSessArm', '_cohExpArm']) _disarm(f);
}

// ---- Requests in flight: their buttons stay disabled, across redraws too

function _busyButtons(key) {
  const body = $('cohortBody');
  return body ? [...body.querySelectorAll('button[data-busy]')].filter((b) => b.dataset.busy === key) : [];
}

function _busyBtn(key, props) {
  return el('button', { type: 'button', 'data-busy': key, ...props, ...(collabState._cohBusy.has(key) ? { disabled: '' } : {}) });
}

async function _once(key, fn) {
  if (collabState._cohBusy.has(key)) return;
  collabState._cohBusy.add(key);
  for (const b of _busyButtons(key)) b.disabled = true;
  try {
    await fn();
  } finally {
    collabState._cohBusy.delete(key);
    for (const b of _busyButtons(key)) b.disabled = false;
  }
}

// An answer may come back after the user moved on: it only touches the view it came from.
const _shown = (id, key) => {
  const v = $(id);
  return !!v && v.dataset.id === key && !!v.closest('.modal.show');
};
const _onCohort = (key) => _shown('cohDetail', key);

function _line(id, text, warn) {
  const m = $(id);
  if (!m) return;
  m.textContent = text;
  m.classList.toggle('warn', !!warn);
}

// ---- List view

export async function cohortListView() {
  _disarm('_cohDelArm');
  _disarm('_cohExpArm');
  const seq = _begin();
  let j;
  try {
    j = await cloud.api('GET', '/sessions');
  } catch (e) { _failView(seq, e); return; }
  const list = (Array.isArray(j && j.sessions) ? j.sessions : []).filter((c) => c && typeof c === 'object' && c.kind !== 'standalone');
  const view = el('div', { id: 'cohList', 'data-id': 'list' },
    el('div', { class: 'coh-box' },
      el('div', { class: 'coh-h', text: tr('Nouvelle cohorte') }),
      el('div', { class: 'coh-new' },
        el('input', { id: 'cohName', type: 'text', autocomplete: 'off', placeholder: tr('Nom (ex. Atelier roman — printemps)') }),
        el('input', { id: 'cohOrg', type: 'text', autocomplete: 'off', placeholder: tr('Organisme (option)') }),
        el('input', { id: 'cohDate', type: 'date', title: tr('Fin de formation') }),
        _busyBtn('create', { id: 'cohCreateBtn', class: 'primary', text: tr('Créer'), onclick: () => cohortCreate() }))));
  if (!list.length) view.append(el('div', { class: 'muted coh-none', text: tr('Aucune cohorte pour l’instant.') }));
  for (const c of list) {
    const open = () => cohortDetail(c.id);
    view.append(el('div', {
      class: 'coh-item', role: 'button', tabindex: '0', 'data-id': String(c.id), onclick: open,
      onkeydown: (e) => { if (e.key === 'Enter') open(); },
    },
    el('div', { class: 'coh-main' },
      el('div', null, c.name ? ownText('b', c.name) : el('b', { text: _name(c) }),
        c.organisme ? el('span', { class: 'muted' }, ' · ', ownText('span', c.organisme)) : null),
      el('div', { class: 'muted' }, ..._counts(c))),
    el('span', { class: 'coh-go', text: '›' })));
  }
  _draw(seq, view);
}

// Texts in pieces, so that a language switch sweeps the words and leaves the figures.
function _counts(c) {
  const n = _num(c && c.counts && c.counts.actifs);
  return [tr('Élèves :'), ' ' + n, ...(c && c.statut === 'expiree' ? [' · ', tr('expirée')] : [])];
}

export async function cohortCreate() {
  const name = String(($('cohName') || {}).value || '').trim();
  if (!name) { flash('Donne un nom à la cohorte.'); return; }
  const organisme = String(($('cohOrg') || {}).value || '').trim();
  const dateFin = String(($('cohDate') || {}).value || '');
  await _once('create', async () => {
    try {
      await cloud.api('POST', '/sessions', { name, organisme, date_fin: dateFin });
    } catch (e) { flash(_err(e)); return; }
    if (_shown('cohList', 'list')) await cohortListView();
  });
}

// ---- Detail view

// What is being typed in a cohort's boxes outlives a redraw of that cohort.
function _typed(id) {
  const v = $('cohDetail');
  if (!v || v.dataset.id !== String(id)) return null;
  const val = (k) => String(($(k) || {}).value || '');
  return { emails: val('cohEmails'), subject: val('cohBcSubj'), message: val('cohBcText') };
}

export async function cohortDetail(id) {
  const typed = _typed(id);
  const seq = _begin();
  let j;
  try {
    j = await cloud.api('GET', '/sessions/' + enc(id));
  } catch (e) { _failView(seq, e); return; }
  const c = j && j.session && typeof j.session === 'object' ? j.session : {};
  const members = (Array.isArray(j && j.members) ? j.members : []).filter((m) => m && typeof m === 'object');
  const key = String(id);
  const view = el('div', { id: 'cohDetail', 'data-id': key },
    el('button', { type: 'button', class: 'link coh-back', onclick: () => cohortListView() }, '‹ ', tr('Toutes les cohortes')),
    c.name ? ownText('h3', c.name, { class: 'coh-head' }) : el('h3', { class: 'coh-head', text: _name(c) }),
    el('div', { class: 'muted' }, ..._counts(c)),
    _legend());
  const rows = el('div', { class: 'coh-rows' });
  if (!members.length) rows.append(el('div', { class: 'muted coh-none', text: tr('Aucun élève. Ajoute des e-mails ci-dessous.') }));
  for (const m of members) rows.append(_memberRow(id, m));
  view.append(rows,
    el('div', { class: 'coh-box' },
      el('div', { class: 'coh-h', text: tr('Ajouter des élèves') }),
      el('textarea', { id: 'cohEmails', rows: '3', placeholder: tr('Un e-mail par ligne (ou séparés par des virgules)') }),
      el('div', { class: 'coh-act' },
        _busyBtn('add:' + key, { id: 'cohAddBtn', class: 'primary', text: tr('Inviter (magic-link)'), onclick: () => cohortAddStudents(id) }),
        el('span', { id: 'cohAddMsg', class: 'coh-msg' }))),
    el('div', { class: 'coh-box' },
      el('div', { class: 'coh-h', text: tr('Message à la cohorte') }),
      el('input', { id: 'cohBcSubj', type: 'text', autocomplete: 'off', placeholder: tr('Objet (option) — ex. Bienvenue, Rappel visio…') }),
      el('textarea', { id: 'cohBcText', rows: '3', placeholder: tr('Ton message à tous les élèves…') }),
      el('div', { class: 'coh-act' },
        _busyBtn('bc:' + key, { id: 'cohBcBtn', class: 'primary', text: tr('Envoyer à tous'), onclick: () => cohortBroadcast(id) }),
        el('span', { id: 'cohBcStatus', class: 'coh-msg' }))));
  if (_isAdmin()) {
    view.append(el('div', { class: 'coh-admin' },
      _busyBtn('exp:' + key, { id: 'cohExpBtn', class: 'admin-only', 'data-id': key, text: _expText(key), onclick: () => cohortExpire(id) }),
      el('span', { id: 'cohExpMsg', class: 'coh-msg warn' })));
  }
  view.append(el('div', { class: 'coh-foot' },
    el('span', { id: 'cohDelMsg', class: 'coh-msg warn' }),
    _busyBtn('del:' + key, { id: 'cohDelBtn', class: 'coh-warn', 'data-id': key, text: _delText(key), onclick: () => cohortDeleteSession(id) })));
  if (!_draw(seq, view)) return;
  if (typed) {
    $('cohEmails').value = typed.emails;
    $('cohBcSubj').value = typed.subject;
    $('cohBcText').value = typed.message;
  }
  _showDelArm(key);
  _showExpArm(key);
}

function _legend() {
  return el('div', { class: 'coh-legend' },
    ...LEGEND.map(([k, label]) => el('span', { class: 'coh-lg' }, el('i', { class: 'coh-sw k-' + k }), tr(label))));
}

const _cellKey = (k) => (STATUS_KEYS.includes(k) ? k : 'dev');

function _memberRow(id, m) {
  const uid = m.user_id;
  const progress = m.progress && typeof m.progress === 'object' ? m.progress : {};
  const by = progress.byStatus && typeof progress.byStatus === 'object' ? progress.byStatus : {};
  const list = Array.isArray(progress.cells) ? progress.cells : [];
  // A learner's place waits for their agreement; until then the trainer may remind them.
  const pw = m.status !== 'pending'
    ? el('div', { class: 'coh-pw' }, el('span', { class: 'coh-pw-ok', title: tr('Inscription acceptée'), text: '✓' }))
    : el('div', { class: 'coh-pw' },
      el('span', { class: 'coh-pw-no', title: tr('en attente de l’accord de l’élève'), text: '⏳' }), ' ',
      _busyBtn('rel:' + id + ':' + uid, { class: 'coh-relance', text: tr('Relancer'), onclick: () => cohortRelance(id, uid) }));
  const who = el('div', { class: 'coh-who' },
    el('div', { class: 'coh-mail' }, ownText('span', m.email || '?'),
      m.status === 'ended' ? el('span', { class: 'muted' }, ' (', tr('clôturé'), ')') : null),
    pw);
  const cells = el('div', { class: 'coh-cells' });
  if (!list.length) cells.append(el('span', { class: 'muted', text: tr('rien encore') }));
  for (const k of list) cells.append(el('span', { class: 'coh-cell k-' + _cellKey(k), title: String(k) }));
  const figs = el('div', { class: 'coh-figs' },
    el('span', { class: 'coh-fig', title: tr('écrites / total'), text: _num(by.ecrit) + '/' + _num(progress.cartouches) + ' ✍' }),
    m.project_id ? el('button', { type: 'button', class: 'coh-open', title: tr('Ouvrir en lecture'), text: '👁', onclick: () => cohortOpenProject(id, m.project_id) }) : null,
    el('button', { type: 'button', class: 'coh-rm', title: tr('Retirer'), text: '🗑', onclick: () => cohortRemove(id, uid) }));
  return el('div', { class: 'coh-row', 'data-uid': String(uid) }, who, cells, figs);
}

// ---- Member actions

export async function cohortAddStudents(id) {
  const ta = $('cohEmails');
  const pieces = splitEmails(ta ? ta.value : '');
  if (!pieces.length) { _line('cohAddMsg', tr('Saisis au moins un e-mail.'), true); return; }
  const { ok, bad } = checkEmails(pieces);
  if (!ok.length) { _line('cohAddMsg', _invalidText(bad), true); return; }
  if (ok.length > MAX_EMAILS) { _line('cohAddMsg', MAX_EMAILS + ' ' + tr('adresses au plus par envoi.'), true); return; }
  const key = String(id);
  await _once('add:' + key, async () => {
    _line('cohAddMsg', tr('Envoi…'));
    let j;
    try {
      j = await cloud.api('POST', '/sessions/' + enc(id) + '/members', { emails: ok, lang: _lang() });
    } catch (e) {
      if (_onCohort(key)) _line('cohAddMsg', tr('Erreur : ') + _err(e), true);
      return;
    }
    // The service may refuse some more; those stay in the box with the page's own rejects.
    const theirs = Array.isArray(j && j.invalid) ? j.invalid.map(String) : [];
    const left = [...bad, ...theirs.filter((a) => !bad.includes(a))];
    const unsent = Array.isArray(j && j.unsent) ? j.unsent.map(String) : [];
    flash('Invitations envoyées ✓');
    if (!_onCohort(key)) return;
    $('cohEmails').value = left.join('\n');
    await cohortDetail(id);
    if (!_onCohort(key)) return;
    const said = [];
    if (left.length) said.push(_invalidText(left));
    if (unsent.length) said.push('⚠ ' + tr('e-mail non parti :') + ' ' + unsent.join(', '));
    if (said.length) _line('cohAddMsg', said.join(' · '), true);
  });
}

const _invalidText = (bad) => tr('Non envoyé (adresse invalide) :') + ' ' + bad.join(', ');

export async function cohortRelance(id, uid) {
  await _once('rel:' + id + ':' + uid, async () => {
    try {
      await cloud.api('POST', '/sessions/' + enc(id) + '/members/' + enc(uid) + '/relance', { lang: _lang() });
    } catch (e) { flash(_err(e)); return; }
    flash('Relance envoyée ✓');
  });
}

export async function cohortRemove(id, uid) {
  const key = String(uid);
  if (collabState._cohDelArm !== key) {
    _arm('_cohDelArm', key, LEARNER_ARM_MS);
    flash('Re-clique 🗑 pour confirmer le retrait.');
    return;
  }
  _disarm('_cohDelArm');
  try {
    await cloud.api('DELETE', '/sessions/' + enc(id) + '/members/' + enc(uid));
  } catch (e) { flash(_err(e)); return; }
  if (_onCohort(String(id))) await cohortDetail(id);
}

// ---- Cohort actions

const _expText = (key) => tr(collabState._cohExpArm === key ? 'Confirmer l’expiration' : 'Expirer la cohorte (admin)');

function _showExpArm(key) {
  const b = $('cohExpBtn');
  if (!b || b.dataset.id !== key) return;
  b.textContent = _expText(key);
  _line('cohExpMsg', collabState._cohExpArm === key ? tr('Confirmer ? L’accès aux projets des élèves prend fin.') : '', true);
}

export async function cohortExpire(id) {
  if (!_isAdmin()) return;
  const key = String(id);
  if (collabState._cohExpArm !== key) {
    _arm('_cohExpArm', key, COHORT_ARM_MS, () => _showExpArm(key));
    _showExpArm(key);
    return;
  }
  _disarm('_cohExpArm');
  _showExpArm(key);
  await _once('exp:' + key, async () => {
    try {
      await cloud.api('POST', '/sessions/' + enc(id) + '/expire', {});
    } catch (e) { flash(_err(e)); return; }
    flash('Cohorte expirée');
    if (_onCohort(key)) await cohortDetail(id);
  });
}

const _delText = (key) => tr(collabState._cohDelSessArm === key ? 'Confirmer la suppression' : 'Supprimer la cohorte');

function _showDelArm(key) {
  const b = $('cohDelBtn');
  if (!b || b.dataset.id !== key) return;
  b.textContent = _delText(key);
  if (!collabState._cohBusy.has('del:' + key)) _line('cohDelMsg', collabState._cohDelSessArm === key ? tr('Confirmer ? Les comptes sont conservés') : '', true);
}

export async function cohortDeleteSession(id) {
  const key = String(id);
  if (collabState._cohDelSessArm !== key) {
    _arm('_cohDelSessArm', key, COHORT_ARM_MS, () => _showDelArm(key));
    _showDelArm(key);
    return;
  }
  _disarm('_cohDelSessArm');
  await _once('del:' + key, async () => {
    _showDelArm(key);
    _line('cohDelMsg', tr('Suppression…'), true);
    try {
      await cloud.api('DELETE', '/sessions/' + enc(id));
    } catch (e) {
      if (_onCohort(key)) _line('cohDelMsg', tr('Erreur : ') + _err(e), true);
      return;
    }
    const list = _onCohort(key) ? cohortListView() : null;
    flash('Cohorte supprimée');
    await list;
  });
}

export async function cohortBroadcast(id) {
  const key = String(id);
  const subject = String(($('cohBcSubj') || {}).value || '');
  const message = String(($('cohBcText') || {}).value || '').trim();
  if (!message) { _line('cohBcStatus', tr('Écris un message.'), true); return; }
  await _once('bc:' + key, async () => {
    _line('cohBcStatus', tr('Envoi…'));
    let j;
    try {
      j = await cloud.api('POST', '/sessions/' + enc(id) + '/broadcast', { subject, message, lang: _lang() });
    } catch (e) {
      if (_onCohort(key)) _line('cohBcStatus', tr('Erreur : ') + _err(e), true);
      return;
    }
    // The view may have been drawn again meanwhile: empty the fields on screen.
    if (!_onCohort(key)) return;
    _line('cohBcStatus', tr('Envoyé à') + ' ' + _num(j && j.sent) + ' ' + tr('élève(s) ✓'));
    $('cohBcSubj').value = '';
    $('cohBcText').value = '';
  });
}

// ---- A learner's project, read-only, with notes on its cards

function _cards(p) {
  let d = p && p.json_data;
  if (typeof d === 'string') {
    try { d = JSON.parse(d); } catch (_) { d = []; }
  }
  return (Array.isArray(d) ? d : []).filter((c) => c && typeof c === 'object');
}

/** The shown text of a card: its plain text, parsed inertly, cut to its first characters. */
export function cardText(full) {
  const t = toText(full == null ? '' : String(full));
  if (t.length <= TEXT_CUT) return t;
  return Array.from(t).slice(0, TEXT_CUT).join('');
}

export async function cohortOpenProject(id, pid) {
  const seq = _begin();
  let j;
  try {
    j = await cloud.api('GET', '/sessions/' + enc(id) + '/projects/' + enc(pid));
  } catch (e) { _failView(seq, e); return; }
  const p = j && j.project && typeof j.project === 'object' ? j.project : {};
  const byCard = new Map();
  for (const n of Array.isArray(j && j.notes) ? j.notes : []) {
    if (!n || typeof n !== 'object') continue;
    const k = String(n.card_id);
    if (!byCard.has(k)) byCard.set(k, []);
    byCard.get(k).push(n);
  }
  const cards = _cards(p);
  const view = el('div', { id: 'cohProject', 'data-id': String(id) + '\n' + String(pid) },
    el('button', { type: 'button', class: 'link coh-back', onclick: () => cohortDetail(id) }, '‹ ', tr('Retour à la cohorte')),
    el('h3', { class: 'coh-head' }, p.nom ? ownText('span', p.nom) : el('span', { text: tr('(sans nom)') }),
      el('span', { class: 'muted' }, ' — ', tr('lecture seule'))));
  if (!cards.length) view.append(el('div', { class: 'muted coh-none', text: tr('Projet vide.') }));
  for (const c of cards) {
    const text = cardText(c.full);
    const notes = byCard.get(String(c.id)) || [];
    view.append(el('div', { class: 'coh-card', 'data-card': String(c.id) },
      el('div', { class: 'coh-card-h' },
        c.t ? ownText('b', c.t) : el('b', { text: tr('(sans titre)') }),
        el('span', { class: 'muted coh-st', text: tr(String(c.s == null ? '' : c.s)) })),
      text.trim() ? ownText('div', text, { class: 'coh-text' }) : el('div', { class: 'muted coh-text', text: tr('vide') }),
      ...notes.map((n) => el('div', { class: 'coh-note' },
        n.editor_email ? ownText('b', n.editor_email) : el('b', { text: tr('note') }), el('span', { class: 'coh-colon', text: _colon() }),
        ownText('span', n.note == null ? '' : n.note))),
      el('div', { class: 'coh-noteadd' },
        el('input', { type: 'text', class: 'coh-notein', autocomplete: 'off', placeholder: tr('Laisser une note…') }),
        _busyBtn('note:' + pid + ':' + c.id, { text: tr('Noter'), onclick: () => cohortNote(id, pid, c.id) }))));
  }
  _draw(seq, view);
}

export async function cohortNote(id, pid, cardId) {
  const body = $('cohortBody');
  const box = body ? [...body.querySelectorAll('.coh-card')].find((b) => b.dataset.card === String(cardId)) : null;
  const input = box && box.querySelector('.coh-notein');
  const note = input ? String(input.value || '').trim() : '';
  if (!note) return;
  await _once('note:' + pid + ':' + cardId, async () => {
    try {
      await cloud.api('POST', '/sessions/' + enc(id) + '/projects/' + enc(pid) + '/notes', { card_id: cardId, note, lang: _lang() });
    } catch (e) { flash(_err(e)); return; }
    flash('Note envoyée ✓');
    if (_shown('cohProject', String(id) + '\n' + String(pid))) await cohortOpenProject(id, pid);
  });
}
