// Project lifecycle and page start-up: the start-up sequence, the boot of the local
// project list, opening and switching projects, the one common end of every load
// (afterLoad), and the header that names the open project.
// The local boot asks for served script files under projets/ (an index and one file
// per project) through script elements. The desktop host serves none (it answers every
// path with the page itself), nor does the service beside its page: there no request is
// made, the "missing" paths are taken at once and the local projects come from local
// storage. Elsewhere the answers arrive later, through load and
// error events: each request carries a sequence number and an answer for a request that
// a later load has superseded is dropped. A request is made only once the page has
// loaded: each answer is the whole page, and waiting for two of them in a row held the
// page's load event back by far more than the page itself took.
import { S } from './state.js';
import { normCard, cardsSame, SEED, DEFAULT_FILE, curProjType, isDiskFile, isCloudFile, curCloudId, roleForFile, isScript } from './model.js';
import { flash, toggleMenu } from './kit.js';
import { esc } from './text.js';
import { lsPut, lsDel, lsGetKept, lsClear, OVR, dirtyUI, spillLoad, projFlush, ovrCards, pileLeaving, versionsLater } from './storage.js';
import { lsRead } from './lsread.js';
import { render, addOwedAfterLoad } from './pile.js';
import { editor } from './editor.js';
import { replacePile } from './replace.js';
import { notesLoad } from './versions.js';
import { setRole } from './roles.js';
import { emit, on, ask, action, guarded } from './hooks.js';
import { tr } from './lang.js';
import { $ } from './dom.js';
import { servedApi } from './api.js';

/** Build stamp: build date, " · ", version label. */
export const TESSARA_BUILD = typeof __BUILD_STAMP__ !== 'undefined' ? __BUILD_STAMP__ : '';

const DEFAULT_ENTRY = () => ({ name: 'Nouveau projet', file: DEFAULT_FILE });

/**
 * The desktop edition, with its folder store, except for the page the cloud service
 * serves at /app/ to a browser (it carries the service's address in its head): there
 * no folder of the desktop's exists nor is asked for.
 */
export const isDesktopApp = () => !servedApi();
/** The web edition's branches never act here. */
export const isSaaS = () => false;

// ---- Served files through script elements

let _reqSeq = 0;
let _indexReq = 0; // sequence number of the index request that counts
let _loadReq = 0; // sequence number of the project request that counts
const _reqs = new Map(); // script element -> { seq, answered }

/**
 * The served path holds the page itself on the desktop; as a script it is a syntax
 * error that says nothing but "absent", so it is kept off the error reports.
 */
export function quietServedErrors() {
  const base = new URL('projets/', location.href).href;
  window.addEventListener('error', (e) => {
    if (typeof e.filename === 'string' && e.filename.startsWith(base)) e.preventDefault();
  });
}

const _loaded = () => (document.readyState === 'complete'
  ? Promise.resolve()
  : new Promise((resolve) => window.addEventListener('load', resolve, { once: true })));

function _serve(src, seq, missing) {
  // Where nothing is served beside the page (see below), every answer would be the whole
  // page again: the missing path is taken without asking.
  _loaded().then(() => (_noServedFolder() ? missing() : _append(src, seq, missing)));
}

function _append(src, seq, missing) {
  const el = document.createElement('script');
  const req = { seq, answered: false };
  _reqs.set(el, req);
  const done = () => {
    _reqs.delete(el);
    el.remove();
    if (!req.answered) missing();
  };
  el.addEventListener('load', done);
  el.addEventListener('error', done);
  el.src = src;
  document.head.append(el);
}

// The request whose script is running now, or null when called from elsewhere.
function _currentReq() {
  const el = document.currentScript;
  return (el && _reqs.get(el)) || null;
}

// ---- Local boot

// The page inside the program, or served by the cloud service, has no projets/ beside
// it: there the built-in start is the expected one and is not reported as missing.
const _noServedFolder = () => (location.protocol !== 'http:' && location.protocol !== 'https:') || !!servedApi();

const SPILL_WAIT = 30000; // at most, for IndexedDB's copy of the list and the piles

/** Starts the local boot: the served index, else the stored list. */
export function bootProjects() {
  const seq = ++_reqSeq;
  _indexReq = seq;
  // Values kept in IndexedDB (those local storage refused) are read before any list
  // or pile is. A long book takes seconds to read back on a busy machine: opened
  // without it, its project would come up empty.
  spillLoad(SPILL_WAIT).then(() => _serve('projets/index.js', seq, () => {
    if (seq !== _indexReq) return;
    const stored = lsGetKept('zemq:idx');
    const has = Array.isArray(stored) && stored.length > 0;
    S.PROJ_LIST = has ? stored : [DEFAULT_ENTRY()];
    S.indexDirty = has;
    if (!_noServedFolder()) flash('⚠ projets/index.js introuvable');
    bootCurrent();
  }));
}

