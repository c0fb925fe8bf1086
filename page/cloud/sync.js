// Cloud projects and the sync engine: the account's project list, the opening and
// creation of cloud projects, the delayed push of the open project, the owed push
// kept across an outage and a restart, the connectivity state, and the first
// project of an account (the demonstration project for a new author).
//
// Each page instance names itself to the service (`X-Vellora-Page`), which keeps what
// it served to that page. The page keeps its base: each record as last received or
// acknowledged (delta.js). A push sends only the records changed since that base, with
// the base value of each field edited here, and the answer carries what the service
// holds that differs: co-writers' edits, merged texts and conflict results, laid over
// the live state field by field. When another page's push changes the project, the
// event stream says so and this page fetches the changes. A page without a base (a
// folder copy opened at launch) sends the whole document once.
// A push that fails stays owed until one succeeds: its body is kept under `zemq:owed`
// (local storage, or IndexedDB when local storage has no room), so quitting while
// offline loses nothing and the next start sends it before the project is opened again.
import {
  S, flash, normCard, cardLabel, curProjType, afterLoad, refreshProjUI, lsRaw, lsPut, lsDel, spillLoad, render,
  render2, editor, openHist, noteRender, renderCardNotes, renderHist, histFmt, sanitizeHTML, asMarkup, api, apiBase,
  authHdr, curCloudId, setRole, isViewer, ask,
} from '../core/index.js';
import { makeBase, changesOf, commitSent, adoptChanges, applyChanges, LIST_PARTS } from './delta.js';
import { heldClaim, heldRelease, heldTrusted, heldRead, heldWrite, heldForgetAll, sessionStamp } from './held.js';
import { tr, applyLang } from '../chrome/index.js';
import { normChar, normObject, normTLE } from '../sheets/index.js';
import { releaseLock, releaseHeld } from './locks.js';
import { jumpToCard } from './jump.js';
import { keepCaret } from './caret.js';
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
const SPILL_WAIT = 30000; // at most, for IndexedDB's copy of what is owed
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
const _api = (m, p, b) => api(m, p, b);

/** This page instance's id, made at load: the service keeps what it served to each page. */
export const PAGE_ID = (() => {
  try { if (globalThis.crypto && crypto.randomUUID) return crypto.randomUUID(); } catch (_) { /* below */ }
  return 'pg-' + Date.now().toString(36) + '-' + Math.random().toString(36).slice(2, 12);
})();
// The open project's copy as last served, kept on this machine (held.js): `{id, user,
// page, session}` while this page instance holds it. Its requests go under the page id
// that copy was served to, so that the service's view of that page is that copy.
let _held = null;
let _loading = null; // the key of the cloud project being opened
const _pageOf = (id) => (_held && _held.id === String(id) ? _held.page : PAGE_ID);
// A project request: the page's id beside the session, and the body already as text.
// A kept push goes under the id of the page that made it (`page`).
const _projApi = (m, p, text, page = PAGE_ID) => api(m, p, undefined, {
  headers: { ...authHdr(), 'X-Vellora-Page': page }, ...(text !== undefined ? { body: text } : {}),
});

const _tag = () => Date.now().toString(36) + Math.random().toString(36).slice(2, 10);

// Writes what the base of the open project changed (`dirty`: part -> ids; null: all of
// it) to its kept copy, trusted once written if the base did not change meanwhile.
function _heldSave(dirty) {
  const h = _held;
  const base = _base;
  if (!h || !h.claimed || !base || base.key !== 'cloud:' + h.id || S.PROJ_FILE !== base.key) return;
  base.tag = _tag();
  heldWrite(h.user, h.id, base, { page: h.page, session: h.session, at: cloudBaseOf(base.key) }, dirty,
    (tag) => _base === base && base.tag === tag && _held === h);
}

// The records a change list names, part by part (a whole list: all of that part).
function _dirtyOf(changes, into = {}) {
  if (!changes || typeof changes !== 'object') return into;
  for (const [p] of LIST_PARTS) {
    const c = changes[p];
    if (!c) continue;
    const set = into[p] || (into[p] = new Set());
    if (Array.isArray(c)) {
      const b = _base && _base.lists[p];
      if (b && b.recs) for (const id of b.recs.keys()) set.add(id);
      for (const r of c) if (r && typeof r.id === 'string') set.add(r.id);
      continue;
    }
    for (const r of Array.isArray(c.put) ? c.put : []) if (r && typeof r.id === 'string') set.add(r.id);
    for (const id of Array.isArray(c.del) ? c.del : []) if (typeof id === 'string') set.add(id);
  }
  return into;
}

function _dirtyOfSent(sent, into = {}) {
  for (const [p, x] of Object.entries(sent && sent.lists ? sent.lists : {})) {
    if (!x.puts) continue;
    const set = into[p] || (into[p] = new Set());
    for (const id of x.puts.keys()) set.add(id);
    for (const id of x.del) set.add(id);
  }
  return into;
}
const _isCloud = (k) => typeof k === 'string' && k.startsWith('cloud:');
const _time = (t) => { const ms = t == null || t === '' ? NaN : Date.parse(t); return Number.isFinite(ms) ? ms : 0; };

