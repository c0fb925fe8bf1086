// The audit's views in Chromium against the real service: the presence map of a
// screenplay and of a novel counted by the name rules, the findings filters, the
// threads timeline over the cards, and the report as Word and PDF.
import { readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { expect, skipWelcome } from '../lib/fixtures.js';
import { test } from '../lib/service.js';
import { call, signUp } from '../../service/harness.mjs';
import { openAs, card } from '../lib/cloud.js';

const NOVEL = JSON.parse(readFileSync(new URL('../../fixtures/audit/novel.json', import.meta.url), 'utf8'));


test.use({ locale: 'fr-FR' });
test.describe.configure({ timeout: 120000 });
test.beforeEach(skipWelcome);

async function project(svc, body) {
  const who = await signUp(svc);
  const r = await call(svc, 'POST', '/projects', { token: who.token, body });
  expect(r.status).toBe(200);
  return { who, id: r.json.project.id };
}

const div = (cls, t) => `<div class="el-${cls}">${t}</div>`;

// The map as a table of texts: header names, then per row the first cell and the counts.
const mapTable = (page) => page.locator('#aiMap table').evaluate((t) => [...t.rows].map((r) => [...r.cells].map((c) => c.textContent)));
const mapAlphas = (page) => page.locator('#aiMap tbody td.aimapn').evaluateAll((tds) => tds.map((td) => td.getAttribute('style') || ''));

test('presence map of a screenplay: speaker heads by the name rules, one key per spelling', async ({ browser, pageUrl, svc, pageErrors }) => {
  const cards = [
    card('s1', 'Le retour du capitaine', div('scene', 'INT. CUISINE - JOUR') + div('character', 'JEAN (V.O.)') + div('dialog', 'Tu es là ?')
      + div('character', 'Jean') + div('dialog', 'Viens, Éloïse.') + div('character', 'ÉLOÏSE') + div('dialog', 'NON !')),
    // No speaker head: the lines written wholly in capitals are the candidates.
    card('s2', 'Bureau', div('action', 'NUIT') + div('action', 'VOIX OFF') + div('action', 'INT. CUISINE') + div('action', 'MARC')
      + div('action', 'Marc entre.') + div('action', '— VIENS ICI') + div('action', 'NON !') + div('action', 'UN DEUX TROIS QUATRE CINQ SIX')
      + div('action', 'Eloise attend.')),
    // Its only head is refused: its capital lines do not count as heads.
    card('s3', '', div('character', 'NUIT') + div('action', 'PAUL') + div('action', 'Il regarde Jean.')),
  ];
  const { who } = await project(svc, { nom: 'Scénario', type: 'scenario', json_data: cards, characters: [{ name: 'Éloïse' }], notes: [], montages: [], meta: {} });
  const context = await browser.newContext({ locale: 'fr-FR' });
  const page = await openAs(context, svc, who, pageUrl);
  await page.click('#aiBtn');
  await expect(page.locator('#aiMap table')).toBeVisible();
  await expect(page.locator('#aiMap')).toContainText('Carte de présence — cartouches en lignes, personnages en colonnes');
  expect(await mapTable(page)).toEqual([
    ['', 'Éloïse', 'JEAN', 'MARC'],
    ['1· Le retour…', '2', '2', ''],
    ['2· Bureau', '1', '', '2'],
    ['3· #3', '', '1', ''],
  ]);
  // max 2: a count of 1 is 0.59, a count of 2 is 1.00, nothing for 0.
  expect(await mapAlphas(page)).toEqual([
    'background:rgba(157, 194, 58, 1.00)', 'background:rgba(157, 194, 58, 1.00)', '',
    'background:rgba(157, 194, 58, 0.59)', '', 'background:rgba(157, 194, 58, 1.00)',
    '', 'background:rgba(157, 194, 58, 0.59)', '',
  ]);
  await expect(page.locator('#aiMap tbody td.aimapcard').first()).toHaveAttribute('title', 'Le retour du capitaine');
  await expect(page.locator('#aiMap tbody td.aimapn').first()).toHaveAttribute('title', 'Éloïse · 2');
  await page.screenshot({ path: test.info().outputPath('map-screenplay.png') });
  // Places: the scene headings (a heading element, or a plain line without one) give one CUISINE.
  await page.click('#aiTabElem');
  await expect(page.locator('#aiElemSel optgroup')).toHaveAttribute('label', 'Lieux');
  await expect(page.locator('#aiElemSel option')).toHaveText(['CUISINE']);
  await expect(page.locator('#aiElemSel option')).toHaveAttribute('value', 'place|CUISINE');
  await expect(page.locator('#aiElemCount')).toHaveText('1 éléments');
  await page.click('#aiTabGlobal');
  // A row leads to its card.
  await page.locator('#aiMap td.aimapcard', { hasText: 'Bureau' }).click();
  await expect(page.locator('body')).not.toHaveClass(/\baudit-on\b/);
  await expect(page.locator('#e_t')).toHaveValue('Bureau');
  expect(pageErrors).toEqual([]);
  await context.close();
});

test('presence map of a novel: sheet names only, whole words, the larger key count; names stay text', async ({ browser, pageUrl, svc, pageErrors }) => {
  const evil = '<img src=x onerror="window.__pwned=1">';
  const cards = [
    card('n1', 'Ouverture', '<p>— NON ! ARRÊTE !</p><p>PIERRE</p><p>Annette vint. Anne aussi.</p>'),
    card('n2', 'Le bagne', '<p>Valjean marcha. Valjean dormit. Valjean, encore. Jean Valjean enfin.</p>'),
    card('n3', 'Trait', '<p>Jean-Valjean passe; Anne le voit.</p>'),
    card('n4', 'Étrange', '<p>' + evil.replace(/</g, '&lt;').replace(/>/g, '&gt;') + ' onerror passe.</p>'),
  ];
  const { who } = await project(svc, {
    nom: 'Roman', type: 'roman', json_data: cards, notes: [], montages: [], meta: {},
    characters: [{ name: 'Anne' }, { name: 'Jean Valjean' }, { name: evil }, { name: 'Cosette' }],
  });
  const context = await browser.newContext({ locale: 'fr-FR' });
  const page = await openAs(context, svc, who, pageUrl);
  await page.click('#aiBtn');
  await expect(page.locator('#aiMap table')).toBeVisible();
  // Jean Valjean: 4 in n2 (valjean ×4 beats the whole name ×1), 1 in n3 through valjean;
  // Anne: not in Annette; Cosette in no card is no column; capitals in prose are no heads.
  expect(await mapTable(page)).toEqual([
    ['', 'Jean Valj…', 'Anne', '<img src=…'],
    ['1· Ouverture', '', '1', ''],
    ['2· Le bagne', '4', '', ''],
    ['3· Trait', '1', '1', ''],
    ['4· Étrange', '', '', '2'],
  ]);
  await expect(page.locator('#aiMap img')).toHaveCount(0);
  await expect(page.locator('#aiMap th').nth(3)).toHaveAttribute('title', evil);
  expect(await page.evaluate(() => window.__pwned)).toBeUndefined();
  expect(pageErrors).toEqual([]);
  await context.close();
});

test('a project whose sheet names occur in no card says so; the detection adds names', async ({ browser, pageUrl, svc }) => {
  const { who } = await project(svc, {
    nom: 'Vide', type: 'roman', json_data: [card('v1', 'Un', '<p>Il pleut sur Lyon.</p>')], notes: [], montages: [], meta: {}, characters: [{ name: 'Cosette' }],
  });
  const context = await browser.newContext({ locale: 'fr-FR' });
  const page = await openAs(context, svc, who, pageUrl);
  await page.click('#aiBtn');
  await expect(page.locator('#aiMap')).toHaveText("Ces personnages n'apparaissent dans aucune cartouche (noms non trouvés dans le texte).");
  await context.close();
});

test('findings: severity chips and the presence column narrow the list; the threads timeline draws the cards', async ({ browser, pageUrl, svc, pageErrors }) => {
  const { who } = await project(svc, NOVEL);
  const context = await browser.newContext({ locale: 'fr-FR' });
  const page = await openAs(context, svc, who, pageUrl);
  await page.click('#aiBtn');
  await page.click('#aiRunBtn');
  const body = page.locator('#aiBody');
  await expect(body.locator('.aifinding').first()).toBeVisible();
  await expect(page.locator('#aiCoverage')).toContainText('Couverture — 30/30 cartouches');
  await expect(page.locator('#aiCoverage')).toContainText('100 %');
  const kpi = await page.locator('#aiKpi .aitile').evaluateAll((ts) => ts.map((t) => [t.querySelector('.aitv').textContent, t.querySelector('.aitl').textContent]));
  expect(kpi.map((k) => k[1])).toEqual(['Couverture', 'Remarques', 'Élevé', 'À vérifier', 'Personnages']);
  const total = await body.locator('.aifinding').count();
  expect(kpi[1][0]).toBe(String(total));
  // Sorted by severity: high, then warn, then info.
  const order = { high: 0, warn: 1, info: 2 };
  const sevs = await body.locator('.aifinding').evaluateAll((fs) => fs.map((f) => f.dataset.sev));
  expect(sevs.map((s) => order[s])).toEqual([...sevs.map((s) => order[s])].sort((a, b) => a - b));
  const chips = page.locator('#aiFilters .aichip');
  await expect(chips).toHaveText([`Tout (${total})`, /^Élevé \(\d+\)$/, /^À vérifier \(\d+\)$/, /^Info \(\d+\)$/]);
  const nHigh = Number((await chips.nth(1).textContent()).match(/\d+/)[0]);
  expect(nHigh).toBe(sevs.filter((s) => s === 'high').length);
  expect(nHigh).toBeGreaterThan(0);
  await chips.nth(1).click();
  await expect(body.locator('.aifinding')).toHaveCount(nHigh);
  await expect(chips.nth(1)).toHaveClass(/\bon\b/);
  await expect(chips.first()).toHaveText(`Tout (${total})`);
  // A name of the presence column narrows further; a second click lifts it and keeps the chip.
  const row = page.locator('#aiPresence .aipres', { hasText: 'Victor Lambert' });
  await row.click();
  await expect(page.locator('#aiPresence .aipres.on')).toHaveCount(1);
  const texts = await body.locator('.aifinding').evaluateAll((fs) => fs.map((f) => f.querySelector('.aiftitle').textContent + ' ' + (f.querySelector('.aifdetail') || { textContent: '' }).textContent));
  expect(texts.length).toBeGreaterThan(0);
  expect(texts.length).toBeLessThan(nHigh + 1);
  for (const t of texts) expect(t.toLowerCase()).toContain('victor lambert');
  await page.screenshot({ path: test.info().outputPath('findings-filtered.png') });
  await row.click();
  await expect(body.locator('.aifinding')).toHaveCount(nHigh);
  await chips.first().click();
  await expect(body.locator('.aifinding')).toHaveCount(total);
  // Card links carry the card's title.
  await expect(body.locator('.ailink', { hasText: 'La cuisine' }).first()).toHaveText('↗ La cuisine');

  // Elements: the selector's groups and count.
  await page.click('#aiTabElem');
  await expect(page.locator('#aiElemSel optgroup').first()).toHaveAttribute('label', 'Objets & accessoires');
  await expect(page.locator('#aiElemCount')).toHaveText(/^\d+ éléments$/);

  // The timeline: one column per card, a dot in every card naming a character.
  await page.click('#aiTabTime');
  await page.click('#aiThreadsRun');
  const svg = page.locator('#aiTimeSvg svg');
  await expect(svg.locator('rect')).not.toHaveCount(0);
  const geo = await svg.evaluate((s) => ({
    w: Number(s.getAttribute('width')), h: Number(s.getAttribute('height')),
    nums: [...s.querySelectorAll(':scope > text')].filter((t) => t.getAttribute('font-size') === '9').map((t) => t.textContent),
    labels: [...s.querySelectorAll(':scope > text')].filter((t) => t.getAttribute('font-size') === '10.5').map((t) => t.lastChild.textContent),
    dots: [...s.querySelectorAll('circle')].map((c) => c.querySelector('title').textContent),
    bars: [...s.querySelectorAll('rect')].map((r) => r.querySelector('title').textContent),
  }));
  expect(geo.nums[0]).toBe('1');
  expect(geo.nums.length).toBeLessThanOrEqual(30);
  expect(geo.labels).toContain('Élise Marchand');
  // Élise Marchand: a dot per card whose text names her.
  const named = NOVEL.json_data.filter((c) => /Élise Marchand|Marchand/.test(c.t + ' ' + c.full.replace(/<[^>]+>/g, ' '))).length;
  expect(geo.dots.filter((d) => d.startsWith('Élise Marchand — cartouche ')).length).toBe(named);
  expect(geo.bars.some((b) => /^Montre — (dénouée|en suspens) · cartouches \d+→\d+/.test(b))).toBe(true);
  await page.screenshot({ path: test.info().outputPath('timeline.png') });
  expect(pageErrors).toEqual([]);
  await context.close();
});

test('the report as Word opens in LibreOffice with a landscape timeline page; as PDF from the service', async ({ browser, pageUrl, svc, pageErrors }) => {
  // Two real renderers, LibreOffice with a fresh profile and the service's PDF maker: on a
  // machine whose cores are all busy they take minutes, not seconds.
  test.slow();
  const { who } = await project(svc, NOVEL);
  const context = await browser.newContext({ locale: 'fr-FR', acceptDownloads: true });
  const page = await openAs(context, svc, who, pageUrl);
  await page.click('#aiBtn');
  // Nothing yet: nothing to export.
  await page.locator('[data-a="exportReport"][data-arg="docx"]').click();
  await expect.poll(() => page.evaluate(() => window.__flashes)).toContain("Lance d'abord un audit à exporter.");
  await page.click('#aiRunBtn');
  await expect(page.locator('#aiBody .aifinding').first()).toBeVisible();
  await page.click('#aiTabTime');
  await page.click('#aiThreadsRun');
  await expect(page.locator('#aiTimeSvg svg rect')).not.toHaveCount(0);
  const titles = await page.locator('#aiBody .aiftitle').allTextContents();
  expect(titles.length).toBeGreaterThan(0);
  const dir = test.info().outputPath('report');
  mkdirSync(dir, { recursive: true });

  const dl = page.waitForEvent('download');
  await page.locator('[data-a="exportReport"][data-arg="docx"]').click();
  const d = await dl;
  expect(d.suggestedFilename()).toMatch(/^le-magasin-du-quai-audit-\d{8}-\d{4}\.docx$/);
  const docx = dir + '/report.docx';
  await d.saveAs(docx);
  const parts = execFileSync('unzip', ['-Z1', docx], { encoding: 'utf8' }).trim().split('\n');
  expect(parts).toEqual(['[Content_Types].xml', '_rels/.rels', 'word/document.xml', 'word/_rels/document.xml.rels', 'word/media/timeline.png']);
  const png = execFileSync('unzip', ['-p', docx, 'word/media/timeline.png']);
  expect(png.subarray(1, 4).toString()).toBe('PNG');
  execFileSync('soffice', ['--headless', '--norestore', '-env:UserInstallation=file://' + dir + '/lo', '--convert-to', 'pdf', '--outdir', dir, docx], { timeout: 180000 });
  const info = execFileSync('pdfinfo', ['-f', '1', '-l', '99', dir + '/report.pdf'], { encoding: 'utf8' });
  const sizes = [...info.matchAll(/Page\s+\d+ size:\s+([\d.]+) x ([\d.]+)/g)].map((m) => [Number(m[1]), Number(m[2])]);
  expect(sizes.length).toBeGreaterThan(1);
  const [lw, lh] = sizes[sizes.length - 1];
  expect(lw).toBeGreaterThan(lh);
  const [fw, fh] = sizes[0];
  expect(fw).toBeLessThan(fh);
  const text = execFileSync('pdftotext', [dir + '/report.pdf', '-'], { encoding: 'utf8' }).replace(/\s+/g, ' ');
  for (const t of titles) expect(text).toContain(t.replace(/\s+/g, ' '));
  expect(text).toContain('Rapport d\'audit de cohérence');
  expect(text).toContain('Intrigues');

  const dp = page.waitForEvent('download', { timeout: 60000 });
  await page.locator('[data-a="exportReport"][data-arg="pdf"]').click();
  const p = await dp;
  expect(p.suggestedFilename()).toMatch(/^le-magasin-du-quai-audit-\d{8}-\d{4}\.pdf$/);
  const pdf = dir + '/service.pdf';
  await p.saveAs(pdf);
  const pinfo = execFileSync('pdfinfo', ['-f', '1', '-l', '99', pdf], { encoding: 'utf8' });
  const psizes = [...pinfo.matchAll(/Page\s+\d+ size:\s+([\d.]+) x ([\d.]+)/g)].map((m) => [Number(m[1]), Number(m[2])]);
  expect(psizes[0][0]).toBeLessThan(psizes[0][1]);
  expect(psizes[psizes.length - 1][0]).toBeGreaterThan(psizes[psizes.length - 1][1]);
  const ptext = execFileSync('pdftotext', [pdf, '-'], { encoding: 'utf8' }).replace(/\s+/g, ' ');
  for (const t of titles) expect(ptext).toContain(t.replace(/\s+/g, ' '));
  writeFileSync(dir + '/done', '');
  expect(pageErrors).toEqual([]);
  await context.close();
});

test('a web view that refuses to encode the drawn SVG (tainted canvas) still gets the timeline in the Word report', async ({ browser, pageUrl, svc, pageErrors }) => {
  const { who } = await project(svc, NOVEL);
  const context = await browser.newContext({ locale: 'fr-FR', acceptDownloads: true });
  await context.addInitScript(() => {
    const draw = CanvasRenderingContext2D.prototype.drawImage;
    CanvasRenderingContext2D.prototype.drawImage = function (...a) {
      if (a[0] instanceof HTMLImageElement) this.canvas.__tainted = true;
      return draw.apply(this, a);
    };
    const enc = HTMLCanvasElement.prototype.toDataURL;
    HTMLCanvasElement.prototype.toDataURL = function (...a) {
      if (this.__tainted) throw new DOMException('Tainted canvases may not be exported.', 'SecurityError');
      return enc.apply(this, a);
    };
  });
  const page = await openAs(context, svc, who, pageUrl);
  await page.click('#aiBtn');
  await page.click('#aiRunBtn');
  await expect(page.locator('#aiBody .aifinding').first()).toBeVisible();
  await page.click('#aiTabTime');
  await page.click('#aiThreadsRun');
  await expect(page.locator('#aiTimeSvg svg rect')).not.toHaveCount(0);
  const h = Number(await page.locator('#aiTimeSvg svg').getAttribute('height'));
  const dl = page.waitForEvent('download');
  await page.locator('[data-a="exportReport"][data-arg="docx"]').click();
  const d = await dl;
  const dir = test.info().outputPath('tainted');
  mkdirSync(dir, { recursive: true });
  const docx = dir + '/report.docx';
  await d.saveAs(docx);
  const png = execFileSync('unzip', ['-p', docx, 'word/media/timeline.png']);
  expect(png.subarray(1, 4).toString()).toBe('PNG');
  // Print mode is 760 wide whatever the pane; scale 2.
  expect([png.readUInt32BE(16), png.readUInt32BE(20)]).toEqual([1520, h * 2]);
  writeFileSync(dir + '/timeline.png', png);
  expect(pageErrors).toEqual([]);
  await context.close();
});

test('in the dark palette the views use its tokens; the timeline follows a window resize', async ({ browser, pageUrl, svc, pageErrors }) => {
  const { who } = await project(svc, NOVEL);
  const context = await browser.newContext({ locale: 'fr-FR', viewport: { width: 1500, height: 900 } });
  await context.addInitScript(() => localStorage.setItem('zemq:palette', 'encre'));
  const page = await openAs(context, svc, who, pageUrl);
  await expect(page.locator('body')).toHaveClass(/\bpal-encre\b/);
  await page.click('#aiBtn');
  await page.click('#aiRunBtn');
  await expect(page.locator('#aiBody .aifinding').first()).toBeVisible();
  await expect(page.locator('#aiMap table')).toBeVisible();
  await page.screenshot({ path: test.info().outputPath('dark-global.png') });
  await page.click('#aiTabTime');
  await page.click('#aiThreadsRun');
  const svg = page.locator('#aiTimeSvg svg');
  await expect(svg.locator('rect')).not.toHaveCount(0);
  await expect(svg.locator('circle').first()).toHaveAttribute('fill', 'var(--lime2)');
  await page.screenshot({ path: test.info().outputPath('dark-timeline.png') });
  const wide = Number(await svg.getAttribute('width'));
  const frame = await page.locator('#aiTimeWrap').evaluate((w) => w.clientWidth);
  expect(wide).toBeGreaterThanOrEqual(frame - 40);
  await page.setViewportSize({ width: 1100, height: 900 });
  await expect.poll(async () => Number(await page.locator('#aiTimeSvg svg').getAttribute('width'))).toBeLessThan(wide);
  expect(pageErrors).toEqual([]);
  await context.close();
});
