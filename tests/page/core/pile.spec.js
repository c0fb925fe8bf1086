// The card list in Chromium, driven like a writer: heads and gauge, filters, folds,
// drag and drop, keyboard moves, sections, deletion with undo, and the owner's rules.
import { test, expect, skipWelcome, flushSaves } from '../lib/fixtures.js';

test.use({ locale: 'fr-FR' });
test.beforeEach(skipWelcome);

const card = (t, p = 'I', s = '[À DÉVELOPPER]') => ({ id: 'c_' + t, p, t, r: '', s, x: '', full: '', hist: [], notes: [], shared: false });

// Opens the page on project a.js holding `cards` (plus any extra stored keys).
async function openPile(page, pageUrl, cards, extra = {}) {
  await page.addInitScript((e) => {
    if (sessionStorage.getItem('seeded')) return;
    sessionStorage.setItem('seeded', '1');
    for (const [k, v] of Object.entries(e)) localStorage.setItem(k, typeof v === 'string' ? v : JSON.stringify(v));
  }, {
    'zemq:idx': [{ name: 'A', file: 'a.js' }, { name: 'B', file: 'b.js' }], 'zemq:cur': 'a.js',
    'zemq:ovr:a.js': cards, 'zemq:ovr:b.js': [card('b1')], ...extra,
  });
  await page.goto(pageUrl);
  // A busy machine draws a long pile in seconds.
  await expect(page.locator('#list .card')).toHaveCount(cards.length, { timeout: 30000 });
}

const titles = (page) => page.locator('#list .card .ctitle').allTextContents();
const visible = (page) => page.locator('#list .card:visible .ctitle').allTextContents();
const stored = async (page) => (await flushSaves(page), page.evaluate(() => JSON.parse(localStorage.getItem('zemq:ovr:a.js')).map((c) => c.t + '/' + c.p)));
const status = (page) => page.locator('#save');
// The notice keeps its last text once it fades; the status line does not.
const toast = (page) => page.locator('#flashToast');

test('section heads, the gauge, the status filter and folds', async ({ page, pageUrl }) => {
  await openPile(page, pageUrl, [card('A'), card('B', 'II'), card('C')]);
  // One head per run, each with the section's total over the pile.
  await expect(page.locator('.sec-head .slab')).toHaveText(['Section I', 'Section II', 'Section I']);
  await expect(page.locator('.sec-head .n')).toHaveText(['2', '1', '2']);
  await expect(page.locator('#gpct')).toHaveText('0/3 écrits · 0 %');

  await page.locator('#list .card').first().click();
  await page.locator('#e_s').selectOption('[ÉCRIT]');
  await expect(page.locator('#gpct')).toHaveText('1/3 écrits · 33 %');
  await expect(page.locator('#gfill')).toHaveAttribute('style', /width: 33%/);

  // The status filter hides other tiles and keeps every head with its count.
  await page.locator('#filterBtn').click();
  await expect(page.locator('#filterlist button')).toHaveText(['✓ Tout3', 'Écrit1', 'Esquissé0', 'À développer2', 'À ajouter0']);
  await page.locator('#filterlist button', { hasText: 'Écrit' }).click();
  await expect(page.locator('#filterBtn')).toHaveText('Écrit ▾');
  await expect(page.locator('#filterBtn')).toHaveClass(/dirty/);
  await expect.poll(() => visible(page)).toEqual(['A']);
  await expect(page.locator('.sec-head:visible .n')).toHaveText(['2', '1', '2']);
  await page.locator('#filterBtn').click();
  await page.locator('#filterlist button', { hasText: 'Tout' }).click();
  await expect.poll(() => visible(page)).toEqual(['A', 'B', 'C']);

  // A head click folds its section, in every run of it.
  await page.locator('.sec-head').first().click();
  await expect.poll(() => visible(page)).toEqual(['B']);
  await expect(page.locator('.sec-head.folded')).toHaveCount(2);
  // The section menu focuses one section, unfolds and folds them all.
  await page.locator('#secBtn').click();
  await expect(page.locator('#seclist button')).toHaveText(['▾ Tout déplier', '▸ Tout plier', '✓ Toutes3', 'Section I2', 'Section II1']);
  await page.locator('#seclist button', { hasText: 'Section I' }).first().click();
  await expect.poll(() => visible(page)).toEqual(['A', 'C']);
  await expect(page.locator('#secBtn')).toHaveText('Section I ▾');
  await expect(page.locator('#secBtn')).toHaveClass(/dirty/);
  await page.locator('#secBtn').click();
  await page.locator('#seclist button', { hasText: 'Tout plier' }).click();
  await expect.poll(() => visible(page)).toEqual([]);
  await expect(page.locator('#secBtn')).toHaveText('Déplier ▾');
  await page.locator('#secBtn').click();
  await page.locator('#seclist button', { hasText: 'Tout déplier' }).click();
  await expect.poll(() => visible(page)).toEqual(['A', 'B', 'C']);
});

