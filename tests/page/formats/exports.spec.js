// The manuscript's exports through the built page: the export dialog is clicked, the
// download caught, and each file opened by real readers: epubcheck for the EPUB,
// LibreOffice (headless) for the DOCX, the ODT and the bible, Python's zipfile and
// unzip for the archives. The fixture has accents, emoji, "<script>" and "&amp;" typed
// as text, an untitled card, a vertical tab in a title and 200 cards.
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test, expect, seed, skipWelcome } from '../lib/fixtures.js';
import { openWithModules } from '../lib/modules.js';

test.use({ locale: 'fr-FR' });
test.beforeEach(() => test.slow());

const card = (i, p, t, full) => ({ id: 'c' + i, p, t, r: '', s: '[ÉCRIT]', x: '', full, hist: [], notes: [], shared: false });

// Text the writer typed, as the editor stores it (escaped HTML); `plain` is what a reader must show.
const SPECIAL = [
  { t: 'Été « premier » 🎭', full: '<p>Ça commence : “ici”, <b>gras</b> et <i>italique</i> 😀.</p><p>&lt;script&gt;alert(1)&lt;/script&gt; &amp;amp; fin</p>',
    plain: ['Ça commence : “ici”, gras et italique 😀.', '<script>alert(1)</script> &amp; fin'] },
  { t: '', full: '<p>Carte sans titre, cœur à l’ouvrage.</p>', plain: ['Carte sans titre, cœur à l’ouvrage.'] },
  { t: 'Titre\u000bavec tabulation verticale', full: '<div>Ligne\u0001 avec un caractère de contrôle.</div>', plain: ['Ligne avec un caractère de contrôle.'] },
];
const N = 200;
function novelCards() {
  const cards = SPECIAL.map((s, i) => card(i, 'I', s.t, s.full));
  for (let i = SPECIAL.length; i < N; i++) {
    const sec = i < 80 ? 'I' : i < 150 ? 'II' : 'III';
    cards.push(card(i, sec, 'Chapitre ' + i + ' — où l’on dîne', '<p>Texte numéro ' + i + ' : déjà là, naïf 🌊.</p>'));
  }
  return cards;
}
const novelPlain = () => [
  ...SPECIAL.flatMap((s) => s.plain),
  ...Array.from({ length: N - SPECIAL.length }, (_, k) => 'Texte numéro ' + (k + SPECIAL.length) + ' : déjà là, naïf 🌊.'),
];

const SCRIPT_CARDS = {
  scenario: [
    card(0, 'I', 'Cuisine', '<div class="el-scene">INT. CUISINE - JOUR</div><div class="el-action">Jeanne entre, épuisée 🎬.</div>'
      + '<div class="el-character">JEANNE</div><div class="el-paren">(bas)</div><div class="el-dialog">Tu as vu &lt;script&gt; ?</div>'
      + '<div class="el-transition">CUT TO:</div>'),
    card(1, 'II', '', ''),
  ],
  theatre: [
    card(0, 'I', 'Acte un', '<div class="el-character">ARLEQUIN</div><div class="el-dialog">Où est-ce ? &amp;amp;</div><div class="el-dida">Il sort.</div>'),
    card(1, 'I', '', ''),
  ],
};

const WORLD = { era: 'Belle Époque', rules: 'Pas de magie.\nJamais le dimanche.' };
const CHARS = [
  { id: 'ch1', name: 'Élise', role: 'héroïne', age: '32', fears: 'le vide', relations: 'sœur de Jules' },
  { id: 'ch2', name: '', role: 'le témoin', voice: 'rapide' },
];
const NOTES = [{ id: 'n1', x: 'Penser à la fin.\nRelire le chapitre 3.', ts: 1 }];

