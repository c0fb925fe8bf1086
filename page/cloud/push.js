// The push of the open cloud project and what the service holds, laid over the page:
// the delayed push, its chain, its body (the changes since the base, or the whole
// document), the answer's changes and conflicts adopted field by field, the fetch of
// what other pages changed, and the redrawing of what that touched.
import {
  S, curProjType, render, render2, editor, refreshSheet, noteRender, sanitizeHTML, asMarkup,
  curCloudId, isViewer, isCloudFile,
} from '../core/index.js';
import { makeBase, changesOf, commitSent, adoptChanges, LIST_PARTS } from './delta.js';
import { heldWrite } from './held.js';
import { histCame } from './histlater.js';
import { tr } from '../chrome/index.js';
import { keepCaret } from './caret.js';
import { eng, syncPending, setPending, pageOf, projApi, setBaseAt, cloudBaseOf } from './engine.js';
import { keptAlready, keepOwed, dropOwed, flushOwed } from './owed.js';
import { refused, refusalClear, conflictNotice } from './notices.js';
import { online, goOffline, goOnline, syncBtn } from './connect.js';

const PUSH_DELAY = 1500;

const _tag = () => Date.now().toString(36) + Math.random().toString(36).slice(2, 10);

// Writes what the base of the open project changed (`dirty`: part -> ids; null: all of
// it) to its kept copy, trusted once written if the base did not change meanwhile.
export function heldSave(dirty) {
  const h = eng.held;
  const base = eng.base;
  if (!h || !h.claimed || !base || base.key !== 'cloud:' + h.id || S.PROJ_FILE !== base.key) return;
  base.tag = _tag();
  heldWrite(h.user, h.id, base, { page: h.page, session: h.session, at: cloudBaseOf(base.key) }, dirty,
    (tag) => eng.base === base && base.tag === tag && eng.held === h);
}