/** Callback of the served index. */
export function PROJETS(list) {
  const req = _currentReq();
  if (req) {
    if (req.seq !== _indexReq) return;
    req.answered = true;
  }
  const kept = (Array.isArray(list) ? list : [])
    .filter((e) => e && e.name && e.file)
    .map((e) => ({ name: String(e.name), file: String(e.file) }));
  const stored = lsGetKept('zemq:idx');
  if (Array.isArray(stored) && stored.length) {
    if (JSON.stringify(stored) === JSON.stringify(kept)) {
      lsDel('zemq:idx');
      S.PROJ_LIST = kept;
      S.indexDirty = false;
    } else {
      S.PROJ_LIST = stored;
      S.indexDirty = true;
    }
  } else {
    S.PROJ_LIST = kept.length ? kept : [DEFAULT_ENTRY()];
    S.indexDirty = false;
  }
  bootCurrent();
}

/** Opens the remembered local project, else the first listed one. */
export function bootCurrent() {
  // Signed in, the cloud boot owns the pile: a served index answering late must not
  // open a local project over the cloud one (the cloud boot flag is already down then).
  if (S.cloudBooting || S.CLOUD) return;
  if (!S.PROJ_LIST.length) return;
  const held = lsRead('zemq:cur');
  let k = held;
  if (!S.PROJ_LIST.some((e) => e && e.file === k)) k = S.PROJ_LIST[0].file;
  loadProject(k);
  // A stored sign-in that has not opened (yet, or the service was out of reach) keeps
  // the cloud project it had open for when it does.
  if (k !== held && isCloudFile(held) && S.TOKEN) lsPut('zemq:cur', held, false);
}

/** Opens a project by its key (a local key or a cloud key). */
export function loadProject(key) {
  if (isCloudFile(key)) {
    const source = ask('project.source');
    if (!source) { flash('projet introuvable'); return; }
    Promise.resolve().then(() => source.open(key.slice(6))).catch((e) => console.error('[projet] ouverture cloud', e));
    return;
  }
  emit('project:leaving', { key });
  // The project being left takes its owed overlay with it.
  projFlush();
  pileLeaving(S.PROJ_FILE, key);
  S.PROJ_FILE = key;
  lsPut('zemq:cur', key, false);
  refreshProjUI();
  const seq = ++_reqSeq;
  _loadReq = seq;
  _serve('projets/' + key, seq, () => {
    // A later load (local, cloud or folder) owns the pile now.
    if (seq !== _loadReq || S.PROJ_FILE !== key) return;
    // A long pile is read from IndexedDB: a later load may own the pile by then.
    ovrCards(key, lsGetKept).then((ovr) => {
      if (seq === _loadReq && S.PROJ_FILE === key) _takeStored(key, ovr);
    });
  });
}

function _takeStored(key, ovr) {
  if (Array.isArray(ovr) && ovr.length) {
    S.beats = ovr.map(normCard);
    S.projDirty = true;
    // Without a served folder (the desktop window) the stored pile is the expected case.
    if (!_noServedFolder()) flash('version locale (fichier absent de projets/)');
  } else if (key === DEFAULT_FILE) {
    // Normalised so that versions and notes work on the starter card too.
    S.beats = SEED.map((c) => normCard({ ...c }));
    S.projDirty = false;
    if (!_noServedFolder()) flash('⚠ projets/ introuvable — version embarquée');
  } else {
    S.beats = [normCard({ t: 'Nouvelle cartouche' })];
    S.projDirty = true;
  }
  afterLoad();
}

/** Callback of a served project file. */
export function PROJET(file, cards) {
  if (file !== S.PROJ_FILE) return;
  const req = _currentReq();
  if (req) {
    if (req.seq !== _loadReq) return;
    req.answered = true;
  }
  const fromFile = (Array.isArray(cards) ? cards : []).map(normCard);
  const seq = _loadReq;
  ovrCards(file, lsGetKept).then((ovr) => {
    if (seq === _loadReq && S.PROJ_FILE === file) _takeServed(file, fromFile, ovr);
  });
}

