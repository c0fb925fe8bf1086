// The publisher's console (catalogue, follow requests) and the read-only view of a
// shared project, where the publisher reads cards and leaves notes for the author.
// Nothing of the view is saved: `S.RO` closes every save, push, folder write and lock.
import { S, flash, confirmT, lsRead, normCard, replacePile, render, editor, $, sheetReadOnly, onFirstUse } from '../core/index.js';
import * as chrome from '../chrome/index.js';
import { tr, applyLang } from '../chrome/index.js';
import * as cloud from '../cloud/index.js';
import { normChar } from '../sheets/index.js';
import { closeMontage } from '../planning/index.js';
import { dockHide } from '../tools/index.js';
import { _fstat, _edTypeLabel } from './follows.js';
import { el } from './dom.js';

// The cohorts' space comes on first use (its button here, and the header's).
export const openCohorts = onFirstUse(() => import('./cohorts.js'), 'openCohorts');

const _shared = () => (Array.isArray(window.__ecShared) ? window.__ecShared : []);
const _notes = () => {
  if (!window.__ecNotes || typeof window.__ecNotes !== 'object') window.__ecNotes = {};
  return window.__ecNotes;
};

function _ensureConsole() {
  if ($('editorConsole')) return;
  const logo = document.querySelector('#top .logo');
  const head = el('div', { class: 'ec-head' },
    logo ? logo.cloneNode(true) : null,
    el('span', { class: 'ec-badge', text: tr('Éditeur') }),
    el('span', { id: 'ecMail', class: 'muted' }),
    el('span', { class: 'ec-spacer' }),
    el('button', { type: 'button', class: 'hbtn', title: tr('Rafraîchir'), text: '⟳', onclick: () => ecReload() }),
    el('button', { type: 'button', class: 'hbtn', onclick: () => openCohorts(), title: tr('Espace formateur : cohortes, élèves, suivi'), text: tr('🎓 Cohortes') }),
    el('span', { id: 'ecLang', class: 'langsw', role: 'button', tabindex: '0', title: 'Language / Langue', onclick: () => { const b = $('langBtn'); if (b) b.click(); } },
      el('span', { class: 'ls-lab ls-fr', text: 'FR' }), el('span', { class: 'ls-lab ls-en', text: 'EN' }), el('span', { class: 'ls-knob' })),
    el('button', { type: 'button', class: 'hbtn', onclick: () => chrome.openPrefs(), text: tr('⚙ Préférences') }),
    el('button', { type: 'button', class: 'hbtn', id: 'ecLogout', onclick: () => cloud.cloudLogout(), text: tr('⏻ Déconnexion') }));
  const body = el('div', { class: 'ec-body' },
    el('h2', { text: tr('Catalogue des projets') }),
    el('div', { class: 'muted', text: tr('Parcours les fiches que les auteurs ont mises en catalogue. Demande à suivre un auteur depuis sa fiche : tu accéderas alors aux cartouches qu\'il choisit de te présenter.') }),
    el('div', { id: 'ecFollowMsg' }),
    el('div', { id: 'ecCatalogue', text: tr('chargement…') }),
    el('h2', { text: tr('Mes demandes de suivi') }),
    el('div', { id: 'ecFollowing' }));
  document.body.append(el('div', { id: 'editorConsole' }, head, el('div', { class: 'ec-scroll' }, body)));
}

export function ecEnter(u) {
  _ensureConsole();
  const mail = $('ecMail');
  if (mail) mail.textContent = (u && u.email) || lsRead('zemq:user') || '';
  return ecReload();
}

export async function ecReload() {
  try {
    const j = await cloud.api('GET', '/follows');
    ecRenderFollowing(Array.isArray(j && j.following) ? j.following : []);
  } catch (_) { /* the list stays as it was */ }
  await ecLoadCatalogue();
}

export function ecRenderFollowing(list) {
  const box = $('ecFollowing');
  if (!box) return;
  box.textContent = '';
  if (!list || !list.length) {
    box.append(el('div', { class: 'muted small', text: tr('Aucune demande de suivi. Demande à suivre un auteur depuis une fiche du catalogue.') }));
    return;
  }
  for (const f of list) {
    box.append(el('div', { class: 'ed-row', 'data-id': String(f.id) },
      el('span', { class: 'ed-who' }, f.author_email || '—',
        el('span', { class: 'muted small', text: ' (' + tr(_fstat(f.status)) + ')' })),
      el('button', { type: 'button', class: 'ed-x', title: tr('Retirer'), text: '✕', onclick: () => ecRevoke(f.id) })));
  }
}

