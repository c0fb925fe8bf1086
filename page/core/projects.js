// Project creation, the project sheet, the work-type change and deletion.
// Each command works on the local project list while signed out and on the cloud
// service while signed in; a folder project ("disk:" key) is a file of the linked
// folder that the bridge cannot remove, so deleting one closes it and says so.
// The two dialogs are static markup; their controls are wired on first opening.
import { S } from './state.js';
import { normCard, PROJTYPES, cardLabel, DEFAULT_FILE, isDiskFile, curCloudId } from './model.js';
import { flash, confirmT, alertT } from './kit.js';
import { projSave, idxSave, lsPut, lsDel, OVR } from './storage.js';
import { lsRead } from './lsread.js';
import { afterLoad, bootCurrent, refreshProjUI, refreshProjResume } from './lifecycle.js';
import { exportJSON } from './jsonio.js';
import { uniqueKey, dropProjectKeys, localNew, setProjectType } from './projectlist.js';

export { setProjectType };
import { tr, applyLang } from './lang.js';
import { api } from './api.js';
import { ask, emit } from './hooks.js';
import { $ } from './dom.js';

const _val = (id) => String(($(id) && $(id).value) || '').trim();

function _ls(k) {
  return String(lsRead(k) || '').trim();
}
function _lsSet(k, v) {
  if (v == null) lsDel(k); else lsPut(k, v, false);
}
function _rememberPhone(p) {
  if (p) _lsSet('zemq:phone', p);
}

// ---------------------------------------------------------------- creation

/** Project menu: "＋ Nouveau projet — page blanche" (false) or "— via carte mentale" (true). */
export function newProject(wantMap) {
  openNewProj(!!wantMap);
}

let _newWired = false;
function _wireNew() {
  if (_newWired) return;
  const m = $('newProjModal');
  if (!m) return;
  _newWired = true;
  m.addEventListener('click', (ev) => {
    const act = ev.target.closest('[data-act]');
    if (!act || !m.contains(act)) return;
    if (act.dataset.act === 'close') closeNewProj();
    else if (act.dataset.act === 'create') createProj();
  });
  $('npName').addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter') { ev.preventDefault(); createProj(); }
  });
}

/** Fills and shows the creation dialog; `wantMap` picks the mind-map road. */
export function openNewProj(wantMap) {
  _wireNew();
  const sel = $('npType');
  sel.replaceChildren(...Object.entries(PROJTYPES).map(([k, t]) =>
    new Option(`${tr(t.nom)} — « ${tr(t.g || t.s)} »`, k)));
  sel.value = 'livre';
  for (const id of ['npName', 'npSummary', 'npGenre']) $(id).value = '';
  $('npCatalogue').checked = false;
  $('npAuthor').value = _ls('zemq:pseudo');
  $('npEmail').value = _ls('zemq:user');
  $('npPhone').value = _ls('zemq:phone');
  $('npMindmap').checked = !!wantMap;
  npToggleFiche();
  $('npTitle').textContent = tr(wantMap ? 'Nouveau projet — carte mentale' : 'Nouveau projet');
  const m = $('newProjModal');
  m.classList.add('show');
  applyLang(m);
  setTimeout(() => { const f = $('npName'); if (f) f.focus(); }, 30);
}

export function closeNewProj() {
  const m = $('newProjModal');
  if (m) m.classList.remove('show');
}

/** The mind-map road fills the sheet at deployment: hide the sheet block, show its note. */
export function npToggleFiche() {
  const map = !!($('npMindmap') && $('npMindmap').checked);
  if ($('npFiche')) $('npFiche').hidden = map;
  if ($('npFicheNote')) $('npFicheNote').hidden = !map;
  npErr('');
}

export function npErr(msg, focusId) {
  const line = $('npErr');
  if (line) {
    line.textContent = msg || '';
    line.hidden = !msg;
  }
  if (focusId && $(focusId)) $(focusId).focus();
}

/** The dialog's "Créer": validates, then creates the project on the cloud or in the local list. */
export async function createProj() {
  npErr('');
  const name = _val('npName');
  if (!name) return npErr(tr('Titre requis'), 'npName');
  const type = $('npType').value || 'libre';
  const meta = {
    author: _val('npAuthor'), summary: _val('npSummary'), genre: _val('npGenre'),
    share_all: !!$('npCatalogue').checked, email: _val('npEmail'), phone: _val('npPhone'),
  };
  _rememberPhone(meta.phone);
  const wantMap = !!$('npMindmap').checked;
  S.MM_PENDING_NEW = wantMap;
  if (!wantMap && !meta.summary) return npErr(tr('Résumé requis (il sert de pitch aux éditeurs)'), 'npSummary');
  closeNewProj();

  if (S.CLOUD) {
    const source = ask('project.source');
    if (source) await source.create(name, type, false, meta);
    else flash('création impossible (hors-ligne ?)');
    // The end of the new project's load consumes the flag; still set means it never opened.
    S.MM_PENDING_NEW = false;
    return;
  }
  const cards = wantMap ? [] : [normCard({ t: cardLabel(type) + ' 1' })];
  if (!localNew({ name, file: uniqueKey(name), type, meta }, cards)) {
    S.MM_PENDING_NEW = false;
    alertT("Création impossible : le stockage local n'a pas pu enregistrer le projet.");
    return;
  }
  flash('projet créé');
  emit('project:changed', { push: true, file: true });
}

