// A JSON file read and parsed in slices: a book's export (tens of megabytes) read and
// parsed in one go holds the page for seconds. The file is decoded a piece at a time,
// and its top-level value is cut as it comes into its pieces (the elements of a
// top-level array, or of the arrays directly under a top-level object), each parsed on
// its own with the engine's parser. The pieces put back with their commas are the text
// itself, so the text is valid JSON exactly when every piece is; on any doubt (a
// malformed text, a key met twice, a key JSON.parse treats apart) the whole text goes
// to JSON.parse, whose value or error is then the answer, as it always was.

// Bytes read and decoded per task.
const CHUNK = 4 << 20;
// The longest text a string holds: a file beyond it could never be read whole.
const MAX_TEXT = (1 << 29) - 24;

// Work per task, in milliseconds: pieces read ahead are there at once, and the page
// must still have its turn between them.
const BUDGET = 12;
const now = () => (typeof performance !== 'undefined' ? performance.now() : Date.now());

// Gives the page its turn: input and frames go before the next piece.
function pause() {
  if (typeof scheduler !== 'undefined' && scheduler && typeof scheduler.yield === 'function') return scheduler.yield();
  return new Promise((resolve) => {
    if (typeof MessageChannel === 'undefined') { setTimeout(resolve, 0); return; }
    const ch = new MessageChannel();
    ch.port1.onmessage = () => { ch.port1.close(); resolve(); };
    ch.port2.postMessage(0);
  });
}

/** A file that could not be read (not a text that could not be parsed). */
export class ReadFailed extends Error {}

// Where a piece of the file may end near byte `b`: before the first byte of a character
// that would straddle it. `probe` holds the bytes from `base` (b - 3 at most) to b + 3.
function boundary(probe, base, b) {
  const lead = (x) => (x & 0xc0) !== 0x80;
  const len = (x) => (x >= 0xf0 ? 4 : x >= 0xe0 ? 3 : x >= 0xc0 ? 2 : 1);
  const i = b - base;
  if (i >= probe.length || lead(probe[i])) return b;
  for (let q = i - 1; q >= 0; q--) {
    if (lead(probe[q])) return q + len(probe[q]) > i ? base + q : b;
  }
  return b;
}
const bom = (p, i) => p[i] === 0xef && p[i + 1] === 0xbb && p[i + 2] === 0xbf;

/** The text of `file` decoded as UTF-8, piece by piece (an async iterable of strings). */
export async function* fileChunks(file, size = CHUNK) {
  // The engine decodes each piece itself, as it would decode the whole file; a piece
  // ends where no character is cut, and never just before a byte-order mark (the
  // decoding of the next piece would drop it).
  const ends = async (b) => {
    for (;;) {
      if (b >= file.size) return file.size;
      const base = Math.max(0, b - 3);
      const probe = new Uint8Array(await file.slice(base, b + 3).arrayBuffer());
      const p = boundary(probe, base, b);
      if (!bom(probe, p - base)) return p;
      b = p + 3;
    }
  };
  const read = async (from) => {
    let to = await ends(from + size);
    // A piece shorter than a character: it takes the whole character.
    if (to <= from) to = await ends(from + size + 4);
    return { to, text: await file.slice(from, to).text() };
  };
  let ahead = null;
  for (let at = 0; at < file.size;) {
    let got;
    try { got = await (ahead || read(at)); } catch (e) { throw new ReadFailed(String(e && e.message)); }
    at = got.to;
    ahead = at < file.size ? read(at) : null;
    if (ahead) ahead.catch(() => {});
    yield got.text;
  }
  if (!file.size) yield '';
}

/** `text` in pieces of `size` characters, for a text already in memory. */
export function* textChunks(text, size = CHUNK) {
  text = String(text);
  for (let at = 0; at < text.length || at === 0; at += size) yield text.slice(at, at + size);
}