export async function ecLoadCatalogue() {
  const cat = $('ecCatalogue');
  if (!cat) return;
  let list;
  try {
    const j = await cloud.api('GET', '/follows/catalog');
    list = Array.isArray(j && j.projects) ? j.projects : [];
  } catch (e) {
    cat.textContent = '';
    cat.append(el('div', { class: 'muted', text: (e && e.message) || '—' }));
    return;
  }
  window.__ecShared = list;
  cat.textContent = '';
  if (!list.length) {
    cat.append(el('div', { class: 'muted', text: tr('Aucun projet en catalogue pour l\'instant. Les auteurs décident de rendre leurs fiches visibles ici.') }));
    return;
  }
  const types = [...new Set(list.map((p) => p.type).filter((t) => t != null && t !== ''))];
  const genres = [...new Set(list.map((p) => p.genre).filter((g) => g))];
  const ft = el('select', { id: 'ecFilterType' }, el('option', { value: '', text: tr('Tous les types') }),
    ...types.map((t) => el('option', { value: t, text: _edTypeLabel(t) })));
  const fg = el('select', { id: 'ecFilterGenre' }, el('option', { value: '', text: tr('Tous les genres') }),
    ...genres.map((g) => el('option', { value: g, text: g })));
  const fq = el('input', { id: 'ecFilterQ', type: 'text', placeholder: tr('Rechercher…') });
  for (const c of [ft, fg]) c.addEventListener('change', () => ecRenderCatalogue());
  fq.addEventListener('input', () => ecRenderCatalogue());
  cat.append(el('div', { class: 'ec-filters' }, ft, fg, fq), el('div', { id: 'ecCatList' }));
  ecRenderCatalogue();
}

export function ecRenderCatalogue() {
  const host = $('ecCatList');
  if (!host) return;
  const t = ($('ecFilterType') || {}).value || '';
  const g = ($('ecFilterGenre') || {}).value || '';
  const q = String(($('ecFilterQ') || {}).value || '').toLowerCase();
  host.textContent = '';
  const all = _shared();
  let shown = 0;
  all.forEach((p, i) => {
    if (t && p.type !== t) return;
    if (g && p.genre !== g) return;
    const hay = [p.nom, p.summary, p.genre, p.author_name].map((x) => (x == null ? '' : String(x))).join(' ').toLowerCase();
    if (q && !hay.includes(q)) return;
    shown++;
    const open = Array.isArray(p.cards) && p.cards.length > 0;
    const author = String(p.author_name || '').trim();
    const sub = [_edTypeLabel(p.type) + (p.genre ? ' · ' + p.genre : ''), author ? tr('par') + ' ' + author : '']
      .filter(Boolean).join(' — ');
    const head = el('div', { class: 'ed-cathead' + (open ? ' open' : '') },
      el('div', { class: 'ec-main' },
        el('div', {}, el('b', { text: p.nom || '—' }), ' ', _ecFollowCtl(p)),
        el('div', { class: 'muted small', text: sub }),
        p.summary ? el('div', { class: 'ec-sum', text: String(p.summary) }) : null),
      open ? el('span', { class: 'muted', title: tr('Ouvrir'), text: '↗' }) : null);
    if (open) head.addEventListener('click', () => ecOpenProject(i));
    host.append(el('div', { class: 'ed-catrow', 'data-id': String(p.id) }, head));
  });
  if (!shown) host.append(el('div', { class: 'muted', text: tr('Aucun résultat.') }));
}

export function _ecFollowCtl(p) {
  const s = p && p.follow_status;
  const n = Number(p && p.shared_count) || 0;
  if (s === 'accepted' && n > 0) return el('span', { class: 'ec-pill hi', text: '📖 ' + n + ' ' + tr('cartouches') });
  if (s === 'accepted') return el('span', { class: 'ec-pill', text: tr('métadonnées seules') });
  if (s === 'pending') return el('span', { class: 'ec-pill', text: tr('demande en attente') });
  if (s === 'revoked') return el('span', { class: 'ec-pill', text: tr('suivi refusé') });
  return el('button', {
    type: 'button', class: 'hbtn ec-follow', text: tr('➕ Suivre l\'auteur'),
    onclick: (e) => { e.stopPropagation(); ecFollowAuthor(p.author_id); },
  });
}

export async function ecFollowAuthor(authorId) {
  const p = _shared().find((x) => String(x.author_id) === String(authorId));
  const name = (p && p.author_name) || '';
  const msg = $('ecFollowMsg');
  if (msg) { msg.style.color = ''; msg.textContent = tr('envoi…'); }
  try {
    await cloud.api('POST', '/follows', { author_id: authorId, lang: S.LANG === 'en' ? 'en' : 'fr' });
  } catch (e) {
    if (msg) { msg.style.color = 'var(--warn)'; msg.textContent = (e && e.message) || tr('échec'); }
    return;
  }
  if (msg) { msg.style.color = ''; msg.textContent = tr('Demande envoyée à') + ' ' + name + ' ✓'; }
  await ecReload();
}

export async function ecRevoke(id) {
  if (!(await confirmT('Annuler cette demande / arrêter de suivre cet auteur ?'))) return;
  try {
    await cloud.api('DELETE', '/follows/' + encodeURIComponent(id));
  } catch (_) { flash('échec'); return; }
  await ecReload();
}