// ---------------------------------------------------------------- project sheet

/** Identity of the open project for the sheet: name, ownership, kind; null when none. */
export function _curProjInfo() {
  const key = S.PROJ_FILE;
  if (isDiskFile(key)) {
    return { name: S._dsOpenName || key.slice(5), own: true, kind: 'disk' };
  }
  if (S.CLOUD) {
    const id = curCloudId();
    const e = id != null && (S.CLOUDPROJ || []).find((p) => p && String(p.id) === String(id));
    return e ? { name: e.nom || '—', own: e.role === 'owner', kind: 'cloud', entry: e, id: String(id) } : null;
  }
  const e = (S.PROJ_LIST || []).find((p) => p && p.file === key);
  return e ? { name: e.name || '—', own: true, kind: 'local', entry: e } : null;
}

const PI_FIELDS = ['piName', 'piAuthor', 'piSummary', 'piGenre', 'piEmail', 'piPhone', 'piCatalogue'];
const KIND_LABEL = { cloud: 'projet cloud', local: 'projet local', disk: 'projet du dossier' };

let _infoWired = false;
function _wireInfo() {
  if (_infoWired) return;
  const m = $('projInfoModal');
  if (!m) return;
  _infoWired = true;
  m.addEventListener('click', (ev) => {
    const act = ev.target.closest('[data-act]');
    if (!act || !m.contains(act)) return;
    if (act.dataset.act === 'close') closeProjInfo();
    else if (act.dataset.act === 'save') saveProjInfo();
  });
}

function _piMsg(msg, warn, focusId) {
  const line = $('piMsg');
  if (line) {
    line.textContent = msg || '';
    line.classList.toggle('warn', !!warn);
  }
  if (focusId && $(focusId)) $(focusId).focus();
}

/** Opens the sheet of the open project (header menu, header summary, mind-map deployment). */
export function openProjInfo() {
  const info = _curProjInfo();
  if (!info) { flash("ouvre d'abord un projet"); return; }
  _wireInfo();
  const meta = S.PROJ_META || {};
  $('piProjName').textContent = tr(KIND_LABEL[info.kind]);
  $('piName').value = info.name;
  $('piAuthor').value = meta.author || '';
  $('piSummary').value = meta.summary || '';
  $('piGenre').value = meta.genre || '';
  $('piEmail').value = meta.email || '';
  $('piPhone').value = meta.phone || '';
  $('piCatalogue').checked = !!meta.share_all;
  _piMsg('');
  for (const id of PI_FIELDS) $(id).disabled = !info.own;
  $('piCatHint').textContent = info.own ? '' : tr('Seul le propriétaire peut modifier la fiche.');
  $('piSave').hidden = !info.own;
  const m = $('projInfoModal');
  m.classList.add('show');
  applyLang(m);
}

export function closeProjInfo() {
  const m = $('projInfoModal');
  if (m) m.classList.remove('show');
}

/** The sheet's "Enregistrer": validates, stores the sheet where the project lives. */
export async function saveProjInfo() {
  const info = _curProjInfo();
  if (!info) return;
  if (!info.own) { flash('🔒 propriétaire requis'); return; }
  _piMsg('');
  const title = _val('piName');
  const summary = _val('piSummary');
  if (!title) return _piMsg(tr('Titre requis'), true, 'piName');
  if (!summary) return _piMsg(tr('Résumé requis (il sert de pitch aux éditeurs).'), true, 'piSummary');
  const renamed = title !== info.name;
  const meta = {
    ...(S.PROJ_META || {}),
    author: _val('piAuthor'), summary, genre: _val('piGenre'),
    email: _val('piEmail'), phone: _val('piPhone'), share_all: !!$('piCatalogue').checked,
  };
  S.PROJ_META = meta;
  _rememberPhone(meta.phone);

  if (info.kind === 'cloud') {
    const wasShared = info.entry.share_all === true;
    try {
      await api('PUT', '/projects/' + encodeURIComponent(info.id), renamed ? { meta, nom: title } : { meta });
      // Sharing changes only through its own route; the sheet's copy follows it.
      if (meta.share_all !== wasShared)
        await api('PUT', '/projects/' + encodeURIComponent(info.id) + '/share-mode', { on: meta.share_all });
    } catch (e) {
      _piMsg((e && e.message) || tr('échec'), true);
      return;
    }
    info.entry.meta = meta;
    info.entry.share_all = meta.share_all;
    if (renamed) info.entry.nom = title;
  } else if (info.kind === 'local') {
    info.entry.meta = meta;
    if (renamed) info.entry.name = title;
    idxSave();
    emit('project:changed', { push: true, file: false });
  } else {
    // A folder project carries its sheet and name in its file: rewrite it (its file name stays).
    if (renamed) S._dsOpenName = title;
    emit('project:changed', { push: false, file: true });
  }
  if (renamed) refreshProjUI();
  emit('projects:changed');
  refreshProjResume();
  closeProjInfo();
  flash(renamed ? 'fiche projet enregistrée · titre mis à jour ✓' : 'fiche projet enregistrée ✓');
}

