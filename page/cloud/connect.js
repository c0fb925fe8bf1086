// The sync engine's connectivity: whether the service can be reached (a ping), the
// header's indicator, and going offline and back. What a reconnection sets going (the
// owed pushes, the changes missed) is the engine's (sync.js), told through `onReconnect`:
// the push and the projects stand on this file.
import { S, flash, lsRead, authHdr, apiBase } from '../core/index.js';
import { tr } from '../chrome/index.js';

const PING_ABORT = 10000;

let _reconnected = () => {};
export let online = true;
let offlineWarned = false;
let _pingFails = 0;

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
    await fetch(apiBase() + (lsRead('zemq:authprefix') || '/api/auth') + '/me',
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

/** The hidden sync button, when the page has one. */
export function syncBtn() { return typeof document !== 'undefined' ? document.getElementById('syncBtn') : null; }

export function goOffline() {
  online = false;
  S.offline = true;
  setCloudState('off');
  const b = syncBtn();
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
  const b = syncBtn();
  if (b) b.classList.remove('warn');
  if (!was) flash('☁ reconnecté');
  _reconnected(was);
}

/** What reaching the service sets going, told whether it was reachable before. */
export function onReconnect(fn) {
  _reconnected = fn;
}

/** A new sign-in starts connected, with a fresh count of failed pings. */
export function resetConnectivity() {
  online = true;
  S.offline = false;
  offlineWarned = false;
  _pingFails = 0;
}
