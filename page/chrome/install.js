// Where the chrome plugs in: the palette and the theme at start, the account's theme
// pulled on focus and after signing in, the help drawn again in a new language.
import { on, guarded } from '../core/hooks.js';
import { initSettings, syncThemePull, _applyThemeFromCloud, themeSignedOut } from './theme.js';
import { renderHelp, openPrefs, openHelp } from './prefs.js';

// The account's theme is pulled a moment after signing in, once the profile is in.
const THEME_PULL_MS = 1600;

const _pullTheme = () => guarded('[démarrage] thème', syncThemePull);

// The commands the header's buttons call.
export const commands = {
  'chrome.openPrefs': openPrefs,
  'chrome.openHelp': openHelp,
};

export function install() {
  on('page:start', () => {
    initSettings();
    window.addEventListener('focus', _pullTheme);
    document.addEventListener('visibilitychange', () => { if (document.visibilityState === 'visible') _pullTheme(); });
  });
  on('lang:applied', () => { if (document.getElementById('helpBody')) renderHelp(); });
  on('session:entered', () => setTimeout(_pullTheme, THEME_PULL_MS));
  on('session:profile', ({ user }) => _applyThemeFromCloud(user.theme));
  // A theme push still waiting goes out now, with this account's token; none reaches the next one.
  on('session:leaving', ({ hold }) => hold(themeSignedOut()));
}
