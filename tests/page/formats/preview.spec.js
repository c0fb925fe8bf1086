// The book preview in the built page: scopes, section lines, escaped titles, the
// remembered trim, the page estimate at every trim size, and how a screenplay page
// and a play page look.
import { test, expect } from '../lib/fixtures.js';
import { openWithModules } from '../lib/modules.js';
import { bootProject, card, openCard } from './project.js';

test.use({ locale: 'fr-FR' });

const TRIMS = [['5x8', 480, 768], ['5.25x8', 504, 768], ['5.5x8.5', 528, 816], ['6x9', 576, 864]];

async function openPreview(page, cardIndex = 0) {
  await openCard(page, cardIndex);
  await page.locator('#e_fmtbar [data-act="preview"]').click();
  await expect(page.locator('#previewModal')).toHaveClass(/show/);
}
const body = (page) => page.locator('#previewBody');
const lines = (page) => body(page).evaluate((el) => [...el.children].map((c) => [c.tagName, c.className, c.textContent]));

test('card and book scopes: section lines, headings and titles shown as text', async ({ page, pageUrl, pageErrors }) => {
  const evil = '<img src=x onerror="window.__pwned=1">';
  await bootProject(page, pageUrl, 'livre', [
    card('a', 'Premier.\n\nSecond.', { t: 'Départ ' + evil }),
    card('b', '', { t: 'Acte\vdeux' }),
    card('c', '<p>Fin <b>grasse</b>.</p>', { p: 'II', t: 'Retour' }),
  ]);
  await openPreview(page, 0);
  await expect(page.locator('#previewTitle')).toHaveText('Aperçu livre — Départ ' + evil);
  expect(await lines(page)).toEqual([['H1', '', 'Départ ' + evil], ['P', '', 'Premier.'], ['P', '', 'Second.']]);
  await expect(page.locator('#prevPages')).toHaveText('≈ 1 page(s) · 5×8″');
  await expect(body(page)).not.toHaveClass(/is-sp/);

  await page.selectOption('#prevScope', 'book');
  await expect(page.locator('#previewTitle')).toHaveText('Aperçu livre — tout le livre');
  expect(await lines(page)).toEqual([
    ['P', 'sec', 'Partie I'], ['H1', '', 'Départ ' + evil], ['P', '', 'Premier.'], ['P', '', 'Second.'],
    ['H1', '', 'Acte deux'], ['P', 'empty', '[à écrire]'],
    ['P', 'sec', 'Partie II'], ['H1', '', 'Retour'], ['P', '', 'Fin grasse.'],
  ]);
  expect(await page.locator('#previewModal img').count()).toBe(0);
  await expect(page.locator('#previewModal b')).toHaveText(['grasse']);
  expect(await page.evaluate(() => window.__pwned)).toBeUndefined();

  // The scope is kept for the next opening while the page stays loaded.
  await page.locator('#previewModal .prev-foot button').click();
  await expect(page.locator('#previewModal')).not.toHaveClass(/show/);
  await openPreview(page, 1);
  await expect(page.locator('#prevScope')).toHaveValue('book');
  await page.locator('#previewModal .pclose').click();
  await expect(page.locator('#previewModal')).not.toHaveClass(/show/);
  expect(pageErrors).toEqual([]);
});

test('the trim is remembered; a stored key that is not a trim is ignored', async ({ page, pageUrl, pageErrors }) => {
  await bootProject(page, pageUrl, 'livre', [card('a', 'Un.')], { 'zemq:prevtrim': '7x10' });
  await openPreview(page);
  await expect(page.locator('#prevTrim')).toHaveValue('5x8');
  expect(await page.locator('#prevTrim option').evaluateAll((os) => os.map((o) => [o.value, o.textContent])))
    .toEqual([['5x8', 'Poche 5×8″'], ['5.25x8', '5,25×8″'], ['5.5x8.5', '5,5×8,5″'], ['6x9', 'Grand 6×9″']]);
  await page.selectOption('#prevTrim', '6x9');
  expect(await page.evaluate(() => localStorage.getItem('zemq:prevtrim'))).toBe('6x9');
  await expect(page.locator('#prevPages')).toHaveText('≈ 1 page(s) · 6×9″');
  await page.locator('#previewModal .pclose').click();
  await page.evaluate(() => { document.getElementById('prevTrim').value = '5x8'; });
  await openPreview(page);
  await expect(page.locator('#prevTrim')).toHaveValue('6x9');
  expect(pageErrors).toEqual([]);
});

