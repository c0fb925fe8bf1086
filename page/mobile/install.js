// Where the touch shell plugs in: mounted once the page is translated, when the stored
// view asks for it; redrawn after each load and on entering the cloud.
import { on } from '../core/index.js';
import { isMobileApp, mountMobile, mobRefresh } from './shell.js';

const _mounted = () => document.body.classList.contains('mobileapp');

export function install() {
  on('page:translated', () => { if (isMobileApp()) mountMobile(); });
  on('project:loaded', () => { if (_mounted()) mobRefresh(); });
  on('session:entered', () => { if (_mounted()) mobRefresh(); });
}
