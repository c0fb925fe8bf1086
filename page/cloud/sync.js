// The sync engine's life with the session: its start (the pushes kept on disk, then the
// list and a project, then the intervals), its stop, the window's handlers, and what a
// reconnection sets going.
import { S, flash, lsRead, spillLoad } from '../core/index.js';
import { releaseHeld } from './locks.js';
import { heldRelease, heldForgetAll } from './held.js';
import { eng, syncPending } from './engine.js';
import { owed, flushOwed, owesRetry } from './owed.js';
import { online, checkConnectivity, goOffline, resetConnectivity, onReconnect } from './connect.js';
import { syncSet, syncFlush, keepLive, pushable } from './push.js';
import { syncPull, syncChanges, cloudRetry, dismissWelcome } from './projects.js';

const TICK = 30000;
const PING_EVERY = 15000;
const SPILL_WAIT = 30000; // at most, for IndexedDB's copy of what is owed

let syncTick = null;
let pingTick = null;

onReconnect((was) => {
  if (S.CLOUD && (syncPending || owed())) syncFlush().catch((e) => console.warn('[sync]', e));
  // What co-writers changed while this page could not hear of it.
  if (S.CLOUD && was === false) syncChanges();
  // A start made while the service was out of reach has no project open yet.
  if (S.CLOUD && S.cloudBooting) syncPull().catch((e) => console.warn('[sync]', e));
});

/** Entering cloud mode: the kept pushes first, then the list and a project, then the intervals. */
export async function syncStart() {
  installSyncHandlers();
  resetConnectivity();
  eng.failedKey = null;
  syncSet('pending');
  // Kept from a failure or an earlier run: sent before anything is opened, so what
  // opens holds those edits. A service out of reach keeps them for the reconnection.
  // What local storage had no room for is in IndexedDB, read at start-up: a long book
  // owed takes seconds to read back, and an owed record written before it is read
  // would leave the book out.
  await spillLoad(SPILL_WAIT);
  await flushOwed(false);
  await syncPull();
  if (S.CLOUD && S.cloudBooting) _bootRetry();
  // Offline, the ping's reconnection sends what is owed.
  if (!syncTick) syncTick = setInterval(() => { if (S.CLOUD && online && owesRetry()) syncFlush().catch(() => {}); }, TICK);
  if (!pingTick) pingTick = setInterval(() => { checkConnectivity().catch(() => {}); }, PING_EVERY);
}

// A start whose project list did not come (a service restarting) asks again soon, and
// then every 15 s, rather than wait for a focus that a desktop window may never get.
const BOOT_RETRY = [1000, 2000, 4000, 8000, 15000];
let _bootTimer = null;
function _bootRetry(n = 0) {
  clearTimeout(_bootTimer);
  const tok = S.TOKEN;
  _bootTimer = setTimeout(async () => {
    _bootTimer = null;
    if (!S.CLOUD || !S.cloudBooting || S.TOKEN !== tok) return;
    await syncPull().catch((e) => console.warn('[sync]', e));
    if (S.CLOUD && S.cloudBooting && S.TOKEN === tok) _bootRetry(n + 1);
  }, BOOT_RETRY[Math.min(n, BOOT_RETRY.length - 1)]);
}

// Whether the open project could be pushed when the sign-out began: by the time the
// engine stops, cloud mode is gone.
let _leftPushable = null;

/** A sign-out begins: the owed push goes now, with the account's token, and holds the sign-out. */
export function syncLeaving({ hold, expired }) {
  _leftPushable = pushable();
  if (!expired && S.CLOUD && (syncPending || owed())) hold(syncFlush());
}

/** Leaving cloud mode: the timers stop; an owed push stays owed, kept on disk for the next sign-in. */
export function syncStop() {
  // Before the sign-out clears the open project.
  keepLive(_leftPushable == null ? pushable() : _leftPushable);
  _leftPushable = null;
  // The session ends, and the service's views of its pages with it.
  const user = eng.held ? eng.held.user : lsRead('zemq:user') || '';
  if (eng.held) heldRelease(eng.held.user, eng.held.id);
  eng.held = null;
  heldForgetAll(user);
  clearInterval(syncTick); syncTick = null;
  clearInterval(pingTick); pingTick = null;
  clearTimeout(eng.timer); eng.timer = null;
  clearTimeout(_bootTimer); _bootTimer = null;
  resetConnectivity();
  syncSet('idle');
}

let _installed = false;
/** Installs the window handlers once (they act only in cloud mode): focus pulls, network events check, hiding pushes at once. */
export function installSyncHandlers() {
  if (_installed || typeof window === 'undefined') return;
  _installed = true;
  window.addEventListener('focus', () => { if (S.CLOUD) syncPull().catch(() => {}); });
  window.addEventListener('online', () => { if (S.CLOUD) checkConnectivity().catch(() => {}); });
  window.addEventListener('offline', () => { if (S.CLOUD) goOffline(); });
  const hide = () => {
    // Quitting while a push is owed: keep it on disk first, in case the page is gone before it lands.
    keepLive();
    // The folder write has its own hide handler (store).
    if (S.CLOUD) syncFlush().catch(() => {});
    Promise.resolve().then(() => releaseHeld()).catch(() => {});
  };
  document.addEventListener('visibilitychange', () => { if (document.visibilityState === 'hidden') hide(); });
  window.addEventListener('pagehide', hide);
  const ok = document.getElementById('welcomeOk');
  if (ok) ok.addEventListener('click', dismissWelcome);
  const retry = document.getElementById('cloudRetryBtn');
  if (retry) retry.addEventListener('click', () => { cloudRetry().catch((e) => console.warn('[sync]', e)); });
}

/** The sync button's action (the button stays hidden): push, pull, say it is up to date. */
export async function syncNow() {
  await syncFlush();
  await syncPull();
  syncSet('ok');
  flash('☁ à jour');
}
