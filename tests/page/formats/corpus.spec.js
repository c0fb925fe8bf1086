// Real documents nobody here wrote (chapters of a French handbook and of its English
// edition, written as DOCX and ODT by LibreOffice, with tables, code listings, emphasis
// and French no-break spaces, plus a section of texts that look like markup) go through
// the real import, are edited in the editor, leave in every format and come back. Each
// file is read by readers of its own: LibreOffice's text and HTML exports for the
// DOCX, the ODT and the bible, Python's ZIP and XML readers for the EPUB. Every
// paragraph of the source, its no-break spaces and its emphasised words must be there.
import { spawnSync, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { test, expect, seed, skipWelcome } from '../lib/fixtures.js';

test.use({ locale: 'fr-FR' });
test.beforeEach(() => test.slow());

const here = dirname(fileURLToPath(import.meta.url));
const CORPUS = resolve(here, '../../fixtures/corpus');
const HOSTILE = ['<<Bonjour>>', 'a<b et x>y', 'a < b', 'R&D', '<script>', '&amp;', '<jean@example.org>', '1 < 2 > 0', '<file.patch'];
const TRAP = { fr: 'Textes piégés', en: 'Hostile texts' };
const NOTE = { fr: 'Note légale', en: 'Legal notice' };

// LibreOffice, headless, with a profile of its own: the file as UTF-8 text or as HTML.
function office(file, to) {
  const dir = mkdtempSync(join(tmpdir(), 'vellora-corpus-'));
  try {
    const filter = to === 'txt' ? 'txt:Text (encoded):UTF8' : 'html';
    const r = spawnSync('soffice', ['-env:UserInstallation=file://' + dir + '/profile', '--headless', '--norestore',
      '--convert-to', filter, '--outdir', dir, file], { encoding: 'utf8', timeout: 180000 });
    const out = join(dir, file.split('/').pop().replace(/\.[^.]+$/, '') + '.' + to);
    try { return readFileSync(out, 'utf8').replace(/^\ufeff/, ''); } catch (_) { throw new Error('LibreOffice did not convert ' + file + ': ' + r.stdout + r.stderr); }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// Paragraphs of the EPUB's spine, as an XML parser of its own reads them.
function epubParas(file) {
  return JSON.parse(execFileSync('python3', ['-c', `
import zipfile, sys, re, json
import xml.etree.ElementTree as ET
z = zipfile.ZipFile(sys.argv[1])
opf = ET.fromstring(z.read('OEBPS/content.opf'))
ns = {'o': 'http://www.idpf.org/2007/opf'}
items = {i.get('id'): i.get('href') for i in opf.find('o:manifest', ns)}
X = '{http://www.w3.org/1999/xhtml}'
out = {'paras': [], 'i': [], 'b': []}
for ref in opf.find('o:spine', ns):
    doc = ET.fromstring(z.read('OEBPS/' + items[ref.get('idref')]))
    for el in doc.iter():
        if el.tag in (X + 'p', X + 'h1', X + 'h2'): out['paras'].append(''.join(el.itertext()))
        elif el.tag == X + 'i': out['i'].append(''.join(el.itertext()))
        elif el.tag == X + 'b': out['b'].append(''.join(el.itertext()))
print(json.dumps(out))`, file], { encoding: 'utf8', maxBuffer: 64 << 20 }));
}

// White space runs fold to one space (a code listing's alignment is not a word); the
// no-break spaces are not white space here.
const fold = (s) => s.replace(/[ \t\r\n\v\f]+/g, ' ').trim();
const lines = (text) => text.split(/\r?\n/).map(fold).filter(Boolean);
// A list's bullets and numbers are the word processor's, not the text's.
const LABEL = /^(?:[•◦▪‣·]|\d+\.) /;
const srcLines = (text) => lines(text).map((l) => l.replace(LABEL, '')).filter(Boolean);
const nbsp = (s) => (s.match(/[\u00a0\u202f]/g) || []).length;
// Words of the emphasised runs of LibreOffice's HTML (tags of either kind).
function emphasis(htmlText, tags) {
  const out = [];
  const re = new RegExp('<(' + tags + ')\\b[^>]*>([\\s\\S]*?)</\\1>', 'g');
  for (const m of htmlText.matchAll(re)) out.push(m[2].replace(/<[^>]+>/g, ''));
  return words(out.join(' ').replace(/&nbsp;/g, '\u00a0').replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"').replace(/&amp;/g, '&'));
}
const words = (s) => s.split(/[\s\u00a0\u202f]+/).filter(Boolean);

// Every source line is in `text`, in order (a heading may stand inside a longer line:
// a section's heading follows its label).
function expectLinesInOrder(src, text, what) {
  const got = lines(text).join('\n');
  let at = 0;
  const missing = [];
  for (const l of src) {
    const i = got.indexOf(l, at);
    if (i < 0) { missing.push(l); continue; }
    at = i + l.length;
  }
  expect(missing.slice(0, 5), what + ': ' + missing.length + ' of ' + src.length + ' lines missing or out of order').toEqual([]);
}
function expectWordsWithin(want, got, what) {
  const bag = new Map();
  for (const w of got) bag.set(w, (bag.get(w) || 0) + 1);
  const missing = [];
  for (const w of want) {
    const n = bag.get(w) || 0;
    if (n) bag.set(w, n - 1); else missing.push(w);
  }
  expect(missing.slice(0, 10), what + ': ' + missing.length + ' of ' + want.length + ' words missing').toEqual([]);
}

async function exportAs(page, info, fmt, tag) {
  await page.click('button[data-act="formats.exportBook"]');
  await expect(page.locator('#exportModal')).toBeVisible();
  await page.check(`input[name="exFmt"][value="${fmt}"]`);
  await page.check('input[name="exChap"][value="section"]');
  const dl = page.waitForEvent('download', { timeout: 120000 });
  await page.click('#exBtn');
  const file = info.outputPath(tag + '.' + (fmt === 'bible' ? 'docx' : fmt));
  await (await dl).saveAs(file);
  return file;
}

async function importFile(page, file) {
  await page.setInputFiles('#impDoc', file);
  await expect(page.locator('#docModal')).toHaveClass(/\bshow\b/, { timeout: 120000 });
  await page.selectOption('#docSplit', 'lvl:2');
  await page.selectOption('#docSection', '1');
  await page.click('#docModal [data-act="import"]');
  await expect(page.locator('#confirmModal')).toHaveClass(/\bshow\b/);
  await page.click('#confirmOk');
  await expect(page.locator('#flashToast')).toHaveText('document importé ✓', { timeout: 120000 });
}
const cards = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('zemq:ovr:corpus.js')));

for (const [lang, fmt] of [['fr', 'docx'], ['fr', 'odt'], ['en', 'docx'], ['en', 'odt']]) {
  test(`${lang} handbook as ${fmt.toUpperCase()}: imported, edited, exported in every format and imported again, nothing lost`, async ({ page, pageUrl, pageErrors }, info) => {
    test.setTimeout(600000);
    const srcFile = join(CORPUS, `reference.${lang}.${fmt}`);
    const srcText = office(srcFile, 'txt');
    const src = srcLines(srcText);
    const srcItalic = emphasis(office(srcFile, 'html'), 'i|em');
    const srcNbsp = nbsp(srcText);
    expect(src.length).toBeGreaterThan(lang === 'fr' ? 2500 : 1000);
    if (lang === 'fr') expect(srcNbsp).toBeGreaterThan(1000);
    expect(srcItalic.length).toBeGreaterThan(100);

    await skipWelcome({ page });
    await seed(page, { 'zemq:idx': [{ name: 'Corpus', file: 'corpus.js', type: 'livre' }], 'zemq:cur': 'corpus.js',
      'zemq:ovr:corpus.js': [{ id: 'k0', p: 'I', t: 'Vide', r: '', s: '[ÉCRIT]', x: '', full: '', hist: [], notes: [] }] });
    await page.goto(pageUrl);
    await expect(page.locator('#list .card')).toHaveCount(1);
    await importFile(page, srcFile);
    let pile = await cards(page);
    // A section heading with text and no chapter under it is a card of its own.
    expect(pile[0]).toMatchObject({ p: NOTE[lang], t: NOTE[lang] });
    const trap = pile.findIndex((c) => c.t === TRAP[lang]);
    expect(pile[trap].p).toBe(TRAP[lang]);
    expect(pile.some((c) => /ListHeading|TableHeading|Table Heading/.test(c.p))).toBe(false);

    // The editor shows the texts that look like markup as they were typed, and an edit keeps them.
    await page.locator('#list .card').nth(trap).click();
    const ed = page.locator('#e_full');
    for (const t of HOSTILE) await expect(ed).toContainText(t + ' ' + t + ' ' + t);
    await ed.click();
    await page.keyboard.press('Control+End');
    await page.keyboard.type(' Fin éditée.');
    await expect.poll(async () => (await cards(page))[trap].full).toContain('Fin éditée.');
    pile = await cards(page);
    for (const t of HOSTILE) {
      const e = t.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
      expect(pile[trap].full).toContain(e + ' <i>' + e + '</i> <b>' + e);
    }
    const edited = [...src, 'Fin éditée.'];

    const epub = epubParas(await exportAs(page, info, 'epub', 'book'));
    expectLinesInOrder(src, epub.paras.map(fold).join('\n'), 'EPUB');
    // Each line above holds its own; a heading also shown as its section's label adds some.
    expect(nbsp(epub.paras.join('\n')), 'EPUB no-break spaces').toBeGreaterThanOrEqual(srcNbsp);
    expectWordsWithin(srcItalic, words(epub.i.join(' ')), 'EPUB italic');
    for (const t of HOSTILE) expect(epub.b.filter((b) => b.startsWith(t)), t).not.toEqual([]);

    for (const out of ['docx', 'odt', 'bible']) {
      const file = await exportAs(page, info, out, out);
      const text = office(file, 'txt');
      expectLinesInOrder(edited.filter((l) => l !== 'Fin éditée.'), text, out);
      expect(text).toContain('Fin éditée.');
      expect(nbsp(text), out + ' no-break spaces').toBeGreaterThanOrEqual(srcNbsp);
      expectWordsWithin(srcItalic, emphasis(office(file, 'html'), 'i|em'), out + ' italic');
      if (out === 'bible') continue;
      // The file read back by the import: the same cards, word for word.
      const before = await cards(page);
      await importFile(page, file);
      const back = await cards(page);
      // Runs of spaces leave as one (a paragraph's white space is not its words).
      const spaces = (h) => h.replace(/ {2,}/g, ' ').replace(/<p> /g, '<p>').replace(/ <\/p>/g, '</p>');
      const body = (list) => list.filter((c) => c.t !== 'Ouverture').map((c) => [c.p.replace(/^Partie /, ''), c.t, spaces(c.full)]);
      const a = body(back), b = body(before);
      const k = a.findIndex((x, i) => JSON.stringify(x) !== JSON.stringify(b[i]));
      if (k >= 0) {
        const [x, y] = [JSON.stringify(a[k]), JSON.stringify(b[k])];
        let d = 0;
        while (x[d] === y[d]) d++;
        expect(x.slice(Math.max(0, d - 80), d + 80), out + ' imported again, card ' + k).toBe(y.slice(Math.max(0, d - 80), d + 80));
      }
      expect(a.length).toBe(b.length);
      await page.evaluate((c) => { localStorage.setItem('zemq:ovr:corpus.js', JSON.stringify(c)); }, before);
      await page.reload();
      await expect(page.locator('#list .card')).toHaveCount(before.length);
    }
    expect(pageErrors).toEqual([]);
  });
}
