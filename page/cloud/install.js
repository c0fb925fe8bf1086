// Where the cloud plugs in: it is the signed-in project source, pushes what changed,
// holds and gives back card locks, and owns the session.
import { applyLang } from '../chrome/index.js';
import { S, bootCurrent, refreshProjUI, updateUserWho, isCloudFile, on, contribute, answer } from '../core/index.js';
import { cloudCheck, cloudEnter, cloudLogout, setIdleDelay } from './session.js';
import { readMailLinks, regTypeChange, openLoginSplash } from './splash.js';
import { openSupport, exportMyData, deleteAccount } from './account.js';
import { openChat } from './chat.js';
import { showInviteWelcome } from './invite.js';
import { syncStart, syncStop, syncLeaving, installSyncHandlers, syncNow } from './sync.js';
import { syncSchedule, syncFlush, markGoneTiles } from './push.js';
import { cloudOpen, cloudNew, ensureFirstProject, notLoadedUI, heldEarly } from './projects.js';
import {
  releaseLock, stopHeartbeat, startLocksPoll, stopLocksPoll, pullLocks, loadRoster, lockOnOpen, renderLockBadges,
  applyEditorLockUI,
} from './locks.js';
import { notifStart, notifStop, openNotifs } from './bell.js';
import { cloudState } from './state.js';
import { histOwed, histReady } from './histlater.js';

// The header's account, bell, chat and sync buttons, and the account's commands on the
// preferences panel.
export const commands = {
  'cloud.openLoginSplash': openLoginSplash,
  'cloud.cloudLogout': cloudLogout,
  'cloud.openNotifs': openNotifs,
  'cloud.openChat': openChat,
  'cloud.syncNow': syncNow,
  'cloud.setIdleDelay': setIdleDelay,
  'cloud.openSupport': openSupport,
  'cloud.exportMyData': exportMyData,
  'cloud.deleteAccount': deleteAccount,
};

export function install() {
  answer('project.source', () => ({ open: cloudOpen, create: cloudNew, ensureFirst: ensureFirstProject }));
  answer('pile.versions', () => ({ owed: histOwed, ready: histReady }));

  on('page:start', installSyncHandlers);
  on('page:started', () => {
    // The stored session is checked once the start-up sequence has run; the copy of the
    // project it will most likely open is read meanwhile.
    heldEarly();
    Promise.resolve()
      .then(() => cloudCheck())
      .then(async (ok) => {
        if (ok) {
          await cloudEnter();
          await showInviteWelcome(cloudState.pendingInvite);
        } else if (S.cloudBooting) {
          S.cloudBooting = false;
          bootCurrent();
          refreshProjUI();
          try { document.body.classList.remove('cloud-booting'); } catch (_) { /* ignored */ }
        }
      })
      .catch((e) => console.error('[démarrage] session', e))
      .finally(() => {
        try { document.documentElement.classList.remove('has-tok'); } catch (_) { /* ignored */ }
        // A stored sign-in that did not open a session no longer names its account,
        // nor keeps the places of what its answers would have shown.
        if (!S.CLOUD) {
          updateUserWho();
          document.documentElement.classList.remove('was-admin', 'was-script');
        }
      });
    readMailLinks();
  });

  // The publisher's agreement is read in the interface's language.
  on('lang:changed', () => { regTypeChange(); });
  on('session:expired', () => cloudLogout({ expired: true }));
  on('session:entered', () => syncStart());
  on('session:profile', ({ type }) => { if (type === 'editor') notifStop(); else notifStart(); });
  on('session:leaving', syncLeaving);
  on('session:left', () => {
    syncStop();
    notifStop();
    stopLocksPoll();
    stopHeartbeat();
  });

  on('project:changed', ({ push } = {}) => {
    if (push === 'now') {
      if (isCloudFile(S.PROJ_FILE)) Promise.resolve().then(syncFlush).catch((e) => console.warn('[sync]', e));
    } else if (push) {
      syncSchedule();
    }
  });
  on('project:switched', syncSchedule);
  on('project:leaving', () => {
    if (S.myLockCard) Promise.resolve().then(() => releaseLock(S.myLockCard)).catch(() => {});
  });
  on('project:loading', () => {
    S.LOCKS = {};
    S.myLockCard = null;
    stopHeartbeat();
    startLocksPoll();
    pullLocks();
    cloudState.PROJ_MEMBERS = [];
    cloudState.PRESENT = new Set();
    loadRoster();
  });
  on('project:loaded', notLoadedUI);

  on('card:selected', ({ prevId, id }) => {
    Promise.resolve().then(() => lockOnOpen(prevId, id)).catch((e) => console.warn('[verrou]', e));
  });
  on('pile:tiles', (list) => {
    renderLockBadges();
    markGoneTiles(list);
    // Tiles are built translated; the badges added here are swept now.
    for (const b of list.querySelectorAll('.lockbadge')) applyLang(b);
  });

  contribute('editor.sheet', { order: 10, built: applyEditorLockUI });
}
