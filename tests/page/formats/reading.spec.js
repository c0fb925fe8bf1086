// The line tests and the seeding of script cards, the stored block form, and the
// reading form that the preview, the version view and the XML writers share; run on
// the page's own modules in Chromium.
import { test, expect } from '../lib/fixtures.js';
import { openWithModules } from '../lib/modules.js';

const MODS = { S: 'page/core/state.js', f: ['page/formats/script.js', 'page/formats/reading.js'] };

test.beforeEach(async ({ page, pageUrl }) => {
  await openWithModules(page, pageUrl, MODS);
});

// Runs `fn(f, ...args)` with the work type set to `type`.
const as = (page, type, fn, ...args) => page.evaluate(([type, src, args]) => {
  window.__mod.S.S.CUR_TYPE = type;
  return new Function('f', 'args', `return (${src})(f, ...args)`)(window.__mod.f, args);
}, [type, fn.toString(), args]);

test('line tests of the seeding', async ({ page }) => {
  const cases = await as(page, 'scenario', (f) => [
    ['_isScene', 'INT. CUISINE - JOUR', true], ['_isScene', 'ext jour', true], ['_isScene', 'INT/EXT. VOITURE', true],
    ['_isScene', 'int. / ext. voiture', true], ['_isScene', 'I/E HALL', true], ['_isScene', 'EXT/RUE', true],
    ['_isScene', '.FLASHBACK', true], ['_isScene', 'Extérieur nuit', false], ['_isScene', '...', false],
    ['_isScene', '. espace', false], ['_isScene', 'INTÉRIEUR', false], ['_isScene', 'INT', false],
    ['_isTrans', 'FONDU AU NOIR :', true], ['_isTrans', 'CUT TO:', true], ['_isTrans', 'ENCHAÎNÉ：  ', true],
    ['_isTrans', '> Fin', true], ['_isTrans', 'Fondu au noir :', false], ['_isTrans', '123 :', false],
    ['_isTrans', 'FONDU ENCHAÎNÉ SUR LA MAISON :', true], ['_isTrans', 'FONDU ENCHAÎNÉ SUR LA MAISON BLEUE :', false],
    ['_isChar', 'JEAN', true], ['_isChar', 'JEAN (off)', true], ['_isChar', 'ÉLODIE (V.O.)', true],
    ['_isChar', 'Jean', false], ['_isChar', '(off)', false], ['_isChar', '42', false],
    ['_isChar', 'A'.repeat(40), true], ['_isChar', 'A'.repeat(41), false], ['_isChar', 'A'.repeat(41) + ' (off)', false],
  ].map(([fn, line, want]) => [fn, line, f[fn](line) === want]));
  for (const [fn, line, ok] of cases) expect(ok, `${fn}(${JSON.stringify(line)})`).toBe(true);
});

const SEEDS = [
  ['scenario', 'INT. CUISINE - JOUR\nMarie entre.\nJEAN (off)\n(riant)\nTu es en retard.\n\nFONDU AU NOIR :',
    'scene action character paren dialog transition'],
  // After an empty line a dialogue falls back to action.
  ['scenario', 'JEAN\nSalut.\n\nIl sort.\n(un temps)\nVa.', 'character dialog action paren dialog'],
  ['scenario', `${'B'.repeat(41)}\n\n${'B'.repeat(40)}`, 'action character'],
  ['scenario', 'LE TRAIN ENTRE EN GARE DE LYON :\nFONDU :', 'character transition'],
  ['scenario', '> FIN\n.FLASHBACK\n...', 'transition scene action'],
  ['theatre', 'HAMLET. Être ou ne pas être.\nLE ROI :\nApproche.\n(Il sort.)\n\nLa nuit tombe.',
    'character dialog character dialog dida action'],
  ['theatre', "L'ABBÉ — non\nJEAN-PAUL II, SEUL : Enfin.\nHorace", 'action character dialog dialog'],
  ['livre', 'JEAN : Oui.', 'character dialog'],
];

