// Where the formats plug in: the cards of a screenplay or a play are edited and read
// as typed blocks, and the format bar's 👁 opens the book preview.
import { S, esc, sanitizeHTML, isScript, answer, contribute, onFirstUse } from '../core/index.js';
import { scriptCfg, scriptSeedHTML, scriptWire, setElType, updateElBar, saveScript } from './script.js';
import { fmtBody } from './reading.js';
import { openPreview } from './preview.js';

// The export dialog and the document imports, with their writers and readers, come on first use.
const exportBook = onFirstUse(() => import('./exportdlg.js'), 'exportBook');
const importDoc = onFirstUse(() => import('./import.js'), 'importDoc');
const importFDX = onFirstUse(() => import('./import.js'), 'importFDX');

// The body of a script card: its blocks are seeded from what it held, the block bar
// above them sets the type of the block at the caret.
const SCRIPT_BODY = {
  load(card, ed, scriptbar) {
    ed.classList.add('scripted');
    if (S.CUR_TYPE === 'scenario') ed.classList.add('is-sp');
    const html = sanitizeHTML(scriptSeedHTML(card.full || ''));
    ed.innerHTML = html;
    card.full = html;
    const cfg = scriptCfg();
    scriptbar.hidden = false;
    scriptbar.innerHTML = (cfg ? cfg.order : []).map((t) =>
      `<button type="button" class="elbtn" data-el="${esc(t)}">${esc(cfg.lab[t] || t)}</button>`).join('')
      + '<span class="hint">Tab = type suivant · Maj+Tab = précédent · Entrée = enchaîne</span>';
    scriptbar.addEventListener('mousedown', (e) => { if (e.target.closest('button')) e.preventDefault(); });
    scriptbar.addEventListener('click', (e) => {
      const b = e.target.closest('button[data-el]');
      if (b) setElType(b.dataset.el);
    });
    scriptWire(ed);
    setTimeout(updateElBar, 0);
  },
  persist() {
    saveScript();
  },
};

// The header's export button and the file fields of its import menu.
export const commands = {
  'formats.exportBook': exportBook,
  'formats.importDoc': importDoc,
  'formats.importFDX': importFDX,
};

export function install() {
  answer('card.body', () => (isScript() ? SCRIPT_BODY : null));
  answer('card.reading', (full) => (isScript() ? fmtBody(full) : null));
  contribute('editor.bar', { act: 'preview', run: openPreview });
}
