// The dock wired to its controls: the first use of the dock (or the end of the
// module's first turn) binds its buttons, its drop target, the player and the sources.
import { tpTab as _tpTab, pomoPaint as _pomoPaint, dockShow, dockHide, dockToggle, dockMeasure, onTabShown, pomoSet, pomoToggle, pomoReset } from './dock.js';
import { apAddAudioFiles, initPlayer } from './player.js';
import { initSources } from './sources.js';
import { renderRefs } from './refs.js';

/** Shows one pane of the dock (see dock.js); wires the dock on its first call. */
export function tpTab(name) {
  _wire();
  _tpTab(name);
}

/** Paints the focus timer (see dock.js); wires the dock on its first call. */
export function pomoPaint() {
  _wire();
  _pomoPaint();
}

onTabShown('refs', () => renderRefs());

/**
 * The header's dock controls: no argument toggles the dock ("🧰 Outils"); "focus"
 * opens it on the timer (the pill); "player" toggles it and shows the player when
 * it is open afterwards (the publisher's "🎵 Lecteur").
 */
export function toggleTools(which) {
  if (which === 'focus') {
    dockShow();
    tpTab('focus');
    return;
  }
  dockToggle();
  if (which === 'player' && !document.body.classList.contains('noplayer')) tpTab('player');
}

let _wired = false;

// The dock's own controls and its drop target; run once, at the first use of the
// dock or when the module loads, whichever comes first.
function _wire() {
  if (_wired || typeof document === 'undefined') return;
  const dock = document.getElementById('toolsPane');
  if (!dock) return;
  _wired = true;
  dock.addEventListener('click', (e) => {
    const t = e.target.closest('.tpb');
    if (t && dock.contains(t)) { tpTab(t.dataset.t); return; }
    if (e.target.closest('[data-dock="close"]')) { dockHide(); return; }
    const p = e.target.closest('.fpb');
    if (p) { pomoSet(Number(p.dataset.m)); return; }
    if (e.target.closest('#pomoStart')) { pomoToggle(); return; }
    if (e.target.closest('[data-dock="reset"]')) pomoReset();
  });
  dock.addEventListener('dragover', (e) => {
    const types = e.dataTransfer ? [...e.dataTransfer.types] : [];
    if (!types.includes('Files')) return;
    e.preventDefault();
    dock.classList.add('drag');
  });
  dock.addEventListener('dragleave', (e) => { if (e.target === dock) dock.classList.remove('drag'); });
  dock.addEventListener('drop', (e) => {
    const files = e.dataTransfer ? e.dataTransfer.files : null;
    if (!files || !files.length) return;
    e.preventDefault();
    dock.classList.remove('drag');
    apAddAudioFiles(files);
  });
  initPlayer();
  initSources();
  // The header's observer writes --htop from the first frame on; measuring here too
  // would lay the page out once more before it has loaded.
  window.addEventListener('resize', dockMeasure);
}

// The markup is there once the module's first turn ends.
if (typeof document !== 'undefined') queueMicrotask(_wire);
