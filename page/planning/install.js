// Where the planning views plug in: the montage takes the editing pane while open and
// follows the pile, the stats strip follows the pile and the language, the search field
// is wired at start, and each load decides the montage and reopens an unfinished map.
import { applyLang } from '../chrome/index.js';
import { S, on, contribute, renderCardEditor, onFirstUse } from '../core/index.js';
import {
  _mtMarkup, _mtWire, renderMontage, renderMtVersList, _mtEditRefresh, _mtLiveSync, closeMontage,
  montagesLoad, montageShouldAutoOpen, openMontage,
} from './montage.js';
import { renderStatStrip } from './stats.js';
import { searchInit } from './search.js';
import { planningState } from './state.js';

// The mind map comes when a project holds one still in draft, or a new one is started.
let _mm = null;
const mindmap = () => import('./mindmap.js').then((m) => (_mm = m));
const mmStartNew = onFirstUse(mindmap, 'mmStartNew');
const openMindmap = onFirstUse(mindmap, 'openMindmap');
function refreshMapBtn() {
  if (_mm) { _mm.refreshMapBtn(); return; }
  const mm = S.PROJ_META && S.PROJ_META.mindmap;
  if (mm && typeof mm === 'object' && mm.deployed !== true) {
    mindmap().then((m) => m.refreshMapBtn()).catch((e) => console.warn('[mindmap] bouton', e));
    return;
  }
  // No draft and no map drawn yet: the draft's mark and hint stay off.
  document.body.classList.remove('mm-draft');
  const h = document.getElementById('mmDraftHint');
  if (h) h.textContent = '';
}

// The first count of every text of a long pile costs more than its tiles: from
// STRIP_LATER cards on, the strip is drawn once the tiles are on screen.
const STRIP_LATER = 500;
let _stripOwed = false;
function _stripAfterFrame() {
  if (S.beats.length < STRIP_LATER) { renderStatStrip(); return; }
  if (_stripOwed) return;
  _stripOwed = true;
  // The frame's own timers (the first-draw mark among them) go first.
  requestAnimationFrame(() => setTimeout(() => setTimeout(() => {
    _stripOwed = false;
    renderStatStrip();
  }, 0), 0));
}

function _later(ms, fn, warning) {
  setTimeout(() => {
    Promise.resolve().then(fn).catch((e) => console.warn(warning, e));
  }, ms);
}

const _montageShown = () => S.montageOpen && document.getElementById('mtEditHost');

// The header's montage button.
export const commands = {
  'planning.openMontage': openMontage,
};

export function install() {
  on('page:start', searchInit);

  on('project:loading', ({ key, ownLoader }) => {
    // Each acts only if this project is still the open one: a map is never started on another.
    if (S.MM_PENDING_NEW) {
      S.MM_PENDING_NEW = false;
      _later(120, () => { if (S.PROJ_FILE === key) mmStartNew(); }, '[mindmap] ouverture échouée');
    } else if (S.PROJ_META && S.PROJ_META.mindmap && S.PROJ_META.mindmap.deployed !== true) {
      _later(140, () => { if (S.PROJ_FILE === key) openMindmap(); }, '[mindmap] reprise échouée');
    }
    if (ownLoader) { if (!Array.isArray(S.MONTAGES)) S.MONTAGES = []; } else montagesLoad();
    // Every load decides afresh: a script project opens on its montage unless the
    // writer closed it there, and an empty pile has nothing to lay out.
    S.montageOpen = montageShouldAutoOpen() && S.beats.length > 0;
    S.montageOrder = S.beats.map((_, i) => i);
  });
  on('project:loaded', () => refreshMapBtn());
  // The next start keeps the montage button's place while this screenplay reopens. A
  // local project opened beside a stored sign-in's check is not the one that stays.
  on('project:loaded', ({ key } = {}) => {
    const d = document.documentElement;
    try {
      if (document.body.classList.contains('script-type')) localStorage.setItem('zemq:scriptcur', String(key));
      else if (localStorage.getItem('zemq:scriptcur') === key) localStorage.removeItem('zemq:scriptcur');
    } catch (_) { /* the button shows when it comes */ }
    if (!d.classList.contains('has-tok')) d.classList.remove('was-script');
  });

  on('pile:rendered', _stripAfterFrame);
  on('pile:refreshed', (e) => {
    _mtLiveSync();
    // A keystroke in one card: its frame first, the long pile's figures after it.
    if (e && e.card) _stripAfterFrame();
    else renderStatStrip();
  });
  on('card:jumping', () => { if (S.montageOpen) closeMontage(); });
  // The montage and the strip assemble their texts from pieces: drawn again, not swept.
  on('lang:applied', () => {
    if (S.montageOpen && document.getElementById('mtTrack')) {
      renderMontage(false);
      renderMtVersList();
    }
    renderStatStrip();
  });

  // Without the montage view (its markup holds the sheet's host), a script card opens
  // in the ordinary editor.
  contribute('editor.pane', {
    order: 20,
    draw(pane) {
      const mt = S.montageOpen ? _mtMarkup() : '';
      if (!(S.montageOpen && /\bmtEditHost\b/.test(mt))) return false;
      pane.innerHTML = mt;
      _mtWire();
      planningState.montageScale = 0;
      applyLang(pane);
      renderMtVersList();
      const host = document.getElementById('mtEditHost');
      if (host && S.sel != null && S.beats[S.sel]) renderCardEditor(host);
      setTimeout(() => renderMontage(true), 20);
      return true;
    },
    // The montage refreshes its own sheet once its view is there.
    select() {
      if (!_montageShown()) return false;
      _mtEditRefresh();
      return true;
    },
  });
}