const WS = (c) => c === 32 || c === 10 || c === 13 || c === 9;
const STRING_STOP = /["\\]/g;

// The cutter's state across pieces of text.
function cutter() {
  return {
    top: 0, at: 0, depth: 0, done: false, failed: false,
    str: false, esc: false, keyMode: false, keyParts: [], key: null, keys: [], colon: false,
    cur: null, pend: [], sawCut: false, arrays: [], skel: [],
  };
}

function endPiece(st, text, closing) {
  const cur = st.cur;
  const piece = st.pend.length ? st.pend.join('') + text : text;
  st.pend = [];
  // `[]` or `[ ]`: no element at all.
  if (closing && !st.sawCut && !piece.trim()) return;
  if (st.failed) return;
  try { cur.list.push(JSON.parse(piece)); } catch (_) { st.failed = true; }
}

// Feeds one piece of text (the first with nothing but the value's own start before it).
function feed(st, s) {
  let i = 0;
  let piece = st.cur ? 0 : -1;
  let skel = st.cur ? -1 : 0;
  let keyAt = st.str && st.keyMode ? 0 : -1;
  if (st.done) { st.skel.push(s); return; }
  if (!st.top) {
    st.top = s.charCodeAt(0);
    if (st.top !== 91 && st.top !== 123) { st.failed = true; return; }
    st.at = st.top === 91 ? 1 : 2;
  }
  const n = s.length;
  while (i < n) {
    if (st.str) {
      if (st.esc) { st.esc = false; i++; continue; }
      STRING_STOP.lastIndex = i;
      const m = STRING_STOP.exec(s);
      if (!m) { i = n; break; }
      if (m[0] === '\\') { if (m.index + 1 >= n) st.esc = true; i = m.index + 2; continue; }
      st.str = false;
      i = m.index + 1;
      if (st.keyMode) {
        st.key = st.keyParts.join('') + s.slice(keyAt, i);
        st.keys.push(st.key);
        st.keyParts = [];
        keyAt = -1;
      }
      continue;
    }
    const c = s.charCodeAt(i);
    if (c === 34) {
      st.str = true;
      st.keyMode = st.depth === 1 && st.top === 123 && !st.colon;
      if (st.keyMode) keyAt = i;
      st.colon = false;
    } else if (c === 91 || c === 123) {
      if (c === 91 && ((st.depth === 0 && st.top === 91) || (st.depth === 1 && st.top === 123 && st.colon))) {
        if (st.depth === 1 && st.key === null) { st.failed = true; return; }
        st.cur = { key: st.depth === 0 ? null : st.key, list: [] };
        st.sawCut = false;
        st.skel.push(s.slice(skel, i + 1));
        skel = -1;
        piece = i + 1;
      }
      st.colon = false;
      st.depth++;
    } else if (c === 93 || c === 125) {
      st.depth--;
      if (st.cur && st.depth === st.at - 1 && c === 93) {
        endPiece(st, s.slice(piece, i), true);
        st.arrays.push(st.cur);
        st.cur = null;
        piece = -1;
        skel = i;
      }
      if (st.depth <= 0) {
        if (st.depth < 0) { st.failed = true; return; }
        st.done = true;
        st.skel.push(s.slice(skel));
        return;
      }
      st.colon = false;
    } else if (c === 44) {
      if (st.cur && st.depth === st.at) { endPiece(st, s.slice(piece, i), false); st.sawCut = true; piece = i + 1; }
      st.colon = false;
    } else if (c === 58) {
      st.colon = st.depth === 1;
    } else if (!WS(c)) {
      st.colon = false;
    }
    i++;
  }
  if (piece >= 0) st.pend.push(s.slice(piece));
  if (skel >= 0) st.skel.push(s.slice(skel));
  if (keyAt >= 0) st.keyParts.push(s.slice(keyAt));
}

// The value from the cut pieces, or undefined when the whole text must decide.
function assemble(st) {
  if (st.failed || !st.done || !st.arrays.length) return undefined;
  let value;
  let all;
  try {
    value = JSON.parse(st.skel.join('').trimEnd());
    all = st.keys.map((k) => JSON.parse(k));
  } catch (_) {
    return undefined;
  }
  // A key given twice keeps its last value, which may be no array at all; a key the
  // parser treats apart would be set otherwise here.
  if (new Set(all).size !== all.length || all.includes('__proto__')) return undefined;
  for (const a of st.arrays) {
    if (a.key === null) value = a.list;
    else value[JSON.parse(a.key)] = a.list;
  }
  return value;
}

/**
 * Resolves what JSON.parse gives for the text that `open()` yields (an iterable or async
 * iterable of strings, read afresh at each call) without a leading byte-order mark and
 * white space at both ends, or rejects with the error it throws; rejects with ReadFailed
 * when the text cannot be read whole.
 */
export async function parseChunks(open) {
  let length = 0;
  let first = true;
  let started = false;
  const st = cutter();
  let t0 = now();
  for await (let s of open()) {
    if (now() - t0 > BUDGET) { await pause(); t0 = now(); }
    length += s.length;
    if (length > MAX_TEXT) throw new ReadFailed('too long');
    if (first) { s = s.replace(/^\uFEFF/, ''); first = false; }
    if (!started) {
      s = s.trimStart();
      if (!s) continue;
      started = true;
    }
    if (!st.failed) feed(st, s);
  }
  const value = assemble(st);
  if (value !== undefined) return value;
  // The text is read again for the parser's own verdict (the pieces are not kept: a
  // book's text twice over would be held for nothing).
  const parts = [];
  for await (const s of open()) parts.push(s);
  return JSON.parse(parts.join('').replace(/^\uFEFF/, '').trim());
}