test('drag and drop puts a card just before the one it lands on', async ({ page, pageUrl }) => {
  await openPile(page, pageUrl, ['A', 'B', 'C', 'D'].map((t) => card(t)));
  const tile = (t) => page.locator('#list .card', { has: page.locator('.ctitle', { hasText: new RegExp('^' + t + '$') }) });
  // A loaded machine can lose the browser's drag gesture itself; try again only
  // while nothing moved, so a drop is never made twice.
  const drag = async (from, to, want) => {
    const before = await titles(page);
    for (let i = 0; i < 3; i++) {
      await tile(from).dragTo(tile(to));
      try {
        await expect.poll(() => titles(page), { timeout: 3000 }).toEqual(want);
        return;
      } catch (e) {
        if (JSON.stringify(await titles(page)) !== JSON.stringify(before)) throw e;
      }
    }
    expect(await titles(page)).toEqual(want);
  };
  await drag('A', 'C', ['B', 'A', 'C', 'D']);
  await drag('D', 'A', ['B', 'D', 'A', 'C']);
  await expect(page.locator('#list .card.sel .ctitle')).toHaveText('D');
  await tile('C').dragTo(tile('C'));
  expect(await titles(page)).toEqual(['B', 'D', 'A', 'C']);
  expect(await stored(page)).toEqual(['B/I', 'D/I', 'A/I', 'C/I']);
  await expect(page.locator('#list .card.drag, #list .card.over')).toHaveCount(0);
});

test('keyboard moves stay inside the pile and the sections', async ({ page, pageUrl }) => {
  await openPile(page, pageUrl, [card('A'), card('B'), card('C', 'II')]);
  await page.locator('#list .card').first().click();
  await page.locator('body').press('Control+ArrowUp');
  expect(await titles(page)).toEqual(['A', 'B', 'C']);
  await page.locator('body').press('Control+ArrowDown');
  await expect.poll(() => titles(page)).toEqual(['B', 'A', 'C']);
  await page.locator('body').press('Control+ArrowLeft');
  await expect(status(page)).toHaveText('bord de sections');
  // Right moves A into the next section, before its first card.
  await page.locator('body').press('Control+ArrowRight');
  await expect.poll(() => stored(page)).toEqual(['B/I', 'A/II', 'C/II']);
  await page.locator('body').press('Control+ArrowRight');
  await expect(status(page)).toHaveText('bord de sections');
  // "＋" on a tile names a new section, which starts a new block at the end.
  await page.locator('#list .card').first().locator('select').selectOption('__new__');
  await page.locator('#promptInput').fill('  III ');
  await page.locator('#promptOk').click();
  await expect.poll(() => stored(page)).toEqual(['A/II', 'C/II', 'B/III']);
  await expect(page.locator('.sec-head .slab')).toHaveText(['Section II', 'Section III']);
  // A cancelled name leaves the card where it was, its select showing its section.
  await page.locator('#list .card').first().locator('select').selectOption('__new__');
  await page.locator('#promptCancel').click();
  await expect(page.locator('#list .card').first().locator('select')).toHaveValue('II');
  expect(await stored(page)).toEqual(['A/II', 'C/II', 'B/III']);
});