test('seeding classifies each line by the rules of the work type and keeps every character', async ({ page }) => {
  for (const [type, text, want] of SEEDS) {
    const got = await as(page, type, (f, t) => f.seedBlocks(t), text);
    expect(got.map((b) => b.type).join(' '), `${type}: ${text}`).toBe(want);
    // A screenplay block is its trimmed line, every character kept.
    if (type === 'scenario') expect(got.map((b) => b.text), text).toEqual(text.split('\n').map((l) => l.trim()).filter(Boolean));
  }
  expect(await as(page, 'theatre', (f) => f.seedBlocks('HAMLET. Être ou ne pas être.')))
    .toEqual([{ type: 'character', text: 'HAMLET' }, { type: 'dialog', text: 'Être ou ne pas être.' }]);
  for (const [type, first] of [['scenario', 'action'], ['theatre', 'character'], ['libre', 'action']]) {
    expect(await as(page, type, (f) => [f.seedBlocks(''), f.seedBlocks(' \n\n '), f.scriptSeedHTML(null), f.scriptSeedHTML('<p><br></p>')]))
      .toEqual([[{ type: first, text: '' }], [{ type: first, text: '' }], `<div class="el-${first}"><br></div>`, `<div class="el-${first}"><br></div>`]);
  }
});

test('the stored block form escapes text, and typed blocks pass through unchanged', async ({ page }) => {
  expect(await as(page, 'scenario', (f) => f.blocksToHTML([{ type: 'action', text: `a & <b> "c" 'd'` }, { type: 'dialog', text: '' }])))
    .toBe(`<div class="el-action">a &amp; &lt;b&gt; &quot;c&quot; 'd'</div><div class="el-dialog"><br></div>`);
  const typed = '<p>avant</p><div class="el-scene">INT. GARE</div><span>après</span>';
  expect(await as(page, 'theatre', (f, t) => f.scriptSeedHTML(t), typed)).toBe(typed);
  // Markup that only looks like a class in the text is not typed blocks.
  expect(await as(page, 'scenario', (f) => f.scriptSeedHTML('class=el-action et class=\'el-dialog\'')))
    .toBe(`<div class="el-action">class=el-action et class='el-dialog'</div>`);
  expect(await as(page, 'scenario', (f) => [f.isScript(), f.scriptCfg().first])).toEqual([true, 'action']);
  for (const type of ['livre', 'libre', '', 'toString', '__proto__']) expect(await as(page, type, (f) => [f.isScript(), f.scriptCfg()]), type).toEqual([false, null]);
});

const PLACE = '<p class="empty">[à écrire]</p>';

test('prose reads as one paragraph per line, bold, italic and no-break spaces kept', async ({ page }) => {
  for (const [body, want] of [
    ['Premier.\n\nSecond.', '<p>Premier.</p>\n<p>Second.</p>'],
    ['  \n \n\t', PLACE], [null, PLACE], [undefined, PLACE], ['', PLACE], ['<p><br></p>', PLACE],
    ['<h2>Titre</h2><p>Un <b>gras</b> &amp; <i>fin</i></p><ul><li>a</li><li>b</li></ul>', '<p>Titre</p>\n<p>Un <b>gras</b> &amp; <i>fin</i></p>\n<p>a</p>\n<p>b</p>'],
    ['a < b "c"\r\nd', '<p>a &lt; b &quot;c&quot;</p>\n<p>d</p>'],
    ['Il dit : <<Bonjour>>\n\na<b et x>y <file.patch', '<p>Il dit : &lt;&lt;Bonjour&gt;&gt;</p>\n<p>a&lt;b et x&gt;y &lt;file.patch</p>'],
    ['<p>«\u00a0oui\u00a0» dit-il\u202f! <b><i>net</i></b></p>', '<p>«\u00a0oui\u00a0» dit-il\u202f! <b><i>net</i></b></p>'],
  ]) expect(await as(page, 'livre', (f, b) => f.fmtBody(b), body), String(body)).toBe(want);
});

