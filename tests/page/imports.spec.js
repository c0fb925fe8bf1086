// Imports through the built page: a manuscript that LibreOffice (headless) wrote as DOCX
// and ODT from a text written for the test, split into cards in the dialog; the export of
// a project imported back; a Final Draft screenplay into scene cards; and damaged or
// hostile files, which leave the open project as it was.
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync, copyFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { test, expect, seed, skipWelcome } from './fixtures.js';

test.use({ locale: 'fr-FR' });
test.beforeEach(() => test.slow());

const here = dirname(fileURLToPath(import.meta.url));
const FIX = resolve(here, '../fixtures/imports');
let tmp;
test.beforeAll(() => {
  tmp = mkdtempSync(join(tmpdir(), 'vellora-imp-'));
  copyFileSync(join(FIX, 'manuscript.fodt'), join(tmp, 'manuscrit.fodt'));
  for (const to of ['docx', 'odt']) {
    const r = spawnSync('soffice', ['-env:UserInstallation=file://' + tmp + '/profile-' + to, '--headless', '--norestore',
      '--convert-to', to, '--outdir', tmp, join(tmp, 'manuscrit.fodt')], { encoding: 'utf8', timeout: 120000 });
    if (r.status !== 0) throw new Error('LibreOffice: ' + r.stdout + r.stderr);
  }
});
test.afterAll(() => rmSync(tmp, { recursive: true, force: true }));

const card = (i, p, t, full) => ({ id: 'k' + i, p, t, r: '', s: '[ÉCRIT]', x: '', full, hist: [], notes: [], shared: false });
const BEFORE = [card(0, 'I', 'Ancienne carte', '<p>À garder.</p>')];

async function open(page, pageUrl, type = 'livre', cards = BEFORE) {
  await skipWelcome({ page });
  await seed(page, { 'zemq:idx': [{ name: 'Import', file: 'import.js', type }], 'zemq:cur': 'import.js', 'zemq:ovr:import.js': cards });
  await page.goto(pageUrl);
  await expect(page.locator('#list .card')).toHaveCount(cards.length);
  const alerts = [];
  page.on('dialog', (d) => { alerts.push(d.message()); d.accept(); });
  return alerts;
}
const pile = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('zemq:ovr:import.js')));
const stored = async (page) => {
  await page.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pagehide')));
  return pile(page);
};
const confirmYes = async (page) => {
  await expect(page.locator('#confirmModal')).toHaveClass(/\bshow\b/);
  await page.click('#confirmOk');
};

for (const fmt of ['docx', 'odt']) {
  test(`${fmt.toUpperCase()} from LibreOffice: levels proposed, sections, tab and text box read once, versions with notes`, async ({ page, pageUrl }) => {
    const alerts = await open(page, pageUrl);
    await page.setInputFiles('#impDoc', join(tmp, 'manuscrit.' + fmt));
    await expect(page.locator('#docModal')).toHaveClass(/\bshow\b/);
    await expect(page.locator('#docInfo')).toHaveText(/^manuscrit\.\w+ — \d+ paragraphes · titres : Titre 1 \(2\), Titre 2 \(3\)$/);
    await expect(page.locator('#docSplit')).toHaveValue('lvl:2');
    await expect(page.locator('#docSecRow')).toBeVisible();
    await page.selectOption('#docSection', '1');
    await expect(page.locator('#docPrev')).toHaveText('→ 4 cartouche(s) : Ouverture · Chapitre premier · Chapitre deux · Chapitre trois');
    await page.click('#docModal [data-act="import"]');
    await confirmYes(page);
    await expect(page.locator('#flashToast')).toHaveText('document importé ✓');
    await expect(page.locator('#docModal')).not.toHaveClass(/\bshow\b/);
    const cards = await stored(page);
    expect(cards.map((c) => [c.p, c.t])).toEqual([['I', 'Ouverture'], ['Partie un', 'Chapitre premier'], ['Partie un', 'Chapitre deux'], ['Partie deux', 'Chapitre trois']]);
    const body = cards[1].full;
    expect(body).toContain('Mot après une tabulation, çà et là 🎭.');
    expect(body).toContain('Ligne un\nligne deux');
    expect(body.match(/Dans la boîte/g)).toHaveLength(1);
    expect(body).toContain('Hors de la boîte');
    expect(cards[2].full).toBe('Texte deux <script>');
    expect(cards[1].hist).toEqual([{ ts: expect.any(Number), full: body, notes: [] }]);
    expect(cards[3].x).toBe('Fin.');
    expect(alerts).toEqual([]);

    // The marker split over the same document: a paragraph that starts with the marker, in any case.
    await page.setInputFiles('#impDoc', join(tmp, 'manuscrit.' + fmt));
    await page.selectOption('#docSplit', 'marker');
    await expect(page.locator('#docMarkerRow')).toBeVisible();
    await page.fill('#docMarker', 'chapitre');
    await expect(page.locator('#docPrev')).toHaveText('→ 4 cartouche(s) : Ouverture · Chapitre premier · Chapitre deux · Chapitre trois');
    await page.fill('#docMarker', 'Partie');
    await expect(page.locator('#docPrev')).toHaveText('→ 3 cartouche(s) : Ouverture · Partie un · Partie deux');
  });
}

