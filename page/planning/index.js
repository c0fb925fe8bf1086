// Front door of the planning views: the montage timeline and its saved montages, the
// header statistics strip, the global search, and the mind-map assistant.

export {
  montageViewKey, montagePrimaryDefault, montageShouldAutoOpen, openMontage, closeMontage,
  _mtMarkup, _mtWire, renderMontage, mtZoom, _mtPct, _mtDirty, _mtSyncControls,
  _mtSlot, _mtShowCaret, _mtHideCaret, _mtApplyReorder, mtReset, mtPush,
  mtSaveVersion, mtRestoreVersion, mtDeleteVersion, mtCompareVersion, renderMtVersList,
  _mtEditRefresh, _mtLiveSync, montagesKey, montagesLoad, montagesSave, _mtSnapId, _SECFILL,
} from './montage.js';
export { SCRIPT_WPM, _mins, _wnum, pileStats, renderStatStrip } from './stats.js';
export {
  searchInit, searchCards, _runSearch, searchPile, _shl, searchGoto, searchFirst, searchHide, searchClear,
} from './search.js';

export { mmStartNew, openMindmap, refreshMapBtn } from './mindmap.js';