/**
 * Has the service record its copy of `id` as what this page holds, before a copy made
 * from it elsewhere (the folder's, newer at launch) is pushed whole: what differs is then
 * this page's edit, not a stranger's copy.
 */
export async function syncServe(id) {
  await _projApi('GET', '/projects/' + encodeURIComponent(id), undefined, _pageOf(id));
}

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
  // What co-writers changed while this page could not hear of it.
  if (S.CLOUD && was === false) syncChanges();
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
// One record per account on this machine: cloud id -> {body, at}. It goes through the
// page's storage funnel, which keeps in IndexedDB what local storage has no room for.
// Bodies are held as their text, so a long book's entry is never serialised again to
// write another one. A project left while its push was owed has no other copy of its
// edits once another one opens.
// A change list is made against what the service served one page instance: its
// deletions and edits mean something only to that page's view there. So each record
// keeps the id of the page that made it, and is sent under it, after a restart too
// (under a new id, the service would put back every card the book deleted).

const _owedKey = () => OWED_KEY + (_ls('zemq:user') || '');
let _owedMem = { key: null, raw: null, map: new Map() }; // id -> {text, at, page}

const _pageIdOk = (v) => typeof v === 'string' && /^[A-Za-z0-9-]{1,64}$/.test(v);

function _owedMap() {
  const key = _owedKey();
  const raw = lsRaw(key);
  if (_owedMem.key === key && _owedMem.raw === raw) return _owedMem.map;
  const map = new Map();
  if (raw) {
    try {
      const o = JSON.parse(raw);
      if (o && typeof o === 'object' && !Array.isArray(o)) {
        for (const [id, e] of Object.entries(o))
          if (e && typeof e === 'object' && e.body && typeof e.body === 'object') {
            map.set(id, {
              text: JSON.stringify(e.body), at: e.at, page: _pageIdOk(e.page) ? e.page : PAGE_ID,
              tag: typeof e.tag === 'string' ? e.tag : null,
            });
          }
      }
    } catch (_) { /* unreadable: nothing owed */ }
  }
  _owedMem = { key, raw, map };
  return map;
}

function _owedWrite(map) {
  const key = _owedKey();
  if (!map.size) {
    lsDel(key);
    _owedMem = { key, raw: null, map };
    return;
  }
  const parts = [];
  for (const [id, e] of map) {
    parts.push(JSON.stringify(id) + ':{"body":' + e.text + ',"at":' + (Number(e.at) || 0) + ',"page":' + JSON.stringify(e.page || PAGE_ID)
      + (e.tag ? ',"tag":' + JSON.stringify(e.tag) : '') + '}');
  }
  const raw = '{' + parts.join(',') + '}';
  // A refusal by both stores raises the storage's own lasting warning.
  lsPut(key, raw);
  _owedMem = { key, raw: lsRaw(key), map };
}

function _owed(id) {
  const m = _owedMap();
  if (id === undefined) return m.size > 0;
  return m.get(String(id)) || null;
}

// The open project's state last kept, by its count of edits: a long book's body is
// neither built nor written again while nothing changed.
let _keptLive = null; // {id, edits}

function _keepOwed(id, text, edits, tag = null) {
  if (id == null) return;
  const m = _owedMap();
  m.set(String(id), { text, at: Date.now(), page: _pageOf(id), tag });
  _owedWrite(m);
  _keptLive = edits === undefined ? null : { id: String(id), edits };
}

const _keptAlready = (job) => !!_keptLive && _keptLive.id === String(job.id) && _keptLive.edits === job.edits && !!_owed(job.id);

// Forgets a kept push once one as new has landed (`at` missing: whatever is kept).
function _dropOwed(id, at) {
  const m = _owedMap();
  const e = m.get(String(id));
  if (!e || (at !== undefined && e.at !== at)) return;
  m.delete(String(id));
  _owedWrite(m);
}

// The live state of the open cloud project, kept on disk while its push is owed.
function _keepLive() {
  if (!syncPending || !_pushable()) return;
  const job = _job();
  if (_keptAlready(job)) return;
  const b = _bodyOf(job);
  if (!b.empty) _keepOwed(job.id, b.text, job.edits, b.tag);
}

// Sends the push kept for project `id`; true when sent, nothing is kept, or the
// service answered a refusal (said on screen, the push stays kept); false when the
// service could not be reached.
async function _flushOne(id) {
  const o = _owed(id);
  if (!o) return true;
  try {
    await _projApi('PUT', '/projects/' + encodeURIComponent(id), o.text, o.page);
    _dropOwed(id, o.at);
    _refusalClear(id);
    return true;
  } catch (e) {
    console.warn('[sync] poussée en attente', e);
    if (!e || !e.status) return false;
    if (e.status === 401) return false;
    // A former member's words are kept in the project by the service itself.
    if (e.status === 403 && e.data && e.data.kept) _dropOwed(id, o.at);
    _refused(id, e);
    return true;
  }
}

