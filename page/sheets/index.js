// Front door of the story sheets: the records of the open project (characters,
// objects, world, chronology), their dialogs, and the chronology panel with its frieze.
export {
  normChar, normObject, normTLE, _cid, _oid, _tid, charsKey, objectsKey, timelineKey,
  charsLoad, objectsLoad, timelineLoad, charsSave, objectsSave, timelineSave,
  curChars, _curObjects, _curTimeline, curWorld, worldField, sheetsLocked, sheetUnsaved, _curChars, _curWorld,
} from './records.js';
export {
  openChars, openObjects, openWorld, closeChars, closeObjects, closeWorld,
  charsRender, objectsRender, worldRender, _charPresence,
  charAdd, charDel, charToggle, charField, charItemAdd, charIntentAdd, charItemDel, charIntentDel,
  charItemField, charIntentField, charPortrait, charPortraitDel,
  objAdd, objDel, objToggle, objField,
} from './dialogs.js';
export { _tlNum, _tlToDate, _tlNice, _tlFmt, _tlPal } from './dates.js';
export { _tlSorted, _tlTicksHTML, _tlFriseHTML, _tlGhost } from './frieze.js';
export {
  openTimeline, closeTimeline, _tlPanelMarkup, _tlWirePan, tlZoom, _tlPctToVal, _tlTip,
  tlEditPopup, tlEditSave, tlEditDel, tlEditClose, _tlPickDate, _tlIdx,
} from './chrono.js';

export { sheetsAfterLoad } from './install.js';
