// The service's JSON client: base address, headers, the JSON request `api` with its
// error and expired-session rules. Requests whose status carries meaning of its own
// (404 in the route discovery and the session check, 409 for a held lock), whose 401
// must not end the session, or whose answer is not JSON go around `api`; they share
// `apiBase` and, where they need it, `authHdr`.
import { S } from './state.js';
import { lsRead } from './lsread.js';
import { emit } from './hooks.js';

/**
 * The address of the service that served this page, from the mark it puts in the page
 * (relative to the page's own address), or null for a page it did not serve.
 */
export function servedApi() {
  if (typeof document === 'undefined') return null;
  const m = document.querySelector('meta[name="vellora-api"]');
  const v = m && m.getAttribute('content');
  if (!v) return null;
  try { return new URL(v, location.href).href; } catch (_) { return null; }
}

/**
 * The service's base address without trailing "/": the typed one, else the service
 * that served the page, else the built-in one.
 */
export function apiBase() {
  const typed = (lsRead('zemq:api') || '').trim();
  const base = typed || servedApi() || (typeof __API_BASE__ !== 'undefined' ? __API_BASE__ : '');
  return base.replace(/\/+$/, '');
}

/** Remembered route prefix, or `fallback` when none is stored (an empty one counts). */
export function authPrefix(fallback) {
  const p = lsRead('zemq:authprefix');
  return p === null ? fallback : p;
}

/** Trimmed value of the form field `id`; "" when it is missing. */
export function fval(id) {
  const el = typeof document !== 'undefined' && document.getElementById(id);
  return el ? String(el.value == null ? '' : el.value).trim() : '';
}

/** JSON content type, and the bearer while a token is held. */
export function authHdr() {
  const h = { 'Content-Type': 'application/json' };
  if (S.TOKEN) h.Authorization = 'Bearer ' + S.TOKEN;
  return h;
}

/** A body read as JSON; an empty object when it is not a JSON object. */
export async function bodyJson(r) {
  try {
    const j = JSON.parse(await r.text());
    return j && typeof j === 'object' ? j : {};
  } catch (_) {
    return {};
  }
}

/** The message of an error answer: `error` (else "HTTP n"), " — detail", " [code]". */
export function errorText(status, j) {
  const has = (v) => v != null && v !== '';
  let m = has(j.error) ? String(j.error) : 'HTTP ' + status;
  if (has(j.detail)) m += ' — ' + j.detail;
  if (has(j.code)) m += ' [' + j.code + ']';
  return m;
}

/**
 * The JSON request: `method` to the base address + `path`, with `authHdr()` and the
 * entries of `extra` laid over them; `body`, when given, sent as JSON.
 * Resolves to the parsed answer ({} for 204). A 401 ends the session and rejects with
 * "session expirée"; another error answer rejects with `errorText` and the parsed body
 * as `data`; a network failure rejects with the web view's own error.
 */
export async function api(method, path, body, extra) {
  const init = { method, headers: authHdr(), ...(extra || {}) };
  if (body !== undefined) init.body = JSON.stringify(body);
  const sentAuth = init.headers ? init.headers.Authorization : undefined;
  const r = await fetch(apiBase() + path, init);
  if (r.status === 401) {
    // The token is dead: the session ends (the cloud signs out without waiting for an
    // owed push, which nothing could send now). A late answer to a session already
    // left (or replaced by a new sign-in) ends nothing.
    if (sentAuth === authHdr().Authorization) emit('session:expired');
    const e = new Error('session expirée');
    e.status = 401;
    throw e;
  }
  if (!r.ok) {
    const j = await bodyJson(r);
    const e = new Error(errorText(r.status, j));
    e.status = r.status;
    e.data = j;
    throw e;
  }
  if (r.status === 204) return {};
  return JSON.parse(await r.text());
}