test('no card selected: a message and no dialog; nothing left to show: "rien à afficher"', async ({ page, pageUrl }) => {
  await openWithModules(page, pageUrl, { S: 'page/core/state.js', f: 'page/formats/preview.js' });
  const r = await page.evaluate(() => {
    const { S } = window.__mod.S, f = window.__mod.f;
    S.beats = [{ id: 'c_1', p: 'I', t: 'Un', full: 'x' }];
    S.sel = null;
    f.openPreview();
    const shown = document.getElementById('previewModal').classList.contains('show');
    const toast = document.getElementById('flashToast').textContent;
    S.sel = 0;
    f.openPreview();
    // The project changed under the open dialog.
    S.beats = [];
    S.sel = null;
    f.renderPreview();
    const card = document.getElementById('previewBody').innerHTML;
    document.getElementById('prevScope').value = 'book';
    f.renderPreview();
    return { shown, toast, card, book: document.getElementById('previewBody').innerHTML };
  });
  expect(r).toEqual({ shown: false, toast: 'sélectionne une cartouche', card: '<p class="sec">rien à afficher</p>', book: '<p class="sec">rien à afficher</p>' });
});

// 200 chapters of varied length in 10 parts: a book of some eighty trims.
const BOOK = Array.from({ length: 200 }, (_, i) => card('k' + i,
  Array.from({ length: 1 + (i % 4) }, (_, j) => `Paragraphe ${j + 1} du chapitre ${i + 1}, ` + 'des mots qui remplissent la ligne '.repeat(3 + ((i * 7 + j) % 9))).join('\n\n'),
  { p: 'P' + Math.floor(i / 20), t: 'Chapitre ' + (i + 1) }));

test('a 200-card book: the page estimate at each trim follows the sheet height in trims', async ({ page, pageUrl, pageErrors }) => {
  await bootProject(page, pageUrl, 'livre', BOOK);
  await openPreview(page);
  await page.selectOption('#prevScope', 'book');
  const counts = [];
  for (const [key, w, h] of TRIMS) {
    await page.selectOption('#prevTrim', key);
    const box = await body(page).evaluate((el) => ({ w: el.getBoundingClientRect().width, h: el.getBoundingClientRect().height, pad: getComputedStyle(el).paddingTop, trimh: el.style.getPropertyValue('--trimh') }));
    expect(box.w, key).toBe(w);
    expect(box.pad).toBe('54px');
    expect(box.trimh).toBe(h + 'px');
    const n = Math.max(1, Math.round(box.h / h));
    await expect(page.locator('#prevPages'), key).toHaveText(`≈ ${n} page(s) · ${key.replace('x', '×')}″`);
    counts.push(n);
  }
  // A wider or taller trim holds more: the estimate never grows down the list.
  expect(counts[0]).toBeGreaterThan(40);
  for (let i = 1; i < counts.length; i++) expect(counts[i], String(counts)).toBeLessThanOrEqual(counts[i - 1]);
  expect(counts[3]).toBeLessThan(counts[0]);

  // Every heading, paragraph and section line made 40 px tall: a sheet of known height.
  await page.addStyleTag({ content: '#previewBody > * { height: 40px !important; margin: 0 !important; padding: 0 !important; overflow: hidden; }' });
  const sheet = 54 * 2 + 40 * (10 + 200 + BOOK.reduce((n, c) => n + c.full.split('\n\n').length, 0));
  for (const [key, , h] of TRIMS) {
    await page.selectOption('#prevTrim', '5x8' === key ? '6x9' : '5x8');
    await page.selectOption('#prevTrim', key);
    expect(await body(page).evaluate((el) => el.getBoundingClientRect().height)).toBe(sheet);
    await expect(page.locator('#prevPages'), key).toHaveText(`≈ ${Math.round(sheet / h)} page(s) · ${key.replace('x', '×')}″`);
  }
  expect(pageErrors).toEqual([]);
});