async function openProject(page, pageUrl, type, cards, extra = {}) {
  await skipWelcome({ page });
  const meta = { author: 'Anne Écrivaine', genre: 'Roman noir', summary: 'Une histoire.\nEn deux lignes.', email: 'anne@exemple.fr', world: WORLD };
  await seed(page, {
    'zemq:idx': [{ name: 'Le Cœur à l’ouvrage', file: 'coeur.js', type, meta }], 'zemq:cur': 'coeur.js',
    'zemq:ovr:coeur.js': cards, 'zemq:chars:coeur.js': CHARS, 'zemq:notes2:coeur.js': NOTES, ...extra,
  });
  await page.goto(pageUrl);
  await expect(page.locator('#projTitle')).toHaveText('Le Cœur à l’ouvrage');
  // The title shows as the load starts; the pile and the project's details come with its end.
  await expect(page.locator('#list .card')).toHaveCount(cards.length);
}

// Opens the dialog, picks the format and the chapter mode, clicks the button, saves the download.
async function exportAs(page, info, fmt, mode = 'card', o = {}) {
  await page.click('button[data-act="formats.exportBook"]');
  await expect(page.locator('#exportModal')).toBeVisible();
  await page.check(`input[name="exFmt"][value="${fmt}"]`);
  await page.check(`input[name="exChap"][value="${mode}"]`);
  if (o.subtitle != null) await page.fill('#exSubtitle', o.subtitle);
  if (o.notes) await page.check('#exNotes');
  const dl = page.waitForEvent('download');
  await page.click('#exBtn');
  const download = await dl;
  const file = info.outputPath(fmt + '-' + mode + '-' + download.suggestedFilename());
  await download.saveAs(file);
  await expect(page.locator('#exportModal')).toBeHidden();
  return { file, name: download.suggestedFilename() };
}

const py = (code, ...args) => execFileSync('python3', ['-c', code, ...args], { encoding: 'utf8' });
// Every entry's name, method, extra-field length and CRC check, by an independent reader.
function zipInfo(file) {
  execFileSync('unzip', ['-tq', file]);
  return JSON.parse(py(`
import zipfile, sys, json
z = zipfile.ZipFile(sys.argv[1]); assert z.testzip() is None
print(json.dumps([[i.filename, i.compress_type, len(i.extra), i.header_offset, list(i.date_time)] for i in z.infolist()]))`, file));
}

function epubcheck(file) {
  // The Debian package installs the jar itself as the command; run it through java. A
  // short run: the quick compiler alone and the serial collector take a third of the
  // CPU time of the defaults, which counts when every core is busy.
  const r = spawnSync('java', ['-XX:TieredStopAtLevel=1', '-XX:+UseSerialGC', '-jar', '/usr/share/java/epubcheck.jar', '-q', '-w', file], { encoding: 'utf8' });
  return { code: r.status, out: (r.stdout || '') + (r.stderr || '') };
}

