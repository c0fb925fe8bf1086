// The help names controls in bold; each name must be a text the page itself shows
// (its markup or its scripts; the English help may also name a translation), so a
// renamed or removed control cannot leave the help describing it. Controls of
// views still to come are listed here and leave the list as they land.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { HELP_FR, HELP_EN } from '../../../page/chrome/helptext.js';
import { EN } from '../../../page/core/dictionary.js';

const page = resolve(dirname(fileURLToPath(import.meta.url)), '../../../page');
const sources = [readFileSync(join(page, 'index.html'), 'utf8')];
for (const dir of readdirSync(page, { withFileTypes: true }).filter((d) => d.isDirectory())) {
  for (const f of readdirSync(join(page, dir.name)).filter((n) => n.endsWith('.js') && !/^(helptext|dictionary)\.js$/.test(n))) {
    sources.push(readFileSync(join(page, dir.name, f), 'utf8'));
  }
}
const shown = sources.join('\n').toLowerCase();
const english = EN.map((p) => p[1]).join('\n').toLowerCase();

const NOT_BUILT_YET = new Set([
  '⤢ Agrandir', // consistency audit, full screen
]);

const names = (html) => [...new Set([...html.matchAll(/<b>([^<]*)<\/b>/g)].map((m) => m[1].replace(/&amp;/g, '&')))];
const core = (name) => name.replace(/[▾…]/g, '').trim().toLowerCase();

test('every control the French help names is shown by the page', () => {
  const missing = names(HELP_FR).filter((n) => !NOT_BUILT_YET.has(n) && !shown.includes(core(n)));
  assert.deepEqual(missing, []);
});

test('every control the English help names is shown by the page or is a translation of one', () => {
  const missing = names(HELP_EN).filter((n) => !shown.includes(core(n)) && !english.includes(core(n)));
  assert.deepEqual(missing, []);
});

test('the list of controls still to come holds only names the page does not show yet', () => {
  assert.deepEqual([...NOT_BUILT_YET].filter((n) => shown.includes(core(n))), []);
});