// Sends the pushes kept from earlier failures or an earlier run, except the open
// project's when its live state is loaded (that state is newer and goes with its own
// push). False when one could not be sent.
async function _flushOwed(exceptOpen = true) {
  const open = exceptOpen && S.cloudReady && _isCloud(S.PROJ_FILE) ? S.PROJ_FILE.slice(6) : null;
  for (const id of [..._owedMap().keys()]) {
    if (id === open) continue;
    // Laid over its kept copy when that project opens, and pushed from there.
    if ((!exceptOpen || _loading === 'cloud:' + id) && _resumable(id)) continue;
    if (!(await _flushOne(id))) return false;
  }
  return true;
}

// ---- lasting notices -------------------------------------------------------------
// A refused push and a conflict stay on screen until dealt with: a toast that fades in
// two seconds is not how anyone should learn that the service kept another text.

const _escT = (x) => String(x == null ? '' : x);
function _bar(id) {
  if (typeof document === 'undefined') return null;
  let el = document.getElementById(id);
  if (!el) {
    el = document.createElement('div');
    el.id = id;
    el.className = 'sync-notice';
    el.setAttribute('role', 'alert');
    el.setAttribute('translate', 'no');
    el.hidden = true;
    const after = document.getElementById('folderWarn') || document.getElementById('storeWarn');
    if (after) after.after(el);
    else (document.getElementById('top') || document.body).append(el);
  }
  return el;
}

const _refusals = new Map(); // cloud id -> text
function _projName(id) {
  const e = (S.CLOUDPROJ || []).find((x) => x && String(x.id) === String(id));
  return e && e.nom ? String(e.nom) : '';
}

function _refused(id, e) {
  const d = (e && e.data) || {};
  const name = _projName(id);
  let text;
  if (e.status === 403 && d.code === 'not_member') {
    text = tr('Tu ne fais plus partie de ce projet') + (name ? ' « ' + name + ' »' : '') + ' : '
      + tr(d.kept ? 'tes derniers textes y sont gardés comme versions de ses cartouches.' : 'le service refuse tes modifications ; elles restent conservées sur cet ordinateur.');
  } else {
    let why;
    if (e.status === 413 || d.code === 'too_large') why = tr('projet trop volumineux pour le service') + (d.detail ? ' (' + d.detail + ')' : '');
    else why = (d.error ? String(d.error) : 'HTTP ' + e.status) + (d.detail ? ' — ' + d.detail : '');
    text = tr('Le service refuse d’enregistrer ce projet') + (name ? ' « ' + name + ' »' : '') + ' : ' + why + '. '
      + tr('Ton travail est conservé sur cet ordinateur, rien n’est perdu ; il sera renvoyé à chaque modification.');
  }
  _refusals.set(String(id), '⚠ ' + text);
  _drawRefusals();
}

// The tick sends again what could not reach the service; a push the service refused
// goes again with the next edit, not every 30 s (a book too large would be sent whole
// each time to be refused again).
function _owesRetry() {
  const open = curCloudId();
  if (syncPending && !_refusals.has(String(open))) return true;
  for (const id of _owedMap().keys()) if (!_refusals.has(id) && id !== String(open)) return true;
  return false;
}

function _refusalClear(id) {
  if (_refusals.delete(String(id))) _drawRefusals();
}

function _drawRefusals() {
  const el = _bar('syncWarn');
  if (!el) return;
  el.textContent = [..._refusals.values()].join('\n');
  el.hidden = !_refusals.size;
}

const _conflicts = []; // {key, text, pid, cid}
const _dismissed = new Set(); // keys of the notices closed by their reader
function _when(at) {
  const ms = typeof at === 'number' ? at : Date.parse(at);
  return Number.isFinite(ms) ? histFmt(ms) : '';
}

// A value set aside, quoted in the notice that tells of it: nothing else shows it.
function _quotedValue(v) {
  if (v === undefined || v === null) return '';
  return ' « ' + (typeof v === 'string' ? v : JSON.stringify(v)) + ' »';
}

/**
 * The lasting notice of one conflict: `c` as a push answer gives it (`outcome` from the
 * pusher's side), a bell notification's fields (`mine`, what became of the reader's own
 * text), or a card deleted elsewhere that this page had written in (`outcome` "deleted").
 */
