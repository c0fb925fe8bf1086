// Front door of the workspace core: other subsystems import from here only.
export { S } from './state.js';
export { idbOpener } from './idbopen.js';
// project model, text helpers and interface kit
export {
  STATUTS, PROJTYPES, cardId, normCard, cardsSame, groupLabel, cardLabel, curProjType, isDiskFile, isCloudFile,
  curCloudId, roleForFile, isScript,
} from './model.js';
export {
  esc, inertDoc, sanitizeHTML, isMarkup, asMarkup, storedMarkup, fold, toText, nwords, wc, v, statVar,
} from './text.js';
export { flash, progress, slicer, uiPrompt, confirmT, alertT } from './kit.js';
// save funnel and local storage, project lifecycle, card list (pile)
export {
  save, projFlush, ovrCards, pileMarked, idxSave, lsPut, lsOutcome, lsDel, lsKeys, spillLoad, OVR,
  idbGet, idbSet,
} from './storage.js';
export {
  isDesktopApp, bootProjects, bootCurrent, switchProject, afterLoad, refreshProjUI, updateUserWho, TESSARA_BUILD,
} from './lifecycle.js';
export { render, render2, selectCard, sectionsOf, selectCardById } from './pile.js';
export { versionsReady } from './storage.js';
export { replacePile } from './replace.js';
// card editor, versions and notes
export { editor, renderCardEditor, refreshSheet, sheetReadOnly } from './editor.js';
export { lsRead } from './lsread.js';
export { tokenize, diffTokens } from './diff.js';
export {
  histSnap, openHist, histFmt, notesLoad, notesSave, noteAdd, noteRender,
} from './versions.js';
export { openProjInfo } from './projects.js';
export { setProjectType, localNew, uniqueKey } from './projectlist.js';
// whether an import may replace the pile now (jsonio)
export { pileReplaceRefused } from './jsonio.js';
// where the features plug in: moments, slots, questions and the commands the markup names
export { on, emit, contribute, answer, ask, action, guarded } from './hooks.js';
export { onFirstUse } from './lazy.js';
// the role rule, the service's JSON client and the element kit
export { ROLES, setRole, canStructure, isViewer } from './roles.js';
export { servedApi, apiBase, authPrefix, fval, authHdr, bodyJson, errorText, api } from './api.js';
export { $, el, textEl } from './dom.js';
