// Front door of the chrome subsystem.
export { tr, applyLang, setLang, toggleLang, initLang, langSwitchBind, LANGS, _sweep } from './lang.js';
export { PALS, palMeta, setPalette, initSettings } from './palettes.js';