test('deletions undo with Ctrl+Z, the last 20 only, and not after another project opens', async ({ page, pageUrl }) => {
  test.slow(); // 21 deletions and 21 undos, one by one
  const names = Array.from({ length: 22 }, (_, i) => 'K' + (i + 1));
  await openPile(page, pageUrl, names.map((t) => card(t)));
  for (let i = 0; i < 21; i++) {
    const first = page.locator('#list .card').first();
    await first.hover();
    await first.locator('.cdel').click();
    // Counted, not only read: the status line clears itself after a moment.
    await expect(page.locator('#list .card')).toHaveCount(21 - i);
    await expect(toast(page)).toHaveText('cartouche supprimée · Ctrl+Z pour annuler');
  }
  expect(await titles(page)).toEqual(['K22']);
  for (let i = 0; i < 20; i++) {
    await page.locator('body').press('Control+z');
    await expect(page.locator('#list .card')).toHaveCount(2 + i);
    await expect(toast(page)).toHaveText('cartouche restaurée');
  }
  await toast(page).evaluate((e) => { e.textContent = ''; });
  await page.locator('body').press('Control+z');
  await expect(toast(page)).toHaveText('');
  // The first deletion fell off the stack; the others are back in their places.
  expect(await titles(page)).toEqual(names.slice(1));
  expect((await stored(page)).length).toBe(21);

  // Ctrl+Z inside a field is the field's own undo.
  await page.locator('#list .card').first().hover();
  await page.locator('#list .card').first().locator('.cdel').click();
  await page.locator('#list .card').first().click();
  await page.locator('#e_t').press('Control+z');
  await expect(page.locator('#list .card')).toHaveCount(20);
  // Opening another project empties the stack.
  await page.locator('#projSel').selectOption('b.js');
  await expect.poll(() => titles(page)).toEqual(['b1']);
  await page.locator('#projSel').selectOption('a.js');
  await expect(page.locator('#list .card')).toHaveCount(20);
  await page.locator('body').press('Control+z');
  await expect(page.locator('#list .card')).toHaveCount(20);
});

test('an editor may write but not change the structure', async ({ page, pageUrl }) => {
  await openPile(page, pageUrl, [card('A'), card('B', 'II')], { 'zemq:roles': { 'a.js': 'editor' } });
  await expect(page.locator('body')).toHaveClass(/role-editor/);
  await expect(page.locator('#list .card .grip').first()).toBeHidden();
  await expect(page.locator('.addcard')).toBeHidden();
  await expect(page.locator('#list .card').first()).toHaveAttribute('draggable', 'false');
  await page.locator('#list .card').first().hover();
  await expect(page.locator('#list .card').first().locator('.cdel')).toBeHidden();
  await page.locator('#list .card').first().locator('select').selectOption('II');
  await expect(status(page)).toHaveText('🔒 structure réservée au propriétaire');
  await expect(page.locator('#list .card').first().locator('select')).toHaveValue('I');
  await page.locator('#list .card').first().click();
  await page.locator('body').press('Control+ArrowDown');
  expect(await titles(page)).toEqual(['A', 'B']);
  await page.locator('#e_t').fill('A bis');
  await expect(page.locator('#list .card .ctitle').first()).toHaveText('A bis');
  expect(await stored(page)).toEqual(['A bis/I', 'B/II']);
});

