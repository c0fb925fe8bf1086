// The card editor in Chromium: fields, paste, highlight, split, counts, persistence.
import { test, expect, flushSaves } from '../lib/fixtures.js';

test.use({ locale: 'fr-FR' });

const KEY = 'zemq:ovr:nouveau-projet.js';
const card = (id, full, more = {}) => ({ id, p: 'I', t: 'Carte ' + id, s: '[ESQUISSÉ]', r: 'reg', x: '', full, ...more });

// Opens the default local project holding `cards`, with any other stored keys.
async function boot(page, pageUrl, cards, extra = {}) {
  await page.goto(pageUrl);
  await page.evaluate(([key, cards, extra]) => {
    localStorage.clear();
    localStorage.setItem(key, JSON.stringify(cards));
    for (const [k, v] of Object.entries(extra)) localStorage.setItem(k, v);
  }, [KEY, cards, extra]);
  await page.reload();
  await expect(page.locator('#list .card')).toHaveCount(cards.length);
}
const stored = async (page) => (await flushSaves(page), page.evaluate((k) => JSON.parse(localStorage.getItem(k)), KEY));
const open = (page, i) => page.locator('#list .card').nth(i).click();

// Selects `needle` inside the text (collapsed at its end when `caret`).
function selectText(page, needle, caret = false) {
  return page.evaluate(([needle, caret]) => {
    const ed = document.getElementById('e_full');
    ed.focus();
    const w = document.createTreeWalker(ed, NodeFilter.SHOW_TEXT);
    for (let n = w.nextNode(); n; n = w.nextNode()) {
      const i = n.data.indexOf(needle);
      if (i < 0) continue;
      const r = document.createRange();
      r.setStart(n, caret ? i + needle.length : i);
      r.setEnd(n, i + needle.length);
      const s = getSelection();
      s.removeAllRanges();
      s.addRange(r);
      return;
    }
    throw new Error('not in the text: ' + needle);
  }, [needle, caret]);
}
// Viewport point just inside the left edge of the character that follows `before`.
function pointAfter(page, before) {
  return page.evaluate((before) => {
    const ed = document.getElementById('e_full');
    const w = document.createTreeWalker(ed, NodeFilter.SHOW_TEXT);
    for (let n = w.nextNode(); n; n = w.nextNode()) {
      const i = n.data.indexOf(before);
      if (i < 0) continue;
      const r = document.createRange();
      r.setStart(n, i + before.length);
      r.setEnd(n, i + before.length + 1);
      const b = r.getBoundingClientRect();
      return { x: b.left + 1, y: b.top + b.height / 2 };
    }
    throw new Error('not in the text: ' + before);
  }, before);
}
async function contextMenu(page, before) {
  const { x, y } = await pointAfter(page, before);
  await page.mouse.click(x, y, { button: 'right' });
  return page.locator('#edCtxMenu.on');
}

test('pasted HTML enters as its plain text only', async ({ page, pageUrl, pageErrors }) => {
  await boot(page, pageUrl, [card('a', '')]);
  await open(page, 0);
  await page.locator('#e_full').click();
  await page.evaluate(() => {
    const dt = new DataTransfer();
    dt.setData('text/html', '<b>gras</b> <img src="x" onerror="window.__pwned=1"><a href="javascript:1">lien</a>');
    dt.setData('text/plain', 'gras lien');
    document.getElementById('e_full').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
  });
  await expect(page.locator('#e_full')).toHaveText('gras lien');
  const full = (await stored(page))[0].full;
  expect(full).toBe('<p>gras lien</p>');
  expect(await page.evaluate(() => window.__pwned)).toBeUndefined();
  await expect(page.locator('#wc')).toHaveText('· 2 mots · ≈ 1 page(s)');
  expect(pageErrors).toEqual([]);
});

const SPLIT_TEXT = 'Un deux.   trois quatre cinq six sept huit neuf dix';
for (const how of ['Ctrl+Enter', 'context menu']) {
  test(`a split after "Un deux." by ${how} moves the rest into a new card`, async ({ page, pageUrl, pageErrors }) => {
    await boot(page, pageUrl, [card('a', SPLIT_TEXT), card('z', 'suite')]);
    await open(page, 0);
    await expect(page.locator('#histN')).toHaveText('0');
    if (how === 'Ctrl+Enter') {
      await selectText(page, 'Un deux.', true);
      await page.keyboard.press('Control+Enter');
    } else {
      await selectText(page, 'deux.   trois');
      const menu = await contextMenu(page, 'Un deux.');
      await menu.getByText('✂ Scinder ici (le reste part dans une nouvelle carte)').click();
    }
    await expect(page.locator('#flashToast')).toHaveText('✂ Cartouche scindée');
    await expect(page.locator('#list .card')).toHaveCount(3);
    await expect(page.locator('#e_full')).toHaveText('Un deux.');
    await expect(page.locator('#histN')).toHaveText('1');
    const [a, b, z] = await stored(page);
    expect(a.full).toBe('<p>Un deux.</p>');
    expect(a.hist.map((h) => h.full)).toEqual([SPLIT_TEXT]);
    expect(b).toMatchObject({ p: 'I', t: 'trois quatre cinq six sept huit', r: 'reg', s: '[ESQUISSÉ]', x: '', hist: [], notes: [] });
    expect(b.full).toMatch(/^<p>\s*trois quatre cinq six sept huit neuf dix<\/p>$/);
    expect(b.id).not.toBe(a.id);
    expect(z.id).toBe('z');
    // The split card stays selected.
    await expect(page.locator('#list .card').nth(0)).toHaveClass(/\bsel\b/);
    expect(pageErrors).toEqual([]);
  });
}

