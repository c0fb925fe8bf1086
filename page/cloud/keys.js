// Project keys and roles: which keys name cloud projects, the open project's cloud
// id, and the role a key carries.
import { S } from '../core/index.js';

const _ls = (k) => { try { return localStorage.getItem(k); } catch (_) { return null; } };
const _json = (k) => { try { const o = JSON.parse(_ls(k) || 'null'); return o && typeof o === 'object' ? o : {}; } catch (_) { return {}; } };

export function isCloudFile(key) {
  return typeof key === 'string' && key.startsWith('cloud:');
}

export function curCloudId() {
  const f = S.PROJ_FILE;
  if (isCloudFile(f)) return f.slice(6);
  if (f == null) return null;
  const id = _json('zemq:cloudmap')[f];
  return id == null ? null : id;
}

export function roleForFile(key) {
  if (isCloudFile(key)) {
    const e = (S.CLOUDPROJ || []).find((p) => p && 'cloud:' + p.id === key);
    return (e && e.role) || 'editor';
  }
  const r = _json('zemq:roles')[key];
  if (r) return r;
  return Object.prototype.hasOwnProperty.call(_json('zemq:cloudmap'), key) ? 'editor' : 'owner';
}