test('an exported DOCX and ODT come back with the same chapters and texts', async ({ page, pageUrl }, info) => {
  const cards = [
    card(0, 'I', 'Été « premier » 🎭', '<p>Ça commence, <b>gras</b> 😀.</p><p>&lt;script&gt; &amp;amp; fin</p>'),
    card(1, 'I', 'Deux', '<p>Texte deux.</p>'),
    card(2, 'II', 'Trois', '<p>Texte trois, déjà.</p><p>Second paragraphe.</p>'),
  ];
  await open(page, pageUrl, 'livre', cards);
  for (const fmt of ['docx', 'odt']) {
    for (const mode of ['card', 'section']) {
      await page.click('button[data-act="formats.exportBook"]');
      await page.check(`input[name="exFmt"][value="${fmt}"]`);
      await page.check(`input[name="exChap"][value="${mode}"]`);
      const dl = page.waitForEvent('download');
      await page.click('#exBtn');
      const file = info.outputPath(mode + '.' + fmt);
      await (await dl).saveAs(file);
      await page.setInputFiles('#impDoc', file);
      await expect(page.locator('#docModal')).toHaveClass(/\bshow\b/);
      if (mode === 'section') {
        await expect(page.locator('#docSplit')).toHaveValue('lvl:2');
        await page.selectOption('#docSection', '1');
      } else {
        await expect(page.locator('#docSplit')).toHaveValue('lvl:1');
      }
      await page.click('#docModal [data-act="import"]');
      await confirmYes(page);
      await expect(page.locator('#flashToast')).toHaveText('document importé ✓');
      const back = await stored(page);
      // The title page comes back as the opening card; then the same chapters.
      expect(back[0].t, fmt + ' ' + mode).toBe('Ouverture');
      expect(back[0].full).toContain('Import');
      expect(back.slice(1).map((c) => [mode === 'section' ? c.p : 'I', c.t])).toEqual(
        mode === 'section' ? [['Partie I', 'Été « premier » 🎭'], ['Partie I', 'Deux'], ['Partie II', 'Trois']] : cards.map((c) => ['I', c.t]));
      expect(back.slice(1).map((c) => c.full)).toEqual([
        'Ça commence, gras 😀.\n\n<script> &amp; fin', 'Texte deux.', 'Texte trois, déjà.\n\nSecond paragraphe.']);
      // Put the original pile back for the next round.
      await page.evaluate((c) => { localStorage.setItem('zemq:ovr:import.js', JSON.stringify(c)); }, cards);
      await page.reload();
      await expect(page.locator('#list .card')).toHaveCount(3);
    }
  }
});

