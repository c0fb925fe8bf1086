// Cloud projects and the sync engine: the account's project list, the opening and
// creation of cloud projects, the delayed push of the open project, the owed push
// kept across an outage and a restart, the connectivity state, and the first
// project of an account (the demonstration project for a new author).
//
// The open cloud project lives in the page state; it is never read again while it
// stays open, and every push carries the whole document (the service merges it
// per record). A push that fails stays owed until one succeeds: its body is kept
// in local storage under `zemq:owed`, so quitting while offline loses nothing and
// the next start sends it before the project is opened again.
import { S, flash, normCard, cardLabel, curProjType, afterLoad, refreshProjUI } from '../core/index.js';
import { tr, applyLang } from '../chrome/index.js';
import { setRole, isViewer } from '../collab/index.js';
import { normChar, normObject, normTLE } from '../sheets/index.js';
import * as store from '../store/index.js';
import * as front from './index.js';

const PUSH_DELAY = 1500;
const TICK = 30000;
const PING_EVERY = 15000;
const PING_ABORT = 10000;
const OWED_KEY = 'zemq:owed';

let syncTimer = null;
let syncTick = null;
let pingTick = null;
let _bootstrapP = null;
export let syncPending = false;
export let online = true;
let offlineWarned = false;
let _pingFails = 0;

const _ls = (k) => { try { return localStorage.getItem(k); } catch (_) { return null; } };
const _lsSet = (k, v) => { try { localStorage.setItem(k, v); return true; } catch (_) { return false; } };
const _lsDel = (k) => { try { localStorage.removeItem(k); } catch (_) { /* closed storage */ } };
const _api = (m, p, b) => front.api(m, p, b);
// An operation of a neighbour that may not be built yet.
const _fn = (mod, name) => (typeof mod[name] === 'function' ? mod[name] : null);
const _isCloud = (k) => typeof k === 'string' && k.startsWith('cloud:');

// ---- connectivity ------------------------------------------------------------

/** Puts the header indicator's class: `on`, `warn`, `off`, or none (local). */
export function setCloudState(state) {
  const el = typeof document !== 'undefined' && document.getElementById('cloudInd');
  if (!el) return;
  el.classList.remove('on', 'warn', 'off');
  if (state) el.classList.add(state);
}

/** Can the service be reached: any answer counts, a 401 included (it never signs out). */
export async function pingVPS() {
  const ctl = typeof AbortController !== 'undefined' ? new AbortController() : null;
  const timer = setTimeout(() => ctl && ctl.abort(), PING_ABORT);
  try {
    await fetch(front.apiBase() + (_ls('zemq:authprefix') || '/api/auth') + '/me',
      { headers: front.authHdr(), signal: ctl ? ctl.signal : undefined, cache: 'no-store' });
    return true;
  } catch (_) {
    return false;
  } finally {
    clearTimeout(timer);
  }
}

/** One connectivity check: the first failure is tolerated silently, the second goes offline. */
export async function checkConnectivity() {
  if (!S.CLOUD) return;
  if (typeof navigator !== 'undefined' && navigator.onLine === false) {
    _pingFails = 2;
    setCloudState('off');
    if (online) goOffline();
    return;
  }
  const ok = await pingVPS();
  if (!S.CLOUD) return;
  if (ok) {
    _pingFails = 0;
    setCloudState('on');
    if (!online) goOnline();
    return;
  }
  _pingFails += 1;
  if (_pingFails >= 2) {
    setCloudState('off');
    if (online) goOffline();
  } else {
    setCloudState('warn');
  }
}

function _syncBtn() { return typeof document !== 'undefined' ? document.getElementById('syncBtn') : null; }

export function goOffline() {
  online = false;
  S.offline = true;
  setCloudState('off');
  const b = _syncBtn();
  if (b) { b.classList.remove('on'); b.classList.add('warn'); b.textContent = tr('⚠ hors-ligne'); }
  if (!offlineWarned) {
    offlineWarned = true;
    flash('⚠ Hors-ligne — ton travail est conservé, la sauvegarde reprendra au retour du réseau.');
  }
}