// ---------------------------------------------------------------- deletion

async function _offerExport() {
  if (await confirmT('Exporter le projet en .json avant de le supprimer ? (sauvegarde de sécurité)')) {
    // Its versions are read before the project goes.
    try { await exportJSON(); } catch (_) { /* the deletion goes on */ }
  }
}

// After the last local project is gone the default one is made again.
function _recreateDefault(notice) {
  S.PROJ_LIST = [{ name: 'Nouveau projet', file: DEFAULT_FILE, type: 'libre' }];
  idxSave();
  S.PROJ_FILE = DEFAULT_FILE;
  _lsSet('zemq:cur', DEFAULT_FILE);
  S.CUR_TYPE = 'libre';
  S.beats = [normCard({ t: 'Nouvelle cartouche' })];
  projSave();
  afterLoad();
  flash(notice);
}

function _openNextLocal(notice) {
  if (!(S.PROJ_LIST || []).length) return _recreateDefault(notice);
  idxSave();
  bootCurrent();
  flash(notice);
}

async function _delCloud() {
  const id = curCloudId();
  const e = id != null && (S.CLOUDPROJ || []).find((p) => p && String(p.id) === String(id));
  if (!e) return;
  if (e.role !== 'owner') { flash('🔒 seul le propriétaire peut supprimer ce projet'); return; }
  const ok = await confirmT(tr('Supprimer définitivement le projet « ') + (e.nom || '') + tr(' » ?') + '\n\n'
    + tr("⚠ Irréversible : toutes les cartouches et l'historique seront perdus pour tous les collaborateurs."));
  if (!ok) return;
  await _offerExport();
  const key = 'cloud:' + id;
  api('DELETE', '/projects/' + encodeURIComponent(id)).then(() => {
    const i = S.CLOUDPROJ.indexOf(e);
    if (i >= 0) S.CLOUDPROJ.splice(i, 1);
    dropProjectKeys(key);
    // The user may have moved on while the request ran: only the deleted project is replaced.
    if (S.PROJ_FILE === key) {
      S.PROJ_FILE = null;
      const next = S.CLOUDPROJ[0];
      const source = ask('project.source');
      if (source) Promise.resolve(next ? source.open(next.id) : source.ensureFirst()).catch((err) => console.warn('[projects] reopen', err));
      else console.error('[projects] no cloud source to reopen from');
    } else {
      refreshProjUI();
    }
    flash('projet supprimé');
  }, () => flash('suppression impossible'));
}

async function _delLocal() {
  const key = S.PROJ_FILE;
  const e = (S.PROJ_LIST || []).find((p) => p && p.file === key);
  const ok = await confirmT(tr('Supprimer le projet « ') + (e ? e.name || '' : '') + tr(' » ?') + '\n\n'
    + tr('⚠ Irréversible : cartouches et historique perdus.'));
  if (!ok) return;
  await _offerExport();
  if (key) {
    _lsSet(OVR(key), null);
    dropProjectKeys(key);
  }
  S.PROJ_LIST = (S.PROJ_LIST || []).filter((p) => !p || p.file !== key);
  _openNextLocal('projet supprimé');
}

// The bridge offers no file removal: the file stays in the folder and the user is told
// so before anything happens; the project is closed and the first local one opens.
async function _delDisk() {
  const key = S.PROJ_FILE;
  const file = S._dsOpenFile || key.slice(5);
  const name = S._dsOpenName || file;
  const ok = await confirmT(tr('Retirer le projet « ') + name + tr(" » de l'atelier ?") + '\n\n'
    + tr('Le fichier « ') + file + tr(' » reste dans ton dossier de projets : efface-le toi-même si tu n\'en veux plus.'));
  if (!ok) return;
  await _offerExport();
  dropProjectKeys(key);
  _openNextLocal('projet retiré — le fichier reste dans le dossier');
}

/** Project menu "🗑️ Supprimer le projet": deletes the open project after confirmation. */
export async function delProject() {
  if (isDiskFile(S.PROJ_FILE)) return _delDisk();
  if (S.CLOUD) return _delCloud();
  return _delLocal();
}
