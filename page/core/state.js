// Page-level state of the open project and of the workspace views.
// One shared record: modules read and write `S.beats`, `S.sel`, ... through this import.
// A feature's own working state lives beside its code (its folder's state.js).
export const S = {
  beats: [],
  sel: null,
  CUR_TYPE: 'libre',
  PROJ_FILE: null,
  PROJ_LIST: [],
  PROJ_META: {},
  EDITOR_ACCESS: [],
  NOTES: [],
  CLOUDPROJ: [],
  cloudReady: false,
  cloudBooting: false,
  cloudBase: null, // {key, at}: the service's updated_at the open cloud project's live state is based on
  projDirty: false,
  indexDirty: false,
  RO: false,
  RO_PID: null,
  dragI: null,
  filterS: 'all',
  filterSec: 'all',
  histCard: null,
  histVer: 0,
  histCmp: [],
  secFold: {},
  delUndo: [],
  fileHandle: null,
  // what the views of the open project share (sheets, montage, mind map, cloud, role)
  PROJ_CHARS: [], // Character records of the open project
  PROJ_OBJECTS: [], // StoryObject records of the open project
  PROJ_TIMELINE: [], // reference chronology of the open project
  timelineOpen: false, // the chronology occupies the editor pane
  MONTAGES: [], // saved montage orders of the open project
  montageOpen: false, // the montage view occupies the editor pane
  montageOrder: null, // candidate order of the montage track (indexes into beats)
  montageScale: 0, // zoom of the montage track; 0 = fit at the next layout
  MM_PENDING_NEW: false, // a mind-map creation waits for the next load
  CLOUD: false, // signed in to the cloud service
  TOKEN: _storedToken(), // session token, from storage at load; null when none
  offline: false, // cloud mode lost the connection
  pendingInvite: null, // invitation token from an e-mailed link
  LOCKS: {}, // card id -> lock of the open cloud project
  myLockCard: null, // id of the card whose lock this user holds
  PROJ_MEMBERS: [], // members of the open cloud project
  PRESENT: new Set(), // ids of the members present
  curRole: _storedRole(), // role on the open project: owner, editor or viewer
  // card editor
  _edCutRange: null, // collapsed range where the next split cuts (context menu or Ctrl/Cmd+Enter)
  _edCtxCloser: null, // document press listener hiding the editor's context menu, or null
  LANG: 'fr', // interface language, chosen once at load (chrome/lang.js)
  // desktop folder store
  loadedKey: undefined, // key whose content the live state holds (set by afterLoad)
  _dsPath: null, // linked folder's path (bridge engine); null while none is linked
  _dsDir: null, // linked folder's handle (browser directory-picker engine)
  _dsOpenName: null, // display name of the open folder project
  _dsOpenFile: null, // file name of the open folder project
  _dsOpenId: null, // cloud id the open folder project's file carries, kept on write-back
  _dsOpenType: 'libre', // work type the open folder project's file carries
  _dsOpenBase: null, // cloud time the open folder project's file was based on, kept on write-back
  _dsTimer: null, // pending delayed folder write
  // the shared project a publisher views read-only
  RO_CHARS: null, // characters of the shared project a publisher views read-only
  RO_WORLD: null, // its world sheet
  // manuscript exports
  EXP_TP: {}, // title-page fields of the running export: { subtitle, copyright }
  EXP_BIBLE: undefined, // annexes of the running export: { fiche, univers, perso, notes }; absent = none
  // tools dock
  pl: [], // the playlist: { name, url?, handle? } in display order
  // trainer cohorts (the service holds the cohorts; only the arms live here)
  _cohDelArm: null, // user id of the learner armed for removal
  _cohDelArmT: null, // its lapse timer
  _cohDelSessArm: null, // id of the cohort armed for deletion
  _cohDelSessArmT: null, // its lapse timer
  _cohExpArm: null, // id of the cohort armed for expiry (administrators)
  _cohExpArmT: null, // its lapse timer
  _cohSeq: 0, // views started; only the latest one draws when its read answers
  _cohBusy: new Set(), // keys of the actions whose request is on its way (their buttons wait)
  // consistency audit: what the service keeps for the open cloud project, in page memory only
  _aiEnabled: false, // the service offers the audit to this account
  _lastAudit: null, // GlobalAudit
  _lastAuditLong: null, // {entities: key -> EntityAudit}
  _lastThreads: null, // ThreadsResult
  _lastExtract: null, // ElementExtract
  _detectedChars: null, // names of the last character detection
  _auditAbort: null, // cancel handle of the run started last
  _auditRuns: [], // runs in flight: {pair, ctl, pid}
  _auditSev: 'all', // findings severity filter
  _auditChar: '', // findings name filter
  _auditBig: false, // enlarged audit panel (nothing opens it)
  _auditPid: null, // cloud id the pane's content belongs to
  // administration panel: kept for the page's life, never stored
  _admData: null, // the last AdminStats answer
  _admTab: 'comptes', // the tab shown: "comptes" or "news"
  _admQ: '', // the accounts filter, lower case
  _admNews: { title: '', body: '' }, // the announcement being typed, kept across redraws
  _admSending: false, // an announcement is on its way: its button waits
};

// The session token kept from the last sign-in; read once when the page loads.
function _storedToken() {
  try { return (typeof localStorage !== 'undefined' && localStorage.getItem('zemq:token')) || null; } catch (_) { return null; }
}

// The role remembered from the last session; read once when the page loads.
function _storedRole() {
  try { return (typeof localStorage !== 'undefined' && localStorage.getItem('zemq:role')) || 'owner'; } catch (_) { return 'owner'; }
}
