// Typed blocks of screenplay and play cards. A script card's `full` is a run of
// <div class="el-TYPE"> blocks, one paragraph each; the editing area `e_full` is the
// working copy and every key that changes it writes it back at once. Text that is not
// yet in blocks (older rich-text cards, plain text) is seeded line by line on opening,
// so nothing an author wrote is lost on the way in.
import { S, esc, toText, sanitizeHTML, isMarkup, storedMarkup, wc, render2, save, isScript } from '../core/index.js';

/**
 * Block table per script work type: bar and Tab order, button labels, the type Enter
 * starts after each type, and the type of an empty card's single block.
 */
export const SCRIPT_EL = {
  scenario: {
    order: ['scene', 'action', 'character', 'dialog', 'paren', 'transition'],
    lab: { scene: 'Scène', action: 'Action', character: 'Perso', dialog: 'Dialogue', paren: 'Parenth.', transition: 'Transition' },
    next: { scene: 'action', action: 'action', character: 'dialog', dialog: 'character', paren: 'dialog', transition: 'scene' },
    first: 'action',
  },
  theatre: {
    order: ['character', 'dialog', 'dida', 'action'],
    lab: { character: 'Perso', dialog: 'Réplique', dida: 'Didascalie', action: 'Action' },
    next: { character: 'dialog', dialog: 'character', dida: 'dialog', action: 'action' },
    first: 'character',
  },
};

const _own = (o, k) => typeof k === 'string' && Object.prototype.hasOwnProperty.call(o, k);

/** The block table of the open project's work type, or null for a prose type. */
export function scriptCfg() {
  return _own(SCRIPT_EL, S.CUR_TYPE) ? SCRIPT_EL[S.CUR_TYPE] : null;
}

export { isScript };

// ---- Line tests of the seeding

const CAP = /[A-Z\u00c0-\u00dd]/;
const _upper = (l) => l === l.toUpperCase();

/** Scene heading: INT, EXT, INT/EXT or I/E then a full stop, a space or a slash; or a forced ".HEADING". */
export function _isScene(l) {
  l = String(l ?? '');
  return /^(INT|EXT|INT\.?\s*\/\s*EXT|I\/E)[.\s/]/i.test(l) || /^\.[^.\s]/.test(l);
}

/** Transition: a forced ">" line, or a short line of capitals ending with a colon. */
export function _isTrans(l) {
  l = String(l ?? '');
  if (l.startsWith('>')) return true;
  return _upper(l) && CAP.test(l) && /[:：]\s*$/.test(l) && l.length <= 30;
}

/** Character cue: capitals, at most 40 long once parenthesised extensions are left out. */
export function _isChar(l) {
  const t = String(l ?? '').replace(/\([^)]*\)/g, '').trim();
  return t !== '' && t.length <= 40 && CAP.test(t) && _upper(t);
}