// The records a change list names, part by part (a whole list: all of that part).
export function dirtyOf(changes, into = {}) {
  if (!changes || typeof changes !== 'object') return into;
  for (const [p] of LIST_PARTS) {
    const c = changes[p];
    if (!c) continue;
    const set = into[p] || (into[p] = new Set());
    if (Array.isArray(c)) {
      const b = eng.base && eng.base.lists[p];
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

/** The push label of the hidden sync button. */
export function syncSet(state) {
  const b = syncBtn();
  if (!b) return;
  b.classList.remove('on', 'warn');
  if (state === 'pending') b.textContent = tr('☁ synchro…');
  else if (state === 'ok') { b.textContent = tr('☁ à jour'); b.classList.add('on'); }
  else b.textContent = tr('☁ Sync');
}

/** The open project's state, part by part (the arrays themselves, not copies): the whole-document body. */
export function pushBody() {
  return {
    json_data: S.beats, notes: S.NOTES, montages: S.MONTAGES, characters: S.PROJ_CHARS, objects: S.PROJ_OBJECTS,
    timeline: S.PROJ_TIMELINE, type: curProjType(), meta: S.PROJ_META, editor_access: S.EDITOR_ACCESS,
  };
}

/** The revision the open project's base is at, or null without a base. */
export function syncBaseRev() {
  return eng.base && eng.base.key === S.PROJ_FILE ? eng.base.rev : null;
}

// Whether the open project may be pushed now: cloud mode, a cloud id, loaded, not a
// viewer, not a publisher account nor its read-only view (that pile is another
// account's project).
export function pushable() {
  if (!S.CLOUD) return false;
  if (S.RO) return false;
  if (!curCloudId()) return false;
  if (isCloudFile(S.PROJ_FILE) && !S.cloudReady) return false;
  if (isViewer()) return false;
  if (typeof document !== 'undefined' && document.body.classList.contains('editor-account')) return false;
  return true;
}

/** Marks a push owed and restarts the push delay (cloud mode only). */
export function syncSchedule() {
  if (!S.CLOUD) return;
  setPending(true);
  eng.editSeq += 1;
  syncSet('pending');
  clearTimeout(eng.timer);
  eng.timer = setTimeout(() => { eng.timer = null; syncPushCurrent().catch((e) => console.warn('[sync]', e)); }, PUSH_DELAY);
}

// A push's address and state are taken when it is asked for (an opening changes the
// key right after); its body is made when it goes, after the push before it landed.
function _job() {
  const id = curCloudId();
  const key = 'cloud:' + id;
  return { id, key, doc: pushBody(), base: eng.base && eng.base.key === key ? eng.base : null, edits: eng.editSeq, page: pageOf(id) };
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
  return { text: JSON.stringify(job.doc), sent: null, empty: false, tag: null };
}

/** The live state of the open cloud project, kept on disk while its push is owed (and `may`). */
export function keepLive(may = pushable()) {
  if (!syncPending || !may) return;
  const job = _job();
  if (keptAlready(job)) return;
  const b = _bodyOf(job);
  if (!b.empty) keepOwed(job.id, b.text, job.edits, b.tag);
}

/**
 * Pushes the open project now. Answers true when pushed or skipped, false when the
 * push failed (it then stays owed, on disk too; the page goes offline when the service
 * could not be reached, and says why when it answered a refusal).
 */
export function syncPushCurrent(always = false) {
  if (!pushable()) return Promise.resolve(true);
  const job = _job();
  job.always = !!always;
  const run = eng.chain.then(() => _push(job));
  eng.chain = run.catch(() => {});
  return run;
}

async function _push(job) {
  const open = () => S.PROJ_FILE === job.key;
  // The machine has no network: the push is kept on disk and the reconnection sends it.
  // Trying would only fail, after copying a long book's body into a request.
  const netDown = typeof navigator !== 'undefined' && navigator.onLine === false;
  if (netDown && keptAlready(job)) {
    if (open()) setPending(true);
    return false;
  }
  const b = _bodyOf(job);
  const { text, sent, tag } = b;
  // Offline, a push of nothing is neither tried nor kept.
  const empty = b.empty || (b.none && netDown);
  if (netDown && !empty) {
    if (open()) setPending(true);
    keepOwed(job.id, text, job.edits, tag);
    return false;
  }
  if (empty) {
    if (job.edits === eng.editSeq && open()) setPending(false);
    dropOwed(job.id);
    syncSet('ok');
    return true;
  }
  syncSet('pending');
  // The comparison over the whole book and the request's own start go in two tasks, so
  // that a frame can come between them; a flush (the page going, an opening) goes at once.
  if (!job.always) await new Promise((res) => setTimeout(res, 0));
  let r;
  try {
    r = await projApi('PUT', '/projects/' + encodeURIComponent(job.id), text, job.page);
  } catch (e) {
    if (open()) setPending(true);
    keepOwed(job.id, text, job.edits, tag);
    // A refused token has signed out already: a signed-out page is not offline.
    if (e && e.status === 401) return false;
    // The service answered: it is there, and going offline would only loop.
    if (e && e.status) { refused(job.id, e); return false; }
    if (S.CLOUD) goOffline();
    return false;
  }
  // What landed is no longer owed; an edit made meanwhile is, in memory.
  dropOwed(job.id);
  refusalClear(job.id);
  if (job.edits === eng.editSeq && open()) setPending(false);
  if (r && open()) setBaseAt(job.key, r.updated_at);
  if (r && open() && S.cloudReady) _afterPush(job, sent, text, r);
  syncSet('ok');
  if (!online) goOnline();
  return true;
}

function _afterPush(job, sent, text, r) {
  let dirty = null;
  if (job.base) {
    if (eng.base !== job.base) return;
    commitSent(job.base, sent);
    dirty = _dirtyOfSent(sent);
  } else {
    if (r.rev == null) return;
    eng.base = { key: job.key, ...makeBase(JSON.parse(text)) };
  }
  const rev = Number(r.rev);
  if (Number.isFinite(rev)) eng.base.rev = rev;
  adopt(r.changes, r.conflicts);
  heldSave(dirty && dirtyOf(r.changes, dirty));
}

/** Cancels the push delay and, in cloud mode, pushes at once (and the pushes kept for other projects). */
export async function syncFlush() {
  clearTimeout(eng.timer);
  eng.timer = null;
  if (!S.CLOUD) return;
  // The open project's state is taken now, before a caller (an opening) changes the key.
  // It goes whether or not a push is owed.
  const live = syncPushCurrent(true);
  await flushOwed();
  await live;
}

// ---- what the service holds, laid over the page ------------------------------

// The text typed in the open card since its push, kept as a version before a conflict
// result replaces it.
function _keepTyped(card, stored) {
  if (!stored || typeof card.full !== 'string' || card.full === stored.full) return;
  const hist = Array.isArray(stored.hist) ? stored.hist : [];
  if (hist.some((v) => v && v.full === card.full)) return;
  if (!Array.isArray(card.hist)) card.hist = [];
  card.hist.unshift({ ts: Date.now(), full: card.full, notes: JSON.parse(JSON.stringify(card.notes || [])) });
}

/** Lays what the service holds that differs (`changes`) over the live state, and tells of its `conflicts`. */
export function adopt(changes, conflicts) {
  const list = Array.isArray(conflicts) ? conflicts.filter((c) => c && typeof c === 'object') : [];
  if (changes && typeof changes === 'object' && eng.base) {
    const hard = new Set(list.filter((c) => c.outcome === 'kept_stored').map((c) => (c.part || 'json_data') + '\u0000' + c.id));
    const selCard = S.sel != null ? S.beats[S.sel] || null : null;
    const histCard = S.histCard != null ? S.beats[S.histCard] || null : null;
    if (selCard && hard.has('json_data\u0000' + selCard.id)) {
      const put = changes.json_data && Array.isArray(changes.json_data.put) ? changes.json_data.put : [];
      _keepTyped(selCard, put.find((x) => x && x.id === selCard.id));
    }
    const doc = pushBody();
    const out = adoptChanges(doc, eng.base, changes, (p, id) => hard.has(p + '\u0000' + id),
      (p, id) => p === 'json_data' && !!selCard && selCard.id === id);
    histCame(eng.base, changes);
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
  refreshSheet(card, fields);
  if (fields.includes('full')) _patchRegion(ed, card.full || '');
}

/** Marks the tiles of cards deleted elsewhere that this page keeps, open here, until written in. */
export function markGoneTiles(list) {
  const gone = eng.base && eng.base.key === S.PROJ_FILE ? eng.base.lists.json_data.gone : null;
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
