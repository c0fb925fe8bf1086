// The page's one reader of its local storage. What local storage had no room for is
// kept in IndexedDB and read through the storage funnel, which is asked first; a closed
// storage, a missing key and, with `json`, a value that is not JSON all give `fallback`.
import { lsRaw } from './storage.js';

/**
 * The value stored under `key`: its text, or with `json` its parsed value (a stored
 * null counts as none); `fallback` when there is none or it cannot be read.
 */
export function lsRead(key, { json = false, fallback = null } = {}) {
  const t = lsRaw(key);
  if (t == null) return fallback;
  if (!json) return t;
  try {
    const v = JSON.parse(t);
    return v == null ? fallback : v;
  } catch (_) {
    return fallback;
  }
}