export function conflictNotice(c, pid = curCloudId(), fromBell = false) {
  if (!c || typeof c !== 'object') return;
  const other = c.other && typeof c.other === 'object' ? c.other : { by: c.by, at: c.at, self: c.self };
  const cid = c.id != null ? c.id : c.card_id;
  const key = [pid, cid, c.field || '', c.version_ts || other.at || '', c.outcome || c.mine || ''].join('|');
  if (_dismissed.has(key) || _conflicts.some((x) => x.key === key)) return;
  const title = c.title ? String(c.title) : tr('sans titre');
  const by = other.self === true ? tr('ton autre page') : other.by ? String(other.by) : tr('un co-auteur');
  const when = _when(other.at);
  const card = (c.part || 'json_data') === 'json_data';
  const outcome = fromBell ? c.mine : c.outcome;
  let text;
  if (outcome === 'deleted') {
    text = '⚠ « ' + title + ' » ' + tr('a été supprimée par un co-auteur pendant que tu l’écrivais : ton texte est gardé sur cette page et renvoyé au service.');
  } else if (outcome === 'restored' && !fromBell) {
    text = '⚠ « ' + title + ' » ' + tr('avait été supprimée par') + ' ' + by + ' ' + tr('pendant que tu l’écrivais : elle revient avec ton texte, et son auteur en est prévenu.');
  } else if (outcome === 'restored') {
    text = '⚠ « ' + title + ' » ' + tr('que tu avais supprimée revient :') + ' ' + by + ' ' + tr('y écrivait, et son texte y est gardé.');
  } else if (outcome === 'former_kept') {
    text = '⚠ ' + by + ' ' + tr('retiré du projet, a envoyé ses derniers textes : ils sont gardés dans l’historique des cartouches, marqués « copie en conflit ».');
  } else {
    text = '⚠ ' + tr('Conflit sur') + ' « ' + title + ' » ' + tr('avec') + ' ' + by + (when ? ' (' + when + ')' : '') + ' : ';
    const mineLost = fromBell ? outcome === 'yours_in_history' : outcome === 'kept_stored';
    if (fromBell && outcome !== 'yours_in_history' && outcome !== 'yours_kept') {
      text += tr('les deux textes sont gardés : l’autre est dans l’historique de la cartouche, marqué « copie en conflit ».');
    } else if (!card) {
      if (fromBell && mineLost) text += tr('sa valeur a pris la place de la tienne, que le service a mise de côté.');
      else text += tr(mineLost ? 'sa valeur est gardée, la tienne a été mise de côté par le service.' : 'ta valeur est gardée, la sienne a été mise de côté par le service.');
      if (c.set_aside !== undefined) text += ' ' + tr(mineLost ? 'Ta valeur :' : 'Sa valeur :') + _quotedValue(c.set_aside);
    } else if (fromBell && mineLost) {
      text += tr('son texte a pris la place du tien ; le tien est dans l’historique de la cartouche, marqué « copie en conflit ».');
    } else {
      text += tr(mineLost ? 'son texte est gardé ; le tien est dans l’historique de la cartouche, marqué « copie en conflit ».' : 'ton texte est gardé ; le sien est dans l’historique de la cartouche, marqué « copie en conflit ».');
    }
  }
  _conflicts.push({ key, text, pid, cid: card && cid ? cid : null });
  _drawConflicts();
}

function _drawConflicts() {
  const el = _bar('syncConflict');
  if (!el) return;
  el.textContent = '';
  for (const c of _conflicts) {
    const row = document.createElement('div');
    row.className = 'sync-row';
    const t = document.createElement('span');
    t.textContent = c.text;
    row.append(t);
    if (c.cid != null) {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'sync-hist';
      b.textContent = tr("📜 Voir l'historique");
      b.addEventListener('click', () => { _showHistory(c.pid, c.cid).catch((e) => console.warn('[sync]', e)); });
      row.append(b);
    }
    const x = document.createElement('button');
    x.type = 'button';
    x.className = 'sync-close';
    x.textContent = '×';
    x.title = tr('Fermer');
    x.addEventListener('click', () => {
      _dismissed.add(c.key);
      _conflicts.splice(_conflicts.indexOf(c), 1);
      _drawConflicts();
    });
    row.append(x);
    el.append(row);
  }
  el.hidden = !_conflicts.length;
}

