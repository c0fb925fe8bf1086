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
import { api, apiBase, authHdr } from '../core/api.js';
import { curCloudId } from '../core/model.js';
import { setRole, isViewer } from '../core/roles.js';
import { ask } from '../core/hooks.js';
import { normChar, normObject, normTLE } from '../sheets/index.js';
import { releaseLock } from './locks.js';
import { setSignOutPush, profileLoad } from './session.js';
import { isSharedProject, lockableProject } from './project.js';

export { isSharedProject, lockableProject };

// The project open when the app last closed: the local boot that runs beside the session
// check rewrites the remembered key before the cloud list answers.
const LAST_OPEN = (() => { try { return localStorage.getItem('zemq:cur'); } catch (_) { return null; } })();

const PUSH_DELAY = 1500;
const TICK = 30000;
const PING_EVERY = 15000;
const PING_ABORT = 10000;
const RELINK_WAIT = 3000; // at most, for the folder's relink at launch
const OWED_KEY = 'zemq:owed:'; // followed by the account's address

let syncTimer = null;
let syncTick = null;
let pingTick = null;
let _bootstrapP = null;
let _editSeq = 0; // changes scheduled so far: a push clears the owed state only for what it carried
let _failedKey = null; // the cloud key whose opening failed, while it stays open
export let syncPending = false;
export let online = true;
let offlineWarned = false;
let _pingFails = 0;

const _ls = (k) => { try { return localStorage.getItem(k); } catch (_) { return null; } };
const _lsSet = (k, v) => { try { localStorage.setItem(k, v); return true; } catch (_) { return false; } };
const _lsDel = (k) => { try { localStorage.removeItem(k); } catch (_) { /* closed storage */ } };
const _api = (m, p, b) => api(m, p, b);
const _isCloud = (k) => typeof k === 'string' && k.startsWith('cloud:');
const _time = (t) => { const ms = t == null || t === '' ? NaN : Date.parse(t); return Number.isFinite(ms) ? ms : 0; };

// The service's `updated_at` that the live state of the open cloud project is based
// on: the folder mirror records it, so that the launch rule can tell whether the
// cloud copy changed since that file was written.
function _setBase(key, at) {
  if (at == null || at === '') return;
  const cur = S.cloudBase && S.cloudBase.key === key ? S.cloudBase.at : null;
  if (cur == null || _time(at) >= _time(cur)) S.cloudBase = { key, at: String(at) };
}

/** The cloud time the live state of `key` is based on, or null. */
export function cloudBaseOf(key) {
  return S.cloudBase && S.cloudBase.key === key ? S.cloudBase.at : null;
}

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
    await fetch(apiBase() + (_ls('zemq:authprefix') || '/api/auth') + '/me',
      { headers: authHdr(), signal: ctl ? ctl.signal : undefined, cache: 'no-store' });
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
  // A start made while the service was out of reach has no project open yet.
  if (S.CLOUD && S.cloudBooting) syncPull().catch((e) => console.warn('[sync]', e));
}

/** A new sign-in starts connected, with a fresh count of failed pings. */
export function resetConnectivity() {
  online = true;
  S.offline = false;
  offlineWarned = false;
  _pingFails = 0;
}

// ---- owed pushes kept on disk ------------------------------------------------
// One record per account on this machine: cloud id -> {body, at}. A project left
// while its push was owed has no other copy of its edits once another one opens.

const _owedKey = () => OWED_KEY + (_ls('zemq:user') || '');

function _owedAll() {
  try {
    const o = JSON.parse(_ls(_owedKey()) || 'null');
    return o && typeof o === 'object' && !Array.isArray(o) ? o : {};
  } catch (_) {
    return {};
  }
}

function _owed(id) {
  const o = _owedAll();
  if (id === undefined) return Object.keys(o).length > 0;
  const e = o[id];
  return e && typeof e === 'object' && e.body && typeof e.body === 'object' ? e : null;
}

function _keepOwed(id, body) {
  if (id == null) return;
  const o = _owedAll();
  o[id] = { body, at: Date.now() };
  _lsSet(_owedKey(), JSON.stringify(o));
}

// Forgets a kept push once one as new has landed (`at` missing: whatever is kept).
function _dropOwed(id, at) {
  const o = _owedAll();
  if (!o[id] || (at !== undefined && o[id].at !== at)) return;
  delete o[id];
  if (Object.keys(o).length) _lsSet(_owedKey(), JSON.stringify(o));
  else _lsDel(_owedKey());
}

// The live state of the open cloud project, kept on disk while its push is owed.
function _keepLive() {
  if (!syncPending || !_pushable()) return;
  _keepOwed(curCloudId(), JSON.parse(JSON.stringify(pushBody())));
}

