// Plain text and word count of each card, kept per card and recomputed only when the
// card's `full` or summary changes. Typing edits one card, so the strip, the montage
// and the search read every other card from here without parsing its markup again:
// a keystroke costs one parse whatever the size of the pile.
import { toText, nwords } from '../core/index.js';

const _cache = new WeakMap(); // card -> { full, text, n, x, body, low, t, tlow }

// The count is the core's (kept per text); the plain text is made only when asked for,
// since the strip reads every card's count at start and the search reads texts later.
function _entry(c) {
  const full = c.full;
  let e = _cache.get(c);
  if (!e || e.full !== full) {
    e = { full, text: undefined, n: nwords(full), x: undefined, body: '', low: '', t: undefined, tlow: '' };
    _cache.set(c, e);
  }
  return e;
}

function _text(e) {
  if (e.text === undefined) e.text = toText(e.full);
  return e.text;
}

/** Word count of a card's full text (as `nwords`). */
export function cardWords(c) {
  return c ? _entry(c).n : 0;
}

/** Plain text of a card's full text (as `toText`). */
export function cardPlain(c) {
  return c ? _text(_entry(c)) : '';
}

/**
 * The searchable parts of a card: its title, and its body (its summary, one space, the
 * plain text of its full text), each with its lower-case form.
 * @returns {{body: string, low: string, title: string, tlow: string}}
 */
export function cardBody(c) {
  const e = _entry(c);
  const x = c.x == null ? '' : String(c.x);
  if (e.x !== x) {
    e.x = x;
    e.body = x + ' ' + _text(e);
    e.low = e.body.toLowerCase();
  }
  const t = c.t == null ? '' : String(c.t);
  if (e.t !== t) {
    e.t = t;
    e.tlow = t.toLowerCase();
  }
  return { body: e.body, low: e.low, title: t, tlow: e.tlow };
}
