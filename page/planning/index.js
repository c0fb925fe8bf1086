// Front door of the planning views: the montage timeline and its saved montages, the
// header statistics strip, the global search, and the mind map's draft state. The
// mind-map stage comes later; until then its views never open.
import { S } from '../core/index.js';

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

export function refreshMapBtn() {
  const mm = S.PROJ_META && S.PROJ_META.mindmap;
  const b = document.body;
  const draft = !!mm && !mm.deployed && S.curRole === 'owner' && !!b && !b.classList.contains('editor-account');
  if (b) b.classList.toggle('mm-draft', draft);
  const btn = document.getElementById('mapBtn');
  if (btn) btn.style.display = draft ? '' : 'none';
}

export function mmStartNew() {}
export function openMindmap() {}
export function renderStats() {}
