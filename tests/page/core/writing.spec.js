// Writing a long book in Chromium: a huge paste is one edit, typed keys survive closing
// the page at once, script cards are writable without the montage, the header stays
// usable over a long card, a split titles its card from the next block's words, and a
// switch back to French leaves no English behind.
import { test, expect } from '../lib/fixtures.js';

test.use({ locale: 'fr-FR' });

const KEY = 'zemq:ovr:roman.js';
const card = (i, full = '<p>un deux trois</p>', p = 'I') => ({ id: 'c_' + i, p, t: 'Carte ' + i, r: '', s: '[ESQUISSÉ]', x: '', full, hist: [], notes: [], shared: false });

// Opens project roman.js (of work type `type`) holding `cards`; counts every write of
// its overlay from the start.
async function boot(page, pageUrl, cards, { type = 'livre', lang = 'fr' } = {}) {
  await page.addInitScript(([key, cards, type, lang]) => {
    const set = Storage.prototype.setItem;
    window.__ovrWrites = 0;
    Storage.prototype.setItem = function (k, v) {
      if (k === key) window.__ovrWrites++;
      return set.call(this, k, v);
    };
    if (sessionStorage.getItem('seeded')) return;
    sessionStorage.setItem('seeded', '1');
    localStorage.setItem('zemq:dsWelcomed', '1');
    localStorage.setItem('zemq:lang', lang);
    localStorage.setItem('zemq:idx', JSON.stringify([{ name: 'Roman', file: 'roman.js', type }]));
    localStorage.setItem('zemq:cur', 'roman.js');
    localStorage.setItem(key, JSON.stringify(cards));
  }, [KEY, cards, type, lang]);
  await page.goto(pageUrl);
  await expect(page.locator('#list .card')).toHaveCount(cards.length);
}

const caretAtEnd = (page) => page.evaluate(() => {
  const ed = document.getElementById('e_full');
  ed.focus();
  const r = document.createRange();
  r.selectNodeContents(ed);
  r.collapse(false);
  getSelection().removeAllRanges();
  getSelection().addRange(r);
});
const storedCards = (page) => page.evaluate((k) => JSON.parse(localStorage.getItem(k)), KEY);

test('a paste of 1,000 lines is one edit: one overlay write, and the editor and the tile count alike', async ({ page, pageUrl }) => {
  // The page's own clock: the time a second write could come in is run through, not waited.
  await page.clock.install();
  await boot(page, pageUrl, [card(0), card(1, '')]);
  await page.locator('#list .card').nth(1).click();
  await caretAtEnd(page);
  const before = await page.evaluate(() => window.__ovrWrites);
  const lines = Array.from({ length: 1000 }, (_, i) => 'ligne ' + i + ' de cinquante mots'.repeat(1)).join('\n');
  await page.evaluate((text) => {
    const dt = new DataTransfer();
    dt.setData('text/plain', text);
    document.getElementById('e_full').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
  }, lines);
  const words = 5000;
  await expect(page.locator('#wc')).toHaveText(`· ${words} mots · ≈ ${Math.ceil(words / 275)} page(s)`);
  await expect(page.locator('#list .card').nth(1).locator('.wcx')).toHaveText(`${words} mots`);
  await expect.poll(() => page.evaluate(() => window.__ovrWrites), { timeout: 5000 }).toBe(before + 1);
  // Past the longest wait of a save still owed: none was.
  await page.clock.runFor(2500);
  expect(await page.evaluate(() => window.__ovrWrites)).toBe(before + 1);
  const full = (await storedCards(page))[1].full;
  expect(full).toContain('ligne 0 de cinquante mots<br>ligne 1 ');
  expect(full).toContain('ligne 999 de cinquante mots');
  // Formatting never comes in with a paste: angle brackets stay text.
  await page.evaluate(() => {
    const dt = new DataTransfer();
    dt.setData('text/plain', '<b>a</b>\n<i>b</i>');
    document.getElementById('e_full').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
  });
  await expect(page.locator('#e_full b, #e_full i')).toHaveCount(0);
  await expect(page.locator('#e_full')).toContainText('<b>a</b>');
});

test('ten keys typed and the page closed at once: all ten are in storage', async ({ page, pageUrl, context }) => {
  await boot(page, pageUrl, [card(0, '')]);
  await page.locator('#list .card').first().click();
  await caretAtEnd(page);
  await page.keyboard.type('abcdefghij');
  await page.close();
  const next = await context.newPage();
  await next.goto(pageUrl + 'lire');
  const full = await next.evaluate((k) => JSON.parse(localStorage.getItem(k))[0].full, KEY);
  expect(full).toBe('<p>abcdefghij</p>');
});

