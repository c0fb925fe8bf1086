// What the parts of the sync engine share: this page instance's id, the open cloud
// project's base and its copy kept on this machine, the owed state, the push delay and
// chain, and the project request made under a page id.
//
// Each page instance names itself to the service (`X-Vellora-Page`), which keeps what
// it served to that page. The page keeps its base: each record as last received or
// acknowledged (delta.js). A push sends only the records changed since that base, with
// the base value of each field edited here, and the answer carries what the service
// holds that differs: co-writers' edits, merged texts and conflict results, laid over
// the live state field by field. When another page's push changes the project, the
// event stream says so and this page fetches the changes. A page without a base (a
// folder copy opened at launch) sends the whole document once.
import { S, api, authHdr } from '../core/index.js';

/** This page instance's id, made at load: the service keeps what it served to each page. */
export const PAGE_ID = (() => {
  try { if (globalThis.crypto && crypto.randomUUID) return crypto.randomUUID(); } catch (_) { /* below */ }
  return 'pg-' + Date.now().toString(36) + '-' + Math.random().toString(36).slice(2, 12);
})();

export const eng = {
  // What the page holds of the open cloud project as the service last confirmed it:
  // {key, rev, lists, meta, type, editor_access, tag}.
  base: null,
  // The open project's copy as last served, kept on this machine (held.js): `{id, user,
  // page, session, claimed}` while this page instance holds it. Its requests go under the
  // page id that copy was served to, so that the service's view of that page is that copy.
  held: null,
  loading: null, // the key of the cloud project being opened
  failedKey: null, // the cloud key whose opening failed, while it stays open
  editSeq: 0, // changes scheduled so far: a push clears the owed state only for what it carried
  timer: null, // the push delay
  // Pushes go one after the other: each is made against the base the one before it moved.
  chain: Promise.resolve(),
};

/** A push of the open project is owed (its edits are not on the service yet). */
export let syncPending = false;
export function setPending(v) { syncPending = !!v; }

export const pageOf = (id) => (eng.held && eng.held.id === String(id) ? eng.held.page : PAGE_ID);

// A project request: the page's id beside the session, and the body already as text.
// A kept push goes under the id of the page that made it (`page`).
export const projApi = (m, p, text, page = PAGE_ID) => api(m, p, undefined, {
  headers: { ...authHdr(), 'X-Vellora-Page': page }, ...(text !== undefined ? { body: text } : {}),
});

/**
 * Has the service record its copy of `id` as what this page holds, before a copy made
 * from it elsewhere (the folder's, newer at launch) is pushed whole: what differs is then
 * this page's edit, not a stranger's copy.
 */
export async function syncServe(id) {
  await projApi('GET', '/projects/' + encodeURIComponent(id), undefined, pageOf(id));
}

const _time = (t) => { const ms = t == null || t === '' ? NaN : Date.parse(t); return Number.isFinite(ms) ? ms : 0; };

// The service's `updated_at` that the live state of the open cloud project is based
// on: the folder mirror records it, so that the launch rule can tell whether the
// cloud copy changed since that file was written.
export function setBaseAt(key, at) {
  if (at == null || at === '') return;
  const cur = S.cloudBase && S.cloudBase.key === key ? S.cloudBase.at : null;
  if (cur == null || _time(at) >= _time(cur)) S.cloudBase = { key, at: String(at) };
}

/** The cloud time the live state of `key` is based on, or null. */
export function cloudBaseOf(key) {
  return S.cloudBase && S.cloudBase.key === key ? S.cloudBase.at : null;
}