test('a cut followed only by white space splits nothing and says so', async ({ page, pageUrl }) => {
  await boot(page, pageUrl, [card('a', 'Fin.   \n\n   ')]);
  await open(page, 0);
  await selectText(page, 'Fin.', true);
  await page.keyboard.press('Control+Enter');
  await expect(page.locator('#flashToast')).toHaveText('Rien à couper après le curseur.');
  await expect(page.locator('#list .card')).toHaveCount(1);
  await expect(page.locator('#histN')).toHaveText('0');
  expect((await stored(page))[0].hist ?? []).toEqual([]);
  // The menu offers the split, disabled, when only white space follows the pointer.
  await selectText(page, 'Fin.');
  const menu = await contextMenu(page, 'Fin.');
  await expect(menu.locator('[data-act="split"]')).toBeDisabled();
});

test('without the structure right there is no split', async ({ page, pageUrl }) => {
  await boot(page, pageUrl, [card('a', SPLIT_TEXT)], { 'zemq:roles': JSON.stringify({ 'nouveau-projet.js': 'editor' }) });
  await open(page, 0);
  await selectText(page, 'Un deux.', true);
  await page.keyboard.press('Control+Enter');
  await expect(page.locator('#flashToast')).toHaveText('🔒 structure réservée au propriétaire');
  await selectText(page, 'deux.   trois');
  const menu = await contextMenu(page, 'Un deux.');
  await expect(menu.locator('button')).toHaveText(['✓ Figer la sélection (vert)', '✗ Défiger la sélection']);
  expect(await stored(page)).toHaveLength(1);
});

test('word and page counts', async ({ page, pageUrl }) => {
  const words = (n) => Array.from({ length: n }, (_, i) => 'm' + i).join(' ');
  const cases = [[0, '· à écrire'], [1, '· 1 mots · ≈ 1 page(s)'], [275, '· 275 mots · ≈ 1 page(s)'], [276, '· 276 mots · ≈ 2 page(s)']];
  await boot(page, pageUrl, cases.map(([n], i) => card('c' + i, words(n))));
  for (const [i, [, text]] of cases.entries()) {
    await open(page, i);
    await expect(page.locator('#wc')).toHaveText(text);
  }
});

test('marking 3 of 10 words shows ✓ 3/10; unmarking clears it', async ({ page, pageUrl }) => {
  await boot(page, pageUrl, [card('a', 'un deux trois quatre cinq six sept huit neuf dix')]);
  await open(page, 0);
  const tag = page.locator('#list .card .wcx');
  await expect(tag).toHaveText('10 mots');
  await selectText(page, 'deux trois quatre');
  await (await contextMenu(page, 'deux t')).getByText('✓ Figer la sélection (vert)').click();
  await expect(tag).toHaveText('✓ 3/10');
  const full = (await stored(page))[0].full;
  const hl = await page.evaluate(() => getComputedStyle(document.body).getPropertyValue('--hl1').trim());
  expect(full).toMatch(/<span style="background-color: [^"]+;?">deux trois quatre<\/span>/);
  expect(hl).not.toBe('');
  await selectText(page, 'deux trois quatre');
  await (await contextMenu(page, 'deux t')).getByText('✗ Défiger la sélection').click();
  await expect(tag).toHaveText('10 mots');
});

test('fields, format and notes survive a restart', async ({ page, pageUrl, pageErrors }) => {
  await boot(page, pageUrl, [card('a', 'un mot gras ici'), card('b', '')]);
  await open(page, 0);
  await page.locator('#e_t').fill('Le titre');
  await page.locator('#e_x').fill('Le résumé');
  await page.locator('#e_s').selectOption('[ÉCRIT]');
  await selectText(page, 'gras');
  await page.locator('#e_fmtbar [data-cmd="bold"]').click();
  // A select takes the focus: the command still applies to the text's selection.
  await selectText(page, 'un mot');
  await page.locator('#e_fmtbar select[data-cmd="formatBlock"]').selectOption('h2');
  await expect(page.locator('#e_fmtbar select[data-cmd="formatBlock"]')).toHaveValue('');
  await page.locator('.cardnotes').getByText('＋ Note').click();
  await page.locator('#cardNotesList textarea').fill('une note');
  await expect(page.locator('#list .card').nth(0)).toContainText('Le titre');
  await page.reload();
  await open(page, 0);
  await expect(page.locator('#e_t')).toHaveValue('Le titre');
  await expect(page.locator('#e_x')).toHaveValue('Le résumé');
  await expect(page.locator('#e_s')).toHaveValue('[ÉCRIT]');
  await expect(page.locator('#e_full h2 b')).toHaveText('gras');
  await expect(page.locator('#cardNotesList textarea')).toHaveValue('une note');
  // Leaving a card whose text or notes changed leaves a version behind.
  await open(page, 1);
  const [a] = await stored(page);
  expect(a.hist).toHaveLength(1);
  expect(a.hist[0].notes.map((n) => n.x)).toEqual(['une note']);
  expect(pageErrors).toEqual([]);
});

