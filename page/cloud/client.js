// The cloud service's sign-in and sign-up route discovery. The JSON client itself
// (base address, headers, `api`) lives in the core, which every subsystem talks through.
import {
  lsRead, lsPut, servedApi, apiBase, authPrefix, fval, authHdr, bodyJson, errorText, api,
} from '../core/index.js';

export { servedApi, apiBase, authPrefix, fval, authHdr, bodyJson, errorText, api };

export const AUTH_PREFIXES = ['/auth', '/api/auth', '/api', '/api/v1/auth', '/api/users', '/users', ''];
export const LOGIN_NAMES = ['login', 'signin', 'authenticate'];
export const REG_NAMES = ['register', 'signup', 'users'];

/** The session token of a sign-in answer, or null. */
export function tokenOf(j) {
  if (!j || typeof j !== 'object') return null;
  const d = j.data && typeof j.data === 'object' ? j.data : {};
  const u = j.user && typeof j.user === 'object' ? j.user : {};
  for (const t of [j.token, j.accessToken, j.jwt, d.token, d.accessToken, u.token])
    if (t != null && t !== '') return String(t);
  return null;
}

/**
 * POSTs `body` to each candidate route (remembered prefix first, then the table; within
 * a prefix each of `names`) until one answers with anything but 404.
 * Resolves to {ok, status, json, path} for that answer, else {net: true} when some
 * candidate could not be reached, else {allNotFound: true}. Never rejects.
 */
export async function authTry(names, body) {
  const stored = lsRead('zemq:authprefix');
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