test('a pile of hundreds of cards gets its counts strip once its tiles are drawn, and it follows a deletion', async ({ page, pageUrl }) => {
  const many = Array.from({ length: 600 }, (_, i) => ({ ...card('K' + i), full: '<p>un deux trois</p>' }));
  await openPile(page, pageUrl, many);
  await expect(page.locator('#list .card')).toHaveCount(600);
  const cell = (n) => page.locator('#statStrip .ss-c').nth(n).locator('.ss-v');
  await expect(cell(0)).toHaveText('1 800');
  await expect(cell(1)).toHaveText('600');
  const first = page.locator('#list .card').first();
  await first.hover();
  await first.locator('.cdel').click();
  await expect(cell(0)).toHaveText('1 797');
  await expect(cell(1)).toHaveText('599');
});

test('a long pile drawn in pieces ends whole and in order, with what was chosen before its last tile', async ({ page, pageUrl }) => {
  const secs = ['I', 'II', 'III'];
  const many = Array.from({ length: 1500 }, (_, i) => card('K' + i, secs[Math.floor(i / 500)], i % 3 ? '[ÉCRIT]' : '[ESQUISSÉ]'));
  // As soon as the first tiles are there (the rest still owed), the writer picks a
  // status and a card, then a card far down the pile through the search.
  await page.addInitScript(() => {
    document.addEventListener('DOMContentLoaded', () => {
      const list = document.getElementById('list');
      const mo = new MutationObserver(() => {
        const tiles = list.querySelectorAll('.card');
        if (!tiles.length) return;
        mo.disconnect();
        window.__builtAtFirst = tiles.length;
        document.querySelector('#filterlist button[data-f="[ÉCRIT]"]').click();
        tiles[1].click();
      });
      mo.observe(list, { childList: true });
    });
  });
  await page.addInitScript((e) => {
    if (sessionStorage.getItem('seeded')) return;
    sessionStorage.setItem('seeded', '1');
    for (const [k, v] of Object.entries(e)) localStorage.setItem(k, JSON.stringify(v));
  }, { 'zemq:idx': [{ name: 'A', file: 'a.js' }], 'zemq:cur': 'a.js', 'zemq:ovr:a.js': many });
  await page.goto(pageUrl);
  // A busy machine draws 1,500 tiles in seconds.
  await expect(page.locator('#list .card')).toHaveCount(1500, { timeout: 30000 });
  expect(await page.evaluate(() => window.__builtAtFirst)).toBeLessThan(1500);
  const got = await page.evaluate(() => {
    const tiles = [...document.querySelectorAll('#list .card')];
    return {
      order: tiles.every((t, i) => t.dataset.i === String(i) && t.querySelector('.cnum').textContent === String(i + 1)
        && t.querySelector('.ctitle').textContent === 'K' + i),
      hiddenRight: tiles.every((t, i) => t.classList.contains('hide') === (i % 3 === 0)),
      heads: [...document.querySelectorAll('#list .sec-head')].map((h) => h.dataset.sec + ' ' + h.querySelector('.n').textContent),
      sel: tiles.filter((t) => t.classList.contains('sel')).map((t) => t.dataset.i),
    };
  });
  expect(got).toEqual({ order: true, hiddenRight: true, heads: ['I 500', 'II 500', 'III 500'], sel: ['1'] });
  await expect(page.locator('#e_t')).toHaveValue('K1');
  // A card near the end, reached from the search, is selected and on screen.
  await page.locator('#searchBox').fill('K1498');
  await page.locator('#searchResults .sr-item').first().dispatchEvent('mousedown');
  await expect(page.locator('#e_t')).toHaveValue('K1498');
  await expect(page.locator('#list .card.sel')).toHaveCount(1);
  await expect(page.locator('#list .card.sel .ctitle')).toHaveText('K1498');
  await expect(page.locator('#list .card.sel')).toBeInViewport();
  // The tile reached, and the ones scrolled to at the end, show all a tile shows.
  const whole = async (i, sec) => {
    const t = page.locator(`#list .card[data-i="${i}"]`);
    await expect(t.locator('.grip')).toHaveCount(1);
    await expect(t.locator('select.csec')).toHaveValue(sec);
    expect(await t.locator('select.csec option').count()).toBe(4);
    await expect(t.locator('.stag')).toHaveText(i % 3 ? '[ÉCRIT]' : '[ESQUISSÉ]');
    await expect(t.locator('.wcx')).toHaveText('à écrire');
    await expect(t.locator('.cver')).toHaveCount(1);
    await expect(t.locator('.cdel')).toHaveCount(1);
  };
  await whole(1498, 'III');
  await page.locator('#filterBtn').click();
  await page.locator('#filterlist button[data-f="all"]').click();
  await page.locator('#list').evaluate((l) => { l.scrollTop = l.scrollHeight; });
  await whole(1499, 'III');
  await page.locator('#list .card[data-i="1499"]').hover();
  await page.locator('#list .card[data-i="1499"] .cdel').click();
  await expect(page.locator('#list .card')).toHaveCount(1499);
  await expect(page.locator('#list .sec-head[data-sec="III"] .n')).toHaveText('499');
  await expect(page.locator('#gpct')).toHaveText('999/1499 écrits · 67 %');
});

