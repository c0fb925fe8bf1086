// Front door of the manuscript formats. The typed-block editor, the preview and the
// exports and imports come with this subsystem; until then script cards are edited
// as ordinary rich text.
import { S, flash, esc, _sanitizeHTML } from '../core/index.js';
import { tr } from '../chrome/index.js';

const SCRIPT_TYPES = ['scenario', 'theatre'];

export function isScript() {
  return SCRIPT_TYPES.includes(S.CUR_TYPE);
}

export function scriptCfg() { return null; }
export function scriptSeedHTML(full) { return full == null ? '' : full; }
export function scriptWire(ed) {}
export function setElType(t) {}
export function updateElBar() {}
export function saveScript() {}

// Reading form of a card text; typed blocks read as plain paragraphs for now.
export function fmtBody(full) {
  const html = _sanitizeHTML(full);
  return html ? html : '<p class="empty">' + esc(tr('[à écrire]')) + '</p>';
}

export function exportBook() {}
export function importDoc(event) {}
export function importFDX(event) {}

export function openPreview() {
  if (S.sel == null || !S.beats[S.sel]) flash('sélectionne une cartouche');
}