const PLAY_CUE = /^([A-ZÀ-Ý][A-ZÀ-Ý0-9 ,'’\-]{0,29})\s*[:.]\s*(.*)$/;
const _wrapped = (l) => l.startsWith('(') && l.endsWith(')');

/**
 * Blocks guessed from a plain or rich text by the rules of the open work type.
 * A word processor's line and page breaks (vertical tab, form feed) count as line ends.
 * @param {string} text
 * @returns {{type: string, text: string}[]} never empty
 */
export function seedBlocks(text) {
  const cfg = scriptCfg();
  const screenplay = S.CUR_TYPE === 'scenario';
  const lines = toText(text == null ? '' : String(text)).replace(/\r/g, '').replace(/[\v\f]/g, '\n').split('\n');
  const out = [];
  let prev = null;
  for (const raw of lines) {
    const l = raw.trim();
    if (!l) { prev = null; continue; }
    let type;
    if (screenplay) {
      if (_isScene(l)) type = 'scene';
      else if (_isTrans(l)) type = 'transition';
      else if (_wrapped(l)) type = 'paren';
      else if (_isChar(l)) type = 'character';
      else type = prev === 'character' || prev === 'dialog' || prev === 'paren' ? 'dialog' : 'action';
    } else {
      const m = PLAY_CUE.exec(l);
      if (m) {
        out.push({ type: 'character', text: m[1].trim() });
        prev = 'character';
        const rest = m[2].trim();
        if (rest) { out.push({ type: 'dialog', text: rest }); prev = 'dialog'; }
        continue;
      }
      if (_wrapped(l)) type = 'dida';
      else type = prev === 'character' || prev === 'dialog' ? 'dialog' : 'action';
    }
    out.push({ type, text: l });
    prev = type;
  }
  if (!out.length) out.push({ type: cfg ? cfg.first : 'action', text: '' });
  return out;
}

/**
 * The stored form of a list of blocks: one <div class="el-TYPE"> per block, nothing
 * between them; an empty block holds a line break so the caret can enter it.
 * @param {{type: string, text: string}[]} blocks
 * @returns {string}
 */
export function blocksToHTML(blocks) {
  return (blocks || []).map((b) => '<div class="el-' + esc(b.type) + '">'
    + (b.text ? esc(b.text) : '<br>') + '</div>').join('');
}

const TYPED = 'class="el-';

/**
 * A card text in typed blocks: unchanged when it already holds blocks, otherwise seeded.
 * @param {string} [full]
 * @returns {string}
 */
export function scriptSeedHTML(full) {
  const s = full == null ? '' : String(full);
  return s.includes(TYPED) && isMarkup(s) ? s : blocksToHTML(seedBlocks(s));
}

// ---- Editing mechanics

const _area = () => document.getElementById('e_full');
const _isBlock = (n) => n && n.nodeType === 1 && (n.getAttribute('class') || '').startsWith('el-');
const _typeOf = (b) => ((b.getAttribute('class') || '').match(/^el-(\S*)/) || [])[1] || '';

/** The block that holds the caret in the editing area, or null. */
export function currentBlock() {
  const ed = _area();
  const sel = document.getSelection();
  if (!ed || !sel || !sel.rangeCount) return null;
  let n = sel.anchorNode;
  if (!n || !ed.contains(n)) return null;
  for (; n && n !== ed; n = n.parentNode) if (_isBlock(n)) return n;
  return null;
}

function _caretAt(node, offset) {
  const sel = document.getSelection();
  if (!sel) return;
  const r = document.createRange();
  r.setStart(node, offset);
  r.collapse(true);
  sel.removeAllRanges();
  sel.addRange(r);
}

/**
 * Element bar click: gives the current block the type `t`.
 * @param {string} t block type key
 */
export function setElType(t) {
  const ed = _area();
  const b = currentBlock();
  if (!b) { if (ed) ed.focus(); return; }
  b.className = 'el-' + t;
  ed.focus();
  saveScript();
  updateElBar();
}

/**
 * Moves the current block's type one step along the bar order (+1 or -1), wrapping.
 * @param {number} dir
 */
export function cycleEl(dir) {
  const b = currentBlock();
  const cfg = scriptCfg();
  if (!b || !cfg) return;
  const n = cfg.order.length;
  const i = cfg.order.indexOf(_typeOf(b));
  b.className = 'el-' + cfg.order[(((i + dir) % n) + n) % n];
  updateElBar();
  saveScript();
}

/**
 * Inserts an empty block of type `t` right after `block` and puts the caret in it.
 * @param {Element} block
 * @param {string} t
 * @returns {HTMLDivElement} the new block
 */
export function newBlockAfter(block, t) {
  const div = document.createElement('div');
  div.className = 'el-' + t;
  div.appendChild(document.createElement('br'));
  block.after(div);
  _caretAt(div, 0);
  return div;
}

/**
 * Wraps every direct child of the area that is not a block into an action block, keeping
 * the caret where it was; an emptied area gets one empty block of the type's first type.
 * @param {HTMLElement} ed
 */
export function normalizeScript(ed) {
  if (!ed) return;
  const sel = document.getSelection();
  const r0 = sel && sel.rangeCount ? sel.getRangeAt(0) : null;
  const mark = r0 && ed.contains(r0.startContainer)
    ? [r0.startContainer, r0.startOffset, r0.endContainer, r0.endOffset] : null;
  const took = new Map();
  let changed = false;
  for (const ch of Array.from(ed.childNodes)) {
    if (_isBlock(ch)) continue;
    changed = true;
    // An empty text node holds nothing to keep and would give an unreachable block.
    if (ch.nodeType === 3 && !ch.data) { ch.remove(); continue; }
    const div = document.createElement('div');
    div.className = 'el-action';
    ed.replaceChild(div, ch);
    if (ch.nodeType === 3) {
      div.appendChild(ch);
    } else if (ch.nodeType === 1) {
      while (ch.firstChild) div.appendChild(ch.firstChild);
      if (!div.firstChild) div.appendChild(document.createElement('br'));
      took.set(ch, div);
    } else {
      div.textContent = ch.textContent || '';
    }
  }
  if (!ed.firstChild) {
    const cfg = scriptCfg();
    const div = document.createElement('div');
    div.className = 'el-' + (cfg ? cfg.first : 'action');
    div.appendChild(document.createElement('br'));
    ed.appendChild(div);
    if (mark) _caretAt(div, 0);
    return;
  }
  // Moved nodes keep their identity, but the live selection was reset by the moves.
  if (changed && mark && sel) {
    const fix = (n, o) => {
      const m = took.get(n);
      if (m) n = m;
      if (!ed.contains(n)) return null;
      const len = n.nodeType === 3 ? n.data.length : n.childNodes.length;
      return [n, Math.min(o, len)];
    };
    const a = fix(mark[0], mark[1]);
    const b = fix(mark[2], mark[3]) || a;
    if (a) {
      const r = document.createRange();
      r.setStart(a[0], a[1]);
      try { r.setEnd(b[0], b[1]); } catch (_) { r.collapse(true); }
      sel.removeAllRanges();
      sel.addRange(r);
    }
  }
}

// Content dropped into the area bypasses the plain-text paste, so only the allow-listed
// form is ever stored. Sanitising is a pure function of the markup: each block's result is
// kept, and a key press pays for the block it changed, not for the whole card.
const _cleanBlocks = new Map();
function _storedForm(ed) {
  let out = '';
  for (let n = ed.firstChild; n; n = n.nextSibling) {
    if (n.nodeType !== 1) return storedMarkup(sanitizeHTML(ed.innerHTML));
    const h = n.outerHTML;
    let c = _cleanBlocks.get(h);
    if (c === undefined) {
      if (_cleanBlocks.size > 4000) _cleanBlocks.clear();
      c = sanitizeHTML(h);
      _cleanBlocks.set(h, c);
    }
    out += c;
  }
  return out;
}

/**
 * Writes the editing area back into the selected card, sanitised, then refreshes the
 * count and the list and saves. Nothing without the area or a selected card.
 */
export function saveScript() {
  const ed = _area();
  const card = S.sel == null ? null : S.beats[S.sel];
  if (!ed || !card) return;
  card.full = _storedForm(ed);
  wc();
  render2(card);
  save();
}

/** Marks the bar button of the current block's type; none while the caret is elsewhere. */
export function updateElBar() {
  if (!isScript()) return;
  const bar = document.getElementById('e_scriptbar');
  if (!bar) return;
  const b = currentBlock();
  const t = b ? _typeOf(b) : '';
  for (const btn of bar.querySelectorAll('.elbtn')) btn.classList.toggle('on', btn.dataset.el === t);
}

function _onKey(e) {
  // Without an ISO_Left_Tab in the keyboard map, the engine reports Shift+Tab by its
  // key position only.
  if (e.key === 'Tab' || (e.code === 'Tab' && e.key === 'Unidentified')) {
    e.preventDefault();
    cycleEl(e.shiftKey ? -1 : 1);
    return;
  }
  // Ctrl/Cmd+Enter belongs to the card split, which cuts at the caret; an input
  // method's Enter confirms its composition.
  if (e.key !== 'Enter' || e.shiftKey || e.ctrlKey || e.metaKey || e.isComposing) return;
  const b = currentBlock();
  if (!b) return;
  e.preventDefault();
  const cfg = scriptCfg();
  const t = cfg && _own(cfg.next, _typeOf(b)) ? cfg.next[_typeOf(b)] : 'action';
  newBlockAfter(b, t);
  updateElBar();
  saveScript();
}

function _onInput(e) {
  normalizeScript(e.currentTarget);
  saveScript();
}

let _selWatch = false;

/**
 * Installs the block keys and the input write-back on the editing area, replacing
 * earlier ones; the bar follows the caret from then on.
 * @param {HTMLElement} ed
 */
export function scriptWire(ed) {
  if (!ed) return;
  ed.onkeydown = _onKey;
  ed.oninput = _onInput;
  if (!_selWatch) {
    _selWatch = true;
    document.addEventListener('selectionchange', () => { if (isScript()) updateElBar(); });
  }
}