test('a folded or filtered-out stretch of a long section leaves no gap in the list', async ({ page, pageUrl }) => {
  // 120 cards in I (the first 60 sketched), then 2 in II.
  const cards = [
    ...Array.from({ length: 120 }, (_, i) => card('L' + i, 'I', i < 60 ? '[ESQUISSÉ]' : '[ÉCRIT]')),
    card('M0', 'II', '[ÉCRIT]'), card('M1', 'II', '[ÉCRIT]'),
  ];
  await openPile(page, pageUrl, cards);
  // The space between two things shown one after the other, as the list draws it.
  const gap = (a, b) => page.evaluate(([a, b]) => {
    const box = (sel) => document.querySelector(sel).getBoundingClientRect();
    return Math.round(box(b).top - box(a).bottom);
  }, [a, b]);
  const usual = await gap('#list .card[data-i="0"]', '#list .card[data-i="1"]');
  expect(usual).toBeGreaterThan(0);
  await page.locator('#filterBtn').click();
  await page.locator('#filterlist button[data-f="[ÉCRIT]"]').click();
  await expect(page.locator('#list .card:visible')).toHaveCount(62);
  expect(await gap('.sec-head[data-sec="I"]', '#list .card[data-i="60"]')).toBe(usual);
  await page.locator('#filterBtn').click();
  await page.locator('#filterlist button[data-f="all"]').click();
  await page.locator('.sec-head[data-sec="I"]').click();
  await expect(page.locator('#list .card:visible')).toHaveCount(2);
  expect(await gap('.sec-head[data-sec="I"]', '.sec-head[data-sec="II"]')).toBe(usual);
});