export function goOnline() {
  const was = online;
  online = true;
  S.offline = false;
  offlineWarned = false;
  _pingFails = 0;
  setCloudState('on');
  const b = _syncBtn();
  if (b) b.classList.remove('warn');
  if (!was) flash('☁ reconnecté');
  if (S.CLOUD && (syncPending || _owed())) syncFlush().catch((e) => console.warn('[sync]', e));
}

/** A new sign-in starts connected, with a fresh count of failed pings. */
export function resetConnectivity() {
  online = true;
  S.offline = false;
  offlineWarned = false;
  _pingFails = 0;
}

// ---- owed push kept on disk --------------------------------------------------

function _owed() {
  try {
    const o = JSON.parse(_ls(OWED_KEY) || 'null');
    return o && typeof o === 'object' && o.id && o.body && o.user === (_ls('zemq:user') || '') ? o : null;
  } catch (_) {
    return null;
  }
}

function _keepOwed(id, body) {
  _lsSet(OWED_KEY, JSON.stringify({ user: _ls('zemq:user') || '', id, body, at: Date.now() }));
}

// Sends the push kept from an earlier failure or an earlier run, when it is not the
// open project's (whose live state is newer and goes with the next push).
async function _flushOwed(exceptOpen = true) {
  const o = _owed();
  if (!o) return true;
  if (exceptOpen && S.cloudReady && _isCloud(S.PROJ_FILE) && S.PROJ_FILE === 'cloud:' + o.id) return true;
  try {
    await _api('PUT', '/projects/' + encodeURIComponent(o.id), o.body);
    const now = _owed();
    if (now && now.at === o.at) _lsDel(OWED_KEY);
    return true;
  } catch (e) {
    console.warn('[sync] poussée en attente', e);
    return false;
  }
}

// ---- push ----------------------------------------------------------------------

/** The push label of the hidden sync button. */
export function syncSet(state) {
  const b = _syncBtn();
  if (!b) return;
  b.classList.remove('on', 'warn');
  if (state === 'pending') b.textContent = tr('☁ synchro…');
  else if (state === 'ok') { b.textContent = tr('☁ à jour'); b.classList.add('on'); }
  else b.textContent = tr('☁ Sync');
}

export function pushBody() {
  return {
    json_data: S.beats, notes: S.NOTES, montages: S.MONTAGES, characters: S.PROJ_CHARS, objects: S.PROJ_OBJECTS,
    timeline: S.PROJ_TIMELINE, type: curProjType(), meta: S.PROJ_META, editor_access: S.EDITOR_ACCESS,
  };
}

/** Marks a push owed and restarts the push delay (cloud mode only). */
export function syncSchedule() {
  if (!S.CLOUD) return;
  syncPending = true;
  syncSet('pending');
  clearTimeout(syncTimer);
  syncTimer = setTimeout(() => { syncTimer = null; syncPushCurrent().catch((e) => console.warn('[sync]', e)); }, PUSH_DELAY);
}

/**
 * Pushes the open project now. Answers true when pushed or skipped, false when the
 * push failed (it then stays owed, on disk too, and the page goes offline).
 */
export async function syncPushCurrent() {
  if (!S.CLOUD) return true;
  const id = front.curCloudId();
  if (!id) return true;
  if (_isCloud(S.PROJ_FILE) && !S.cloudReady) return true;
  if (isViewer()) return true;
  if (typeof document !== 'undefined' && document.body.classList.contains('editor-account')) return true;
  // Address and body are taken now: later edits go with a later push.
  const body = JSON.parse(JSON.stringify(pushBody()));
  syncSet('pending');
  try {
    await _api('PUT', '/projects/' + encodeURIComponent(id), body);
    syncPending = false;
    const o = _owed();
    if (o && o.id === id) _lsDel(OWED_KEY);
    syncSet('ok');
    if (!online) goOnline();
    return true;
  } catch (e) {
    syncPending = true;
    _keepOwed(id, body);
    goOffline();
    return false;
  }
}