// Sends the push kept for project `id`; true when sent or nothing is kept.
async function _flushOne(id) {
  const o = _owed(id);
  if (!o) { _dropOwed(id); return true; }
  try {
    await _api('PUT', '/projects/' + encodeURIComponent(id), o.body);
    _dropOwed(id, o.at);
    return true;
  } catch (e) {
    console.warn('[sync] poussée en attente', e);
    // A project this account can no longer write to will never take it.
    if (e && (e.status === 403 || e.status === 404)) { _dropOwed(id, o.at); return true; }
    return false;
  }
}

// Sends the pushes kept from earlier failures or an earlier run, except the open
// project's when its live state is loaded (that state is newer and goes with its own
// push). False when one could not be sent.
async function _flushOwed(exceptOpen = true) {
  const open = exceptOpen && S.cloudReady && _isCloud(S.PROJ_FILE) ? S.PROJ_FILE.slice(6) : null;
  for (const id of Object.keys(_owedAll())) {
    if (id === open) continue;
    if (!(await _flushOne(id))) return false;
  }
  return true;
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

// Whether the open project may be pushed now: cloud mode, a cloud id, loaded, not a
// viewer, not a publisher account nor its read-only view (that pile is another
// account's project).
function _pushable() {
  if (!S.CLOUD) return false;
  if (S.RO) return false;
  if (!curCloudId()) return false;
  if (_isCloud(S.PROJ_FILE) && !S.cloudReady) return false;
  if (isViewer()) return false;
  if (typeof document !== 'undefined' && document.body.classList.contains('editor-account')) return false;
  return true;
}

/** Marks a push owed and restarts the push delay (cloud mode only). */
export function syncSchedule() {
  if (!S.CLOUD) return;
  syncPending = true;
  _editSeq += 1;
  syncSet('pending');
  clearTimeout(syncTimer);
  syncTimer = setTimeout(() => { syncTimer = null; syncPushCurrent().catch((e) => console.warn('[sync]', e)); }, PUSH_DELAY);
}

/**
 * Pushes the open project now. Answers true when pushed or skipped, false when the
 * push failed (it then stays owed, on disk too, and the page goes offline).
 */
export async function syncPushCurrent() {
  if (!_pushable()) return true;
  const id = curCloudId();
  // Address and body are taken now: later edits go with a later push.
  const body = JSON.parse(JSON.stringify(pushBody()));
  const key = 'cloud:' + id;
  const edits = _editSeq;
  syncSet('pending');
  try {
    const r = await _api('PUT', '/projects/' + encodeURIComponent(id), body);
    // An edit made while this push was on its way is still owed.
    if (edits === _editSeq) {
      syncPending = false;
      _dropOwed(id);
    }
    if (r && S.PROJ_FILE === key) _setBase(key, r.updated_at);
    syncSet('ok');
    if (!online) goOnline();
    return true;
  } catch (e) {
    syncPending = true;
    _keepOwed(id, body);
    // A refused token has signed out already: a signed-out page is not offline.
    if (S.CLOUD && !(e && e.status === 401)) goOffline();
    return false;
  }
}

/** Cancels the push delay and, in cloud mode, pushes at once (and the pushes kept for other projects). */
export async function syncFlush() {
  clearTimeout(syncTimer);
  syncTimer = null;
  if (!S.CLOUD) return;
  // The open project's body is taken now, before a caller (an opening) changes the key.
  const live = syncPushCurrent();
  await _flushOwed();
  await live;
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
  const id = curCloudId();
  const still = id != null && S.CLOUDPROJ.some((e) => e.id === id);
  if (S.cloudBooting || !_isCloud(S.PROJ_FILE) || !still) {
    S.cloudBooting = false;
    if (_isCloud(S.PROJ_FILE) && !still) flash('accès au projet retiré');
    if (S.CLOUDPROJ.length) {
      const cur = _ls('zemq:cur');
      const pick = S.CLOUDPROJ.find((e) => 'cloud:' + e.id === cur)
        || S.CLOUDPROJ.find((e) => 'cloud:' + e.id === LAST_OPEN) || S.CLOUDPROJ[0];
      // The remembered folder is relinked at start-up beside the session check: a launch
      // lets that short step end first, so that the folder copy takes part in the choice.
      const folder = ask('cloud.launch');
      if (folder) await Promise.race([folder.relinked(), new Promise((r) => setTimeout(r, RELINK_WAIT))]);
      if (folder && folder.linked()) await folder.open(pick.id);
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

/** Opens cloud project `id`; ends in `afterLoad`. An answer for a project no longer open, or under the read-only view, is dropped. */
export async function cloudOpen(id) {
  if (syncPending) syncFlush().catch((e) => console.warn('[sync]', e));
  if (S.myLockCard) Promise.resolve().then(() => releaseLock(S.myLockCard)).catch(() => {});
  S.cloudReady = false;
  clearTimeout(syncTimer);
  syncTimer = null;
  const key = 'cloud:' + id;
  S.PROJ_FILE = key;
  _lsSet('zemq:cur', key);
  let project = null, err = null;
  try {
    if (_owed(id)) await _flushOne(id); // the kept edits are in what opens
    const r = await _api('GET', '/projects/' + encodeURIComponent(id));
    project = r && r.project && typeof r.project === 'object' ? r.project : null;
  } catch (e) {
    err = e;
  }
  if (S.PROJ_FILE !== key) return;
  // The read-only view of a shared project holds the pile: a background open of
  // one's own project never replaces it (and nothing is pushed from it meanwhile).
  if (S.RO) { S.cloudReady = false; return; }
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
    S.cloudBase = null;
    _setBase(key, project.updated_at != null ? project.updated_at : e && e.updated_at);
    S.cloudReady = true;
    _failedKey = null;
  } else {
    _emptyState();
    S.cloudReady = false;
    _failedKey = key;
    console.warn('[sync] ouverture', err);
    flash(tr('projet injoignable : ') + ((err && err.message) || tr('erreur')));
  }
  S.projDirty = false;
  afterLoad();
  notLoadedUI();
}

/**
 * Shows, while the open cloud project could not be opened, that it is not loaded
 * (no pile to edit, a retry); hides it otherwise. Run at the end of every load.
 */
export function notLoadedUI() {
  const off = !!(S.CLOUD && _failedKey && S.PROJ_FILE === _failedKey && !S.cloudReady);
  if (typeof document === 'undefined' || !document.body) return;
  document.body.classList.toggle('cloud-unloaded', off);
  const box = document.getElementById('cloudUnloaded');
  if (box) box.hidden = !off;
}

/** The retry of a cloud project that could not be opened. */
export function cloudRetry() {
  const id = curCloudId();
  if (!S.CLOUD || !id || !_isCloud(S.PROJ_FILE)) return Promise.resolve();
  return cloudOpen(id);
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

/** Shows the welcome bar under the header, translated in place. */
export function showWelcome() {
  const bar = document.getElementById('welcomeBar');
  if (!bar) return;
  bar.hidden = false;
  applyLang(bar);
}

/** Hides the welcome bar (its button). */
export function dismissWelcome() {
  const bar = document.getElementById('welcomeBar');
  if (bar) bar.hidden = true;
}

/** The one first-project flight: every caller during it shares it; it never fails. */
export function ensureFirstProject() {
  if (_bootstrapP) return _bootstrapP;
  _bootstrapP = (async () => {
    try {
      if (S.CLOUD && S.CLOUDPROJ.length) { await cloudOpen(S.CLOUDPROJ[0].id); return; }
      // A publisher account is known only once the profile has answered.
      await Promise.resolve(profileLoad()).catch(() => {});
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

/** Entering cloud mode: the kept pushes first, then the list and a project, then the intervals. */
export async function syncStart() {
  installSyncHandlers();
  resetConnectivity();
  _failedKey = null;
  setSignOutPush({ owed: () => syncPending || _owed(), flush: syncFlush });
  syncSet('pending');
  // Kept from a failure or an earlier run: sent before anything is opened, so what
  // opens holds those edits. A service out of reach keeps them for the 30 s tick.
  await _flushOwed(false);
  await syncPull();
  if (!syncTick) syncTick = setInterval(() => { if (S.CLOUD && (syncPending || _owed())) syncFlush().catch(() => {}); }, TICK);
  if (!pingTick) pingTick = setInterval(() => { checkConnectivity().catch(() => {}); }, PING_EVERY);
}

/** Leaving cloud mode: the timers stop; an owed push stays owed, kept on disk for the next sign-in. */
export function syncStop() {
  _keepLive(); // called before the sign-out clears the open project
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
    // Quitting while a push is owed: keep it on disk first, in case the page is gone before it lands.
    _keepLive();
    // The folder write has its own hide handler (store).
    if (S.CLOUD) syncFlush().catch(() => {});
    if (S.myLockCard) Promise.resolve().then(() => releaseLock(S.myLockCard)).catch(() => {});
  };
  document.addEventListener('visibilitychange', () => { if (document.visibilityState === 'hidden') hide(); });
  window.addEventListener('pagehide', hide);
  const ok = document.getElementById('welcomeOk');
  if (ok) ok.addEventListener('click', dismissWelcome);
  const retry = document.getElementById('cloudRetryBtn');
  if (retry) retry.addEventListener('click', () => { cloudRetry().catch((e) => console.warn('[sync]', e)); });
}

/** The sync button's action (the button stays hidden): push, pull, say it is up to date. */
export async function syncNow() {
  await syncFlush();
  await syncPull();
  syncSet('ok');
  flash('☁ à jour');
}
