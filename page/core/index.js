// Front door of the workspace core: other subsystems import from here only.
export { S } from './state.js';
export { idbOpener } from './idbopen.js';
// project model, text helpers and interface kit
export { STATUTS, PROJTYPES, SEED, DEFAULT_FILE, cardId, normCard, cardsSame, _pt, groupLabel, cardLabel, curProjType, isDiskFile, isCloudFile, curCloudId, roleForFile, SCRIPT_TYPES, isScript } from './model.js';
export { esc, inertDoc, sanitizeHTML, isMarkup, plainToMarkup, asMarkup, storedMarkup, fold, toText, nwords, valwords, wc, v, statVar, statTok } from './text.js';
export { flash, progress, slicer, uiPrompt, confirmT, alertT, toggleMenu, initKit, _promptOk, _promptResolve, _confirmResolve } from './kit.js';
// save funnel and local storage, project lifecycle, card list (pile)
export { save, projSave, projFlush, ovrCards, ovrStored, pileMarked, saveInit, idxSave, dirtyUI, lsPut, lsOutcome, lsDel, lsKeys, lsClear, lsGetKept, spillLoad, OVR, slug, idb, idbGet, idbSet, storageMigrate, storeFull } from './storage.js';
export { lsRead } from './lsread.js';
export { FS, fsUI, queueWrite, writeFile, ensureRW, createLink, openLink, reconnect, unlink } from './linkedfile.js';
export { isDesktopApp, isSaaS, bootProjects, bootCurrent, loadProject, PROJETS, PROJET, switchProject, afterLoad, refreshProjUI, updateUserWho, refreshProjResume, tessaraReset, startPage, TESSARA_BUILD } from './lifecycle.js';
export { FILTER_DEFS, render, render2, selectCard, sectionsOf, setFilter, setSecFilter, foldAll, toggleSecFold, buildFilterBar, buildSecBar, applyFilter, updateGauge, drop, mv, assignSection, moveToSection, cardSetSection, cardShiftSection, addCard, pileReady, selectCardById, deleteCard, undoDelete, archiveCard, pileInit, wordsLabel } from './pile.js';
// card editor, versions and notes
export { editor, renderCardEditor, refreshSheet, sheetReadOnly, exec, valider, edCtx, edCtxHide, scinderCartouche, edSplitKey, _firstWords, _caretRangeFromPoint, applyResume, toggleResume, toggleZen } from './editor.js';
export { tokenize, diffTokens } from './diff.js';
export { histSnap, openHist, closeHist, toggleCmp, chronos, renderHist, renderHistList, renderHistEditor, histFmt, diffWords, txtOf, renderTok, restoreVer, delVer, notesKey, notesLoad, notesSave, noteAdd, noteDel, noteEdit, noteRender, renderCardNotes, noteAddFor, cardNoteEdit, cardNoteDel, migrateCardNotes } from './versions.js';
export { openProjInfo } from './projects.js';
export { setProjectType, localNew, uniqueKey, dropProjectKeys } from './projectlist.js';
// whether an import may replace the pile now (jsonio)
export { pileReplaceRefused } from './jsonio.js';
// where the features plug in: moments, slots, questions and the commands the markup names
export { MOMENTS, SLOTS, QUESTIONS, on, emit, contribute, slot, answer, ask, action, guarded } from './hooks.js';
// the role rule, the service's JSON client and the element kit
export { ROLES, setRole, canStructure, isViewer } from './roles.js';
export { servedApi, apiBase, authPrefix, fval, authHdr, bodyJson, errorText, api } from './api.js';
export { $, el, textEl } from './dom.js';
