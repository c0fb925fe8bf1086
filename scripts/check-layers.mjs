#!/usr/bin/env node
// The page's layers, checked from its imports. Fails (exit 1) when
//   1. a file of page/core or page/chrome imports a feature folder, or one of page/core
//      imports page/chrome (the chrome stands on the core);
//   2. an import circle runs through two folders or more;
//   3. a file imports the front door (index.js) of its own folder;
//   4. a circle runs inside one folder: none is allowed either;
//   5. a feature's file takes another folder's file other than its front door.
// Run: node scripts/check-layers.mjs [page-folder]
import { readFileSync, readdirSync } from 'node:fs';
import { join, dirname, relative, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const pageDir = resolve(process.argv[2] || join(dirname(fileURLToPath(import.meta.url)), '..', 'page'));
const root = dirname(pageDir);
const GROUND = new Set(['core', 'chrome']);

const files = [];
const walk = (d) => {
  for (const e of readdirSync(d, { withFileTypes: true })) {
    const p = join(d, e.name);
    if (e.isDirectory()) walk(p); else if (e.name.endsWith('.js')) files.push(relative(root, p).split('\\').join('/'));
  }
};
walk(pageDir);

// Static imports and re-exports, and dynamic import() of a literal path.
const IMPORT = /^\s*(?:import|export)\s[^'"`;]*?from\s*['"](\.[^'"]+)['"]|^\s*import\s*['"](\.[^'"]+)['"]|\bimport\(\s*['"](\.[^'"]+)['"]\s*\)/gm;
// Comments are dropped first, so an example in a comment is no import.
const uncomment = (src) => src.replace(/\/\*[\s\S]*?\*\//g, '').replace(/^\s*\/\/.*$/gm, '');
const folderOf = (f) => (f.split('/').length > 2 ? f.split('/')[1] : null); // null: page/main.js
const edges = new Map();
const faults = [];
for (const f of files) {
  const out = [];
  for (const m of uncomment(readFileSync(join(root, f), 'utf8')).matchAll(IMPORT)) {
    const t = normalize(join(dirname(f), m[1] || m[2] || m[3])).split('\\').join('/');
    out.push(t);
    const from = folderOf(f), to = folderOf(t);
    if (GROUND.has(from) && to && !GROUND.has(to)) faults.push(`${f} imports ${t}: core and chrome import no feature`);
    if (from === 'core' && to === 'chrome') faults.push(`${f} imports ${t}: the core imports nothing above it`);
    if (from && from === to && t.endsWith('/index.js') && f !== t) faults.push(`${f} imports its own front door ${t}`);
    if (from && !GROUND.has(from) && to && to !== from && !t.endsWith('/index.js')) faults.push(`${f} imports ${t}: another folder only through its front door`);
  }
  edges.set(f, out);
}

// Strongly connected components (Tarjan): each component of two files or more is a circle.
let n = 0;
const index = new Map(), low = new Map(), stack = [], onStack = new Set();
const circles = [];
const strong = (v) => {
  index.set(v, n); low.set(v, n); n++; stack.push(v); onStack.add(v);
  for (const w of edges.get(v) || []) {
    if (!index.has(w)) { strong(w); low.set(v, Math.min(low.get(v), low.get(w))); }
    else if (onStack.has(w)) low.set(v, Math.min(low.get(v), index.get(w)));
  }
  if (low.get(v) !== index.get(v)) return;
  const c = [];
  let w;
  do { w = stack.pop(); onStack.delete(w); c.push(w); } while (w !== v);
  if (c.length > 1) circles.push(c.sort());
};
for (const f of files) if (!index.has(f)) strong(f);
for (const c of circles) {
  const folders = new Set(c.map(folderOf));
  if (folders.size > 1) faults.push(`import circle across ${[...folders].join(', ')}: ${c.join(' ')}`);
  else faults.push(`import circle inside ${[...folders][0]}/: ${c.join(' ')}`);
}

for (const x of faults) console.error(x);
if (faults.length) {
  console.error(`page layers broken: ${faults.length} fault(s)`);
  process.exit(1);
}
console.log(`page layers hold: ${files.length} files, no import circle`);
