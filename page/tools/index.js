// Front door of the tools dock (focus timer, audio player, sources search, project
// notes, images) and of the resources shop.
export { tpTab, pomoPaint, toggleTools } from './wired.js';

export { dockShow, dockHide, dockToggle, dockMeasure, pomoFmt, pomoSet, pomoToggle, pomoReset, pomoBeep, pomoNotice, FR_C } from './dock.js';
export { apFmt, trackName, urlFor, apPlayIndex, apToggle, apStop, apNext, apPrev, apShuffle, apRepeat, apSeekTo, apVolume, apBalance, apMsg, renderApList, apAddFiles, apAddAudioFiles, apLoadDir, apRestoreDir, apInitViz, apMiniDraw, apBigToggle, sizeBig, bigDraw } from './player.js';
export { renderRefs, openRefs, toggleRefs, refLightbox, refsUpload, moodLink, moodDel, resizeImg, _refCell, _mpid, _curCardId } from './refs.js';
export { openShop, closeShop, shopRender, openShopAdmin, closeShopAdmin, shopReset, shopAdminRender, shopEdit, _shopFormDoc, shopFetchMeta, shopSave, shopToggleFeat, shopDelete, _shA, _shSafeUrl } from './shop.js';
export { SRCS, OL_HOST, SRC_TIMEOUT_MS, srcSearch, wikiOpen, httpUrl, plainText } from './sources.js';