test('half a trim past the last break counts as a page; a short card is one page', async ({ page, pageUrl }) => {
  await bootProject(page, pageUrl, 'livre', [card('a', 'Un.')]);
  await openPreview(page);
  await expect(page.locator('#prevPages')).toHaveText('≈ 1 page(s) · 5×8″');
  expect(await body(page).evaluate((el) => el.getBoundingClientRect().height)).toBe(768);
  // Heading and paragraph of 522 px each: 108 + 1044 = 1152 px, one and a half 5×8 trims.
  await page.addStyleTag({ content: '#previewBody > * { height: 522px !important; margin: 0 !important; }' });
  for (const [key, want] of [['6x9', 1], ['5x8', 2], ['5.5x8.5', 1]]) {
    await page.selectOption('#prevTrim', key);
    await expect(page.locator('#prevPages')).toHaveText(`≈ ${want} page(s) · ${key.replace('x', '×')}″`);
  }
});

const SCREENPLAY = [
  card('s1', '<div class="el-scene">INT. GARE DE LYON - NUIT</div><div class="el-action">Le quai est désert. Un train entre, freins hurlants, et s\'arrête dans un nuage de vapeur.</div>'
    + '<div class="el-character">Jean</div><div class="el-paren">(essoufflé)</div><div class="el-dialog">Tu es en retard. Le dernier train part dans dix minutes et nous n\'avons pas les billets.</div>'
    + '<div class="el-character">MARIE (off)</div><div class="el-dialog">Je sais. Viens.</div><div class="el-transition">FONDU AU NOIR :</div>', { t: 'La gare' }),
  card('s2', 'EXT. RUE - AUBE\nLa ville se réveille.\nMARIE\nOn y est.', { t: 'La rue' }),
];
const PLAY = [
  card('t1', '<div class="el-character">HAMLET</div><div class="el-dialog">Être ou ne pas être, telle est la question. Y a-t-il plus de noblesse d\'âme à subir la fronde et les flèches de la fortune outrageante ?</div>'
    + '<div class="el-dida">(Il s\'assied, la tête entre les mains.)</div><div class="el-character">OPHÉLIE</div><div class="el-dialog">Mon seigneur, comment allez-vous depuis tant de jours ?</div>'
    + '<div class="el-action">La lumière baisse.</div>', { t: 'Scène première' }),
  card('t2', 'LE ROI : Qu\'on l\'amène.\n(Ils sortent.)', { t: 'Scène deux' }),
];

for (const [type, cards, mono] of [['scenario', SCREENPLAY, true], ['theatre', PLAY, false]]) {
  test(`${type}: a preview page reads like its trade's page`, async ({ page, pageUrl, pageErrors }, info) => {
    await bootProject(page, pageUrl, type, cards);
    await openPreview(page);
    await page.selectOption('#prevScope', 'book');
    const look = await body(page).evaluate((el, type) => {
      const cs = (sel) => { const e = el.querySelector(sel); return e ? getComputedStyle(e) : null; };
      const w = (sel) => el.querySelector(sel).getBoundingClientRect().width;
      return {
        font: getComputedStyle(el).fontFamily, h1: cs('h1').fontFamily, sec: el.querySelector('p.sec').textContent,
        charAlign: cs('.el-character').textAlign, charCase: cs('.el-character').textTransform, charWeight: cs('.el-character').fontWeight,
        dialog: w('.el-dialog') / w('p.el-action'), dialogIndent: cs('.el-dialog').textIndent,
        scene: cs('.el-scene') && cs('.el-scene').textTransform, trans: cs('.el-transition') && cs('.el-transition').textAlign,
        side: cs(type === 'scenario' ? '.el-paren' : '.el-dida').fontStyle,
      };
    }, type);
    expect(look.font.includes('Courier')).toBe(mono);
    expect(look.h1).toMatch(/Georgia/);
    expect(look.sec).toBe((type === 'scenario' ? 'Séquence' : 'Acte') + ' I');
    expect([look.charAlign, look.charCase, look.charWeight]).toEqual(['center', 'uppercase', '700']);
    expect(look.dialog).toBeCloseTo(0.76, 1);
    expect(look.dialogIndent).toBe('0px');
    expect(look.side).toBe('italic');
    if (type === 'scenario') expect([look.scene, look.trans]).toEqual(['uppercase', 'right']);
    await page.locator('#previewModal .panel').screenshot({ path: info.outputPath(type + '-page.png') });
    expect(pageErrors).toEqual([]);
  });
}
