// Front door of the touch shell, mounted at start when the stored view asks for it.
export {
  isMobileApp, mountMobile, mobRefresh, mobSetView, mobGo, mobToggleSec, mobOpenCard, mobBack, mobEditTitle,
  mobEditFull, mobSetStatus, mobSnap, mobInsertAfter, mobDelCard, mobAddSection, mobAddCardNote, mobEditCardNote,
  mobDelCardNote, mobAddNote, mobEditNote, mobDelNote, mobProjPick, mobNewOpen, mobNewSetType, mobNewCancel,
  mobNewCreate, mobSaveSoon, mobFlush, _mobPill, _mobNextSec,
} from './shell.js';
