// The statistics strip of the header: words, cards, sections, mean and median card
// length, the written share and words, and the finished length (running minutes for
// scripts, printed pages otherwise). Every figure comes from the pile at each drawing;
// the per-card word counts come from the card text cache, so redrawing after a
// keystroke stays cheap on a large pile, and the strip's markup is written only when
// a figure or a label changed.
import { S, esc, sectionsOf, isScript } from '../core/index.js';
import { tr } from '../chrome/index.js';
import { cardWords } from './cardtext.js';

/** Words per minute of a script read aloud. */
export const SCRIPT_WPM = 150;
const PAGE_WORDS = 275;

/** Estimated running minutes of `w` words: rounded, at least 1. */
export function _mins(w) {
  return Math.max(1, Math.round(w / SCRIPT_WPM));
}

/**
 * `n` with the digit grouping of the interface language: English grouping in English,
 * French grouping (narrow no-break spaces) otherwise; the plain digits when the
 * formatter fails.
 */
export function _wnum(n) {
  try {
    if (S.LANG === 'en') return _fmt('en-US').format(n);
    // Some engines still group French with a plain or a no-break space.
    return _fmt('fr-FR').format(n).replace(/[\u0020\u00a0]/g, '\u202f');
  } catch (_) {
    return String(n);
  }
}

// A formatter costs more to make than to use, and the strip is drawn at each keystroke.
const _fmts = new Map();
function _fmt(locale) {
  let f = _fmts.get(locale);
  if (!f) {
    f = new Intl.NumberFormat(locale);
    _fmts.set(locale, f);
  }
  return f;
}

/**
 * Figures of a pile, as the strip shows them.
 * @param {Array} cards the pile
 * @param {boolean} script whether the project is a script
 * @returns {null|object} null for an empty pile
 */
export function pileStats(cards, script) {
  const N = cards.length;
  if (!N) return null;
  const words = new Array(N);
  let total = 0, written = 0, writtenWords = 0;
  for (let i = 0; i < N; i++) {
    const c = cards[i];
    const w = cardWords(c);
    words[i] = w;
    total += w;
    if (c.s === '[ÉCRIT]') { written++; writtenWords += w; }
  }
  words.sort((a, b) => a - b);
  const mid = N >> 1;
  const median = N % 2 ? words[mid] : Math.round((words[mid - 1] + words[mid]) / 2);
  return {
    total, cards: N, sections: sectionsOf().length, mean: Math.round(total / N), median,
    share: Math.round((written * 100) / N), writtenWords,
    minutes: script ? _mins(total) : null,
    pages: script ? null : Math.max(1, Math.round(total / PAGE_WORDS)),
  };
}

let _drawn = null; // markup last written into the strip
let _drawnEl = null; // the element it was written into

/** Draws the strip into `statStrip`; an empty pile leaves it empty (its height stays). */
export function renderStatStrip() {
  const el = typeof document !== 'undefined' && document.getElementById('statStrip');
  if (!el) return;
  if (!el.classList.contains('statstrip')) el.classList.add('statstrip');
  const tip = tr('Statistiques du projet');
  if (el.title !== tip) el.title = tip;
  const f = pileStats(S.beats, isScript());
  let html = '';
  if (f) {
    const cells = [
      [_wnum(f.total), 'mots au total'],
      [String(f.cards), 'cartouches'],
      [String(f.sections), 'sections'],
      [_wnum(f.mean), 'mots en moyenne'],
      [_wnum(f.median), 'médiane'],
      [f.share + ' %', 'écrits'],
      [_wnum(f.writtenWords), 'mots écrits'],
      f.minutes != null ? ['≈ ' + f.minutes + ' min', 'durée estimée'] : ['≈ ' + _wnum(f.pages), 'pages'],
    ];
    for (const [val, lab] of cells)
      html += '<div class="ss-c"><span class="ss-v">' + esc(val) + '</span><span class="ss-l">' + esc(tr(lab)) + '</span></div>';
  }
  // Compared with what this module wrote, not read back: nothing else writes the strip.
  if (html === _drawn && el === _drawnEl) return;
  _drawn = html;
  _drawnEl = el;
  el.innerHTML = html;
}
