#!/usr/bin/env node
// The page's layers, checked from its imports. Fails (exit 1) when
//   1. a file of page/core or page/chrome imports a feature folder, or one of page/core
//      imports page/chrome (the chrome stands on the core);
//   2. an import circle runs through two folders or more;
//   3. a file imports the front door (index.js) of its own folder;
//   4. a circle runs inside one folder: none is allowed either;
//   5. a feature's file takes another folder's file other than its front door;
//   6. a front door exports a name no other folder (nor page/main.js) takes from it, or
//      hides what it gives (`export *`), or is taken whole other than as `door.name`;
//   7. the markup (page/index.html, markup and action() calls written in the page's
//      scripts) calls a command "area.fn" no install.js lists in its `commands`, or an
//      install.js lists one nothing calls.
// Run: node scripts/check-layers.mjs [page-folder]
import { readFileSync, readdirSync, existsSync } from 'node:fs';
import { join, dirname, relative, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import * as acorn from 'acorn';
import * as acornWalk from 'acorn-walk';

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

// ---- 6. Front doors give what other folders take, by name.
const sources = new Map(files.map((f) => [f, readFileSync(join(root, f), 'utf8')]));
const asts = new Map();
for (const [f, src] of sources) {
  try {
    asts.set(f, acorn.parse(src, { ecmaVersion: 'latest', sourceType: 'module', allowAwaitOutsideFunction: true }));
  } catch (e) {
    faults.push(`${f} cannot be read: ${e.message}`);
  }
}
const target = (f, spec) => normalize(join(dirname(f), spec)).split('\\').join('/');
const isDoor = (t) => folderOf(t) && t === `page/${folderOf(t)}/index.js`;
const nameOf = (n) => (n.type === 'Literal' ? String(n.value) : n.name);

const given = new Map(); // front door -> names it exports
for (const [f, ast] of asts) {
  if (!isDoor(f)) continue;
  const names = new Set();
  for (const n of ast.body) {
    if (n.type === 'ExportNamedDeclaration') {
      for (const s of n.specifiers) names.add(nameOf(s.exported));
      const d = n.declaration;
      if (d && d.id) names.add(d.id.name);
      if (d && d.declarations) for (const v of d.declarations) if (v.id.type === 'Identifier') names.add(v.id.name);
    } else if (n.type === 'ExportDefaultDeclaration') names.add('default');
    else if (n.type === 'ExportAllDeclaration') {
      if (n.exported) names.add(nameOf(n.exported));
      else faults.push(`${f} exports everything of ${n.source.value}: a front door names what it gives`);
    }
  }
  given.set(f, names);
}

const taken = new Map([...given.keys()].map((d) => [d, new Set()]));
for (const [f, ast] of asts) {
  const take = (door, name) => { if (taken.has(door) && folderOf(door) !== folderOf(f)) taken.get(door).add(name); };
  const wholes = new Map(); // local name -> front door taken whole
  for (const n of ast.body) {
    if (!n.source || typeof n.source.value !== 'string' || !n.source.value.startsWith('.')) continue;
    const door = target(f, n.source.value);
    if (!taken.has(door) || folderOf(door) === folderOf(f)) continue;
    if (n.type === 'ImportDeclaration') {
      for (const s of n.specifiers) {
        if (s.type === 'ImportSpecifier') take(door, nameOf(s.imported));
        else if (s.type === 'ImportDefaultSpecifier') take(door, 'default');
        else wholes.set(s.local.name, door);
      }
    } else if (n.type === 'ExportNamedDeclaration') {
      for (const s of n.specifiers) take(door, nameOf(s.local));
    } else if (n.type === 'ExportAllDeclaration') {
      faults.push(`${f} re-exports everything of ${door}: name what it takes`);
    }
  }
  acornWalk.ancestor(ast, {
    ImportExpression(node) {
      const src = node.source;
      if (src.type !== 'Literal' || typeof src.value !== 'string') return;
      const door = target(f, src.value);
      if (taken.has(door) && folderOf(door) !== folderOf(f)) faults.push(`${f} loads ${door} whole: name what it takes`);
    },
    Identifier(node, _st, ancestors) {
      const door = wholes.get(node.name);
      if (!door) return;
      const parent = ancestors[ancestors.length - 2];
      if (parent && parent.type === 'MemberExpression' && parent.object === node && !parent.computed) take(door, parent.property.name);
      else faults.push(`${f} uses ${door} whole as ${node.name}: take its names as ${node.name}.name`);
    },
  });
}
for (const [door, names] of given) {
  for (const name of names) if (!taken.get(door).has(name)) faults.push(`${door} exports ${name}, which no other folder takes`);
}

// ---- 7. Every command the markup calls is listed by an install.js, and only those.
const SPEC = /^[a-z]\w*\.[A-Za-z_$][\w$]*$/;
const listed = new Map(); // "area.fn" -> the install.js listing it
for (const [f, ast] of asts) {
  const folder = folderOf(f);
  if (!folder || f !== `page/${folder}/install.js`) continue;
  for (const n of ast.body) {
    const d = n.type === 'ExportNamedDeclaration' && n.declaration;
    const v = d && d.declarations && d.declarations.find((x) => x.id.name === 'commands');
    if (!v) continue;
    if (!v.init || v.init.type !== 'ObjectExpression') { faults.push(`${f}: its commands are an object written out`); continue; }
    for (const p of v.init.properties) {
      const spec = p.type === 'Property' && !p.computed ? nameOf(p.key) : null;
      if (!spec || !SPEC.test(spec)) { faults.push(`${f} lists a command not written as "area.fn"`); continue; }
      const area = spec.split('.')[0];
      if (folder !== 'core' && area !== folder) faults.push(`${f} lists ${spec}: a feature lists the commands of its own area`);
      if (folder === 'core' && existsSync(join(pageDir, area))) faults.push(`${f} lists ${spec}: that area is the ${area} folder's`);
      if (listed.has(spec)) faults.push(`${spec} is listed twice, by ${listed.get(spec)} and ${f}`);
      else listed.set(spec, f);
    }
  }
}
const called = new Map(); // "area.fn" -> where it is called first
const ATTR = /\bdata-(?:act|change)\s*=\s*\\?["']([^"'\\]+)\\?["']/g;
const ACTION = /\baction\(\s*(['"`])([^'"`]*)\1\s*([)+])/g;
const markup = [['page/index.html', join(pageDir, 'index.html')]];
const calls = (where, text) => {
  for (const m of text.matchAll(ATTR)) if (SPEC.test(m[1]) && !called.has(m[1])) called.set(m[1], where);
};
for (const [where, path] of markup) if (existsSync(path)) calls(where, readFileSync(path, 'utf8'));
for (const [f, src] of sources) {
  const text = uncomment(src);
  calls(f, text);
  for (const m of text.matchAll(ACTION)) {
    if (m[3] === '+' || m[2].includes('${')) faults.push(`${f} builds the name of a command: write "area.fn" out`);
    else if (SPEC.test(m[2]) && !called.has(m[2])) called.set(m[2], f);
  }
}
for (const [spec, where] of called) if (!listed.has(spec)) faults.push(`${where} calls ${spec}, which no install.js lists`);
for (const [spec, f] of listed) if (!called.has(spec)) faults.push(`${f} lists ${spec}, which nothing calls`);

for (const x of faults) console.error(x);
if (faults.length) {
  console.error(`page layers broken: ${faults.length} fault(s)`);
  process.exit(1);
}
console.log(`page layers hold: ${files.length} files, no import circle, ${listed.size} commands`);
