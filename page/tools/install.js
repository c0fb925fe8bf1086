// Where the tools plug in: the dock opens on the focus timer at start, the timer
// follows the palette, the format bar's 🖼 opens the card's images, which follow the card.
import { on, contribute, onFirstUse } from '../core/index.js';
import { tpTab, pomoPaint, toggleTools } from './wired.js';
import { toggleRefs, renderRefs } from './refs.js';

// The resources shop comes on first use.
const openShop = onFirstUse(() => import('./shop.js'), 'openShop');

// The header's dock buttons and the resources shop.
export const commands = {
  'tools.toggleTools': toggleTools,
  'tools.openShop': openShop,
};

export function install() {
  on('page:start', () => tpTab('focus'));
  on('palette:changed', () => pomoPaint());
  contribute('editor.bar', { act: 'refs', run: toggleRefs });
  // The images pane follows the card whenever it is the dock's pane, even with the dock
  // closed, so opening the dock shows the open card's images.
  contribute('editor.sheet', {
    order: 20,
    built() {
      const refs = document.getElementById('tp_refs');
      if (refs && refs.style.display !== 'none') renderRefs();
    },
  });
}