test('"Importer comme scénario" keeps a speech after its cue; a refusal changes nothing', async ({ page, pageUrl }, info) => {
  await open(page, pageUrl);
  const src = join(tmp, 'scenario.fodt');
  writeFileSync(src, readFileSync(join(FIX, 'manuscript.fodt'), 'utf8')
    .replace('<text:p>Texte deux &lt;script&gt;</text:p>', '<text:p>INT. CUISINE - JOUR</text:p><text:p>JEAN</text:p><text:p>Bonjour à tous.</text:p>'));
  spawnSync('soffice', ['-env:UserInstallation=file://' + tmp + '/profile-sc', '--headless', '--convert-to', 'docx', '--outdir', tmp, src], { timeout: 120000 });
  await page.setInputFiles('#impDoc', join(tmp, 'scenario.docx'));
  await page.selectOption('#docSection', '1');
  await page.check('#docScenario');
  await page.click('#docModal [data-act="import"]');
  await expect(page.locator('#confirmModal')).toHaveClass(/\bshow\b/);
  await page.click('#confirmModal button:not(#confirmOk)');
  await expect(page.locator('#docModal')).toHaveClass(/\bshow\b/);
  expect((await stored(page)).map((c) => c.t)).toEqual(['Ancienne carte']);
  expect(await page.evaluate(() => JSON.parse(localStorage.getItem('zemq:idx'))[0].type)).toBe('livre');
  await page.click('#docModal [data-act="import"]');
  await confirmYes(page);
  await expect(page.locator('#flashToast')).toHaveText('document importé ✓');
  const cards = await stored(page);
  expect(await page.evaluate(() => JSON.parse(localStorage.getItem('zemq:idx'))[0].type)).toBe('scenario');
  const deux = cards.find((c) => c.t === 'Chapitre deux');
  expect(deux.full).toBe('<div class="el-scene">INT. CUISINE - JOUR</div><div class="el-character">JEAN</div><div class="el-dialog">Bonjour à tous.</div>');
  expect(deux.hist[0].full).toBe('INT. CUISINE - JOUR\n\nJEAN\n\nBonjour à tous.');
});

test('a Final Draft screenplay: scene cards of typed blocks, dual dialogue once, the title page left out', async ({ page, pageUrl }) => {
  const alerts = await open(page, pageUrl);
  await page.setInputFiles('#impFdx', join(FIX, 'screenplay.fdx'));
  await expect(page.locator('#confirmMsg')).toHaveText(/^Importer 4 scène\(s\) depuis Final Draft \?/);
  await page.click('#confirmOk');
  await expect(page.locator('#flashToast')).toHaveText('scénario importé ✓ (4 scènes)');
  const cards = await stored(page);
  const blocks = (c) => [...c.full.matchAll(/<div class="el-(\w+)">(.*?)<\/div>/g)].map((m) => m[1] + ':' + m[2]);
  expect(cards.map((c) => [c.t, c.x, c.s, c.p])).toEqual([
    ['JEAN', 'On commence sans scène.', '[À DÉVELOPPER]', 'I'],
    ['INT. CUISINE - JOUR', 'Élise entre, épuisée 🎬.', '[À DÉVELOPPER]', 'I'],
    ['EXT. RUE - NUIT', "Moi d'abord.", '[À DÉVELOPPER]', 'I'],
    ['Scène', 'Fin.', '[À DÉVELOPPER]', 'I'],
  ]);
  expect(blocks(cards[0])).toEqual(['character:JEAN', 'dialog:On commence sans scène.']);
  expect(blocks(cards[1])).toEqual(['scene:INT. CUISINE - JOUR', 'action:Élise entre, épuisée 🎬.', 'character:ÉLISE', 'paren:(bas)',
    'dialog:Tu as vu &lt;script&gt; ?', 'transition:CUT TO:']);
  expect(blocks(cards[2])).toEqual(['scene:EXT. RUE - NUIT', 'character:PAUL', "dialog:Moi d'abord.", 'character:MARIE', 'dialog:Non, moi.',
    'action:GROS PLAN', 'action:Type inconnu']);
  expect(cards[3].full).toBe('<div class="el-scene"><br></div><div class="el-action">Fin.</div>');
  expect(await page.evaluate(() => JSON.parse(localStorage.getItem('zemq:idx'))[0].type)).toBe('scenario');
  expect(alerts).toEqual([]);
});