test('a new section from the editor, or none for a blank answer', async ({ page, pageUrl }) => {
  await boot(page, pageUrl, [card('a', 'x'), card('b', 'y')]);
  for (const [answer, section] of [['   ', 'I'], ['III', 'III']]) {
    await open(page, 0);
    await page.locator('#e_p').selectOption('__new__');
    await page.locator('#promptInput').fill(answer);
    await page.locator('#promptOk').click();
    await expect(page.locator('#e_p')).toHaveValue(section);
  }
  expect((await stored(page)).map((c) => [c.id, c.p])).toEqual([['b', 'I'], ['a', 'III']]);
});

test('summary toggle is remembered; full frame hides the list', async ({ page, pageUrl }) => {
  await boot(page, pageUrl, [card('a', 'x')]);
  await open(page, 0);
  await page.locator('#rezTgl').click();
  await expect(page.locator('#e_x')).toBeHidden();
  await expect(page.locator('#rezTgl')).toHaveText('afficher');
  await page.reload();
  await open(page, 0);
  await expect(page.locator('#e_x')).toBeHidden();
  await page.locator('#e_fmtbar [data-act="zen"]').click();
  await expect(page.locator('#pileCol')).toBeHidden();
  await page.locator('#e_fmtbar [data-act="zen"]').click();
  await expect(page.locator('#pileCol')).toBeVisible();
});

// Plain texts (an older import, another tool) that a careless reader takes for markup.
const HOSTILE = ['Il dit : <<Bonjour>> et partit', 'a<b et x>y', 'a < b', 'R&D', '<script>', '&amp;', '<jean@example.org>', '1 < 2 > 0', '<file.patch et la suite'];
test('a plain text holding "<" or "&" reads as text in the editor, the tile, the search, the preview and the history, and an edit keeps it', async ({ page, pageUrl, pageErrors }) => {
  const plain = HOSTILE.join('\n\n') + '\nligne deux';
  await boot(page, pageUrl, [card('a', plain, { hist: [{ ts: 1, full: plain, notes: [] }] }), card('z', 'suite')]);
  const words = plain.split(/\s+/).filter(Boolean).length;
  await expect(page.locator('#list .card').nth(0)).toContainText(String(words));
  await open(page, 0);
  const ed = page.locator('#e_full');
  for (const t of HOSTILE) await expect(ed).toContainText(t);
  await expect(ed.locator('p')).toHaveCount(HOSTILE.length);
  await expect(page.locator('#wc')).toHaveText('· ' + words + ' mots · ≈ 1 page(s)');
  // Showing the card does not rewrite it.
  expect((await stored(page))[0].full).toBe(plain);

  // The version view shows the same paragraphs.
  await page.click('[data-act="hist"]');
  await expect(page.locator('#list .vcard .vc-l3')).toHaveText('Il dit : <<Bonjour>> et partit a<b et x>y a < b R&D <script> &amp; <jean@example.org> 1 < 2 > 0 <file.patch et la suite…'.slice(0, 90) + '…');
  await page.locator('#list .vcard').first().click();
  await expect(page.locator('#histRo')).toContainText('Il dit : <<Bonjour>> et partit');
  await expect(page.locator('#histRo')).toContainText('<file.patch et la suite');
  await page.reload();
  await expect(page.locator('#list .card')).toHaveCount(2);

  // The search finds the words after "<<".
  await page.locator('#searchBox').fill('Bonjour');
  await expect(page.locator('#searchResults .sr-t')).toHaveText(['1. Carte a']);
  await page.locator('#searchBox').fill('');

  await open(page, 0);
  await page.locator('#e_full').click();
  await page.keyboard.press('Control+End');
  await page.keyboard.type(' fin');
  await expect.poll(async () => (await stored(page))[0].full).toContain('fin');
  const full = (await stored(page))[0].full;
  const got = await page.evaluate((f) => {
    const d = new DOMParser().parseFromString(f.replace(/<br>/g, '¶'), 'text/html');
    return [...d.body.querySelectorAll('p')].map((p) => p.textContent);
  }, full);
  expect(got).toEqual([...HOSTILE.slice(0, -1), HOSTILE[HOSTILE.length - 1] + '¶ligne deux fin']);
  await page.reload();
  await open(page, 0);
  for (const t of HOSTILE) await expect(page.locator('#e_full')).toContainText(t);
  expect(pageErrors).toEqual([]);
});
