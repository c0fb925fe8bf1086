// The writer's side of the folder store: the browser of the folder's projects,
// folder-project creation, the launch rule between the folder and the cloud copy,
// the first-launch welcome, the small test bar, and the store's start-up.
import { S, flash, alertT, uiPrompt, afterLoad, lsPut, lsRead, $, textEl } from '../core/index.js';
import { tr } from '../chrome/index.js';
import { cloudOpen, syncFlush, notLoadedUI, syncServe } from '../cloud/index.js';
import {
  dsLinked, dsPickFolder, dsReconnectDir, dsList, dsLoadFile, dsSaveCurrent, dsFlush, dsReadDoc, dsSameAsLive, dsKeepAside,
  _dsFreeName, _dsClaim, _dsEngine, _dsWriteAlert, _dsBridge,
} from './disk.js';
import { _dsSortList, _dsLaunchChoice } from './rules.js';
import { storeState } from './state.js';

const WELCOMED = 'zemq:dsWelcomed';

function _overlay(id) {
  const ov = textEl('div', 'ds-ov');
  ov.id = id;
  const panel = textEl('div', 'ds-panel');
  ov.append(panel);
  return { ov, panel };
}

// ---- the browser

export function dsCloseLocalPicker() {
  const el = $('dsPicker');
  if (el) el.remove();
}

/** "📂 Projets": the linked folder's projects, newest first (asks for a folder first). */
export async function dsLocalPicker() {
  if (!dsLinked() && !(await dsPickFolder())) return;
  let list;
  try { list = _dsSortList(await dsList()); } catch (_) { list = []; }
  dsCloseLocalPicker();
  const { ov, panel } = _overlay('dsPicker');
  panel.classList.add('ds-browser');
  panel.append(textEl('div', 'ds-title', tr('📂 Mes projets (local)')));
  if (!list.length) panel.append(textEl('div', 'ds-empty', tr('Aucun projet dans ce dossier.')));
  for (const e of list) {
    const row = textEl('div', 'dsp-item', e.nom || e.name);
    row.dataset.file = e.name;
    row.title = e.name;
    row.setAttribute('translate', 'no'); // the writer's project name, never translated
    row.addEventListener('click', () => {
      dsCloseLocalPicker();
      dsOpenLocal(e.name);
    });
    panel.append(row);
  }
  const add = textEl('button', 'ds-main', tr('＋ Nouveau projet'));
  add.type = 'button';
  add.id = 'dspNew';
  add.addEventListener('click', async () => {
    const nom = await uiPrompt('Nom du projet :', '');
    if (nom == null) return;
    dsCloseLocalPicker();
    await dsLocalNew(nom);
  });
  const close = textEl('a', 'ds-link', tr('Fermer'));
  close.id = 'dspClose';
  close.href = '#';
  close.addEventListener('click', (ev) => {
    ev.preventDefault();
    dsCloseLocalPicker();
  });
  panel.append(add, close);
  document.body.append(ov);
}

/** Opens a file of the linked folder as a folder project. */
export function dsOpenLocal(name) {
  return dsLoadFile(name, 'disk:' + name);
}

/** Creates a folder project under a file name that replaces nothing. */
export async function dsLocalNew(nom) {
  if (!dsLinked()) {
    flash('aucun dossier lié');
    return false;
  }
  const name = String(nom == null ? '' : nom).trim() || 'Nouveau projet';
  let file;
  try {
    file = await _dsFreeName(name);
  } catch (e) {
    console.warn('dsLocalNew', e);
    alertT(_dsWriteAlert(e));
    return false;
  }
  // The project being left takes its owed write with it.
  if (storeState._dsTimer) dsFlush();
  for (const f of ['beats', 'NOTES', 'MONTAGES', 'PROJ_CHARS', 'PROJ_OBJECTS', 'PROJ_TIMELINE', 'EDITOR_ACCESS']) S[f] = [];
  S.PROJ_META = {};
  S.sel = null;
  S._dsOpenName = name;
  S._dsOpenFile = file;
  storeState._dsOpenId = null;
  S._dsOpenType = 'libre';
  S.CUR_TYPE = 'libre';
  S.projDirty = false;
  S.PROJ_FILE = 'disk:' + file;
  lsPut('zemq:cur', S.PROJ_FILE, false);
  _dsClaim(file);
  // A failed first write leaves the project open; the next write tries again.
  await dsSaveCurrent(true);
  afterLoad();
  flash(tr('projet créé : ') + name);
  return true;
}

// ---- launch rule

/**
 * Opens cloud project `id` from the newer of its folder copy and its cloud copy, and
 * brings the older one up to date without losing either. The folder copy opens only
 * when it is newer and the cloud copy has not changed since that file was written
 * from it; it is then pushed at once. Otherwise the cloud copy opens and the file is
 * rewritten from it; a folder copy that was newer and differs is first kept beside it
 * as a project file of its own.
 */