export function ecOpenProject(i) {
  const p = _shared()[i];
  if (!p || !Array.isArray(p.cards) || !p.cards.length) return;
  S.RO = true;
  S.RO_PID = p.id;
  S.CUR_TYPE = p.type || 'libre';
  try { if (S.montageOpen) closeMontage(); } catch (_) { /* closed below */ }
  S.montageOpen = false;
  S.histCard = null;
  S.sel = null;
  S.RO_CHARS = Array.isArray(p.characters) ? p.characters.map((c) => normChar(c)) : [];
  S.RO_WORLD = p.world && typeof p.world === 'object' ? p.world : null;
  document.body.classList.add('ed-viewing', 'ro');
  const title = $('projTitle');
  if (title) title.textContent = p.nom || '—';
  const pid = p.id;
  ecLoadNotes(pid).then(() => { if (S.RO && S.RO_PID === pid) roRenderEdNotes(); });
  try {
    replacePile(p.cards.map((c) => normCard(c)));
    S.sel = 0;
    render();
    editor();
  } catch (e) {
    console.error('ecOpenProject render', e);
  }
  window.scrollTo(0, 0);
}

export function roDecorate() {
  const pane = $('editor');
  if (!pane) return;
  sheetReadOnly(pane, true);
  const full = $('e_full');
  if (full) full.classList.add('ro');
  for (const sel of ['#e_scriptbar', '#e_fmtbar', '.cardnotes'])
    pane.querySelectorAll(sel).forEach((n) => { n.style.display = 'none'; });
  roRenderEdNotes();
}

export function roRenderEdNotes() {
  const box = $('edNotesForCard');
  const c = S.sel != null && Array.isArray(S.beats) ? S.beats[S.sel] : null;
  if (!box || !c || !S.RO) return;
  const pid = S.RO_PID;
  const all = _notes()[pid];
  const mine = Array.isArray(all) ? all.filter((n) => n && n.card_id === c.id) : [];
  box.textContent = '';
  box.append(el('div', { class: 'ednote-h', text: tr('🖋 Notes de l\'éditeur') + (mine.length ? ' (' + mine.length + ')' : '') }));
  for (const n of mine) {
    box.append(el('div', { class: 'ednote', 'data-id': String(n.id) },
      el('span', { class: 'ednote-x', title: tr('Supprimer'), text: '×', onclick: () => ecDelNote(pid, n.id) }),
      el('div', { class: 'ednote-t', text: String(n.note == null ? '' : n.note) })));
  }
  box.append(el('div', { class: 'ednote-add' },
    el('textarea', { id: 'ront', placeholder: tr('Ta note pour l\'auteur…') }),
    el('button', { type: 'button', class: 'hbtn', text: tr('＋ Note'), onclick: () => roAddNote() })));
}

export async function roAddNote() {
  const f = $('ront');
  const text = f ? String(f.value || '').trim() : '';
  if (!text) { flash('écris ta note'); return; }
  const c = S.sel != null && Array.isArray(S.beats) ? S.beats[S.sel] : null;
  if (!c || !S.RO) return;
  const pid = S.RO_PID;
  try {
    await cloud.api('POST', '/follows/notes', { project_id: pid, card_id: c.id, note: text });
  } catch (e) { flash((e && e.message) || 'échec'); return; }
  await ecLoadNotes(pid);
  if (S.RO && S.RO_PID === pid) roRenderEdNotes();
  flash('note envoyée à l\'auteur ✓');
}

export async function ecLoadNotes(pid) {
  const map = _notes();
  try {
    const j = await cloud.api('GET', '/follows/notes?project_id=' + encodeURIComponent(pid));
    map[pid] = Array.isArray(j && j.notes) ? j.notes : [];
  } catch (_) {
    if (!Array.isArray(map[pid])) map[pid] = [];
  }
}

export async function ecDelNote(pid, id) {
  if (!(await confirmT('Supprimer cette note ?'))) return;
  try {
    await cloud.api('DELETE', '/follows/notes/' + encodeURIComponent(id));
  } catch (_) { flash('échec'); return; }
  await ecLoadNotes(pid);
  if (S.RO && S.RO_PID === pid) roRenderEdNotes();
}

export function ecBackToCatalogue() {
  S.RO = false;
  S.RO_PID = null;
  S.RO_CHARS = null;
  S.RO_WORLD = null;
  document.body.classList.remove('ed-viewing', 'ro');
  try { dockHide(); } catch (_) { /* no dock */ }
  S.beats = [];
  S.sel = null;
  const list = $('list');
  if (list) list.textContent = '';
  const pane = $('editor');
  if (pane) pane.textContent = '';
}

// The console follows the language like the rest of the page.
export function ecApplyLang() {
  const c = $('editorConsole');
  if (c) applyLang(c);
}
