// Front door of the manuscript formats: typed-block editing of screenplay and play
// cards, the reading form of card bodies and the book preview. The exports and imports
// come with this subsystem; until then their controls do nothing.
export {
  SCRIPT_EL, scriptCfg, isScript, _isScene, _isTrans, _isChar, seedBlocks, blocksToHTML, scriptSeedHTML,
  currentBlock, setElType, cycleEl, newBlockAfter, normalizeScript, saveScript, updateElBar, scriptWire,
} from './script.js';
export { xesc, plainLine, paras, scriptToXhtml, fmtBody } from './reading.js';
export { TRIMS, PREV_MARGIN, openPreview, renderPreview, closePreview } from './preview.js';

export function exportBook() {}
export function importDoc(event) {}
export function importFDX(event) {}
