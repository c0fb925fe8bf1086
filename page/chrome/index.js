// Front door of the chrome subsystem: what the features take of it.
export { tr, applyLang } from '../core/lang.js';
export { idleDelay, openPrefs, buildPrefs, closeHelp } from './prefs.js';