function _takeServed(file, fromFile, ovr) {
  if (Array.isArray(ovr) && ovr.length) {
    if (cardsSame(ovr, fromFile)) {
      lsDel(OVR(file));
      S.beats = fromFile;
      S.projDirty = false;
    } else {
      S.beats = ovr.map(normCard);
      S.projDirty = true;
      flash('modifs locales — 💾 pour écrire le fichier');
    }
  } else {
    S.beats = fromFile;
    S.projDirty = false;
  }
  afterLoad();
}

/** The header selector's action; nothing when the key is already open. */
export function switchProject(key) {
  if (key === S.PROJ_FILE) return;
  loadProject(key);
  emit('project:switched', { key });
}

// ---- The common end of every load

let _drawn = false;

/** Ends every project load: state reset, role, what the features load, views and header. */
export function afterLoad() {
  try { document.body.classList.remove('cloud-booting'); } catch (_) { /* no body yet */ }
  // From here the live state is this key's: the folder write may serialise it.
  S.loadedKey = S.PROJ_FILE;
  pileLeaving(null, null);
  const key = S.PROJ_FILE;
  replacePile(S.beats, () => {
    S.delUndo = [];
    S.CUR_TYPE = curProjType();
    setRole(roleForFile(S.PROJ_FILE));
    // Cloud and folder projects bring their sheets, montages and meta with their pile.
    const ownLoader = isCloudFile(key) || isDiskFile(key);
    if (!S.CLOUD && !ownLoader) {
      const e = S.PROJ_LIST.find((p) => p && p.file === key);
      const m = e && e.meta;
      S.PROJ_META = m && typeof m === 'object' && !Array.isArray(m) ? m : {};
    }
    // Each listener is on its own: one that fails does not keep the pile from being drawn.
    emit('project:loading', { key, ownLoader });
    S.secFold = {};
    document.body.classList.toggle('script-type', isScript());
  });
  refreshProjUI();
  if (!_drawn && S.beats.length) {
    // The first pile on screen, for the start-up measures of bench/pile.
    _drawn = true;
    requestAnimationFrame(() => setTimeout(() => performance.mark('vellora:pile'), 0));
  }
  notesLoad();
  emit('project:loaded', { key });
  addOwedAfterLoad();
  versionsLater();
}

// ---- Header

const _mmMark = (meta) => (meta && meta.mindmap && !meta.mindmap.deployed ? ' · 🧭' : '');

/** Selector, title and window title of the open project; then the user label. */
export function refreshProjUI() {
  const sel = $('projSel');
  const key = S.PROJ_FILE;
  let rows;
  let name = null;
  if (S.CLOUD) {
    rows = (S.CLOUDPROJ || []).map((p) => ['cloud:' + p.id, p.nom, p.meta]);
  } else {
    rows = (S.PROJ_LIST || []).filter(Boolean).map((e) => [e.file, e.name, e.meta]);
    // A folder project has no list entry: the folder store keeps its display name.
    if (isDiskFile(key)) name = S._dsOpenName || null;
  }
  for (const [v, n] of rows) if (v === key) name = n;
  // The open folder project heads the list, chosen, so the selector names what is open.
  if (!S.CLOUD && isDiskFile(key) && name && !rows.some(([v]) => v === key)) rows = [[key, '📁 ' + name, null], ...rows];
  if (sel) {
    sel.innerHTML = rows
      .map(([v, n, m]) => '<option value="' + esc(v) + '"' + (v === key ? ' selected' : '') + ' translate="no">'
        + esc(String(n == null ? '' : n) + _mmMark(m)) + '</option>')
      .join('');
    if (!rows.some(([v]) => v === key)) sel.selectedIndex = -1;
  }
  // Under the read-only view the title is the shared project's, not the open one's.
  if (name != null && name !== '' && !S.RO) {
    const t = $('projTitle');
    if (t) t.textContent = name;
    document.title = name + ' — Vellora';
  }
  updateUserWho();
  dirtyUI();
}

/** The user label (signed in only) and the cloud-project body classes. */
export function updateUserWho() {
  const w = $('userWho');
  if (w) {
    // A stored sign-in being checked names its account from the first paint, so that
    // the title beside it does not move when the check answers.
    if (S.CLOUD || document.documentElement.classList.contains('has-tok')) {
      const who = (lsRead('zemq:pseudo') || '').trim() || lsRead('zemq:user') || '';
      w.textContent = who + ' · ';
    } else {
      w.textContent = '';
    }
  }
  const cid = curCloudId();
  const b = document.body;
  b.classList.toggle('cloud-proj', !!(S.CLOUD && cid));
  b.classList.toggle('own-cloud', !!(S.CLOUD && cid && S.curRole === 'owner'));
  refreshProjResume();
}

