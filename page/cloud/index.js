// Front door of the cloud subsystem: the service's client, the session, the sign-in
// screen, and the cloud operations other subsystems call.
export { isCloudFile, curCloudId } from './keys.js';
export { apiBase, authHdr, api } from './client.js';
export { cloudLogout } from './session.js';
export { lockOnOpen, lockReason } from './locks.js';
export { notifPoll } from './bell.js';
export { cloudBaseOf, syncServe } from './engine.js';
export { syncPushCurrent, syncFlush } from './push.js';
export { cloudOpen, cloudNew, notLoadedUI } from './projects.js';