/** Cancels the push delay and, in cloud mode, pushes at once (an older owed push first). */
export async function syncFlush() {
  clearTimeout(syncTimer);
  syncTimer = null;
  if (!S.CLOUD) return;
  await _flushOwed();
  await syncPushCurrent();
}

// ---- list, opening, creation ---------------------------------------------------

function _entry(p) {
  return {
    id: p.id, nom: p.nom, role: p.role || 'owner', type: p.type || 'libre',
    catalogue: p.catalogue !== false, share_all: !!p.share_all, updated_at: p.updated_at == null ? null : p.updated_at,
  };
}

/** Pulls the project list and opens a project when one must be opened. */
export async function syncPull() {
  if (!S.CLOUD) return;
  let r;
  try {
    r = await _api('GET', '/projects');
  } catch (_) {
    return;
  }
  const seen = new Set();
  S.CLOUDPROJ = (r && Array.isArray(r.projects) ? r.projects : []).filter((p) => p && p.id != null)
    .map(_entry).filter((e) => (seen.has(e.id) ? false : seen.add(e.id)));
  const id = front.curCloudId();
  const still = id != null && S.CLOUDPROJ.some((e) => e.id === id);
  if (S.cloudBooting || !_isCloud(S.PROJ_FILE) || !still) {
    S.cloudBooting = false;
    if (_isCloud(S.PROJ_FILE) && !still) flash('accès au projet retiré');
    if (S.CLOUDPROJ.length) {
      const cur = _ls('zemq:cur');
      const pick = S.CLOUDPROJ.find((e) => 'cloud:' + e.id === cur) || S.CLOUDPROJ[0];
      if (typeof store.dsLinked === 'function' && store.dsLinked()) await store.dsLaunchOpen(pick.id);
      else await cloudOpen(pick.id);
    } else {
      await ensureFirstProject();
    }
    return;
  }
  const e = S.CLOUDPROJ.find((x) => x.id === id);
  setRole(e.role);
  refreshProjUI();
}

function _emptyState() {
  S.beats = []; S.NOTES = []; S.MONTAGES = []; S.PROJ_CHARS = []; S.PROJ_OBJECTS = []; S.PROJ_TIMELINE = [];
  S.EDITOR_ACCESS = []; S.PROJ_META = {};
}

/** Opens cloud project `id`; always ends in `afterLoad`. An answer for a project no longer open is dropped. */
export async function cloudOpen(id) {
  if (syncPending) syncFlush().catch((e) => console.warn('[sync]', e));
  if (S.myLockCard) Promise.resolve().then(() => front.releaseLock(S.myLockCard)).catch(() => {});
  S.cloudReady = false;
  clearTimeout(syncTimer);
  syncTimer = null;
  const key = 'cloud:' + id;
  S.PROJ_FILE = key;
  _lsSet('zemq:cur', key);
  let project = null, err = null;
  try {
    const o = _owed();
    if (o && o.id === id) await _flushOwed(false);  // the kept edits are in what opens
    const r = await _api('GET', '/projects/' + encodeURIComponent(id));
    project = r && r.project && typeof r.project === 'object' ? r.project : null;
  } catch (e) {
    err = e;
  }
  if (S.PROJ_FILE !== key) return;
  if (project) {
    S.beats = (Array.isArray(project.json_data) ? project.json_data : []).map(normCard);
    S.NOTES = Array.isArray(project.notes) ? project.notes : [];
    S.MONTAGES = Array.isArray(project.montages) ? project.montages : [];
    S.PROJ_CHARS = Array.isArray(project.characters) ? project.characters.map(normChar) : [];
    S.PROJ_OBJECTS = Array.isArray(project.objects) ? project.objects.map(normObject) : [];
    S.PROJ_TIMELINE = Array.isArray(project.timeline) ? project.timeline.map(normTLE) : [];
    S.PROJ_META = project.meta && typeof project.meta === 'object' && !Array.isArray(project.meta) ? project.meta : {};
    S.EDITOR_ACCESS = Array.isArray(project.editor_access) ? project.editor_access : [];
    const e = S.CLOUDPROJ.find((x) => x.id === id);
    if (e) { e.type = project.type || 'libre'; e.meta = S.PROJ_META; }
    S.cloudReady = true;
  } else {
    _emptyState();
    S.cloudReady = false;
    console.warn('[sync] ouverture', err);
    flash(tr('projet injoignable : ') + ((err && err.message) || tr('erreur')));
  }
  S.projDirty = false;
  afterLoad();
}

