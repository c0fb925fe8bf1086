// Front door of the store subsystem: the desktop folder store.
export {
  dsLinked, dsReconnectDir, dsPickFolder, _dsSlug, _dsCurName, dsCurrentDoc, dsSaveCurrent,
  dsSchedule, dsFlush, dsList, dsLoadFile, dsReadDoc, dsSameAsLive, dsKeepAside,
} from './disk.js';
export {
  dsLocalPicker, dsCloseLocalPicker, dsOpenLocal, dsLocalNew, dsLaunchOpen, dsWelcome, dsStartup, dsRelinked,
} from './browser.js';
export { _dsJoin, _dsSortList, _dsPickLaunch, _dsLaunchChoice, _dsAsideStem } from './rules.js';