// A screenplay card as the editor stores it, with formatting and line breaks inside blocks.
const SCREENPLAY_CARD = {
  id: 'c_fixture', p: 'I', t: 'Gare', s: '[ESQUISSÉ]', x: '',
  full: '<div class="el-scene">INT. GARE - NUIT</div><div class="el-action">Le quai est <b>désert</b>.</div>'
    + '<div class="el-character">JEAN (off)</div><div class="el-paren">(bas)</div>'
    + '<div class="el-dialog">Tu es<br>en retard &amp; tu le sais.</div><div class="el-dialog"><br></div>'
    + '<div class="el-transition">FONDU AU NOIR :</div><div class="el-dialog foo">1 &lt; 2</div><div class="el-">x</div>',
};

test('a script card reads as one classed paragraph per block', async ({ page }) => {
  expect(await as(page, 'scenario', (f, c) => f.fmtBody(c.full), SCREENPLAY_CARD)).toBe(
    '<p class="el-scene">INT. GARE - NUIT</p>\n<p class="el-action">Le quai est désert.</p>\n'
    + '<p class="el-character">JEAN (off)</p>\n<p class="el-paren">(bas)</p>\n'
    + '<p class="el-dialog">Tu esen retard &amp; tu le sais.</p>\n<p class="el-dialog"></p>\n'
    + '<p class="el-transition">FONDU AU NOIR :</p>\n<p class="el-dialog">1 &lt; 2</p>\n<p class="el-action">x</p>\n');
  for (const [type, body, want] of [
    // Still plain text: read as seeded.
    ['scenario', 'EXT. RUE\nJEAN\nSalut.', '<p class="el-scene">EXT. RUE</p>\n<p class="el-character">JEAN</p>\n<p class="el-dialog">Salut.</p>\n'],
    ['scenario', '', '<p class="el-action"></p>\n'],
    ['theatre', null, '<p class="el-character"></p>\n'],
    ['theatre', '<span class="el-dialog">seul</span>', PLACE],
    ['theatre', '<div class="el-dida"><img src="x" onerror="window.__pwned=1">(Il <b>sort</b>.)</div>', '<p class="el-dida">(Il sort.)</p>\n'],
  ]) expect(await as(page, type, (f, b) => f.fmtBody(b), body), `${type}: ${body}`).toBe(want);
  expect(await page.evaluate(() => window.__pwned)).toBeUndefined();
});

test('xesc escapes for XML and HTML, and drops what XML cannot hold', async ({ page }) => {
  for (const [v, want] of [
    [`a&b<c>"d'e`, `a&amp;b&lt;c&gt;&quot;d'e`], ['&amp;', '&amp;amp;'], [null, ''], [undefined, ''], [0, '0'], [false, 'false'],
    ['ligne\vsuite\fpage', 'ligne suite page'], ['a\u0000b\u0007c\u001bd\ufffee\uffff', 'abcde'], ['t\tn\nr\r', 't\tn\nr\r'],
  ]) expect(await as(page, 'livre', (f, x) => f.xesc(x), v), JSON.stringify(v)).toBe(want);
});

test('control characters in a body never make the reading form unreadable as XHTML', async ({ page }) => {
  const bodies = ['Un\vdeux\fTrois\u0000\u0001quatre\u001f', '<div class="el-dialog">Un\vdeux\u0008</div><div class="el-action">\u000b</div>',
    'LE ROI :\u000bViens\u0002.'];
  for (const type of ['libre', 'scenario', 'theatre']) {
    for (const body of bodies) {
      const r = await as(page, type, (f, b) => {
        const html = f.fmtBody(b);
        const doc = new DOMParser().parseFromString(`<div xmlns="http://www.w3.org/1999/xhtml">${html}</div>`, 'application/xhtml+xml');
        return { html, broken: !!doc.querySelector('parsererror'), text: doc.documentElement.textContent };
      }, body);
      expect(r.broken, `${type}: ${JSON.stringify(body)} → ${r.html}`).toBe(false);
      expect(r.html).not.toMatch(/[\u0000-\u0008\u000b\u000c\u000e-\u001f]/);
      // Line and page breaks still separate words.
      expect(r.text).not.toMatch(/Undeux|deuxTrois|ROIViens/);
    }
  }
});
