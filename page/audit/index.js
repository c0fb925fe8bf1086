// Front door of the consistency audit: the pane, its stored results and its runs,
// against the cloud service's /ai routes, for the owner of an open cloud project.
export { _norm, _nameKeys, _countName, _plainText, _allEntityNames, _scriptCharNames } from './names.js';
export {
  aiStatus, renderAiBtn, openAudit, closeAudit, _auditModalOpen, _resetAuditUI, aiMode, loadLastAudit, loadLastAuditLong,
  loadThreads, loadExtract, toggleAuditBig, _longNames, _longRec, _populateLongSel, auditGoto, _auditDate, auditProjectChanged, auditSignedOut,
} from './pane.js';
export {
  runAudit, runAuditLong, runAuditElem, extractElements, detectThreads, detectChars, detectCharsForAudit, cancelAudit,
  _auditRunUI, _setAuditBusy, _ackNotif, _auditDoneToast, _elemValue,
} from './runs.js';
export {
  renderAudit, renderLongBody, renderElements, renderTimeline, renderPresenceMap, findingHTML, _auditSev_set, _auditChar_set,
  _findingExtra, _elemRecHTML, _auditedCardsHTML, _scriptPlaceNames, _timelineSVG, _timelineData, _idxOfCard,
} from './views.js';
export {
  exportAuditReport, _auditGather, _auditDocxBody, _dlDocxReport, _svgToPng, _wImg, _auditHtml, _imgExtent, _stampf,
} from './report.js';

/** The names the presence map and the timeline count. */
export { _allEntityNames as _charNamesForMap } from './names.js';