for (const type of ['theatre', 'scenario']) {
  test(`a ${type} card opens in the editor, takes typed text and keeps it after a reload`, async ({ page, pageUrl }) => {
    await boot(page, pageUrl, [card(0, ''), card(1, '')], { type });
    await expect(page.locator('body')).toHaveClass(/script-type/);
    await page.locator('#list .card').nth(1).click();
    await expect(page.locator('#e_full')).toBeVisible();
    await expect(page.locator('#list .card').nth(1)).toHaveClass(/sel/);
    await caretAtEnd(page);
    await page.keyboard.type('INT. GARE - NUIT');
    await expect(page.locator('#list .card').nth(1).locator('.wcx')).toHaveText('4 mots');
    await page.reload();
    await page.locator('#list .card').nth(1).click();
    await expect(page.locator('#e_full')).toHaveText('INT. GARE - NUIT');
  });
}

test('with a long card scrolled, the header stays clickable and the format bar pinned under it', async ({ page, pageUrl }) => {
  const long = Array.from({ length: 300 }, (_, i) => '<p>paragraphe ' + i + ' du très long chapitre</p>').join('');
  await boot(page, pageUrl, [card(0, long)]);
  await page.locator('#list .card').first().click();
  for (const y of [400, 3000, 9000]) {
    await page.evaluate((y) => window.scrollTo(0, y), y);
    const r = await page.evaluate(() => {
      const top = document.getElementById('top').getBoundingClientRect();
      const bar = document.getElementById('e_fmtbar').getBoundingClientRect();
      const btn = document.getElementById('projMenuBtn').getBoundingClientRect();
      const hit = document.elementFromPoint(btn.left + btn.width / 2, btn.top + btn.height / 2);
      return { headerBottom: Math.round(top.bottom), barTop: Math.round(bar.top), hit: hit && hit.id };
    });
    expect(r.hit, 'at ' + y).toBe('projMenuBtn');
    expect(Math.abs(r.barTop - r.headerBottom), 'at ' + y).toBeLessThanOrEqual(2);
  }
  await page.locator('#projMenuBtn').click();
  await expect(page.locator('#projMenuBtn + .mlist')).toBeVisible();
});

test('a split at a block boundary titles the new card with the next block\'s first words', async ({ page, pageUrl }) => {
  await boot(page, pageUrl, [card(0, 'Titre web<div>Un paragraphe</div><div>Suite du texte ici</div>')]);
  await page.locator('#list .card').first().click();
  await expect(page.locator('#list .card .wcx')).toHaveText('8 mots');
  await page.evaluate(() => {
    const ed = document.getElementById('e_full');
    ed.focus();
    const r = document.createRange();
    r.setStart(ed.querySelector('div').firstChild, 3);
    r.collapse(true);
    getSelection().removeAllRanges();
    getSelection().addRange(r);
  });
  await page.keyboard.press('Control+Enter');
  await expect(page.locator('#list .card .ctitle')).toHaveText(['Carte 0', 'paragraphe Suite du texte ici']);
});

test('back in French after English, the pile, the editor and the gauge show no English', async ({ page, pageUrl }) => {
  await boot(page, pageUrl, [card(0, '<p>un</p>'), card(1, '<p>un deux trois quatre cinq six sept</p>', 'II'), { ...card(2), s: '[ÉCRIT]' }]);
  await page.locator('#list .card').nth(1).click();
  await page.locator('#langBtn').click();
  await expect(page.locator('#gpct')).toHaveText('1/3 written · 33 %');
  await expect(page.locator('#list .card').first().locator('.wcx')).toHaveText('1 word');
  await expect(page.locator('#list .card').nth(1).locator('.wcx')).toHaveText('7 words');
  await page.locator('#list .card').first().click();
  await expect(page.locator('#wc')).toContainText('1 word ·');
  await page.locator('#langBtn').click();
  await expect(page.locator('#gpct')).toHaveText('1/3 écrits · 33 %');
  const shown = await page.evaluate(() => document.getElementById('layout').innerText);
  for (const en of ['written', 'words', 'word', 'Part', 'Edit the card', 'Title']) expect(shown, en).not.toMatch(new RegExp('\\b' + en + '\\b'));
  await expect(page.locator('#list .card').nth(1).locator('.wcx')).toHaveText('7 mots');
  await expect(page.locator('.sec-head .glab').first()).toHaveText('Partie');
});
