#!/usr/bin/env node
// Sizes the tree keeps to, so no room grows past what one reader holds:
//   1. no source file over 800 lines (data files are not source: .json, fixtures);
//   2. no function over 100 lines outside tests and benches (JS parsed; C++ by its braces);
//   3. no thread_local in the service.
// Run: node scripts/check-sizes.mjs [--list] [files…]   (without files: every tracked source file)
import { readFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import * as acorn from 'acorn';
import * as walk from 'acorn-walk';

export const MAX_FILE = 800;
export const MAX_FN = 100;
const SOURCE = /\.(c|cc|cpp|h|hpp|js|mjs|cjs|css|sh|py)$/;
const CXX = /\.(c|cc|cpp|h|hpp)$/;
const JS = /\.(js|mjs|cjs)$/;
const EXEMPT_FN = /^(tests|bench)\//;
const NOT_SOURCE = /^tests\/fixtures\//;

// JS functions with their first line and length; a nested function counts on its own too.
export function jsFunctions(src) {
  const opts = { ecmaVersion: 'latest', sourceType: 'module', locations: true, allowHashBang: true };
  let ast;
  try { ast = acorn.parse(src, opts); } catch { ast = acorn.parse(src, { ...opts, sourceType: 'script' }); }
  const out = [];
  const note = (node, name) => out.push({ name, line: node.loc.start.line, lines: node.loc.end.line - node.loc.start.line + 1 });
  walk.fullAncestor(ast, (node, _state, ancestors) => {
    if (!/Function/.test(node.type)) return;
    const parent = ancestors[ancestors.length - 2];
    let name = node.id?.name;
    if (!name && parent?.type === 'VariableDeclarator') name = parent.id?.name;
    if (!name && (parent?.type === 'Property' || parent?.type === 'MethodDefinition')) name = parent.key?.name ?? parent.key?.value;
    note(node, name || '(anonymous)');
  });
  return out.sort((a, b) => a.line - b.line);
}

// Comments, strings and character literals blanked (line breaks kept), so braces inside them do not count.
export function cxxBlank(src) {
  let out = '';
  let i = 0;
  const n = src.length;
  const keepLines = (s) => s.replace(/[^\n]/g, ' ');
  while (i < n) {
    const c = src[i];
    const d = src[i + 1];
    if (c === '/' && d === '/') { const e = src.indexOf('\n', i); const j = e < 0 ? n : e; out += keepLines(src.slice(i, j)); i = j; continue; }
    if (c === '/' && d === '*') { const e = src.indexOf('*/', i + 2); const j = e < 0 ? n : e + 2; out += keepLines(src.slice(i, j)); i = j; continue; }
    const raw = /^(?:u8|u|U|L)?R"([^()\\\s]{0,16})\(/.exec(src.slice(i, i + 24));
    if (raw && (i === 0 || !/[A-Za-z0-9_]/.test(src[i - 1]))) {
      const end = src.indexOf(`)${raw[1]}"`, i + raw[0].length);
      const j = end < 0 ? n : end + raw[1].length + 2;
      out += '""' + keepLines(src.slice(i + 2, j)); i = j; continue;
    }
    if (c === '"' || (c === "'" && !/[0-9A-Fa-f]/.test(src[i - 1] || ''))) {
      let j = i + 1;
      while (j < n && src[j] !== c && src[j] !== '\n') j += src[j] === '\\' ? 2 : 1;
      out += c + keepLines(src.slice(i + 1, j)) + c; i = j + 1; continue;
    }
    out += c; i++;
  }
  return out;
}

const CONTROL = /^(?:(?:case\b[^:]*|default|[A-Za-z_]\w*)\s*:(?!:)\s*)*(?:else\s+)?(?:if|for|while|switch|catch|do|else|try)\b|^[^(]*\b(?:namespace|struct|class|union|enum|extern)\b/;
// C++ functions and lambdas: a brace block whose head ends as a parameter list does
// (")", then qualifiers, a trailing return type or a constructor's initialisers).
export function cxxFunctions(src) {
  const text = cxxBlank(src);
  const out = [];
  const stack = [];
  let line = 1;
  let headStart = 0;
  let parens = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === '\n') line++;
    else if (c === '(') parens++;
    else if (c === ')') parens = Math.max(0, parens - 1);
    else if ((c === ';' && parens === 0) || c === '}' || c === '{') {
      if (c === '{') {
        const head = text.slice(headStart, i).replace(/\s+/g, ' ').trim();
        if (/\)\s*(noexcept\s*)?:\s.*[\w>]$/.test(head)) {
          // a member's brace initialiser inside a constructor's head: skip it, the head goes on
          for (let depth = 0; i < text.length; i++) {
            if (text[i] === '\n') line++;
            else if (text[i] === '{') depth++;
            else if (text[i] === '}' && --depth === 0) break;
          }
          continue;
        }
        const isFn = !CONTROL.test(head) && !/^#/.test(head) && !/=\s*$/.test(head) &&
          (/\)\s*(const|noexcept(\([^)]*\))?|override|final|mutable|volatile|&|&&|\s)*(->\s*[^{}]+)?$/.test(head) ||
           /\)\s*(noexcept\s*)?:\s*[A-Za-z_][\w:<>]*\s*[({]/.test(head));
        const name = isFn ? (/([~A-Za-z_][\w:]*|operator\S+)\s*\([^()]*(\([^()]*\)[^()]*)*\)[^()]*$/.exec(head.replace(/\)\s*:\s.*$/, ')'))?.[1] || (/\]\s*\(/.test(head) ? '(lambda)' : '?')) : null;
        stack.push({ line, name });
      } else if (c === '}') {
        const top = stack.pop();
        if (top?.name) out.push({ name: top.name, line: top.line, lines: line - top.line + 1 });
      }
      headStart = i + 1;
    }
  }
  return out.sort((a, b) => a.line - b.line);
}

export function checkFile(path, src) {
  const problems = [];
  const lines = src.split('\n').length - (src.endsWith('\n') ? 1 : 0);
  if (lines > MAX_FILE) problems.push(`${path}: ${lines} lines (at most ${MAX_FILE})`);
  if (!EXEMPT_FN.test(path)) {
    let fns = [];
    if (JS.test(path)) fns = jsFunctions(src);
    else if (CXX.test(path)) fns = cxxFunctions(src);
    for (const f of fns) if (f.lines > MAX_FN) problems.push(`${path}:${f.line}: ${f.name} is ${f.lines} lines (at most ${MAX_FN})`);
  }
  if (path.startsWith('service/') && CXX.test(path) && /\bthread_local\b/.test(cxxBlank(src))) problems.push(`${path}: thread_local`);
  return problems;
}

if (resolve(process.argv[1] || '') === fileURLToPath(import.meta.url)) {
  const root = join(dirname(fileURLToPath(import.meta.url)), '..');
  const args = process.argv.slice(2).filter((a) => !a.startsWith('--'));
  const files = args.length ? args : execFileSync('git', ['ls-files'], { cwd: root, encoding: 'utf8' })
    .split('\n').filter((f) => SOURCE.test(f) && !NOT_SOURCE.test(f));
  const problems = [];
  for (const f of files) {
    let src;
    try { src = readFileSync(join(root, f), 'utf8'); } catch { continue; }
    problems.push(...checkFile(f, src));
  }
  for (const p of problems) console.log(p);
  if (problems.length) { console.log(`${problems.length} size problem(s)`); process.exit(process.argv.includes('--list') ? 0 : 1); }
}
