// Front door of the cloud subsystem: the service's client, the session, the sign-in
// screen, and the cloud operations other subsystems call.
export { isCloudFile, curCloudId, roleForFile } from './keys.js';
export {
  AUTH_PREFIXES, LOGIN_NAMES, REG_NAMES, apiBase, servedApi, authPrefix, fval, authHdr, tokenOf, bodyJson, authTry, errorText, api,
} from './client.js';
export {
  storeSession, cloudCheck, profileLoad, cloudEnter, refreshAdmin, setSignOutPush, cloudLogout,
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
export {
  syncSchedule, syncPushCurrent, syncPull, syncFlush, syncNow, syncSet, syncStart, syncStop, installSyncHandlers,
  cloudOpen, cloudNew, cloudRetry, notLoadedUI, isSharedProject, lockableProject, online, syncPending,
  pingVPS, checkConnectivity, goOffline, goOnline, setCloudState,
  ensureFirstProject, seedDemoProject, showWelcome, dismissWelcome, cloudBaseOf, PAGE_ID, pushBody, syncChanges, syncChanged,
  conflictNotice, syncBaseRev, syncServe,
} from './sync.js';
export { openSupport, closeSupport, sendSupportMsg, exportMyData, deleteAccount, confirmDeletionLink } from './account.js';
export { previewInvite, showInviteWelcome, doJoinInvite, closeWelcomeInvite, acceptPendingInvite, roleLabel } from './invite.js';
