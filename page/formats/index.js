// Front door of the manuscript formats. The typed-block editor, the preview and the
// exports and imports come with this subsystem; until then script cards are edited
// as ordinary rich text.
import { S, flash, esc, _sanitizeHTML, wc, render2, save } from '../core/index.js';
import { tr } from '../chrome/index.js';

const SCRIPT_TYPES = ['scenario', 'theatre'];

export function isScript() {
  return SCRIPT_TYPES.includes(S.CUR_TYPE);
}

export function scriptCfg() { return null; }
export function scriptSeedHTML(full) { return full == null ? '' : full; }
// Until typed blocks land, the region is stored on every input like any card text,
// so nothing typed in a script card is lost.
export function scriptWire(ed) {
  if (ed) ed.addEventListener('input', saveScript);
}
export function setElType(t) {}
export function updateElBar() {}
export function saveScript() {
  const ed = document.getElementById('e_full');
  const card = S.sel == null ? null : S.beats[S.sel];
  if (!ed || !card) return;
  card.full = ed.innerHTML;
  wc();
  render2();
  save();
}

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
