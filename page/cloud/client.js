// The cloud service's client: base address, headers, the JSON request `api` with its
// error and expired-session rules, and the discovery of the sign-in and sign-up routes.
// Requests whose status carries meaning of its own (404 in the discovery and the
// session check, 409 for a held lock), whose 401 must not end the session, or whose
// answer is not JSON go around `api`; they share `apiBase` and, where they need it,
// `authHdr`.
import { S, lsRaw as _ls, lsPut } from '../core/index.js';
import { cloudLogout } from './session.js';

export const AUTH_PREFIXES = ['/auth', '/api/auth', '/api', '/api/v1/auth', '/api/users', '/users', ''];
export const LOGIN_NAMES = ['login', 'signin', 'authenticate'];
export const REG_NAMES = ['register', 'signup', 'users'];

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
  const typed = (_ls('zemq:api') || '').trim();
  const base = typed || servedApi() || (typeof __API_BASE__ !== 'undefined' ? __API_BASE__ : '');
  return base.replace(/\/+$/, '');
}

/** Remembered route prefix, or `fallback` when none is stored (an empty one counts). */
export function authPrefix(fallback) {
  const p = _ls('zemq:authprefix');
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

/** The session token of a sign-in answer, or null. */
export function tokenOf(j) {
  if (!j || typeof j !== 'object') return null;
  const d = j.data && typeof j.data === 'object' ? j.data : {};
  const u = j.user && typeof j.user === 'object' ? j.user : {};
  for (const t of [j.token, j.accessToken, j.jwt, d.token, d.accessToken, u.token])
    if (t != null && t !== '') return String(t);
  return null;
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

/**
 * POSTs `body` to each candidate route (remembered prefix first, then the table; within
 * a prefix each of `names`) until one answers with anything but 404.
 * Resolves to {ok, status, json, path} for that answer, else {net: true} when some
 * candidate could not be reached, else {allNotFound: true}. Never rejects.
 */
export async function authTry(names, body) {
  const stored = _ls('zemq:authprefix');
  const prefixes = stored === null ? AUTH_PREFIXES.slice() : [stored, ...AUTH_PREFIXES.filter((p) => p !== stored)];
  const text = JSON.stringify(body);
  let net = false;
  for (const prefix of prefixes) {
    for (const name of names) {
      let r;
      try {
        r = await fetch(apiBase() + prefix + '/' + name, {
          method: 'POST', headers: { 'Content-Type': 'application/json' }, body: text,
        });
      } catch (_) {
        net = true;
        continue;
      }
      if (r.status === 404) continue;
      lsPut('zemq:authprefix', prefix, false);
      lsPut('zemq:authname', name, false);
      return { ok: r.ok, status: r.status, json: await bodyJson(r), path: prefix + '/' + name };
    }
  }
  return net ? { net: true } : { allNotFound: true };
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
    // The token is dead: nothing owed can be sent with it, so the sign-out does not wait.
    // A late answer to a session already left (or replaced by a new sign-in) ends nothing.
    if (sentAuth === authHdr().Authorization) cloudLogout({ expired: true });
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
