// Front door of the chrome subsystem.
export { tr, applyLang, setLang, toggleLang, initLang, langSwitchBind, LANGS } from '../core/lang.js';
export { PALS, PAL_IDS, palMeta, storedPalette } from './palettes.js';
export {
  TLAB_KEYS, loadCustomTheme, saveCustomTheme, applyCustomTheme, tlabBuild, tlabSet, tlabSetRelief, tlabReset,
  tlabPresetSave, tlabPresetApply, themeSelDel, buildThemeSelect, themeSelToggle, themeSelClose, themeSelectPick,
  _syncTheme, syncThemePull, _applyThemeFromCloud, _cleanThemeRecord, themeSignedOut, setPalette, initSettings,
} from './theme.js';
export { idleDelay, openPrefs, closePrefs, buildPrefs, changePassword, openHelp, closeHelp, renderHelp, helpSearch, _helpGroup } from './prefs.js';
export { HELP_FR, HELP_EN } from './helptext.js';
