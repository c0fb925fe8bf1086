// Where the story sheets plug in: the chronology takes the editing pane while open,
// and each load reads the project's records and closes what was drawn for the last one.
import { applyLang } from '../chrome/index.js';
import { S, on, contribute } from '../core/index.js';
import { charsLoad, objectsLoad, timelineLoad } from './records.js';
import { _tlPanelMarkup, _tlWirePan, tlEditClose, openTimeline } from './chrono.js';
import { closeSheetDialogs, openChars, openObjects, openWorld } from './dialogs.js';

/**
 * Called at the end of every project load: the dialogs and the event popup were
 * drawn for the project left, so none of them may stay open on the new one.
 */
export function sheetsAfterLoad() {
  if (typeof document === 'undefined') return;
  closeSheetDialogs();
  tlEditClose();
}

// The header's sheets menu.
export const commands = {
  'sheets.openChars': openChars,
  'sheets.openObjects': openObjects,
  'sheets.openWorld': openWorld,
  'sheets.openTimeline': openTimeline,
};

export function install() {
  on('project:loading', ({ ownLoader }) => {
    // Cloud and folder projects brought their records with their pile.
    if (ownLoader) {
      for (const k of ['PROJ_CHARS', 'PROJ_OBJECTS', 'PROJ_TIMELINE']) if (!Array.isArray(S[k])) S[k] = [];
    } else {
      charsLoad();
      objectsLoad();
      timelineLoad();
    }
    sheetsAfterLoad();
  });

  contribute('editor.pane', {
    order: 10,
    draw(pane) {
      if (!S.timelineOpen) return false;
      const old = document.getElementById('tlFrise');
      const scroll = old ? old.scrollLeft : 0;
      pane.innerHTML = _tlPanelMarkup();
      _tlWirePan();
      applyLang(pane);
      const frise = document.getElementById('tlFrise');
      if (frise) frise.scrollLeft = scroll;
      return true;
    },
  });
}
