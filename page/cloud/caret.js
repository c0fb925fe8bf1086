// Where a writer's caret goes when the open card's text is replaced under it by a
// co-writer's change: the same place among the same words, found by comparing the
// text before and after word by word, whatever changed before or after it.
import { tokenize, diffTokens } from '../core/index.js';

/**
 * The caret's offset in `after` for offset `off` in `before`: inside the same word
 * when that word is still there, before any words added right at it.
 */
export function caretAfter(before, after, off) {
  const a = tokenize(before), b = tokenize(after);
  const d = diffTokens(a, b);
  if (!d) {
    // Too different to compare: the side of the text that did not change.
    return after.startsWith(before.slice(0, off)) ? off : Math.max(0, after.length - (before.length - off));
  }
  let i = 0, j = 0, pa = 0, pb = 0;
  while (i < a.length || j < b.length) {
    if (i < a.length && d.rem[i]) {
      if (off <= pa + a[i].length) return pb;
      pa += a[i].length;
      i++;
      continue;
    }
    if (j < b.length && d.add[j]) {
      pb += b[j].length;
      j++;
      continue;
    }
    if (i >= a.length || j >= b.length) break;
    if (off <= pa + a[i].length) return pb + (off - pa);
    pa += a[i].length;
    pb += b[j].length;
    i++;
    j++;
  }
  return Math.min(pb, after.length);
}

// The region's text nodes joined by line feeds, so that words of two paragraphs never
// read as one, with where each node starts.
function _texts(root) {
  const walk = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  const nodes = [];
  let text = '';
  for (let n = walk.nextNode(); n; n = walk.nextNode()) {
    if (nodes.length) text += '\n';
    nodes.push({ n, start: text.length });
    text += n.data;
  }
  return { text, nodes };
}

function _offsetOf(view, node, offset) {
  for (const x of view.nodes) if (x.n === node) return x.start + Math.min(offset, x.n.data.length);
  const r = document.createRange();
  r.setStart(node, offset);
  for (const x of view.nodes) if (r.comparePoint(x.n, 0) >= 0) return x.start;
  return view.text.length;
}

/** Replaces the region's content by `apply()` with the selection's caret kept among its words. */
export function keepCaret(region, apply) {
  const sel = document.getSelection();
  const inside = sel && sel.rangeCount && region.contains(sel.focusNode);
  const was = inside ? _texts(region) : null;
  const off = inside ? _offsetOf(was, sel.focusNode, sel.focusOffset) : 0;
  apply();
  if (!inside) return;
  const now = _texts(region);
  const at = caretAfter(was.text, now.text, off);
  let last = null;
  for (const x of now.nodes) {
    if (at < x.start) break;
    last = x;
  }
  if (last) sel.collapse(last.n, Math.min(at - last.start, last.n.data.length));
  else sel.collapse(region, 0);
}