// LibreOffice, headless, with its own profile: the document converted to UTF-8 text or to HTML.
function office(file, to) {
  const dir = mkdtempSync(join(tmpdir(), 'vellora-lo-'));
  try {
    const filter = to === 'txt' ? 'txt:Text (encoded):UTF8' : to;
    const r = spawnSync('soffice', ['-env:UserInstallation=file://' + dir + '/profile', '--headless', '--norestore',
      '--convert-to', filter, '--outdir', dir, file], { encoding: 'utf8', timeout: 120000 });
    const base = file.split('/').pop().replace(/\.[^.]+$/, '');
    const out = join(dir, base + '.' + to.split(':')[0]);
    let text;
    try { text = readFileSync(out, 'utf8'); } catch (e) { throw new Error('LibreOffice did not convert ' + file + ': ' + r.stdout + r.stderr); }
    return text;
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// Each wanted line appears in the text, in this order.
function expectInOrder(text, wanted) {
  let at = 0;
  for (const w of wanted) {
    const i = text.indexOf(w, at);
    expect(i, 'missing or out of order: ' + JSON.stringify(w)).toBeGreaterThanOrEqual(0);
    at = i + w.length;
  }
}

test('EPUB of a 200-card novel, by card and by section: epubcheck passes, mimetype first and stored, texts intact', async ({ page, pageUrl, pageErrors }, info) => {
  await openProject(page, pageUrl, 'livre', novelCards());
  for (const mode of ['card', 'section']) {
    const { file, name } = await exportAs(page, info, 'epub', mode, { subtitle: 'Un sous-titre' });
    expect(name).toBe('le-c-ur-a-l-ouvrage.epub');
    await expect(page.locator('#flashToast')).toHaveText('EPUB exporté ✓ → dossier Téléchargements');
    const entries = zipInfo(file);
    expect(entries[0].slice(0, 4)).toEqual(['mimetype', 0, 0, 0]);
    expect(entries.every((e) => e[1] === 0)).toBe(true);
    expect(entries[0][4][0]).toBeGreaterThanOrEqual(2026);
    expect(readFileSync(file).subarray(30, 58).toString('latin1')).toBe('mimetypeapplication/epub+zip');
    const chk = epubcheck(file);
    expect(chk.out, mode).not.toMatch(/ERROR|WARNING|FATAL/);
    expect(chk.code, chk.out).toBe(0);
    const names = entries.map((e) => e[0]);
    if (mode === 'card') {
      expect(names.filter((n) => /^OEBPS\/c\d+-/.test(n))).toHaveLength(N);
      expect(names).toContain('OEBPS/c1-livre.xhtml');
      const nav = py('import zipfile,sys; print(zipfile.ZipFile(sys.argv[1]).read("OEBPS/nav.xhtml").decode())', file);
      expect(nav).toContain('<a href="c1-livre.xhtml">Sans titre</a>');
      const first = py('import zipfile,sys; print(zipfile.ZipFile(sys.argv[1]).read("OEBPS/c0-ete-premier.xhtml").decode())', file);
      expect(first).toContain('&lt;script&gt;alert(1)&lt;/script&gt; &amp;amp; fin');
      expect(first).toContain('<p>Ça commence : “ici”, <b>gras</b> et <i>italique</i> 😀.</p>');
    } else {
      expect(names.filter((n) => /^OEBPS\/c\d+-/.test(n))).toEqual(['OEBPS/c0-partie-i.xhtml', 'OEBPS/c1-partie-ii.xhtml', 'OEBPS/c2-partie-iii.xhtml']);
    }
    // Every paragraph typed in the cards, in order, across the spine.
    const all = py(`
import zipfile, sys, re, html
z = zipfile.ZipFile(sys.argv[1])
opf = z.read('OEBPS/content.opf').decode()
items = dict(re.findall(r'<item id="([^"]+)" href="([^"]+)"', opf))
for ref in re.findall(r'<itemref idref="([^"]+)"', opf):
    doc = z.read('OEBPS/' + items[ref]).decode()
    for p in re.findall(r'<p[^>]*>(.*?)</p>', doc, re.S): print(html.unescape(re.sub(r'<[^>]+>', '', p)))`, file);
    expectInOrder(all, novelPlain());
  }
  expect(pageErrors).toEqual([]);
});

for (const type of ['scenario', 'theatre']) {
  test(`EPUB of a ${type} project passes epubcheck with its blocks classed`, async ({ page, pageUrl }, info) => {
    await openProject(page, pageUrl, type, SCRIPT_CARDS[type]);
    const { file } = await exportAs(page, info, 'epub', 'card');
    const chk = epubcheck(file);
    expect(chk.out, type).not.toMatch(/ERROR|WARNING|FATAL/);
    expect(chk.code, chk.out).toBe(0);
    const doc = py('import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); print(z.read([n for n in z.namelist() if n.startswith("OEBPS/c0-")][0]).decode())', file);
    if (type === 'scenario') {
      expect(doc).toContain('<p class="el-scene">INT. CUISINE - JOUR</p>');
      expect(doc).toContain('<p class="el-dialog">Tu as vu &lt;script&gt; ?</p>');
    } else {
      expect(doc).toContain('<p class="el-dialog">Où est-ce ? &amp;amp;</p>');
      expect(doc).toContain('<p class="el-dida">Il sort.</p>');
    }
  });
}

for (const fmt of ['docx', 'odt']) {
  test(`${fmt.toUpperCase()} opens in LibreOffice with every card in order, headings recognised, chapters by card or by section`, async ({ page, pageUrl, pageErrors }, info) => {
    await openProject(page, pageUrl, 'livre', novelCards());
    const titles = ['Été « premier » 🎭', 'Titre avec tabulation verticale', 'Chapitre 3 — où l’on dîne', 'Chapitre 199 — où l’on dîne'];
    for (const mode of ['card', 'section']) {
      const { file, name } = await exportAs(page, info, fmt, mode);
      expect(name).toBe('le-c-ur-a-l-ouvrage.' + fmt);
      const entries = zipInfo(file);
      if (fmt === 'odt') expect(entries[0].slice(0, 3)).toEqual(['mimetype', 0, 0]);
      const text = office(file, 'txt');
      expect(text).not.toContain('\u0001');
      expectInOrder(text, ['Le Cœur à l’ouvrage', 'Anne Écrivaine', ...novelPlain()]);
      // Headings come back as headings: the chapters a word processor's outline lists.
      const html = office(file, 'html');
      const h1 = [...html.matchAll(/<h1[^>]*>([\s\S]*?)<\/h1>/g)].map((m) => m[1].replace(/<[^>]+>/g, '').replace(/&amp;/g, '&').replace(/&lt;/g, '<').replace(/\s+/g, ' ').trim());
      const h2 = [...html.matchAll(/<h2[^>]*>([\s\S]*?)<\/h2>/g)].length;
      if (mode === 'card') {
        expect(h1, fmt).toHaveLength(N);
        expectInOrder(h1.join('\n'), titles);
        expect(h2).toBe(0);
      } else {
        expect(h1, fmt).toEqual(['Partie I', 'Partie II', 'Partie III']);
        expect(h2).toBe(N);
      }
      expect(h1.join('')).not.toContain('Le Cœur');
    }
    await expect(page.locator('#flashToast')).toHaveText(fmt === 'odt' ? 'ODT exporté ✓ → dossier Téléchargements' : 'Word (.docx) exporté ✓ → dossier Téléchargements');
    expect(pageErrors).toEqual([]);
  });
}

test('the bible carries the sheet, the world, the characters and the notes after the manuscript', async ({ page, pageUrl }, info) => {
  await openProject(page, pageUrl, 'livre', novelCards().slice(0, 5));
  const { file, name } = await exportAs(page, info, 'bible', 'card', { notes: true });
  expect(name).toBe('le-c-ur-a-l-ouvrage-bible.docx');
  await expect(page.locator('#flashToast')).toHaveText('Bible exportée ✓ → dossier Téléchargements');
  const text = office(file, 'txt');
  expectInOrder(text, [
    'Texte numéro 4', 'Fiche du projet', 'Auteur : Anne Écrivaine', 'Genre : Roman noir', 'Résumé', 'Une histoire.', 'En deux lignes.',
    'Contact : anne@exemple.fr', 'Univers', 'Cadre', 'Époque : Belle Époque', 'Règles du monde', 'Règles : Pas de magie.', 'Jamais le dimanche.',
    'Personnages', 'Élise — héroïne', 'Âge : 32', 'Peurs : le vide', 'Relations : sœur de Jules', 'Sans nom — le témoin', 'Façon de parler : rapide',
    'Notes', 'Penser à la fin.', 'Relire le chapitre 3.',
  ]);
  // Without the box, no notes; another format never carries annexes.
  const plain = office((await exportAs(page, info, 'docx', 'card')).file, 'txt');
  expect(plain).not.toContain('Fiche du projet');
});

test('an empty author field leaves the title page without a name, in every format', async ({ page, pageUrl }, info) => {
  await skipWelcome({ page });
  await seed(page, { 'zemq:idx': [{ name: 'Sans auteur', file: 'sa.js', type: 'livre' }], 'zemq:cur': 'sa.js',
    'zemq:ovr:sa.js': [card(0, 'I', 'Un', '<p>Texte.</p>')] });
  await page.goto(pageUrl);
  await expect(page.locator('#list .card')).toHaveCount(1);
  await page.click('button[data-act="formats.exportBook"]');
  await expect(page.locator('#exAuthor')).toHaveValue('');
  await page.click('#exportModal [data-act="close"]');
  const { file: epub } = await exportAs(page, info, 'epub');
  const title = py('import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); print(z.read("OEBPS/title.xhtml").decode(), z.read("OEBPS/content.opf").decode())', epub);
  expect(title).not.toContain('Auteur');
  expect(title).not.toContain('dc:creator');
  for (const fmt of ['docx', 'odt']) {
    const text = office((await exportAs(page, info, fmt)).file, 'txt');
    expect(text, fmt).toContain('Sans auteur');
    expect(text, fmt).not.toContain('Auteur');
  }
});

test('the dialog: fields at opening, the format rows and button, PDF refused while signed out', async ({ page, pageUrl }) => {
  await openProject(page, pageUrl, 'theatre', SCRIPT_CARDS.theatre, { 'zemq:pseudo': ' Plume ' });
  const alerts = [];
  page.on('dialog', (d) => { alerts.push(d.message()); d.accept(); });
  await page.click('button[data-act="formats.exportBook"]');
  await expect(page.locator('#exTitle')).toHaveValue('Le Cœur à l’ouvrage');
  await expect(page.locator('#exAuthor')).toHaveValue('Anne Écrivaine');
  await expect(page.locator('#exCopyright')).toHaveValue('© ' + new Date().getFullYear() + ' Anne Écrivaine');
  await expect(page.locator('#exTrimRow')).toBeHidden();
  for (const [fmt, label] of [['pdf', 'Générer le PDF'], ['docx', 'Générer le Word'], ['odt', "Générer l'ODT"], ['bible', 'Générer la bible'], ['pdfsimple', 'Générer le PDF'], ['epub', "Générer l'EPUB"]]) {
    await page.check(`input[name="exFmt"][value="${fmt}"]`);
    await expect(page.locator('#exBtn')).toHaveText(label);
    await expect(page.locator('#exTrimRow')).toBeVisible({ visible: fmt === 'pdf' });
    await expect(page.locator('#exBibleRow')).toBeVisible({ visible: fmt === 'bible' });
  }
  await page.screenshot({ path: test.info().outputPath('export-dialog.png') });
  await page.check('input[name="exFmt"][value="pdf"]');
  let asked = false;
  page.on('request', (r) => { if (r.url().includes('/pdf/render')) asked = true; });
  await page.click('#exBtn');
  await expect.poll(() => alerts).toEqual(['Le PDF nécessite une connexion (rendu côté serveur).']);
  await expect(page.locator('#exportModal')).toBeHidden();
  expect(asked).toBe(false);
});

// The writers' building blocks, through the page's own modules: one line per case.
test.describe('blocks, slugs and the print document', () => {
  const MODS = {
    f: ['page/formats/reading.js', 'page/formats/book.js', 'page/formats/epub.js', 'page/formats/office.js', 'page/formats/exportdlg.js'],
    S: 'page/core/state.js',
  };
  test.beforeEach(async ({ page, pageUrl }) => { await openWithModules(page, pageUrl, MODS); });

  test('runs from card HTML, slugs and the empty pile', async ({ page }) => {
    const r = await page.evaluate(() => {
      const { f, S } = window.__mod;
      window.__ran = 0;
      const runs = (h) => f._htmlRuns(h).map((p) => p.map((x) => [x.t, !!x.b, !!x.i]));
      S.S.CUR_TYPE = 'livre';
      S.S.beats = [];
      S.S.EXP_TP = {};
      const empty = (m) => f.bookBlocks('', '', m).map((b) => b.t + ':' + (b.x ?? ''));
      return {
        part: runs('<div>Un <b>mot <i>fort</i></b></div><div><br></div><p> Fin </p>'),
        nbsp: runs('<p>a\u00a0\u00a0b</p>'),
        img: runs('<p>texte<img src="x" onerror="window.__ran=1"></p>'),
        slugs: ['Le Cœur à l\'ouvrage', '', '?!…', null, 12, 'Été 2026 — “fin”'].map(f.slugf),
        emptyCard: empty('card'), emptySection: empty('section'),
        epubEmpty: f.epubChapters('card').length, epubEmptySection: f.epubChapters('section').map((c) => c.file),
      };
    });
    // The same image parsed into the live page loads and fails: once its handler has run,
    // the one parsed above would have run too, had the parse not been inert.
    await page.evaluate(() => new Promise((done) => {
      const probe = document.createElement('div');
      window.__probed = done;
      probe.innerHTML = '<img src="x" onerror="window.__probed()">';
    }));
    expect(r.part).toEqual([[['Un ', false, false], ['mot ', true, false], ['fort', true, true]], [['Fin', false, false]]]);
    expect(r.nbsp).toEqual([[['a\u00a0\u00a0b', false, false]]]);
    expect(r.img).toEqual([[['texte', false, false]]]);
    expect(await page.evaluate(() => window.__ran)).toBe(0);
    expect(r.slugs).toEqual(['le-c-ur-a-l-ouvrage', 'livre', 'livre', 'livre', '12', 'ete-2026-fin']);
    expect(r.emptyCard).toEqual(['title:Sans titre', 'author:']);
    expect(r.emptySection).toEqual(['title:Sans titre', 'author:', 'h1:Partie I']);
    expect(r.epubEmpty).toBe(0);
    expect(r.epubEmptySection).toEqual(['c0-partie-i.xhtml']);
  });

  test('section markers follow the runs of the pile; paragraph properties in schema order', async ({ page }) => {
    const r = await page.evaluate(() => {
      const { f, S } = window.__mod;
      const c = (p, t) => ({ p, t, full: '<p>x</p>' });
      S.S.CUR_TYPE = 'livre';
      const marks = (pile) => { S.S.beats = pile; return f.epubChapters('card').map((ch) => ch.xhtml.startsWith('<p class="sec">')); };
      S.S.beats = [c('I', 'A')];
      S.S.EXP_TP = { subtitle: ' Sous ', copyright: '' };
      const doc = f.docxEntries(f.bookBlocks('T', 'A', 'card')).find((e) => e.name === 'word/document.xml').data;
      return { iii: marks([c('I', 'a'), c('I', 'b'), c('II', 'c')]), iii2: marks([c('I', 'a'), c('II', 'b'), c('I', 'c')]), doc };
    });
    expect(r.iii).toEqual([true, false, true]);
    expect(r.iii2).toEqual([true, true, true]);
    expect(r.doc).toContain('<w:pPr><w:pStyle w:val="Heading1"/><w:pageBreakBefore/><w:spacing w:before="400" w:after="240"/><w:jc w:val="center"/></w:pPr>');
    expect(r.doc).toContain('<w:pPr><w:spacing w:before="0" w:after="120"/><w:ind w:firstLine="360"/><w:jc w:val="both"/></w:pPr>');
    expect(r.doc).toContain('<w:pgMar w:top="1440" w:right="1440" w:bottom="1440" w:left="1440" w:header="708" w:footer="708" w:gutter="0"/>');
    expect(r.doc).toContain('<w:t xml:space="preserve">Sous</w:t>');
  });

  test('the print document: trims, bylines, running heads, the empty pile', async ({ page }) => {
    const r = await page.evaluate(() => {
      const { f, S } = window.__mod;
      S.S.EXP_TP = {};
      S.S.beats = [{ p: 'I', t: 'Un <b>', full: '<div class="el-character">ARLEQUIN</div><div class="el-dialog">Oui.</div>' }];
      S.S.CUR_TYPE = 'theatre';
      const play = f.buildPrintHTML('Pièce', 'Marivaux', 'card', '6x9', false);
      S.S.CUR_TYPE = 'scenario';
      const film = f.buildPrintHTML('Film', 'X', 'card', 'bogus', false);
      S.S.CUR_TYPE = 'livre';
      const a4 = f.buildPrintHTML('Roman', 'Y', 'card', null, true);
      S.S.beats = [{ p: 'I', t: 'T', full: '<p>Un <b>gras</b> et <i>penché</i>\u00a0!</p>' }];
      const nobody = f.buildPrintHTML('Roman', '', 'card', null, true);
      S.S.beats = [];
      return { play, film, a4, nobody, emptyCard: f.buildPrintHTML('R', 'Y', 'card', '5x8', false), emptySec: f.buildPrintHTML('R', 'Y', 'section', '5x8', false) };
    });
    expect(r.play).toContain('size:6in 9in');
    expect(r.play).toContain('<div class="au">une pièce de Marivaux</div>');
    expect(r.play).toContain('<h1 class="ch">Un &lt;b&gt;</h1><p class="el-character">ARLEQUIN</p>');
    expect(r.play).toContain('content:string(chaptitle)');
    expect(r.play).toContain('"Courier New",monospace');
    expect(r.film).toContain('size:5in 8in');
    expect(r.film).toContain('<div class="au">un scénario de X</div>');
    expect(r.a4).toContain('size:A4');
    expect(r.a4).not.toContain('string(booktitle)');
    expect(r.a4).toContain('<div class="au">Y</div>');
    expect(r.nobody).not.toContain('class="au"');
    // Bold, italic and no-break spaces reach the print document.
    expect(r.nobody).toContain('<h1 class="ch">T</h1><p>Un <b>gras</b> et <i>penché</i>\u00a0!</p>');
    expect(r.emptyCard).not.toContain('class="chapter"');
    expect(r.emptySec.match(/<section class="chapter"><h1 class="ch">Partie I<\/h1><\/section>/)).not.toBeNull();
  });
});

// A long book leaves and comes back in slices: the notice tells how far the work got,
// and the page's own timers run between the slices.
test('a long export and import show their progress and keep the page answering', async ({ page, pageUrl }, info) => {
  const words = 'le chat dort près du feu où l’été rêve encore et déjà la nuit tombe sur Élise'.split(' ');
  const big = Array.from({ length: 600 }, (_, i) => card(i, 'P' + (1 + Math.floor(i / 100)), 'Chapitre ' + i,
    Array.from({ length: 4 }, (_, k) => '<p>' + Array.from({ length: 50 }, (_, w) => words[(i + k + w) % words.length]).join(' ') + ' <i>fin</i>.</p>').join('')));
  await openProject(page, pageUrl, 'livre', big);
  const watch = () => page.evaluate(() => {
    window.__notices = [];
    window.__ticks = 0;
    const t = document.getElementById('flashToast') || document.body;
    new MutationObserver(() => { const el = document.getElementById('flashToast'); if (el) window.__notices.push(el.textContent); })
      .observe(t, { childList: true, subtree: true, characterData: true });
    clearInterval(window.__timer);
    window.__timer = setInterval(() => { window.__ticks++; }, 0);
  });
  await page.evaluate(() => { if (!document.getElementById('flashToast')) { const t = document.createElement('div'); t.id = 'flashToast'; document.body.append(t); } });
  await watch();
  const { file } = await exportAs(page, info, 'docx', 'card');
  const seen = await page.evaluate(() => ({ notices: window.__notices, ticks: window.__ticks }));
  expect(seen.notices.some((n) => /^export en cours… \d+ %$/.test(n)), seen.notices.join(' | ')).toBe(true);
  expect(seen.ticks).toBeGreaterThan(0);

  await page.evaluate(() => clearInterval(window.__timer));
  const alerts = [];
  page.on('dialog', (d) => { alerts.push(d.message()); d.accept(); });
  await page.setInputFiles('#impDoc', file);
  await expect(page.locator('#docModal')).toHaveClass(/\bshow\b/, { timeout: 60000 });
  expect(alerts).toEqual([]);
  const read = await page.evaluate(() => window.__notices);
  expect(read.some((n) => /^lecture du document… \d+ %$/.test(n)), read.join(' | ')).toBe(true);
  await expect(page.locator('#docInfo')).toContainText('titres : Titre 1 (600)');
});
