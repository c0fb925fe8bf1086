// Cloud projects: the account's project list, the opening of a cloud project (from the
// copy kept on this machine when it can be trusted, else read whole), the fetch of what
// other pages changed in it, its creation, and the first project of an account (the
// demonstration project for a new author).
import {
  S, flash, esc, normCard, cardLabel, afterLoad, refreshProjUI, lsRead, lsPut, api, curCloudId, setRole, ask, isCloudFile,
} from '../core/index.js';
import { makeBase, adoptChanges, applyChanges, LIST_PARTS } from './delta.js';
import { heldClaim, heldRelease, heldTrusted, heldTake, heldPrefetch, sessionStamp } from './held.js';
import { tr, applyLang } from '../chrome/index.js';
import { normChar, normObject, normTLE } from '../sheets/index.js';
import { releaseLock } from './locks.js';
import { profileLoad } from './session.js';
import { PAGE_ID, eng, syncPending, setPending, pageOf, projApi, setBaseAt } from './engine.js';
import { owed, flushOne, resumable } from './owed.js';
import { conflictNotice } from './notices.js';
import { pushBody, heldSave, dirtyOf, syncFlush, syncPushCurrent, adopt } from './push.js';
import { histCame, histLater, tilesIn } from './histlater.js';

// The project open when the app last closed: the local boot that runs beside the session
// check rewrites the remembered key before the cloud list answers.
const LAST_OPEN = lsRead('zemq:cur');

const RELINK_WAIT = 3000; // at most, for the folder's relink at launch

let _bootstrapP = null;

/** Begins reading the kept copy of the cloud project open when the app last closed. */
export function heldEarly() {
  if (typeof LAST_OPEN !== 'string' || !isCloudFile(LAST_OPEN)) return;
  const user = lsRead('zemq:user') || '';
  if (user && lsRead('zemq:token')) heldPrefetch(user, LAST_OPEN.slice(6));
}

function _entry(p) {
  return {
    id: p.id, nom: p.nom, role: p.role || 'owner', type: p.type || 'libre',
    catalogue: p.catalogue !== false, share_all: !!p.share_all, updated_at: p.updated_at == null ? null : p.updated_at,
  };
}