test('damaged and hostile files: each message, and the open project untouched', async ({ page, pageUrl }) => {
  const alerts = await open(page, pageUrl);
  const good = readFileSync(join(tmp, 'manuscrit.docx'));
  const py = (code) => execFileSync('python3', ['-c', code, tmp], { encoding: 'utf8' });
  py(`
import zipfile, sys, os
d = sys.argv[1]
with zipfile.ZipFile(os.path.join(d, 'bomb.docx'), 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('word/document.xml', b'<' + b' ' * (140 << 20) + b'/>')
lol = '<?xml version="1.0"?><!DOCTYPE w [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;"><!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;"><!ENTITY d "&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;"><!ENTITY e "&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;"><!ENTITY f "&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;"><!ENTITY g "&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;">]><w:document xmlns:w="x"><w:body><w:p><w:r><w:t>&g;</w:t></w:r></w:p></w:body></w:document>'
with zipfile.ZipFile(os.path.join(d, 'lol.docx'), 'w') as z:
    z.writestr('word/document.xml', lol)
with zipfile.ZipFile(os.path.join(d, 'noxml.docx'), 'w') as z:
    z.writestr('word/document.xml', '<w:document><w:p>')
open(os.path.join(d, 'lol.fdx'), 'w').write(lol.replace('w:document', 'FinalDraft'))
`);
  const crc = Buffer.from(good);
  const at = crc.indexOf('word/document.xml') + 'word/document.xml'.length;
  crc[at + 200] ^= 0xff;
  const files = [
    ['truncated.docx', good.subarray(0, Math.floor(good.length / 2)), 'Import impossible : archive illisible'],
    ['texte.docx', Buffer.from('Ceci est un texte.'), 'Import impossible : archive illisible'],
    ['crc.docx', crc, /^Import impossible : archive endommagée/],
    ['bomb.docx', readFileSync(join(tmp, 'bomb.docx')), /^Import impossible : entrée trop volumineuse : word\/document\.xml/],
    ['lol.docx', readFileSync(join(tmp, 'lol.docx')), 'Import impossible : XML illisible'],
    ['noxml.docx', readFileSync(join(tmp, 'noxml.docx')), 'Import impossible : XML illisible'],
    ['manuscrit.odt', good, 'Import impossible : entrée introuvable : content.xml'],
  ];
  for (const [name, buffer, message] of files) {
    alerts.length = 0;
    await page.setInputFiles('#impDoc', { name, mimeType: 'application/octet-stream', buffer });
    await expect.poll(() => alerts.length, { timeout: 20000 }).toBe(1);
    if (typeof message === 'string') expect(alerts[0], name).toBe(message); else expect(alerts[0], name).toMatch(message);
    await expect(page.locator('#docModal')).not.toHaveClass(/\bshow\b/);
  }
  for (const [name, buffer, message] of [
    ['lol.fdx', readFileSync(join(tmp, 'lol.fdx')), 'Import .fdx impossible : XML illisible'],
    ['casse.fdx', Buffer.from('<FinalDraft><Content><Paragraph>'), 'Import .fdx impossible : XML illisible'],
  ]) {
    alerts.length = 0;
    await page.setInputFiles('#impFdx', { name, mimeType: 'application/xml', buffer });
    await expect.poll(() => alerts).toEqual([message]);
  }
  await page.setInputFiles('#impFdx', { name: 'vide.fdx', mimeType: 'application/xml', buffer: Buffer.from('<FinalDraft><Content/></FinalDraft>') });
  await expect(page.locator('#flashToast')).toHaveText('aucune scène trouvée dans le .fdx');
  expect((await stored(page)).map((c) => c.t)).toEqual(['Ancienne carte']);
  await expect(page.locator('#list .card')).toHaveCount(1);
});

