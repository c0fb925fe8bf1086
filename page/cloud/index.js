// Front door of the cloud subsystem: the service's client, the session, the sign-in
// screen, and the cloud operations other subsystems call.
export { isCloudFile, curCloudId, roleForFile } from './keys.js';
export {
  AUTH_PREFIXES, LOGIN_NAMES, REG_NAMES, apiBase, servedApi, authPrefix, fval, authHdr, tokenOf, bodyJson, authTry, errorText, api,
} from './client.js';
export {
  storeSession, cloudCheck, profileLoad, cloudEnter, refreshAdmin, cloudLogout,
  idleDelay, setIdleDelay, idleReset, startIdle, stopIdle,
} from './session.js';
export {
  apiAddressOk, spApiBuiltIn, spToggleAdvanced, cloudLogin, _regType, showRegister, showLogin, regTypeChange,
  cloudRegister, magicRequest, magicVerify, forgotPassword, openReset, closeReset, doReset, splashEnter, spSetMode,
  openLoginSplash, readMailLinks,
} from './splash.js';
export {
  myMail, lockReq, acquireLock, releaseLock, releaseHeld, startHeartbeat, stopHeartbeat, lockOnOpen,
  pullLocks, startLocksPoll, stopLocksPoll, presenceBeat, renderPresence, loadRoster, renderRoster, applyEditorLockUI,
  renderLockBadges, lockReason,
} from './locks.js';
export {
  chatSeenKey, chatShown, openChat, openChatWith, chatMembersOptions, closeChat, chatSwitchTarget, chatLoad, renderChatList,
  chatSend, renderChatBadge, chatPollUnread, chatMessages, chatUnread,
} from './chat.js';
export {
  notifStart, notifStop, notifPoll, renderNotifBadge, openNotifs, closeNotifs, renderNotifs, _notifDate, notifDelOne,
  notifDelAll, notifOpen, notifOpenAudit, notifOpenHistory, selectCardById, sseStart, sseStop, sseOpen, notifList,
} from './bell.js';
export { PAGE_ID, syncPending, syncServe, cloudBaseOf } from './engine.js';
export { isSharedProject, lockableProject } from './project.js';
export { online, pingVPS, checkConnectivity, goOffline, goOnline, setCloudState } from './connect.js';
export { syncStart, syncStop, installSyncHandlers, syncNow } from './sync.js';
export { conflictNotice } from './notices.js';
export { syncSet, pushBody, syncBaseRev, syncSchedule, syncPushCurrent, syncFlush } from './push.js';
export {
  syncPull, cloudOpen, notLoadedUI, cloudRetry, cloudNew, seedDemoProject, showWelcome, dismissWelcome, ensureFirstProject,
  syncChanges, syncChanged,
} from './projects.js';
export { openSupport, closeSupport, sendSupportMsg, exportMyData, deleteAccount, confirmDeletionLink } from './account.js';
export { previewInvite, showInviteWelcome, doJoinInvite, closeWelcomeInvite, acceptPendingInvite, roleLabel } from './invite.js';
