// What the cloud's parts share about the open project: is it a cloud project, may its
// cards be locked, who is signed in, and the requests under it outside the JSON client.
import { S, curCloudId, isViewer, apiBase, authHdr, lsRead } from '../core/index.js';

const REQ_ABORT_MS = 12000;

/** Cloud mode and the open project has a cloud id (every cloud project counts). */
export function isSharedProject() {
  return !!(S.CLOUD && curCloudId());
}

/** Card locks are taken only on a cloud project, online, by someone who may write. */
export function lockableProject() {
  return isSharedProject() && !S.offline && !isViewer();
}

/** The signed-in address, lower-cased ("" when none). */
export const myMail = () => String(lsRead('zemq:user') || '').trim().toLowerCase();

/**
 * A request under the open project (or `pid`), outside the JSON client: a 401 never
 * ends the session here. Answers {ok, status, body}; an unreachable service throws.
 */
export async function lockReq(method, sub, pid, { keepalive = false } = {}) {
  const id = pid == null ? curCloudId() : pid;
  const ctl = typeof AbortController !== 'undefined' ? new AbortController() : null;
  const timer = setTimeout(() => ctl && ctl.abort(), REQ_ABORT_MS);
  try {
    const r = await fetch(apiBase() + '/projects/' + encodeURIComponent(id) + sub, {
      method, headers: authHdr(), cache: 'no-store', signal: ctl ? ctl.signal : undefined, keepalive,
    });
    let body = {};
    try {
      const j = JSON.parse(await r.text());
      if (j && typeof j === 'object') body = j;
    } catch (_) { /* not JSON */ }
    return { ok: r.ok, status: r.status, body };
  } finally {
    clearTimeout(timer);
  }
}
