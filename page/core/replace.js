// The one replacement of the whole pile, shared by every loader and import.
import { S } from './state.js';
import { render } from './piletiles.js';
import { editor } from './editor.js';

/**
 * The one way the whole pile is replaced (a project's load or switch, a cloud opening,
 * an import, a restore): the cards come in with no card selected and no version view,
 * `between` (a load's resets) runs, the montage follows the pile's order, and the list
 * and the editor are drawn.
 */
export function replacePile(cards, between) {
  S.beats = cards;
  S.sel = null;
  S.histCard = null;
  S.histCmp = [];
  if (between) between();
  if (S.montageOpen) S.montageOrder = S.beats.map((_, i) => i);
  render();
  editor();
}
