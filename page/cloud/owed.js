// Owed pushes kept on disk. A push that fails stays owed until one succeeds: its body is
// kept under `zemq:owed:<account>`, so quitting while offline loses nothing and the
// next start sends it before the project is opened again.
// One record per account on this machine: cloud id -> {body, at}. It goes through the
// page's storage funnel, which keeps in IndexedDB what local storage has no room for.
// Bodies are held as their text, so a long book's entry is never serialised again to
// write another one. A project left while its push was owed has no other copy of its
// edits once another one opens.
// A change list is made against what the service served one page instance: its
// deletions and edits mean something only to that page's view there. So each record
// keeps the id of the page that made it, and is sent under it, after a restart too
// (under a new id, the service would put back every card the book deleted).
import { S, lsRead, lsPut, lsDel, curCloudId, isCloudFile } from '../core/index.js';
import { heldTrusted, sessionStamp } from './held.js';
import { PAGE_ID, eng, syncPending, pageOf, projApi } from './engine.js';
import { refused, refusalClear, isRefused } from './notices.js';

const OWED_KEY = 'zemq:owed:'; // followed by the account's address

const _owedKey = () => OWED_KEY + (lsRead('zemq:user') || '');
let _owedMem = { key: null, raw: null, map: new Map() }; // id -> {text, at, page}

const _pageIdOk = (v) => typeof v === 'string' && /^[A-Za-z0-9-]{1,64}$/.test(v);

/** The account's owed pushes: cloud id -> {text, at, page, tag}. */
export function owedMap() {
  const key = _owedKey();
  const raw = lsRead(key);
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
  _owedMem = { key, raw: lsRead(key), map };
}

/** The push kept for `id`, or null; without `id`, whether any is kept. */
export function owed(id) {
  const m = owedMap();
  if (id === undefined) return m.size > 0;
  return m.get(String(id)) || null;
}

// The open project's state last kept, by its count of edits: a long book's body is
// neither built nor written again while nothing changed.
let _keptLive = null; // {id, edits}

/** Keeps `text`, the push of project `id` made after `edits` edits, on disk. */
export function keepOwed(id, text, edits, tag = null) {
  if (id == null) return;
  const m = owedMap();
  m.set(String(id), { text, at: Date.now(), page: pageOf(id), tag });
  _owedWrite(m);
  _keptLive = edits === undefined ? null : { id: String(id), edits };
}

/** Whether what `job` would push is kept on disk already. */
export const keptAlready = (job) => !!_keptLive && _keptLive.id === String(job.id) && _keptLive.edits === job.edits && !!owed(job.id);

/** Forgets a kept push once one as new has landed (`at` missing: whatever is kept). */
export function dropOwed(id, at) {
  const m = owedMap();
  const e = m.get(String(id));
  if (!e || (at !== undefined && e.at !== at)) return;
  m.delete(String(id));
  _owedWrite(m);
}

/**
 * Sends the push kept for project `id`; true when sent, nothing is kept, or the
 * service answered a refusal (said on screen, the push stays kept); false when the
 * service could not be reached.
 */
export async function flushOne(id) {
  const o = owed(id);
  if (!o) return true;
  try {
    await projApi('PUT', '/projects/' + encodeURIComponent(id), o.text, o.page);
    dropOwed(id, o.at);
    refusalClear(id);
    return true;
  } catch (e) {
    console.warn('[sync] poussée en attente', e);
    if (!e || !e.status) return false;
    if (e.status === 401) return false;
    // A former member's words are kept in the project by the service itself.
    if (e.status === 403 && e.data && e.data.kept) dropOwed(id, o.at);
    refused(id, e);
    return true;
  }
}

/**
 * Sends the pushes kept from earlier failures or an earlier run, except the open
 * project's when its live state is loaded (that state is newer and goes with its own
 * push). False when one could not be sent.
 */
export async function flushOwed(exceptOpen = true) {
  const open = exceptOpen && S.cloudReady && isCloudFile(S.PROJ_FILE) ? S.PROJ_FILE.slice(6) : null;
  for (const id of [...owedMap().keys()]) {
    if (id === open) continue;
    // Laid over its kept copy when that project opens, and pushed from there.
    if ((!exceptOpen || eng.loading === 'cloud:' + id) && resumable(id)) continue;
    if (!(await flushOne(id))) return false;
  }
  return true;
}

/**
 * Whether the tick should send again: what could not reach the service goes again; a
 * push the service refused goes with the next edit, not every 30 s (a book too large
 * would be sent whole each time to be refused again).
 */
export function owesRetry() {
  const open = curCloudId();
  if (syncPending && !isRefused(open)) return true;
  for (const id of owedMap().keys()) if (!isRefused(id) && id !== String(open)) return true;
  return false;
}

/**
 * A kept push of `id` that can be laid over its kept copy: a change list made against
 * that very copy, under its page id, in this session.
 */
export function resumable(id) {
  const user = lsRead('zemq:user') || '';
  const t = heldTrusted(user, id);
  if (!t || t.session !== sessionStamp(S.TOKEN)) return false;
  const o = owed(id);
  if (!o) return true;
  if (o.tag !== t.tag || o.page !== t.page) return false;
  try { return JSON.parse(o.text).delta === 1; } catch (_) { return false; }
}
