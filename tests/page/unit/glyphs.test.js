// Every character the page may draw has a glyph in some installed font: the texts of
// the page's sources (markup, script, style sheets, the dictionary) against the union of
// what fontconfig's fonts cover, which is where the web engine falls back to. A sign
// no font has shows as an empty box.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const PAGE = join(dirname(fileURLToPath(import.meta.url)), '../../../page');

const files = (dir) => readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
  e.isDirectory() ? files(join(dir, e.name)) : /\.(js|html|css)$/.test(e.name) ? [join(dir, e.name)] : []);

// Characters of the sources, written as they are or as escapes (\u23FB, \u{1F4D6}).
// Only what a font draws counts: letters, digits, punctuation and symbols; spaces,
// joiners, variation selectors and controls draw nothing of their own.
function pageChars() {
  const at = new Map();
  const DRAWN = /[\p{L}\p{N}\p{P}\p{S}]/u;
  for (const f of files(PAGE)) {
    const src = readFileSync(f, 'utf8');
    const add = (ch) => { if (DRAWN.test(ch) && !at.has(ch)) at.set(ch, f.slice(PAGE.length + 1)); };
    for (const ch of src) add(ch);
    for (const m of src.matchAll(/\\u\{([0-9a-fA-F]{1,6})\}|\\u([0-9a-fA-F]{4})/g)) {
      const cp = parseInt(m[1] || m[2], 16);
      if (cp < 0xd800 || cp > 0xdfff) add(String.fromCodePoint(cp));
    }
  }
  return at;
}

// The code points some installed font covers, as fontconfig lists them (hex ranges).
function covered() {
  const ranges = [];
  const out = execFileSync('fc-list', ['--format', '%{charset}\n'], { encoding: 'utf8', maxBuffer: 64 << 20 });
  for (const line of out.split('\n')) {
    for (const r of line.trim().split(/\s+/).filter(Boolean)) {
      const [a, b = a] = r.split('-').map((h) => parseInt(h, 16));
      ranges.push([a, b]);
    }
  }
  return (cp) => ranges.some(([a, b]) => cp >= a && cp <= b);
}

test('every character of the page\'s texts has a glyph in an installed font', () => {
  const has = covered();
  const chars = pageChars();
  assert.ok(chars.has('⏻') && chars.has('é') && chars.has('📖'), 'the sources are read');
  const missing = [...chars].filter(([ch]) => !has(ch.codePointAt(0)))
    .map(([ch, f]) => `U+${ch.codePointAt(0).toString(16).toUpperCase().padStart(4, '0')} «${ch}» (${f})`);
  assert.deepEqual(missing, [], 'no installed font draws these: add a font package to scripts/install-deps.sh');
});
