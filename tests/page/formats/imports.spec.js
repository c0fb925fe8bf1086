// Imports through the built page: a manuscript that LibreOffice (headless) wrote as DOCX
// and ODT from a text written for the test, split into cards in the dialog; the export of
// a project imported back; a Final Draft screenplay into scene cards; and damaged or
// hostile files, which leave the open project as it was.
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync, copyFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { test, expect, seed, skipWelcome } from '../lib/fixtures.js';

test.use({ locale: 'fr-FR' });
test.beforeEach(() => test.slow());

const here = dirname(fileURLToPath(import.meta.url));
const FIX = resolve(here, '../../fixtures/imports');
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
    expect(body).toContain('<p>Ligne un<br>ligne deux</p>');
    expect(body.match(/Dans la boîte/g)).toHaveLength(1);
    expect(body).toContain('Hors de la boîte');
    expect(cards[2].full).toBe('<p>Texte deux &lt;script&gt;</p>');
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
      // Paragraphs, bold and the escaped characters come back as they were.
      expect(back.slice(1).map((c) => c.full)).toEqual(cards.map((c) => c.full));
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
  expect(deux.hist[0].full).toBe('<p>INT. CUISINE - JOUR</p><p>JEAN</p><p>Bonjour à tous.</p>');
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
  const { startService, stopService, call, signUp, addMember } = await import('../../service/harness.mjs');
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
  const { openWithModules } = await import('../lib/modules.js');
  await openWithModules(page, pageUrl, { f: 'page/formats/import.js', S: 'page/core/state.js' });
  const r = await page.evaluate(() => {
    const { f } = window.__mod;
    const W = (body) => '<w:document xmlns:w="w"><w:body>' + body + '</w:body></w:document>';
    const docx = (styles, part) => f.parseDocx(W(styles.map((s) =>
      '<w:p><w:pPr><w:pStyle w:val="' + s + '"/></w:pPr><w:r><w:t>x</w:t></w:r></w:p>').join('')), part).map((p) => p.level);
    const st = (id, inner) => '<w:style w:type="paragraph" w:styleId="' + id + '">' + inner + '</w:style>';
    const part = '<w:styles xmlns:w="w">' + st('Titre1', '<w:name w:val="heading 1"/>')
      + st('Chap', '<w:name w:val="Chapitre maison"/><w:basedOn w:val="Titre1"/>')
      + st('Plan', '<w:name w:val="Plan"/><w:pPr><w:outlineLvl w:val="2"/></w:pPr>')
      + st('ListHeading', '<w:name w:val="List Heading"/>') + st('TableHeading', '<w:name w:val="Table Heading"/><w:basedOn w:val="Plain"/>')
      + st('Corps', '<w:name w:val="Corps"/><w:basedOn w:val="Titre1"/><w:pPr><w:outlineLvl w:val="9"/></w:pPr>')
      + '<w:style w:type="character" w:styleId="Emph"><w:name w:val="Emphasis"/><w:rPr><w:i/></w:rPr></w:style>'
      + st('Cite', '<w:name w:val="Quote"/><w:rPr><w:i/></w:rPr>') + '</w:styles>';
    const r = (props, t) => '<w:r>' + (props ? '<w:rPr>' + props + '</w:rPr>' : '') + '<w:t xml:space="preserve">' + t + '</w:t></w:r>';
    const runs = f.parseDocx(W('<w:p>' + r('<w:i/>', 'it') + r('<w:b/><w:i w:val="0"/>', 'bo') + r('<w:rStyle w:val="Emph"/>', 'em')
      + r('', ' a&lt;b\u00a0! ') + '<w:r><w:t>x</w:t><w:br/><w:t>y</w:t></w:r></w:p>'
      + '<w:p><w:pPr><w:pStyle w:val="Cite"/></w:pPr>' + r('', 'cité ') + r('<w:i w:val="false"/>', 'droit') + '</w:p>'
      + '<w:p><w:pPr><w:outlineLvl w:val="1"/></w:pPr>' + r('', 'Direct') + '</w:p>'), part);
    const P = (text, level = 0) => ({ text, level });
    const titles = (paras, o) => f.buildFromDoc(paras, o).map((c) => c.p + '/' + c.t);
    const marker = (m, texts) => titles(texts.map((t) => P(t)), { mode: 'marker', marker: m });
    const long = 'a'.repeat(141);
    return {
      levels: docx(['Title', 'Subtitle', 'Titre2', 'heading 3', 'Normal', 'Heading10', 'ListHeading', 'TableHeading', 'Heading1', 'Titre1']),
      named: docx(['Titre1', 'Chap', 'Plan', 'ListHeading', 'TableHeading', 'Corps', 'Heading2'], part),
      runs: runs.map((p) => [p.level, p.html]),
      odt: f.parseOdt('<office:document-content xmlns:office="o" xmlns:text="t" xmlns:style="s" xmlns:fo="f"><office:automatic-styles>'
        + '<style:style style:name="T1" style:family="text"><style:text-properties fo:font-style="italic"/></style:style>'
        + '<style:style style:name="T2" style:family="text" style:parent-style-name="Strong"/>'
        + '<style:style style:name="P1" style:family="paragraph"><style:text-properties fo:font-weight="700"/></style:style>'
        + '</office:automatic-styles><office:body><office:text>'
        + '<text:p>a <text:span text:style-name="T1">b</text:span> <text:span text:style-name="T2">c</text:span>&lt;d&#160;e<text:s text:c="2"/>f</text:p>'
        + '<text:p text:style-name="P1">gras</text:p><text:h text:outline-level="2">T</text:h></office:text></office:body></office:document-content>',
      '<office:document-styles xmlns:office="o" xmlns:style="s" xmlns:fo="f"><office:styles><style:style style:name="Strong" style:family="text">'
        + '<style:text-properties fo:font-weight="bold"/></style:style></office:styles></office:document-styles>').map((p) => [p.level, p.html]),
      marker: marker('Chapitre', ['chapitre 3', 'texte', 'CHAPITRE XII', 'Chapitres', 'Le chapitre', '  Chapitre indenté']),
      literal: marker('1.', ['1. Un', '12 Deux', '1x Trois']),
      sections: titles([P('Avant'), P('Partie un', 1), P('Un', 2), P('texte'), P('Deux', 2), P('Détail', 3), P('texte')], { mode: 'level', level: 2, sectionLevel: 1 }),
      lone: f.buildFromDoc([P('Note légale', 1), P('Texte légal.'), P('Partie un', 1), P('Un', 2), P('Texte un.'), P('Préface', 1), P('Texte de préface.'), P('Partie deux', 1)],
        { mode: 'level', level: 2, sectionLevel: 1 }).map((c) => [c.p, c.t, c.full]),
      emptyChapter: f.buildFromDoc([P('Un', 1), P('Deux', 1), P('fin')], { mode: 'level', level: 1 })[0],
      sum141: f.buildFromDoc([P('T', 1), P(long)], { mode: 'level', level: 1 })[0].x,
      sum140: f.buildFromDoc([P('T', 1), P('b'.repeat(100)), P('c'.repeat(39))], { mode: 'level', level: 1 })[0].x,
      esc: f.escRe('a.*+?^${}()|[]\\b'),
    };
  });
  expect(r.levels).toEqual([1, 1, 2, 3, 0, 0, 0, 0, 1, 1]);
  expect(r.named).toEqual([1, 1, 3, 0, 0, 0, 2]);
  expect(r.runs).toEqual([[0, '<i>it</i><b>bo</b><i>em</i> a&lt;b\u00a0! x<br>y'], [0, '<i>cité </i>droit'], [2, 'Direct']]);
  expect(r.odt).toEqual([[0, 'a <i>b</i> <b>c</b>&lt;d\u00a0e  f'], [0, '<b>gras</b>'], [2, 'T']]);
  expect(r.lone).toEqual([['Note légale', 'Note légale', '<p>Texte légal.</p>'], ['Partie un', 'Un', '<p>Texte un.</p>'],
    ['Préface', 'Préface', '<p>Texte de préface.</p>']]);
  expect(r.marker).toEqual(['I/chapitre 3', 'I/CHAPITRE XII', 'I/Chapitres', 'I/  Chapitre indenté']);
  expect(r.literal).toEqual(['I/1. Un']);
  expect(r.sections).toEqual(['I/Ouverture', 'Partie un/Un', 'Partie un/Deux']);
  expect(r.emptyChapter).toMatchObject({ t: 'Un', full: '', x: '', hist: [] });
  expect(r.sum141).toBe('a'.repeat(140) + '…');
  expect(r.sum140).toBe('b'.repeat(100) + ' ' + 'c'.repeat(39));
  expect(r.esc).toBe('a\\.\\*\\+\\?\\^\\$\\{\\}\\(\\)\\|\\[\\]\\\\b');
});