/** Creates a cloud project, lists it and opens it; true only when it was created and opened. */
export async function cloudNew(name, type, silent, meta) {
  const nom = (name == null ? '' : String(name)).trim() || 'Nouveau projet';
  const t = type || 'libre';
  const m = meta && typeof meta === 'object' ? meta : {};
  const first = S.MM_PENDING_NEW ? [] : [normCard({ t: cardLabel(t) + ' 1' })];
  let id = null;
  try {
    const r = await _api('POST', '/projects', { nom, type: t, json_data: first, notes: [], montages: [], meta: m });
    id = r && r.project && r.project.id;
  } catch (_) { /* reported below */ }
  if (id == null) {
    flash('création impossible (hors-ligne ?)');
    return false;
  }
  S.CLOUDPROJ.push({ id, nom, role: 'owner', type: t, meta: m });
  await cloudOpen(id);
  if (!silent) flash('projet créé');
  // An import fills the new project only when it really is the open, loaded one.
  return S.cloudReady && S.PROJ_FILE === 'cloud:' + id;
}

// ---- first project ---------------------------------------------------------------

const DEMO = [
  ['Bienvenue 👋', 'I', '[ÉCRIT]', ['Ceci est un projet de démonstration. Chaque bloc ci-dessous est une « cartouche » : une scène, un chapitre, une idée.', 'Clique une cartouche pour écrire dedans, glisse-les pour les réordonner, change leur statut.']],
  ['Poser tes idées', 'I', '[ESQUISSÉ]', ['Pas de page blanche : tu poses des blocs, tu les déplaces, et la structure de ton récit apparaît.']],
  ['Sections & statuts', 'I', '[À DÉVELOPPER]', ['Regroupe tes cartouches en sections (les en-têtes « Partie I / II »). La couleur indique l’avancement.']],
  ['Personnages & Univers', 'II', '[À DÉVELOPPER]', ['Dans la barre, le menu « Fiches » ouvre tes fiches personnages et ton univers — le socle de l’audit IA.']],
  ['Exporter', 'II', '[À AJOUTER]', ['Quand c’est prêt, « 📖 Exporter le livre » recolle tout dans l’ordre : EPUB, Word, PDF broché, ou la Bible complète.']],
  ['À toi de jouer ✍️', 'II', '[À AJOUTER]', ['Supprime ce projet quand tu veux (menu Projet → Supprimer) et crée le tien : menu Projet → Nouveau projet.']],
];

const _escP = (s) => String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

/** Creates and opens the demonstration project; true when the service created it. */
export async function seedDemoProject() {
  const nom = tr('Projet de démonstration');
  const cards = DEMO.map(([t, p, s, paras]) => normCard({ t: tr(t), p, s, full: paras.map((x) => '<p>' + _escP(tr(x)) + '</p>').join('') }));
  const meta = { author: '', summary: tr('Projet de démonstration pour découvrir Vellora : structure par cartouches, sections, statuts, personnages, univers et export.'), genre: tr('Démo') };
  let id = null;
  try {
    const r = await _api('POST', '/projects', { nom, type: 'libre', json_data: cards, notes: [], montages: [], meta });
    id = r && r.project && r.project.id;
  } catch (_) { /* an empty project instead */ }
  if (id == null) {
    await cloudNew('Nouveau projet', 'libre', true);
    return false;
  }
  S.CLOUDPROJ.push({ id, nom, role: 'owner', type: 'libre', meta });
  await cloudOpen(id);
  return true;
}

