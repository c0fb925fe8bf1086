// The word comparison against the plain table walk it must agree with, mark for mark.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { tokenize, diffTokens } from '../../../page/core/diff.js';

// Reference: suffix-LCS table, walked from the start; ties remove before they add.
function tableWalk(a, b) {
  const n = a.length, m = b.length, w = m + 1;
  const L = new Uint32Array((n + 1) * w);
  for (let i = n - 1; i >= 0; i--)
    for (let j = m - 1; j >= 0; j--)
      L[i * w + j] = a[i] === b[j] ? L[(i + 1) * w + j + 1] + 1 : Math.max(L[(i + 1) * w + j], L[i * w + j + 1]);
  const rem = new Uint8Array(n), add = new Uint8Array(m);
  let i = 0, j = 0;
  while (i < n && j < m) {
    if (a[i] === b[j]) { i++; j++; } else if (L[(i + 1) * w + j] >= L[i * w + j + 1]) rem[i++] = 1; else add[j++] = 1;
  }
  rem.fill(1, i); add.fill(1, j);
  return { rem: [...rem], add: [...add] };
}
const marks = (a, b) => { const r = diffTokens(a, b); return { rem: [...r.rem], add: [...r.add] }; };
const shown = (toks, m) => toks.map((t, i) => (m[i] ? `[${t}]` : t)).join('');

test('tokens alternate words and white-space runs', () => {
  for (const [text, toks] of [
    ['', ['']],
    ['a', ['a']],
    ['a b', ['a', ' ', 'b']],
    ['  a\n\nb ', ['', '  ', 'a', '\n\n', 'b', ' ', '']],
    ['a\u00a0b', ['a', '\u00a0', 'b']],
  ]) assert.deepEqual(tokenize(text), toks, JSON.stringify(text));
});

test('marks read as the table walk gives them', () => {
  for (const [A, B, left, right] of [
    ['a b', 'a  b', 'a[ ]b', 'a[  ]b'],
    ['un deux trois', 'un trois', 'un [deux][ ]trois', 'un trois'],
    ['x y', 'y x', '[x][ ]y', 'y[ ][x]'],
    ['', 'mot', '[]', '[mot]'],
    ['mot', '', '[mot]', '[]'],
    ['même texte', 'même texte', 'même texte', 'même texte'],
  ]) {
    const a = tokenize(A), b = tokenize(B), r = diffTokens(a, b);
    assert.equal(shown(a, r.rem), left, `${A} ⇄ ${B}`);
    assert.equal(shown(b, r.add), right, `${A} ⇄ ${B}`);
  }
});

test('random texts agree with the table walk', () => {
  let seed = 12345;
  const rnd = (k) => { seed = (seed * 1103515245 + 12345) & 0x7fffffff; return seed % k; };
  for (let round = 0; round < 3000; round++) {
    const alpha = 1 + rnd(5);
    const gen = (len) => Array.from({ length: len }, () => 'abcde'[rnd(alpha)]);
    const a = gen(rnd(14));
    // Half the time b is an edited copy of a, so long common runs occur.
    let b = round % 2 ? gen(rnd(14)) : a.slice();
    if (round % 2 === 0) for (let e = rnd(4); e >= 0; e--) {
      const at = rnd(b.length + 1);
      if (rnd(2) && b.length) b.splice(at, 1); else b.splice(at, 0, 'abcde'[rnd(alpha)]);
    }
    assert.deepEqual(marks(a, b), tableWalk(a, b), `a=${a.join('')} b=${b.join('')}`);
  }
});

test('long texts with scattered edits agree with the table walk', () => {
  let seed = 7;
  const rnd = (k) => { seed = (seed * 1103515245 + 12345) & 0x7fffffff; return seed % k; };
  const words = ['le', 'la', 'nuit', 'mer', 'et', 'un', 'vent', '—'];
  const a = tokenize(Array.from({ length: 900 }, () => words[rnd(words.length)]).join(' '));
  const b = a.slice();
  for (let e = 0; e < 60; e++) {
    const at = rnd(b.length);
    if (rnd(3) === 0) b.splice(at, 1); else if (rnd(2)) b.splice(at, 0, words[rnd(words.length)]); else b[at] = '  ';
  }
  assert.deepEqual(marks(a, b), tableWalk(a, b));
});

test('texts too different for the budget give null, not a wrong answer', () => {
  const a = Array.from({ length: 2000 }, (_, i) => 'a' + i);
  const b = Array.from({ length: 2000 }, (_, i) => 'b' + i);
  assert.equal(diffTokens(a, b, 1000), null);
  const r = diffTokens(a, b);
  assert.ok(r.rem.every((v) => v === 1) && r.add.every((v) => v === 1));
});
