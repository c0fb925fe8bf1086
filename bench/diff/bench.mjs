// Benchmark of the version comparison on two 20,000-word texts.
// Usage: node bench/diff/bench.mjs [words] [edits]
// Prints the time of each case and the memory still held after it (heap and typed
// arrays; the search itself keeps only sparse rows); not run by CI.
import { tokenize, diffTokens } from '../../page/core/diff.js';

const WORDS = Number(process.argv[2] || 20000);
const EDITS = Number(process.argv[3] || 300);
let seed = 42;
const rnd = (k) => { seed = (seed * 1103515245 + 12345) & 0x7fffffff; return seed % k; };
const lex = ('le la les un une des et ou mais donc or ni car nuit jour mer vent ciel terre feu ' +
  'marche regarde tombe dort parle écrit lit rêve porte fenêtre rue ville forêt rivière —').split(' ');

function text(n) {
  const out = [];
  for (let i = 0; i < n; i++) out.push(lex[rnd(lex.length)] + (i % 97 === 96 ? '.\n\n' : ''));
  return out.join(' ');
}
function edit(t, k) {
  const w = t.split(' ');
  for (let e = 0; e < k; e++) {
    const at = rnd(w.length);
    switch (rnd(4)) {
      case 0: w.splice(at, 1); break;
      case 1: w.splice(at, 0, lex[rnd(lex.length)]); break;
      case 2: w[at] = lex[rnd(lex.length)]; break;
      default: w[at] += ' '; // a doubled space
    }
  }
  return w.join(' ');
}

function run(label, A, B) {
  global.gc?.();
  const mem0 = process.memoryUsage();
  const t0 = performance.now();
  const a = tokenize(A), b = tokenize(B);
  const r = diffTokens(a, b);
  const ms = performance.now() - t0;
  const mem1 = process.memoryUsage();
  const heap = (mem1.heapUsed + mem1.arrayBuffers - mem0.heapUsed - mem0.arrayBuffers) / 1048576;
  const marked = r ? r.rem.reduce((s, v) => s + v, 0) + r.add.reduce((s, v) => s + v, 0) : 'too large';
  console.log(`${label.padEnd(34)} ${a.length}/${b.length} tokens  ${ms.toFixed(1).padStart(8)} ms  mem +${heap.toFixed(1)} MB  marked ${marked}`);
}

const A = text(WORDS);
run('identical', A, A);
run(`${EDITS} scattered edits`, A, edit(A, EDITS));
run(`${EDITS * 5} scattered edits`, A, edit(A, EDITS * 5));
run('paragraph moved to the end', A, A.slice(5000) + ' ' + A.slice(0, 5000));
run('first and last words changed', A, 'Prologue ' + A + ' Fin');
run('unrelated text (gives up)', A, text(WORDS));