/** The project summary beside the title. */
export function refreshProjResume() {
  const el = $('projResume');
  if (!el) return;
  const open = !!(S.PROJ_FILE || curCloudId());
  const sum = open && S.PROJ_META && typeof S.PROJ_META.summary === 'string' ? S.PROJ_META.summary.trim() : '';
  el.innerHTML = sum ? '<b>' + esc(tr('Résumé')) + '</b> <span translate="no">' + esc(sum) + '</span>' : '';
  el.style.cursor = document.body.classList.contains('editor-account') ? 'default' : 'pointer';
}

// Header controls name their action as "<area>.<function>" in data-act; the areas are
// the front doors the composition root lists, which checks every name at start.
function _act(spec, arg) {
  if (spec.startsWith('#')) {
    const el = $(spec.slice(1));
    if (el) el.click();
    return;
  }
  const f = action(spec);
  const args = arg === undefined ? [] : [arg === 'true' ? true : arg === 'false' ? false : arg];
  Promise.resolve()
    .then(() => f(...args))
    .catch((e) => console.error('[entête] ' + spec, e));
}

/** Binds the header's commands, menus and selectors. */
export function bindHeader() {
  const top = $('top');
  if (!top) return;
  updateUserWho();
  top.addEventListener('click', (e) => {
    const mb = e.target.closest('.mbtn');
    if (mb && top.contains(mb)) {
      toggleMenu(mb);
      return;
    }
    const a = e.target.closest('[data-act]');
    if (a && top.contains(a)) _act(a.dataset.act, a.dataset.arg);
  });
  top.addEventListener('change', (e) => {
    const t = e.target;
    if (t.id === 'projSel') switchProject(t.value);
    else if (t.dataset && t.dataset.change) {
      const f = action(t.dataset.change);
      Promise.resolve().then(() => f(e)).catch((err) => console.error('[import]', err));
    }
  });
}

// ---- Start-up: the steps the entry script lists

// One start-up step that throws (or rejects) is reported with its name; the page goes on.
const _step = (name, fn) => guarded('[démarrage] ' + name, fn);

/** Runs the page's start-up sequence, once, from the entry script's list of [name, step]. */
export function startPage(steps) {
  for (const [name, fn] of steps) _step(name, fn);
}

/** Page globals that served files, support messages and the console rely on. */
export function pageGlobals() {
  window.TESSARA_BUILD = TESSARA_BUILD;
  window.TESSARA_FORCE_SAAS = false;
  window.PROJETS = PROJETS;
  window.PROJET = PROJET;
  window.tessaraReset = tessaraReset;
  console.log('%cTessara build ' + TESSARA_BUILD, 'color:#c8f24e;font-weight:700');
}

/**
 * The header wraps onto more lines in a narrow window: the column and the format bar
 * that stick under it follow its real height.
 */
export function trackHeader() {
  const top = $('top');
  if (!top) return;
  const set = () => document.documentElement.style.setProperty('--htop', Math.round(top.getBoundingClientRect().height) + 'px');
  // The observer's first report comes with the first frame, laid out once; a measure
  // here would force a layout of the page before it has loaded.
  if (typeof ResizeObserver === 'function') new ResizeObserver(set).observe(top);
  else set();
  // Once something has scrolled beneath the header, its blur stays on.
  const scrolled = () => {
    if (window.scrollY <= 0) return;
    document.documentElement.classList.add('scrolled');
    window.removeEventListener('scroll', scrolled);
  };
  window.addEventListener('scroll', scrolled, { passive: true });
  scrolled();
}

/** A language switch rebuilds the open views: their texts are pieces put together. */
export function followLanguage() {
  on('lang:changed', () => {
    _step('liste', render);
    _step('éditeur', editor);
    _step('entête', refreshProjUI);
  });
}

/**
 * The header and the workspace beneath the splash are laid out from the frame after
 * the splash's first, and then in pieces as the pile comes in, never all at once
 * when the writer leaves the splash.
 */
export function workspaceReady() {
  const wsReady = () => requestAnimationFrame(() => setTimeout(() => document.documentElement.classList.add('ws-ready'), 0));
  if (document.readyState === 'complete') wsReady();
  else window.addEventListener('load', wsReady, { once: true });
}

/** Console reset command: clears the whole local storage and reloads. */
export function tessaraReset() {
  lsClear().finally(() => location.reload());
}