// The opening a pull decided on: the remembered project, else the first one listed.
async function _openFromList(still) {
  S.cloudBooting = false;
  if (isCloudFile(S.PROJ_FILE) && !still) flash('accès au projet retiré');
  if (S.CLOUDPROJ.length) {
    const cur = lsRead('zemq:cur');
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
}

let _opening = null; // { token, p }: the opening under way, for the session that asked it

/** Pulls the project list and opens a project when one must be opened. */
export async function syncPull() {
  if (!S.CLOUD) return;
  let r;
  try {
    r = await api('GET', '/projects');
  } catch (_) {
    return;
  }
  const seen = new Set();
  S.CLOUDPROJ = (r && Array.isArray(r.projects) ? r.projects : []).filter((p) => p && p.id != null)
    .map(_entry).filter((e) => (seen.has(e.id) ? false : seen.add(e.id)));
  const id = curCloudId();
  const still = id != null && S.CLOUDPROJ.some((e) => e.id === id);
  if (S.cloudBooting || !isCloudFile(S.PROJ_FILE) || !still) {
    // One opening at a time: a pull that lands while another one's opening is under
    // way (a focus at start-up) would load the pile again under the writer's first click.
    if (_opening && _opening.token === S.TOKEN) return _opening.p;
    const o = { token: S.TOKEN, p: null };
    o.p = _openFromList(still).finally(() => { if (_opening === o) _opening = null; });
    _opening = o;
    return o.p;
  }
  const e = S.CLOUDPROJ.find((x) => x.id === id);
  setRole(e.role);
  refreshProjUI();
}

function _emptyState() {
  S.beats = []; S.NOTES = []; S.MONTAGES = []; S.PROJ_CHARS = []; S.PROJ_OBJECTS = []; S.PROJ_TIMELINE = [];
  S.EDITOR_ACCESS = []; S.PROJ_META = {};
}

// Lets the kept copy of the project being left go to whichever page opens it next.
function _heldLeave(id, user) {
  if (eng.held && (eng.held.id !== String(id) || eng.held.user !== user)) {
    heldRelease(eng.held.user, eng.held.id);
    eng.held = null;
  }
}

// The opening from the copy kept on this machine: read from IndexedDB while the service
// says what changed since (under the page id it was served to). Null when there is no
// such copy, or it cannot be trusted: the project is then read whole.
async function _openHeld(id) {
  if (!eng.held || !eng.held.claimed || !resumable(id)) return null;
  const user = eng.held.user;
  const t = heldTrusted(user, id);
  eng.held.page = t.page;
  if (!Number.isInteger(t.rev) || t.rev < 0) return null;
  // Everything changed after the copy's revision, also what an answer this page never
  // read (it went while a push was under way) had told it; asked while the copy is read.
  const changesP = projApi('GET', '/projects/' + encodeURIComponent(id) + '/changes?since=' + t.rev, undefined, t.page);
  changesP.catch(() => {});
  let held = null;
  try { held = await heldTake(user, id); } catch (e) { console.warn('[held]', e); }
  let r = null;
  try { r = await changesP; } catch (_) { return null; }
  // The service no longer knows that page (a view forgotten): read whole.
  if (!held || held.head.tag !== t.tag || !r || typeof r !== 'object' || r.unserved || !r.changes) return null;
  const h = held.head;
  const doc = {
    ...(h.whole || {}), ...held.recs, meta: h.meta && typeof h.meta === 'object' ? h.meta : {},
    type: h.type, editor_access: Array.isArray(h.editor_access) ? h.editor_access : [], rev: h.rev, updated_at: h.at,
  };
  let kept = null;
  const o = owed(id);
  if (o) { try { kept = JSON.parse(o.text).changes; } catch (_) { return null; } }
  return { doc, owed: kept, changes: r.changes, rev: Number(r.rev), histApart: held.histApart };
}

// The open project's state from a project document.
function _fill(id, project) {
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
  return e;
}

/** Opens cloud project `id`; ends in `afterLoad`. An answer for a project no longer open, or under the read-only view, is dropped. */
export async function cloudOpen(id) {
  if (syncPending) syncFlush().catch((e) => console.warn('[sync]', e));
  if (S.myLockCard) Promise.resolve().then(() => releaseLock(S.myLockCard)).catch(() => {});
  S.cloudReady = false;
  clearTimeout(eng.timer);
  eng.timer = null;
  eng.base = null;
  const key = 'cloud:' + id;
  S.PROJ_FILE = key;
  lsPut('zemq:cur', key, false);
  eng.loading = key;
  try {
    await _cloudOpen(id, key);
  } finally {
    if (eng.loading === key) eng.loading = null;
  }
}

async function _cloudOpen(id, key) {
  const user = lsRead('zemq:user') || '';
  _heldLeave(id, user);
  if (eng.held) eng.held.session = sessionStamp(S.TOKEN);
  else {
    const h = { id: String(id), user, page: PAGE_ID, session: sessionStamp(S.TOKEN), claimed: false };
    eng.held = h;
    h.claimed = await heldClaim(user, id);
    if (S.PROJ_FILE !== key) return;
  }
  let project = null, err = null, fast = null;
  try {
    fast = await _openHeld(id);
    if (S.PROJ_FILE !== key) return;
    if (!fast) {
      if (owed(id)) await flushOne(id); // the kept edits are in what opens
      const r = await projApi('GET', '/projects/' + encodeURIComponent(id), undefined, pageOf(id));
      project = r && r.project && typeof r.project === 'object' ? r.project : null;
    }
  } catch (e) {
    err = e;
  }
  if (S.PROJ_FILE !== key) return;
  // The read-only view of a shared project holds the pile: a background open of
  // one's own project never replaces it (and nothing is pushed from it meanwhile).
  if (S.RO) { S.cloudReady = false; return; }
  if (fast) _openFromHeld(id, key, fast);
  else if (project) _openRead(id, key, project);
  else {
    _emptyState();
    S.cloudReady = false;
    eng.failedKey = key;
    console.warn('[sync] ouverture', err);
    flash(tr('projet injoignable : ') + ((err && err.message) || tr('erreur')));
  }
  S.projDirty = false;
  // The versions are read once the tiles are in: the pile first.
  const tiles = fast ? tilesIn() : null;
  afterLoad();
  notLoadedUI();
  if (fast) histLater(tiles);
  if (fast && fast.owed) {
    setPending(true);
    eng.editSeq += 1;
    syncPushCurrent().catch((e) => console.warn('[sync]', e));
  }
}

// The opening from the kept copy, with what changed on the service since laid over it.
function _openFromHeld(id, key, fast) {
  const doc = fast.doc;
  const e = _fill(id, doc);
  S.cloudBase = null;
  setBaseAt(key, e && e.updated_at != null ? e.updated_at : doc.updated_at);
  const b = { key, ...makeBase(pushBody(), doc.rev), tag: null };
  // The cards came without their versions: read later (histlater.js).
  if (fast.histApart) b.histOwed = new Set(S.beats.map((c) => c.id));
  eng.base = b;
  // What was owed when the page went: laid over the copy it was made against, and
  // pushed as soon as the project is open.
  if (fast.owed) {
    const live = applyChanges(pushBody(), fast.owed);
    for (const [p, st] of LIST_PARTS) S[st] = live[p];
    if (e && typeof live.type === 'string') e.type = live.type;
    S.EDITOR_ACCESS = live.editor_access;
    S.beats = S.beats.map(normCard);
  }
  if (Number.isFinite(fast.rev)) b.rev = Math.max(b.rev, fast.rev);
  _adoptOpening(fast.changes);
  S.cloudReady = true;
  eng.failedKey = null;
  // A copy kept with the versions inside its cards is written again, versions apart.
  heldSave(fast.histApart ? dirtyOf(fast.changes) : null);
}

// The opening from the project as the service sent it whole.
function _openRead(id, key, project) {
  const e = _fill(id, project);
  S.cloudBase = null;
  setBaseAt(key, project.updated_at != null ? project.updated_at : e && e.updated_at);
  // A service that gives no revision knows only the whole-document push.
  eng.base = project.rev != null ? { key, ...makeBase(pushBody(), project.rev) } : null;
  S.cloudReady = true;
  eng.failedKey = null;
  if (eng.base) heldSave(null);
}

// What changed on the service since the kept copy, laid over the state being opened:
// no card is open yet, nothing is drawn (the load draws it all).
function _adoptOpening(changes) {
  const doc = pushBody();
  const out = adoptChanges(doc, eng.base, changes);
  histCame(eng.base, changes);
  for (const k of out.kept) {
    if (k.part === 'json_data') conflictNotice({ id: k.rec.id, title: k.rec.t, outcome: 'deleted', other: {} });
  }
  const e = S.CLOUDPROJ.find((x) => 'cloud:' + x.id === S.PROJ_FILE);
  if (out.type && e) e.type = doc.type;
  if (out.editor_access) S.EDITOR_ACCESS = doc.editor_access;
}

/**
 * Shows, while the open cloud project could not be opened, that it is not loaded
 * (no pile to edit, a retry); hides it otherwise. Run at the end of every load.
 */
export function notLoadedUI() {
  const off = !!(S.CLOUD && eng.failedKey && S.PROJ_FILE === eng.failedKey && !S.cloudReady);
  if (typeof document === 'undefined' || !document.body) return;
  document.body.classList.toggle('cloud-unloaded', off);
  const box = document.getElementById('cloudUnloaded');
  if (box) box.hidden = !off;
}

/** The retry of a cloud project that could not be opened. */
export function cloudRetry() {
  const id = curCloudId();
  if (!S.CLOUD || !id || !isCloudFile(S.PROJ_FILE)) return Promise.resolve();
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
    const r = await api('POST', '/projects', { nom, type: t, json_data: first, notes: [], montages: [], meta: m });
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

// ---- what other pages changed, fetched ------------------------------------------

let _pulling = null;
let _pullAgain = false;

/**
 * Fetches what the service holds of the open project that differs from what this page
 * was served, and adopts it. Calls during a fetch make one more after it.
 */
export function syncChanges() {
  if (_pulling) { _pullAgain = true; return _pulling; }
  _pulling = (async () => {
    do {
      _pullAgain = false;
      await _pullOnce();
    } while (_pullAgain);
  })().catch((e) => console.warn('[sync] changements', e)).finally(() => { _pulling = null; });
  return _pulling;
}

async function _pullOnce() {
  if (!S.CLOUD || !S.cloudReady || !eng.base || eng.base.key !== S.PROJ_FILE) return;
  // A push on its way lands first: its answer moves the base.
  await eng.chain;
  const base = eng.base;
  const key = S.PROJ_FILE;
  if (!base || base.key !== key || !S.cloudReady) return;
  let r;
  try {
    r = await projApi('GET', '/projects/' + encodeURIComponent(key.slice(6)) + '/changes', undefined, pageOf(key.slice(6)));
  } catch (_) {
    return;
  }
  if (eng.base !== base || S.PROJ_FILE !== key || !S.cloudReady || !r) return;
  // The service no longer knows what this page holds (its view made room for newer
  // ones): what the page owes goes first, then the project is read whole again.
  if (r.unserved) {
    await syncFlush();
    if (eng.base === base && S.PROJ_FILE === key) await cloudOpen(key.slice(6));
    return;
  }
  const rev = Number(r.rev);
  if (Number.isFinite(rev)) base.rev = Math.max(base.rev, rev);
  adopt(r.changes, []);
  heldSave(dirtyOf(r.changes));
}

/** A `project_changed` event: another page's push changed the open project. */
export function syncChanged(ev) {
  if (!ev || ev.page === PAGE_ID || ev.page === pageOf(ev.project_id) || !eng.base || eng.base.key !== S.PROJ_FILE) return;
  if (String(curCloudId()) !== String(ev.project_id)) return;
  const rev = Number(ev.rev);
  if (Number.isFinite(rev) && rev <= eng.base.rev) return;
  syncChanges();
}

// The first project of an account: the demonstration project for a new author.

const DEMO = [
  ['Bienvenue 👋', 'I', '[ÉCRIT]', ['Ceci est un projet de démonstration. Chaque bloc ci-dessous est une « cartouche » : une scène, un chapitre, une idée.', 'Clique une cartouche pour écrire dedans, glisse-les pour les réordonner, change leur statut.']],
  ['Poser tes idées', 'I', '[ESQUISSÉ]', ['Pas de page blanche : tu poses des blocs, tu les déplaces, et la structure de ton récit apparaît.']],
  ['Sections & statuts', 'I', '[À DÉVELOPPER]', ['Regroupe tes cartouches en sections (les en-têtes « Partie I / II »). La couleur indique l’avancement.']],
  ['Personnages & Univers', 'II', '[À DÉVELOPPER]', ['Dans la barre, le menu « Fiches » ouvre tes fiches personnages et ton univers — le socle de l’audit IA.']],
  ['Exporter', 'II', '[À AJOUTER]', ['Quand c’est prêt, « 📖 Exporter le livre » recolle tout dans l’ordre : EPUB, Word, PDF broché, ou la Bible complète.']],
  ['À toi de jouer ✍️', 'II', '[À AJOUTER]', ['Supprime ce projet quand tu veux (menu Projet → Supprimer) et crée le tien : menu Projet → Nouveau projet.']],
];

/** Creates and opens the demonstration project; true when the service created it. */
export async function seedDemoProject() {
  const nom = tr('Projet de démonstration');
  const cards = DEMO.map(([t, p, s, paras]) => normCard({ t: tr(t), p, s, full: paras.map((x) => '<p>' + esc(tr(x)) + '</p>').join('') }));
  const meta = { author: '', summary: tr('Projet de démonstration pour découvrir Vellora : structure par cartouches, sections, statuts, personnages, univers et export.'), genre: tr('Démo') };
  let id = null;
  try {
    const r = await api('POST', '/projects', { nom, type: 'libre', json_data: cards, notes: [], montages: [], meta });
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
      const user = lsRead('zemq:user') || '';
      const publisher = document.body.classList.contains('editor-account');
      if (user && lsRead('zemq:welcomed:' + user) == null && !publisher) {
        lsPut('zemq:welcomed:' + user, '1', false);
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
