// Where the folder store plugs in: it writes the open project's file after each
// change, relinks the remembered folder at start, and takes part in a cloud launch.
import { on, answer, isDesktopApp } from '../core/index.js';
import { dsSchedule, dsFlush, dsLinked, dsWarnAgain } from './disk.js';
import { dsStartup, dsRelinked, dsLaunchOpen, dsLocalPicker } from './browser.js';

// The header's project menu opens the folder's projects; the sign-in screen too.
export const commands = {
  'store.dsLocalPicker': dsLocalPicker,
};

export function install() {
  on('project:changed', ({ file } = {}) => {
    if (file === 'now') dsFlush();
    else if (file) dsSchedule();
  });
  // The page the cloud service serves to a browser has no folder store: no relink,
  // no welcome, no test bar.
  on('page:started', () => { if (isDesktopApp()) return dsStartup(); return undefined; });
  on('lang:changed', dsWarnAgain);
  answer('cloud.launch', () => ({ relinked: dsRelinked, linked: dsLinked, open: dsLaunchOpen }));
}
