// Word-by-word comparison of two plain texts, kept free of the DOM so node can test it.
//
// The marks are those of the classic longest-common-subsequence walk: from the start,
// equal tokens pair up; on a mismatch the left token is dropped when that keeps the
// rest of the alignment optimal (ties remove before they add), else the right token
// is added. That walk only ever asks how far a cell is from the end, so instead of a
// table of both lengths' product we run the backward furthest-reaching search (one
// row of reach per edit count) and replay the walk from the top. Rows are kept only
// at checkpoints and recomputed one block at a time, so memory grows with the number
// of edits, and the time with the length times the number of edits.

/**
 * Splits a text into alternating runs of non-white-space and white space.
 * A text starting (ending) with white space starts (ends) with an empty token;
 * the empty text is one empty token.
 * @param {string} text
 * @returns {string[]}
 */
export function tokenize(text) {
  return String(text ?? '').split(/(\s+)/);
}

// Work (diagonal visits plus token comparisons) above which the comparison gives up:
// two 20,000-word versions with a few hundred edits stay far below it.
export const DIFF_BUDGET = 60_000_000;

// Row d of the backward search from row d-1 (see diffTokens), its work added to `cost`.
function _nextRow(A, B, p, delta, prev, d, cost) {
  const row = new Int32Array(d + 1);
  cost.work += d + 1;
  for (let q = 0; q <= d; q++) {
    const k = delta - d + 2 * q;
    let best = -1;
    // From diagonal k+1 by stepping back over one left token.
    if (q < d) {
      const r = prev[q];
      if (r >= 0 && r - 1 >= p && r - 1 - k >= p) best = r - 1;
    }
    // From diagonal k-1 by stepping back over one right token.
    if (q > 0) {
      const r = prev[q - 1];
      if (r >= 0 && r - k >= p && (best < 0 || r < best)) best = r;
    }
    if (best >= 0) {
      let x = best, y = best - k;
      while (x > p && y > p && A[x - 1] === B[y - 1]) { x--; y--; }
      cost.work += best - x + 1;
      best = x;
    }
    row[q] = best;
  }
  return row;
}

/**
 * Marks the tokens of `a` absent from `b` and the tokens of `b` absent from `a`.
 * @param {string[]} a left tokens
 * @param {string[]} b right tokens
 * @param {number} [budget] work limit
 * @returns {{rem: Uint8Array, add: Uint8Array}|null} rem[i] = 1 when a[i] is removed,
 *   add[j] = 1 when b[j] is added; null when the texts differ too much for the budget.
 */
export function diffTokens(a, b, budget = DIFF_BUDGET) {
  const n = a.length, m = b.length;
  const rem = new Uint8Array(n), add = new Uint8Array(m);
  // Tokens as small integers: one comparison per step, whatever their length.
  const ids = new Map();
  const A = new Int32Array(n), B = new Int32Array(m);
  for (let i = 0; i < n; i++) { let v = ids.get(a[i]); if (v === undefined) ids.set(a[i], v = ids.size); A[i] = v; }
  for (let j = 0; j < m; j++) { let v = ids.get(b[j]); if (v === undefined) ids.set(b[j], v = ids.size); B[j] = v; }

  // The walk always pairs a common head, so it never needs to be searched.
  let p = 0;
  while (p < n && p < m && A[p] === B[p]) p++;
  if (p === n || p === m) {
    rem.fill(1, p); add.fill(1, p);
    return { rem, add };
  }

  const delta = n - m;
  const cost = { work: 0 }; // diagonal visits and token comparisons so far
  // Row d holds, for diagonals k = x - y in delta-d .. delta+d (step 2), the smallest x
  // from which the end is reachable with at most d removals/additions (-1: unreachable).
  // Indexing: row[(k - delta + d) >> 1].
  const first = () => {
    let x = n, y = m;
    while (x > p && y > p && A[x - 1] === B[y - 1]) { x--; y--; cost.work++; }
    return Int32Array.of(x);
  };
  const next = (prev, d) => _nextRow(A, B, p, delta, prev, d, cost);
  // The start (p, p) lies on diagonal 0.
  const reachesStart = (row, d) => {
    const q = d - delta;
    return q >= 0 && q <= 2 * d && (q & 1) === 0 && row[q >> 1] === p;
  };

  // Forward pass: find the distance D of the start, keeping sparse checkpoints.
  let stride = 8;
  const marks = new Map([[0, first()]]);
  let row = marks.get(0), D = 0;
  while (!reachesStart(row, D)) {
    D++;
    row = next(row, D);
    if (cost.work > budget) return null;
    if (D % stride === 0) {
      marks.set(D, row);
      // Keep checkpoints and a recomputed block of about the same size.
      if (marks.size > 2 * stride) {
        stride *= 2;
        for (const d of marks.keys()) if (d % stride) marks.delete(d);
      }
    }
  }

  // Replay of the walk, serving rows D-1 .. 0 block by block from the checkpoints.
  let block = [], base = D;
  const rowAt = (d) => {
    if (d < base || d >= base + block.length) {
      let c = d - (d % stride);
      while (!marks.has(c)) c -= stride;
      // The block reaches up to the level just below the one served before.
      const top = base - 1;
      block = [marks.get(c)];
      for (let e = c + 1; e <= top; e++) block.push(next(block[block.length - 1], e));
      base = c;
    }
    return block[d - base];
  };
  const reach = (d, k) => {
    if (d < 0) return -1;
    const q = k - delta + d;
    if (q < 0 || q > 2 * d || (q & 1)) return -1;
    return rowAt(d)[q >> 1];
  };

  let i = p, j = p, e = D;
  while (i < n && j < m) {
    if (A[i] === B[j]) { i++; j++; continue; }
    // Dropping a[i] is optimal exactly when (i+1, j) is at distance e-1 from the end.
    const r = reach(e - 1, i + 1 - j);
    if (r >= 0 && i + 1 >= r) { rem[i++] = 1; } else { add[j++] = 1; }
    e--;
  }
  rem.fill(1, i); add.fill(1, j);
  return { rem, add };
}