test('a viewer of a cloud project is refused the import; its pile stays', async ({ page, pageUrl }) => {
  const { startService, stopService, call, signUp, addMember } = await import('../service/harness.mjs');
  const svc = await startService();
  try {
    const owner = await signUp(svc);
    const viewer = await signUp(svc);
    const r = await call(svc, 'POST', '/projects', { token: owner.token,
      body: { nom: 'Partagé', type: 'livre', json_data: BEFORE, notes: [], montages: [], meta: {} } });
    addMember(svc, r.json.project.id, viewer.id, 'viewer');
    await skipWelcome({ page });
    await seed(page, { 'zemq:api': svc.api, 'zemq:token': viewer.token, 'zemq:user': viewer.email, 'zemq:authprefix': '/auth',
      ['zemq:welcomed:' + viewer.email]: '1', 'zemq:cur': 'cloud:' + r.json.project.id });
    await page.goto(pageUrl);
    await expect(page.locator('#projTitle')).toHaveText('Partagé');
    await expect(page.locator('#list .card')).toHaveCount(1);
    await page.setInputFiles('#impFdx', join(FIX, 'screenplay.fdx'));
    await page.click('#confirmOk');
    await expect(page.locator('#flashToast')).toHaveText('🔒 structure réservée au propriétaire');
    await expect(page.locator('#list .card')).toHaveCount(1);
    await page.setInputFiles('#impDoc', join(tmp, 'manuscrit.docx'));
    await page.click('#docModal [data-act="import"]');
    await page.click('#confirmOk');
    await expect(page.locator('#flashToast')).toHaveText('🔒 structure réservée au propriétaire');
    await expect(page.locator('#list .card .ct, #list .card').first()).toContainText('Ancienne carte');
    const back = await call(svc, 'GET', '/projects/' + r.json.project.id, { token: owner.token });
    expect(back.json.project.json_data.map((c) => c.t)).toEqual(['Ancienne carte']);
  } finally {
    await stopService(svc);
  }
});

// The splitting rules, one line per case, through the page's own modules.
test('splitting rules: style levels, markers, sections, summaries', async ({ page, pageUrl }) => {
  const { openWithModules } = await import('./lib/modules.js');
  await openWithModules(page, pageUrl, { f: 'page/formats/index.js', S: 'page/core/state.js' });
  const r = await page.evaluate(() => {
    const { f } = window.__mod;
    const docx = (styles) => f.parseDocx('<w:document xmlns:w="w"><w:body>' + styles.map((s) =>
      '<w:p><w:pPr><w:pStyle w:val="' + s + '"/></w:pPr><w:r><w:t>x</w:t></w:r></w:p>').join('') + '</w:body></w:document>').map((p) => p.level);
    const P = (text, level = 0) => ({ text, level });
    const titles = (paras, o) => f.buildFromDoc(paras, o).map((c) => c.p + '/' + c.t);
    const marker = (m, texts) => titles(texts.map((t) => P(t)), { mode: 'marker', marker: m });
    const long = 'a'.repeat(141);
    return {
      levels: docx(['Title', 'Subtitle', 'Titre2', 'heading 3', 'Normal', 'Heading10']),
      marker: marker('Chapitre', ['chapitre 3', 'texte', 'CHAPITRE XII', 'Chapitres', 'Le chapitre', '  Chapitre indenté']),
      literal: marker('1.', ['1. Un', '12 Deux', '1x Trois']),
      sections: titles([P('Avant'), P('Partie un', 1), P('Un', 2), P('texte'), P('Deux', 2), P('Détail', 3), P('texte')], { mode: 'level', level: 2, sectionLevel: 1 }),
      emptyChapter: f.buildFromDoc([P('Un', 1), P('Deux', 1), P('fin')], { mode: 'level', level: 1 })[0],
      sum141: f.buildFromDoc([P('T', 1), P(long)], { mode: 'level', level: 1 })[0].x,
      sum140: f.buildFromDoc([P('T', 1), P('b'.repeat(100)), P('c'.repeat(39))], { mode: 'level', level: 1 })[0].x,
      esc: f.escRe('a.*+?^${}()|[]\\b'),
    };
  });
  expect(r.levels).toEqual([1, 1, 2, 3, 0, 1]);
  expect(r.marker).toEqual(['I/chapitre 3', 'I/CHAPITRE XII', 'I/Chapitres', 'I/  Chapitre indenté']);
  expect(r.literal).toEqual(['I/1. Un']);
  expect(r.sections).toEqual(['I/Ouverture', 'Partie un/Un', 'Partie un/Deux']);
  expect(r.emptyChapter).toMatchObject({ t: 'Un', full: '', x: '', hist: [] });
  expect(r.sum141).toBe('a'.repeat(140) + '…');
  expect(r.sum140).toBe('b'.repeat(100) + ' ' + 'c'.repeat(39));
  expect(r.esc).toBe('a\\.\\*\\+\\?\\^\\$\\{\\}\\(\\)\\|\\[\\]\\\\b');
});