async function _showHistory(pid, cid) {
  if (String(curCloudId()) !== String(pid)) {
    await jumpToCard(pid, cid);
    if (String(curCloudId()) !== String(pid)) return;
  }
  const i = S.beats.findIndex((c) => c && String(c.id) === String(cid));
  if (i < 0) { flash('cartouche introuvable'); return; }
  openHist(i);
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

// The open project's state, part by part (the arrays themselves, not copies).
function _doc() {
  return {
    json_data: S.beats, notes: S.NOTES, montages: S.MONTAGES, characters: S.PROJ_CHARS, objects: S.PROJ_OBJECTS,
    timeline: S.PROJ_TIMELINE, type: curProjType(), meta: S.PROJ_META, editor_access: S.EDITOR_ACCESS,
  };
}

const _whole = (d) => ({
  json_data: d.json_data, notes: d.notes, montages: d.montages, characters: d.characters, objects: d.objects,
  timeline: d.timeline, type: d.type, meta: d.meta, editor_access: d.editor_access,
});

/** The whole-document body of the open project. */
export function pushBody() {
  return _whole(_doc());
}

// What the page holds of the open cloud project as the service last confirmed it.
let _base = null; // {key, rev, lists, meta, type, editor_access}

/** The revision the open project's base is at, or null without a base. */
export function syncBaseRev() {
  return _base && _base.key === S.PROJ_FILE ? _base.rev : null;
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

// A push's address and state are taken when it is asked for (an opening changes the
// key right after); its body is made when it goes, after the push before it landed.
function _job() {
  const id = curCloudId();
  const key = 'cloud:' + id;
  return { id, key, doc: _doc(), base: _base && _base.key === key ? _base : null, edits: _editSeq, page: _pageOf(id) };
}

function _bodyOf(job) {
  if (job.base) {
    const { changes, sent } = changesOf(job.doc, job.base);
    // A flush goes out even with nothing to send: an empty change list costs the
    // service one small request and tells it this page still holds the project.
    const none = !Object.keys(changes).length;
    const empty = none && !job.always;
    return { text: empty ? '' : JSON.stringify({ delta: 1, base: job.base.rev, changes }), sent, empty, none, tag: job.base.tag || null };
  }
  return { text: JSON.stringify(_whole(job.doc)), sent: null, empty: false, tag: null };
}

// Pushes go one after the other: each is made against the base the one before it moved.
let _chain = Promise.resolve();

/**
 * Pushes the open project now. Answers true when pushed or skipped, false when the
 * push failed (it then stays owed, on disk too; the page goes offline when the service
 * could not be reached, and says why when it answered a refusal).
 */
export function syncPushCurrent(always = false) {
  if (!_pushable()) return Promise.resolve(true);
  const job = _job();
  job.always = !!always;
  const run = _chain.then(() => _push(job));
  _chain = run.catch(() => {});
  return run;
}

async function _push(job) {
  const open = () => S.PROJ_FILE === job.key;
  // The machine has no network: the push is kept on disk and the reconnection sends it.
  // Trying would only fail, after copying a long book's body into a request.
  const netDown = typeof navigator !== 'undefined' && navigator.onLine === false;
  if (netDown && _keptAlready(job)) {
    if (open()) syncPending = true;
    return false;
  }
  const b = _bodyOf(job);
  const { text, sent, tag } = b;
  // Offline, a push of nothing is neither tried nor kept.
  const empty = b.empty || (b.none && netDown);
  if (netDown && !empty) {
    if (open()) syncPending = true;
    _keepOwed(job.id, text, job.edits, tag);
    return false;
  }
  if (empty) {
    if (job.edits === _editSeq && open()) syncPending = false;
    _dropOwed(job.id);
    syncSet('ok');
    return true;
  }
  syncSet('pending');
  let r;
  try {
    r = await _projApi('PUT', '/projects/' + encodeURIComponent(job.id), text, job.page);
  } catch (e) {
    if (open()) syncPending = true;
    _keepOwed(job.id, text, job.edits, tag);
    // A refused token has signed out already: a signed-out page is not offline.
    if (e && e.status === 401) return false;
    // The service answered: it is there, and going offline would only loop.
    if (e && e.status) { _refused(job.id, e); return false; }
    if (S.CLOUD) goOffline();
    return false;
  }
  // What landed is no longer owed; an edit made meanwhile is, in memory.
  _dropOwed(job.id);
  _refusalClear(job.id);
  if (job.edits === _editSeq && open()) syncPending = false;
  if (r && open()) _setBase(job.key, r.updated_at);
  if (r && open() && S.cloudReady) _afterPush(job, sent, text, r);
  syncSet('ok');
  if (!online) goOnline();
  return true;
}

function _afterPush(job, sent, text, r) {
  let dirty = null;
  if (job.base) {
    if (_base !== job.base) return;
    commitSent(job.base, sent);
    dirty = _dirtyOfSent(sent);
  } else {
    if (r.rev == null) return;
    _base = { key: job.key, ...makeBase(JSON.parse(text)) };
  }
  const rev = Number(r.rev);
  if (Number.isFinite(rev)) _base.rev = rev;
  _adopt(r.changes, r.conflicts);
  _heldSave(dirty && _dirtyOf(r.changes, dirty));
}

/** Cancels the push delay and, in cloud mode, pushes at once (and the pushes kept for other projects). */
export async function syncFlush() {
  clearTimeout(syncTimer);
  syncTimer = null;
  if (!S.CLOUD) return;
  // The open project's state is taken now, before a caller (an opening) changes the key.
  // It goes whether or not a push is owed.
  const live = syncPushCurrent(true);
  await _flushOwed();
  await live;
}

// ---- what the service holds, laid over the page ------------------------------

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
  if (!S.CLOUD || !S.cloudReady || !_base || _base.key !== S.PROJ_FILE) return;
  // A push on its way lands first: its answer moves the base.
  await _chain;
  const base = _base;
  const key = S.PROJ_FILE;
  if (!base || base.key !== key || !S.cloudReady) return;
  let r;
  try {
    r = await _projApi('GET', '/projects/' + encodeURIComponent(key.slice(6)) + '/changes', undefined, _pageOf(key.slice(6)));
  } catch (_) {
    return;
  }
  if (_base !== base || S.PROJ_FILE !== key || !S.cloudReady || !r) return;
  // The service no longer knows what this page holds (its view made room for newer
  // ones): what the page owes goes first, then the project is read whole again.
  if (r.unserved) {
    await syncFlush();
    if (_base === base && S.PROJ_FILE === key) await cloudOpen(key.slice(6));
    return;
  }
  const rev = Number(r.rev);
  if (Number.isFinite(rev)) base.rev = Math.max(base.rev, rev);
  _adopt(r.changes, []);
  _heldSave(_dirtyOf(r.changes));
}

/** A `project_changed` event: another page's push changed the open project. */
export function syncChanged(ev) {
  if (!ev || ev.page === PAGE_ID || ev.page === _pageOf(ev.project_id) || !_base || _base.key !== S.PROJ_FILE) return;
  if (String(curCloudId()) !== String(ev.project_id)) return;
  const rev = Number(ev.rev);
  if (Number.isFinite(rev) && rev <= _base.rev) return;
  syncChanges();
}

// The text typed in the open card since its push, kept as a version before a conflict
// result replaces it.
function _keepTyped(card, stored) {
  if (!stored || typeof card.full !== 'string' || card.full === stored.full) return;
  const hist = Array.isArray(stored.hist) ? stored.hist : [];
  if (hist.some((v) => v && v.full === card.full)) return;
  if (!Array.isArray(card.hist)) card.hist = [];
  card.hist.unshift({ ts: Date.now(), full: card.full, notes: JSON.parse(JSON.stringify(card.notes || [])) });
}

function _adopt(changes, conflicts) {
  const list = Array.isArray(conflicts) ? conflicts.filter((c) => c && typeof c === 'object') : [];
  if (changes && typeof changes === 'object' && _base) {
    const hard = new Set(list.filter((c) => c.outcome === 'kept_stored').map((c) => (c.part || 'json_data') + '\u0000' + c.id));
    const selCard = S.sel != null ? S.beats[S.sel] || null : null;
    const histCard = S.histCard != null ? S.beats[S.histCard] || null : null;
    if (selCard && hard.has('json_data\u0000' + selCard.id)) {
      const put = changes.json_data && Array.isArray(changes.json_data.put) ? changes.json_data.put : [];
      _keepTyped(selCard, put.find((x) => x && x.id === selCard.id));
    }
    const doc = _doc();
    const out = adoptChanges(doc, _base, changes, (p, id) => hard.has(p + '\u0000' + id),
      (p, id) => p === 'json_data' && !!selCard && selCard.id === id);
    // A card deleted elsewhere while this page wrote in it stays here and goes again: said at once.
    for (const k of out.kept) {
      if (k.part === 'json_data') conflictNotice({ id: k.rec.id, title: k.rec.t, outcome: 'deleted', other: {} });
    }
    if (out.type) {
      const e = S.CLOUDPROJ.find((x) => 'cloud:' + x.id === S.PROJ_FILE);
      if (e) e.type = doc.type;
      S.CUR_TYPE = doc.type;
    }
    if (out.editor_access) S.EDITOR_ACCESS = doc.editor_access;
    _refresh(out, selCard, histCard);
    if (typeof document !== 'undefined') markGoneTiles(document.getElementById('list'));
  }
  for (const c of list) conflictNotice(c);
}

// Redraws what the adoption changed: the tiles, the list when its shape changed, and
// the open card without taking the caret from its writer.
function _refresh(out, selCard, histCard) {
  const cards = out.touched.filter((t) => t.part === 'json_data');
  const shape = out.removed.length || out.reordered.includes('json_data') || cards.some((t) => t.fields[0] === '*');
  if (selCard) { const i = S.beats.indexOf(selCard); S.sel = i >= 0 ? i : null; }
  if (histCard) { const i = S.beats.indexOf(histCard); S.histCard = i >= 0 ? i : null; }
  if (typeof document === 'undefined') return;
  const histTouched = histCard && cards.some((t) => t.rec === histCard);
  if (shape || histTouched || (histCard && S.histCard == null)) render();
  else if (cards.length) render2();
  if (out.touched.some((t) => t.part === 'notes')) { try { noteRender(); } catch (_) { /* the dock is not built */ } }
  if (selCard && S.sel == null) { editor(); return; }
  if (S.histCard != null) { if (histTouched) editor(); return; }
  const t = selCard && cards.find((x) => x.rec === selCard);
  if (t) _refreshOpen(selCard, t.fields);
}

function _refreshOpen(card, fields) {
  const pane = document.getElementById('editor');
  const ed = document.getElementById('e_full');
  if (!pane || !ed || !pane.contains(document.activeElement)) { editor(); return; }
  const ids = { t: 'e_t', x: 'e_x', s: 'e_s', p: 'e_p' };
  for (const f of fields) {
    if (ids[f]) {
      const el = document.getElementById(ids[f]);
      if (el && el !== document.activeElement) el.value = card[f] == null ? '' : card[f];
    } else if (f === 'full') {
      _patchRegion(ed, card.full || '');
    } else if (f === 'notes') {
      const notes = document.getElementById('cardNotesList');
      if (notes && !notes.contains(document.activeElement)) renderCardNotes();
    } else if (f === 'hist') {
      renderHist();
    }
  }
}

/** Marks the tiles of cards deleted elsewhere that this page keeps, open here, until written in. */
export function markGoneTiles(list) {
  const gone = _base && _base.key === S.PROJ_FILE ? _base.lists.json_data.gone : null;
  if (!list || !gone) return;
  for (const t of list.querySelectorAll('.card.gone')) t.classList.remove('gone');
  for (const id of gone) {
    const i = S.beats.findIndex((c) => c && c.id === id);
    const t = i >= 0 ? list.querySelector('.card[data-i="' + i + '"]') : null;
    if (!t) continue;
    t.classList.add('gone');
    t.title = tr('supprimée par le propriétaire : ton texte est gardé ici, et renvoyé si tu écris dedans');
  }
}

// The open card's text replaced while its writer's caret stays where it was among the
// same words, whatever changed before and after it.
function _patchRegion(ed, html) {
  keepCaret(ed, () => {
    ed.innerHTML = sanitizeHTML(asMarkup(html));
  });
}

// ---- list, opening, creation ---------------------------------------------------

function _entry(p) {
  return {
    id: p.id, nom: p.nom, role: p.role || 'owner', type: p.type || 'libre',
    catalogue: p.catalogue !== false, share_all: !!p.share_all, updated_at: p.updated_at == null ? null : p.updated_at,
  };
}

// The opening a pull decided on: the remembered project, else the first one listed.
async function _openFromList(still) {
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
}

let _opening = null; // { token, p }: the opening under way, for the session that asked it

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

// A kept push of `id` that can be laid over its kept copy: a change list made against
// that very copy, under its page id, in this session.
function _resumable(id) {
  const user = _ls('zemq:user') || '';
  const t = heldTrusted(user, id);
  if (!t || t.session !== sessionStamp(S.TOKEN)) return false;
  const o = _owed(id);
  if (!o) return true;
  if (o.tag !== t.tag || o.page !== t.page) return false;
  try { return JSON.parse(o.text).delta === 1; } catch (_) { return false; }
}

// Lets the kept copy of the project being left go to whichever page opens it next.
function _heldLeave(id, user) {
  if (_held && (_held.id !== String(id) || _held.user !== user)) {
    heldRelease(_held.user, _held.id);
    _held = null;
  }
}

// The opening from the copy kept on this machine: read from IndexedDB while the service
// says what changed since (under the page id it was served to). Null when there is no
// such copy, or it cannot be trusted: the project is then read whole.
async function _openHeld(id) {
  if (!_held || !_held.claimed || !_resumable(id)) return null;
  const user = _held.user;
  const t = heldTrusted(user, id);
  _held.page = t.page;
  if (!Number.isInteger(t.rev) || t.rev < 0) return null;
  // Everything changed after the copy's revision, also what an answer this page never
  // read (it went while a push was under way) had told it; asked while the copy is read.
  const changesP = _projApi('GET', '/projects/' + encodeURIComponent(id) + '/changes?since=' + t.rev, undefined, t.page);
  changesP.catch(() => {});
  let held = null;
  try { held = await heldRead(user, id); } catch (e) { console.warn('[held]', e); }
  let r = null;
  try { r = await changesP; } catch (_) { return null; }
  // The service no longer knows that page (a view forgotten): read whole.
  if (!held || held.head.tag !== t.tag || !r || typeof r !== 'object' || r.unserved || !r.changes) return null;
  const h = held.head;
  const doc = {
    ...(h.whole || {}), ...held.recs, meta: h.meta && typeof h.meta === 'object' ? h.meta : {},
    type: h.type, editor_access: Array.isArray(h.editor_access) ? h.editor_access : [], rev: h.rev, updated_at: h.at,
  };
  let owed = null;
  const o = _owed(id);
  if (o) { try { owed = JSON.parse(o.text).changes; } catch (_) { return null; } }
  return { doc, owed, changes: r.changes, rev: Number(r.rev) };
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
  clearTimeout(syncTimer);
  syncTimer = null;
  _base = null;
  const key = 'cloud:' + id;
  S.PROJ_FILE = key;
  _lsSet('zemq:cur', key);
  _loading = key;
  try {
    await _cloudOpen(id, key);
  } finally {
    if (_loading === key) _loading = null;
  }
}

async function _cloudOpen(id, key) {
  const user = _ls('zemq:user') || '';
  _heldLeave(id, user);
  if (_held) _held.session = sessionStamp(S.TOKEN);
  else {
    const h = { id: String(id), user, page: PAGE_ID, session: sessionStamp(S.TOKEN), claimed: false };
    _held = h;
    h.claimed = await heldClaim(user, id);
    if (S.PROJ_FILE !== key) return;
  }
  let project = null, err = null, fast = null;
  try {
    fast = await _openHeld(id);
    if (S.PROJ_FILE !== key) return;
    if (!fast) {
      if (_owed(id)) await _flushOne(id); // the kept edits are in what opens
      const r = await _projApi('GET', '/projects/' + encodeURIComponent(id), undefined, _pageOf(id));
      project = r && r.project && typeof r.project === 'object' ? r.project : null;
    }
  } catch (e) {
    err = e;
  }
  if (S.PROJ_FILE !== key) return;
  // The read-only view of a shared project holds the pile: a background open of
  // one's own project never replaces it (and nothing is pushed from it meanwhile).
  if (S.RO) { S.cloudReady = false; return; }
  if (fast) {
    const doc = fast.doc;
    const e = _fill(id, doc);
    S.cloudBase = null;
    _setBase(key, e && e.updated_at != null ? e.updated_at : doc.updated_at);
    const b = { key, ...makeBase(_doc(), doc.rev), tag: null };
    _base = b;
    // What was owed when the page went: laid over the copy it was made against, and
    // pushed as soon as the project is open.
    if (fast.owed) {
      const live = applyChanges(_doc(), fast.owed);
      for (const [p, st] of LIST_PARTS) S[st] = live[p];
      if (e && typeof live.type === 'string') e.type = live.type;
      S.EDITOR_ACCESS = live.editor_access;
      S.beats = S.beats.map(normCard);
    }
    if (Number.isFinite(fast.rev)) b.rev = Math.max(b.rev, fast.rev);
    _adoptOpening(fast.changes);
    S.cloudReady = true;
    _failedKey = null;
    _heldSave(_dirtyOf(fast.changes));
  } else if (project) {
    const e = _fill(id, project);
    S.cloudBase = null;
    _setBase(key, project.updated_at != null ? project.updated_at : e && e.updated_at);
    // A service that gives no revision knows only the whole-document push.
    _base = project.rev != null ? { key, ...makeBase(_doc(), project.rev) } : null;
    S.cloudReady = true;
    _failedKey = null;
    if (_base) _heldSave(null);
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
  if (fast && fast.owed) {
    syncPending = true;
    _editSeq += 1;
    syncPushCurrent().catch((e) => console.warn('[sync]', e));
  }
}

// What changed on the service since the kept copy, laid over the state being opened:
// no card is open yet, nothing is drawn (the load draws it all).
function _adoptOpening(changes) {
  const doc = _doc();
  const out = adoptChanges(doc, _base, changes);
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
  // opens holds those edits. A service out of reach keeps them for the reconnection.
  // What local storage had no room for is in IndexedDB, read at start-up: a long book
  // owed takes seconds to read back, and an owed record written before it is read
  // would leave the book out.
  await spillLoad(SPILL_WAIT);
  await _flushOwed(false);
  await syncPull();
  if (S.CLOUD && S.cloudBooting) _bootRetry();
  // Offline, the ping's reconnection sends what is owed.
  if (!syncTick) syncTick = setInterval(() => { if (S.CLOUD && online && _owesRetry()) syncFlush().catch(() => {}); }, TICK);
  if (!pingTick) pingTick = setInterval(() => { checkConnectivity().catch(() => {}); }, PING_EVERY);
}

// A start whose project list did not come (a service restarting) asks again soon, and
// then every 15 s, rather than wait for a focus that a desktop window may never get.
const BOOT_RETRY = [1000, 2000, 4000, 8000, 15000];
let _bootTimer = null;
function _bootRetry(n = 0) {
  clearTimeout(_bootTimer);
  const tok = S.TOKEN;
  _bootTimer = setTimeout(async () => {
    _bootTimer = null;
    if (!S.CLOUD || !S.cloudBooting || S.TOKEN !== tok) return;
    await syncPull().catch((e) => console.warn('[sync]', e));
    if (S.CLOUD && S.cloudBooting && S.TOKEN === tok) _bootRetry(n + 1);
  }, BOOT_RETRY[Math.min(n, BOOT_RETRY.length - 1)]);
}

/** Leaving cloud mode: the timers stop; an owed push stays owed, kept on disk for the next sign-in. */
export function syncStop() {
  _keepLive(); // called before the sign-out clears the open project
  // The session ends, and the service's views of its pages with it.
  const user = _held ? _held.user : _ls('zemq:user') || '';
  if (_held) heldRelease(_held.user, _held.id);
  _held = null;
  heldForgetAll(user);
  clearInterval(syncTick); syncTick = null;
  clearInterval(pingTick); pingTick = null;
  clearTimeout(syncTimer); syncTimer = null;
  clearTimeout(_bootTimer); _bootTimer = null;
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
    Promise.resolve().then(() => releaseHeld()).catch(() => {});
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