test('typing in a long pile leaves every tile, count, the gauge and the strip as a fresh drawing shows them', async ({ page, pageUrl }) => {
  // Two drawings of 2,000 tiles.
  test.slow();
  const secs = ['I', 'II', 'III', 'IV'];
  const stats = ['[ÉCRIT]', '[ESQUISSÉ]', '[À DÉVELOPPER]', '[À AJOUTER]'];
  const many = Array.from({ length: 2000 }, (_, i) => ({
    ...card('K' + i, secs[Math.floor(i / 500)], stats[i % 4]), x: 'résumé ' + i,
    full: i % 5 ? '<p>' + 'mot '.repeat(1 + (i % 7)) + '</p>' : '',
  }));
  await openPile(page, pageUrl, many);
  // Typed with the written cards alone shown, in a written card's title, summary and
  // text, then its status changed (its tile leaves the filtered list).
  await page.locator('#filterBtn').click();
  await page.locator('#filterlist button[data-f="[ÉCRIT]"]').click();
  await page.locator('#list .card[data-i="1204"]').click();
  await expect(page.locator('#e_t')).toHaveValue('K1204');
  for (const [field, more] of [['#e_t', ' bis'], ['#e_x', ' et plus']]) {
    await page.locator(field).press('End');
    await page.locator(field).pressSequentially(more);
  }
  await page.locator('#e_full').click();
  await page.keyboard.press('Control+End');
  await page.keyboard.type(' encore trois mots');
  await page.locator('#e_s').selectOption('[ESQUISSÉ]');
  // A card with no text yet gets its first word.
  await page.locator('#filterBtn').click();
  await page.locator('#filterlist button[data-f="all"]').click();
  await page.locator('#list .card[data-i="1505"]').click();
  await page.locator('#e_full').click();
  await page.keyboard.type('premier');
  await page.locator('#e_s').selectOption('[ÉCRIT]');

  const shown = () => page.evaluate(() => {
    const txt = (el) => (el ? el.textContent : null);
    return {
      // A tile far from sight is drawn without its tags and summary until it nears the view.
      tiles: [...document.querySelectorAll('#list .card')].map((t) => {
        const q = (c) => t.querySelector(c);
        const warm = q('.ctags') ? { sum: txt(q('.csum')), stag: txt(q('.stag')), stagBg: q('.stag').style.background, words: txt(q('.wcx')), wcls: q('.wcx').className } : null;
        return { i: t.dataset.i, num: txt(q('.cnum')), title: txt(q('.ctitle')), cls: t.className, border: t.style.borderLeftColor, warm };
      }),
      heads: [...document.querySelectorAll('#list .sec-head')].map((h) => h.dataset.sec + ' ' + txt(h.querySelector('.n'))),
      filters: [...document.querySelectorAll('#filterlist button')].map((b) => b.className + ' ' + b.textContent),
      filterBtn: txt(document.getElementById('filterBtn')),
      gauge: [txt(document.getElementById('gpct')), document.getElementById('gfill').style.width],
      strip: [...document.querySelectorAll('#statStrip .ss-c')].map((c) => c.textContent),
    };
  });
  // The strip of a long pile follows in the task after the key's frame.
  const total = many.reduce((n, c, i) => n + (i % 5 ? 1 + (i % 7) : 0), 0) + 3 + 1;
  // K1204 leaves the written cards with the one word it had, K1505 joins them with one.
  const written = many.reduce((n, c, i) => n + (i % 4 ? 0 : i % 5 ? 1 + (i % 7) : 0), 0);
  await expect.poll(() => page.locator('#statStrip .ss-v').allTextContents().then((v) => [v[0], v[6]].map((x) => x.replace(/\D/g, ''))))
    .toEqual([String(total), String(written)]);
  const typed = await shown();
  expect(typed.tiles[1204]).toMatchObject({ title: 'K1204 bis', cls: 'card', warm: { sum: 'résumé 1204 et plus', stag: '[ESQUISSÉ]', words: '4 mots' } });
  expect(typed.tiles[1505]).toMatchObject({ cls: 'card sel', warm: { stag: '[ÉCRIT]', words: '1 mots', wcls: 'wcx done' } });
  expect(typed.gauge[0]).toBe('500/2000 écrits · 25 %');
  // "Tout déplier" draws the whole list again from the pile.
  await page.locator('#list .card').first().evaluate((t) => { t.dataset.old = '1'; });
  await page.locator('#secBtn').click();
  await page.locator('#seclist button[data-sa="unfold"]').click();
  await expect(page.locator('#list .card[data-old]')).toHaveCount(0);
  await expect(page.locator('#list .card')).toHaveCount(2000, { timeout: 30000 });
  const fresh = await shown();
  // Tiles compared on what both drawings show of them.
  const common = (a, b) => a.tiles.map((t, k) => (t.warm && b.tiles[k] && b.tiles[k].warm ? t : { ...t, warm: null }));
  expect({ ...fresh, tiles: common(fresh, typed) }).toEqual({ ...typed, tiles: common(typed, fresh) });
  expect(fresh.tiles.filter((t) => t.warm).length).toBeGreaterThan(1500);
});
