// Page-level state of the open project and of the workspace views.
// One shared record: modules read and write `S.beats`, `S.sel`, ... through this import.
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
  // neighbouring subsystems (sheets, planning, cloud, collab) — core-foundation block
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
  // end of core-foundation block
  // card editor — editor block
  _edCutRange: null, // collapsed range where the next split cuts (context menu or Ctrl/Cmd+Enter)
  _edCtxCloser: null, // document press listener hiding the editor's context menu, or null
  // end of editor block
  LANG: 'fr', // interface language, chosen once at load (chrome/lang.js)
  // planning views — planning block
  montageFit: 0, // fitted scale of the last fitting layout: the lower zoom bound
  mtPositions: [], // {x, w} of each box of the last layout, by track position
  mtDrag: null, // gesture on a box: {from, to, moved}
  mtWired: false, // the montage's document key handler is installed
  _searchT: null, // pending debounce of the global search
  // end of planning block
  // desktop folder store — store block
  loadedKey: undefined, // key whose content the live state holds (set by afterLoad)
  _dsPath: null, // linked folder's path (bridge engine); null while none is linked
  _dsDir: null, // linked folder's handle (browser directory-picker engine)
  _dsOpenName: null, // display name of the open folder project
  _dsOpenFile: null, // file name of the open folder project
  _dsOpenId: null, // cloud id the open folder project's file carries, kept on write-back
  _dsOpenType: 'libre', // work type the open folder project's file carries
  _dsOpenBase: null, // cloud time the open folder project's file was based on, kept on write-back
  _dsTimer: null, // pending delayed folder write
  // end of store block
  // story sheets — sheets block
  RO_CHARS: null, // characters of the shared project a publisher views read-only
  RO_WORLD: null, // its world sheet
  RO_OBJECTS: null, // its objects (nothing fills them: the catalogue record has none)
  RO_TIMELINE: null, // its chronology (idem)
  _charOpen: {}, // character id -> true while its card is unfolded (kept for the page's life)
  _objOpen: {}, // object id -> true while its card is unfolded
  _tlZoom: 1, // zoom of the chronology frieze, 0.5 to 40, kept across projects
  _tlLo: 0, // decimal year at the left end of the frieze's drawing area
  _tlHi: 1, // decimal year at its right end
  _tlSpan: 1, // _tlHi - _tlLo, > 0 after every build
  _tlAnyNum: false, // some event has a numeric start: the frieze has a date scale
  _tlEditId: null, // id of the event open in the popup; null for a new one
  _tlPan: null, // pan in progress: { x, sl }
  _tlDrag: null, // drag of an event in progress
  _tlPanWired: false, // the document's move and release listeners are installed
  // end of sheets block
  // interface chrome — chrome block
  CUSTOM_THEME: { tokens: {}, relief: false, bg: null }, // six colour overrides and the relief over the palette
  _activePresetId: null, // id of the named theme last saved or loaded
  _themeApplying: false, // an account theme is being applied: nothing is pushed meanwhile
  _themeCloudLoaded: false, // the account's answer about the theme has been applied
  // end of chrome block
  // manuscript exports — formats block
  EXP_TP: {}, // title-page fields of the running export: { subtitle, copyright }
  EXP_BIBLE: undefined, // annexes of the running export: { fiche, univers, perso, notes }; absent = none
  // end of formats block
  // tools dock — tools block (nothing of it is stored but the player's volume)
  pomoLen: 20, // chosen length of the focus timer, minutes
  pomoT: 1200, // remaining time, seconds
  pomoRun: false, // the countdown is running
  pomoInt: null, // the one-second tick while running
  pomoN: 0, // countdowns run to their end since the page was loaded
  pomoBegun: false, // a tick has passed since the timer was last ready
  MOOD: null, // images of the cloud project MOOD_PID, in the service's order; null before the first load
  MOOD_PID: null, // cloud id whose images MOOD holds; null forces a reload
  SHOP_CACHE: [], // the shop editor's last full list
  _mobView: 'list', // the touch shell's screen: "list", "editor" or "notes"
  _mobCardId: null, // id of the card open in the touch editor
  _mobProj: null, // the project key the touch editor's card belongs to
  _mobSaveT: null, // the touch editor's pending delayed save
  _mobNewType: 'livre', // work type chosen in the touch shell's new-project sheet
  _shDelArm: null, // id of the shop entry armed for deletion
  pl: [], // the playlist: { name, url?, handle? } in display order
  apCur: -1, // index of the current track; -1 before any was chosen
  apPlaySeq: 0, // play requests made; a slow file read answers only for the latest
  apShufOn: false,
  apRepOn: false,
  AC: null, // the audio context, built once
  anaL: null, // its analyser
  apPan: null, // its stereo panner (absent when the engine has none)
  freq: null, // the analyser's frequency bytes
  peaks: new Array(24).fill(0), // peak heights of the mini visualizer
  bigOn: false,
  bigT: 0,
  bass: 0,
  treble: 0,
  wform: null, // waveform bytes of the big visualizer
  srcSeq: 0, // searches made; an answer counts only for the latest
  // end of tools block
  // trainer cohorts — cohorts block (the service holds the cohorts; only the arms live here)
  _cohDelArm: null, // user id of the learner armed for removal
  _cohDelArmT: null, // its lapse timer
  _cohDelSessArm: null, // id of the cohort armed for deletion
  _cohDelSessArmT: null, // its lapse timer
  _cohExpArm: null, // id of the cohort armed for expiry (administrators)
  _cohExpArmT: null, // its lapse timer
  _cohSeq: 0, // views started; only the latest one draws when its read answers
  _cohBusy: new Set(), // keys of the actions whose request is on its way (their buttons wait)
  // end of cohorts block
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