export async function dsLaunchOpen(id) {
  const key = 'cloud:' + id;
  try {
    const entry = (S.CLOUDPROJ || []).find((p) => p && String(p.id) === String(id));
    let list = [];
    try { list = await dsList(); } catch (_) { list = []; }
    const { copy, newer, folder } = _dsLaunchChoice(id, entry, list);
    if (folder) {
      await syncServe(id);
      S.PROJ_FILE = key;
      lsPut('zemq:cur', key, false);
      if (await dsLoadFile(copy.name, key)) {
        S.cloudReady = true;
        S.projDirty = false;
        notLoadedUI();
        syncFlush().catch((e) => console.warn('dsLaunchOpen', e));
        return;
      }
    }
    await cloudOpen(id);
    if (copy && S.PROJ_FILE === key && S.cloudReady) await _dsCatchUp(copy, newer);
  } catch (e) {
    console.warn('dsLaunchOpen → repli cloudOpen', e);
    if (S.PROJ_FILE === key && S.cloudReady) return;
    try { await cloudOpen(id); } catch (_) { /* the folder logic never blocks the cloud */ }
  }
}

// The cloud copy is open: the folder copy follows it, kept aside first when it was the
// newer one and holds something else.
async function _dsCatchUp(copy, newer) {
  let doc;
  try { doc = await dsReadDoc(copy.name); } catch (e) { console.warn('dsLaunchOpen', e); return; }
  if (dsSameAsLive(doc)) return;
  if (newer) {
    const side = await dsKeepAside(copy.name, doc);
    flash(tr('📂 copie du dossier gardée à côté : ') + side);
  }
  await dsSaveCurrent(true);
}

// ---- first-launch welcome (French only, by design)

const _welcomed = () => !!lsRead(WELCOMED);
const _setWelcomed = () => {
  try { localStorage.setItem(WELCOMED, '1'); } catch (_) { /* asked again next start */ }
};

export function dsWelcome() {
  if ($('dsWelcome')) return;
  const { ov, panel } = _overlay('dsWelcome');
  panel.classList.add('ds-welcome');
  const p = textEl('p', 'ds-wel-text');
  const code = textEl('code', null, '.vellora.json');
  p.append('Tes textes sont stockés ', textEl('b', null, 'en local, chez toi'),
    ' — tu n’es prisonnier d’aucun cloud. Choisis le dossier où Vellora enregistrera tes projets (un fichier ',
    code, ' par projet, que tu peux sauvegarder ou déplacer librement).');
  const pick = textEl('button', 'ds-main', '📁 Choisir mon dossier');
  pick.type = 'button';
  pick.id = 'dsWelPick';
  pick.addEventListener('click', async () => {
    if (ov.dataset.busy) return;
    ov.dataset.busy = '1';
    try {
      if (await dsPickFolder()) {
        _setWelcomed();
        ov.remove();
      }
    } finally {
      delete ov.dataset.busy;
    }
  });
  const later = textEl('a', 'ds-link', 'Plus tard');
  later.id = 'dsWelLater';
  later.href = '#';
  later.addEventListener('click', (ev) => {
    ev.preventDefault();
    _setWelcomed();
    ov.remove();
  });
  panel.append(textEl('div', 'ds-title', 'Vellora — version bureau'), p, pick, later);
  document.body.append(ov);
}

// The remembered folder is linked again: nothing to ask, unless the writer is answering.
function _dsWelcomeDown() {
  const ov = $('dsWelcome');
  if (ov && !ov.dataset.busy) ov.remove();
}

// ---- test bar

function _dsTestBar() {
  try {
    if ($('dsTestBar')) return;
    const bar = textEl('div');
    bar.id = 'dsTestBar';
    const btn = (label, fn) => {
      const b = textEl('button', null, label);
      b.type = 'button';
      b.addEventListener('click', () => { Promise.resolve().then(fn).catch((e) => console.warn('dsTestBar', e)); });
      return b;
    };
    bar.append(
      btn(tr('📁 Dossier'), dsPickFolder),
      btn(tr('💾 Enregistrer'), () => dsSaveCurrent()),
      btn(tr('📂 Liste'), async () => {
        const list = await dsList();
        console.log('[store] liste', list);
        flash(list.length + tr(' fichier(s) .vellora.json'));
      }),
    );
    document.body.append(bar);
  } catch (e) {
    console.warn('dsTestBar', e);
  }
}

// ---- start-up

let _hideBound = false;

// Hiding or leaving the page writes at once; the host waits for bridge commands
// already running when the window goes, so the write must start inside the event.
function _bindHide() {
  if (_hideBound) return;
  _hideBound = true;
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'hidden') dsFlush();
  });
  window.addEventListener('pagehide', () => { dsFlush(); });
}

let _relinking = Promise.resolve();

/** Settles once the start-up's relink of the remembered folder has ended (never rejects). */
export function dsRelinked() {
  return _relinking;
}

/**
 * The store's start-up: engine line, relink, welcome on a first launch, test bar.
 * The welcome goes up at once, before the workspace takes any input, whenever it has
 * not been answered: waiting for the relink's answer would bring it late, over a page
 * already being typed in. A remembered folder relinked after all takes it down again.
 */
export function dsStartup() {
  console.log('[store] moteur disque :', _dsEngine());
  _bindHide();
  // The welcome offers the host's folder picker; a page opened in a plain browser
  // (the directory-picker engine) gets no overlay over it and links from "📂 Projets".
  if (!_welcomed() && _dsBridge()) dsWelcome();
  const relink = dsReconnectDir().then((ok) => {
    if (ok) _dsWelcomeDown();
  }, (e) => console.warn('dsReconnect', e));
  _relinking = relink.then(() => {}, () => {});
  _dsTestBar();
  return relink;
}