export function showWelcome() {
  let bar = document.getElementById('welcomeBar');
  if (!bar) {
    bar = document.createElement('div');
    bar.id = 'welcomeBar';
    bar.className = 'welcome-bar';
    const txt = document.createElement('span');
    txt.textContent = "👋 Bienvenue sur Vellora ! On t'a créé un projet de démonstration : glisse les cartouches, clique pour écrire dedans, puis exporte. Supprime-le et crée le tien quand tu veux.";
    const btn = document.createElement('button');
    btn.type = 'button';
    btn.textContent = 'Compris ✓';
    btn.addEventListener('click', dismissWelcome);
    bar.append(txt, btn);
    const head = document.querySelector('header');
    if (head) head.after(bar); else document.body.prepend(bar);
  }
  bar.style.display = '';
  applyLang(bar);
}

export function dismissWelcome() {
  const bar = document.getElementById('welcomeBar');
  if (bar) bar.style.display = 'none';
}

/** The one first-project flight: every caller during it shares it; it never fails. */
export function ensureFirstProject() {
  if (_bootstrapP) return _bootstrapP;
  _bootstrapP = (async () => {
    try {
      if (S.CLOUD && S.CLOUDPROJ.length) { await cloudOpen(S.CLOUDPROJ[0].id); return; }
      // The profile load of the sign-in (when that subsystem gives one): a publisher is known only then.
      const profileLoaded = _fn(front, 'profileLoaded');
      const prof = profileLoaded ? profileLoaded() : null;
      if (prof) await Promise.resolve(prof).catch(() => {});
      const user = _ls('zemq:user') || '';
      const publisher = document.body.classList.contains('editor-account');
      if (user && _ls('zemq:welcomed:' + user) == null && !publisher) {
        _lsSet('zemq:welcomed:' + user, '1');
        if (await seedDemoProject()) showWelcome();
      } else {
        await cloudNew('Nouveau projet', 'libre', true);
      }
    } catch (e) {
      console.warn('[sync] premier projet', e);
    }
  })().finally(() => { _bootstrapP = null; });
  return _bootstrapP;
}

// ---- start, stop, page-wide handlers -------------------------------------------

/** Entering cloud mode: the kept push first, then the list and a project, then the intervals. */
export async function syncStart() {
  installSyncHandlers();
  resetConnectivity();
  syncSet('pending');
  await _flushOwed(false);
  await syncPull();
  if (!syncTick) syncTick = setInterval(() => { if (S.CLOUD && (syncPending || _owed())) syncFlush().catch(() => {}); }, TICK);
  if (!pingTick) pingTick = setInterval(() => { checkConnectivity().catch(() => {}); }, PING_EVERY);
}

/** Leaving cloud mode: the timers stop; an owed push stays owed. */
export function syncStop() {
  clearInterval(syncTick); syncTick = null;
  clearInterval(pingTick); pingTick = null;
  clearTimeout(syncTimer); syncTimer = null;
  resetConnectivity();
  syncSet('idle');
}

let _installed = false;
/** Installs the window handlers once (they act only in cloud mode): focus pulls, network events check, hiding pushes at once. */
export function installSyncHandlers() {
  if (_installed || typeof window === 'undefined') return;
  _installed = true;
  window.addEventListener('focus', () => { if (S.CLOUD) syncPull().catch(() => {}); });
  window.addEventListener('online', () => { if (S.CLOUD) checkConnectivity().catch(() => {}); });
  window.addEventListener('offline', () => { if (S.CLOUD) goOffline(); });
  const hide = () => {
    const publisher = document.body.classList.contains('editor-account');
    // Quitting while a push is owed: keep it on disk first, in case the page is gone before it lands.
    if (S.CLOUD && !publisher && S.cloudReady && _isCloud(S.PROJ_FILE) && !isViewer() && syncPending)
      _keepOwed(front.curCloudId(), JSON.parse(JSON.stringify(pushBody())));
    // The folder write has its own hide handler (store).
    if (S.CLOUD) syncFlush().catch(() => {});
    if (S.myLockCard) Promise.resolve().then(() => front.releaseLock(S.myLockCard)).catch(() => {});
  };
  document.addEventListener('visibilitychange', () => { if (document.visibilityState === 'hidden') hide(); });
  window.addEventListener('pagehide', hide);
}
