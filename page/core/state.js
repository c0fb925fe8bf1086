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
  MM_PENDING_NEW: false, // a mind-map creation waits for the next load
  CLOUD: false, // signed in to the cloud service
  TOKEN: _storedToken(), // session token, from storage at load; null when none
  offline: false, // cloud mode lost the connection
  LOCKS: {}, // card id -> lock of the open cloud project
  myLockCard: null, // id of the card whose lock this user holds
  curRole: _storedRole(), // role on the open project: owner, editor or viewer
  // card editor
  _edCutRange: null, // collapsed range where the next split cuts (context menu or Ctrl/Cmd+Enter)
  _edCtxCloser: null, // document press listener hiding the editor's context menu, or null
  LANG: 'fr', // interface language, chosen once at load (core/lang.js)
  // desktop folder store
  loadedKey: undefined, // key whose content the live state holds (set by afterLoad)
  _dsPath: null, // linked folder's path (bridge engine); null while none is linked
  _dsOpenName: null, // display name of the open folder project
  _dsOpenFile: null, // file name of the open folder project
  _dsOpenType: 'libre', // work type the open folder project's file carries
  // the shared project a publisher views read-only
  RO_CHARS: null, // characters of the shared project a publisher views read-only
  RO_WORLD: null, // its world sheet
  // manuscript exports
  EXP_TP: {}, // title-page fields of the running export: { subtitle, copyright }
  EXP_BIBLE: undefined, // annexes of the running export: { fiche, univers, perso, notes }; absent = none
  // Read and set by the page tests too, so kept in the shared record:
  pl: [], // the tools dock's playlist: { name, url?, handle? } in display order
  // the consistency audit's results: what the service keeps for the open cloud project, in page memory only
  _lastAudit: null, // GlobalAudit
  _lastAuditLong: null, // {entities: key -> EntityAudit}
  _lastThreads: null, // ThreadsResult
  _lastExtract: null, // ElementExtract
  _detectedChars: null, // names of the last character detection
};

// The session token kept from the last sign-in; read once when the page loads.
function _storedToken() {
  try { return (typeof localStorage !== 'undefined' && localStorage.getItem('zemq:token')) || null; } catch (_) { return null; }
}

// The role remembered from the last session; read once when the page loads.
function _storedRole() {
  try { return (typeof localStorage !== 'undefined' && localStorage.getItem('zemq:role')) || 'owner'; } catch (_) { return 'owner'; }
}
