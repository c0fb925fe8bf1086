// Screenplay and play cards in the built page: typed blocks driven by the keys of the
// trade, older cards seeded into blocks, the split at the caret, stray content and
// what reaches the stored card.
import { test, expect } from '../lib/fixtures.js';
import { bootProject, card, openCard, blocks, storedCards, storedBlocks } from './project.js';

test.use({ locale: 'fr-FR' });

const area = (page) => page.locator('#e_full');
const put = (page, what) => (Array.isArray(what) ? page.keyboard.press(what[0]) : page.keyboard.type(what));

// Puts the caret right after `needle` in the editing area.
function caretAfter(page, needle) {
  return page.evaluate((needle) => {
    const ed = document.getElementById('e_full');
    ed.focus();
    const w = document.createTreeWalker(ed, NodeFilter.SHOW_TEXT);
    for (let n = w.nextNode(); n; n = w.nextNode()) {
      const i = n.data.indexOf(needle);
      if (i < 0) continue;
      const r = document.createRange();
      r.setStart(n, i + needle.length);
      r.collapse(true);
      getSelection().removeAllRanges();
      getSelection().addRange(r);
      return;
    }
    throw new Error('not in the text: ' + needle);
  }, needle);
}

// Keys as a writer presses them: [key] is one press, a string is typed.
const TRADES = [
  {
    type: 'scenario', empty: ['action', ''], lastLabel: 'Scène',
    keys: [['Shift+Tab'], 'INT. CUISINE - JOUR', ['Enter'], 'Marie entre.', ['Enter'], ['Tab'], 'Jean',
      ['Enter'], 'Tu es en retard.', ['Enter'], ['Tab'], ['Tab'], '(riant)', ['Enter'], 'Assieds-toi.',
      ['Enter'], ['Shift+Tab'], ['Shift+Tab'], ['Shift+Tab'], 'FONDU AU NOIR :', ['Enter'], 'EXT. RUE - NUIT'],
    want: [['scene', 'INT. CUISINE - JOUR'], ['action', 'Marie entre.'], ['character', 'Jean'],
      ['dialog', 'Tu es en retard.'], ['paren', '(riant)'], ['dialog', 'Assieds-toi.'],
      ['transition', 'FONDU AU NOIR :'], ['scene', 'EXT. RUE - NUIT']],
  },
  {
    type: 'theatre', empty: ['character', ''], lastLabel: 'Action',
    keys: ['Hamlet', ['Enter'], 'Être ou ne pas être.', ['Enter'], ['Tab'], ['Tab'], '(Il sort.)', ['Enter'],
      ['Shift+Tab'], 'Ophélie', ['Enter'], 'Seigneur ?', ['Enter'], ['Shift+Tab'], 'Nuit.'],
    want: [['character', 'Hamlet'], ['dialog', 'Être ou ne pas être.'], ['dida', '(Il sort.)'],
      ['character', 'Ophélie'], ['dialog', 'Seigneur ?'], ['action', 'Nuit.']],
  },
];

for (const trade of TRADES) {
  test(`${trade.type}: an empty card written with Tab and Enter gives its block types, kept over a reload`, async ({ page, pageUrl, pageErrors }) => {
    await bootProject(page, pageUrl, trade.type, [card('a', '')]);
    await openCard(page, 0);
    expect(await blocks(page)).toEqual([trade.empty]);
    expect(await page.evaluate(() => document.getElementById('e_full').innerHTML)).toBe(`<div class="el-${trade.empty[0]}"><br></div>`);
    await area(page).click();
    for (const k of trade.keys) await put(page, k);

    expect(await blocks(page)).toEqual(trade.want);
    await expect(page.locator('#e_scriptbar .elbtn.on')).toHaveText(trade.lastLabel);
    await expect(area(page)).toBeFocused();
    expect(await storedBlocks(page, (await storedCards(page))[0].full)).toEqual(trade.want);

    await page.reload();
    await openCard(page, 0);
    expect(await blocks(page)).toEqual(trade.want);
    // The caret is not in the text yet: nothing is marked.
    await expect(page.locator('#e_scriptbar .elbtn.on')).toHaveCount(0);
    expect(pageErrors).toEqual([]);
  });
}

test('Enter starts a block after the whole current one; Shift+Enter breaks the line; Tab walks foreign types', async ({ page, pageUrl, pageErrors }) => {
  const full = '<div class="el-dialog">Tu es en retard.</div><div class="el-dida">Il sort.</div><div class="el-dida">Il revient.</div>';
  await bootProject(page, pageUrl, 'scenario', [card('a', full)]);
  await openCard(page, 0);

  await caretAfter(page, 'Tu es');
  await page.keyboard.press('Enter');
  await page.keyboard.type('MARIE');
  await caretAfter(page, 'Il so');
  await page.keyboard.press('Tab');
  await caretAfter(page, 'Il rev');
  await page.keyboard.press('Shift+Tab');
  await caretAfter(page, 'MA');
  await page.keyboard.press('Shift+Enter');

  // The engine writes the line break as a line feed or a <br>, inside the same block.
  const got = await blocks(page);
  expect(got).toEqual([['dialog', 'Tu es en retard.'], ['character', got[1][1]], ['scene', 'Il sort.'], ['paren', 'Il revient.']]);
  expect(await page.evaluate(() => document.querySelector('#e_full .el-character').innerHTML)).toMatch(/^MA(<br>|\n)RIE/);
  await expect(page.locator('#e_scriptbar .elbtn.on')).toHaveText('Perso');
  expect(await storedBlocks(page, (await storedCards(page))[0].full)).toEqual(await blocks(page));

  // A bar button retypes the block under the caret and leaves the caret there.
  await page.locator('#e_scriptbar .elbtn', { hasText: 'Transition' }).click();
  await expect(area(page)).toBeFocused();
  await expect(page.locator('#e_scriptbar .elbtn.on')).toHaveText('Transition');
  expect((await storedBlocks(page, (await storedCards(page))[0].full))[1][0]).toBe('transition');
  expect(pageErrors).toEqual([]);
});

// Cards written before typed blocks: plain text and the rich text of the ordinary editor.
const OLDER = [
  ['scenario', 'INT. CUISINE - JOUR\r\nMarie entre.\nJEAN (off)\n(riant)\nTu es en retard.\n\nFONDU AU NOIR :',
    [['scene', 'INT. CUISINE - JOUR'], ['action', 'Marie entre.'], ['character', 'JEAN (off)'], ['paren', '(riant)'],
      ['dialog', 'Tu es en retard.'], ['transition', 'FONDU AU NOIR :']]],
  ['scenario', '<div>ext jour</div><div><b>Marie</b> entre &amp; sourit.</div><p>JEAN</p><div>Salut.<br>Ça va&nbsp;?</div><div><br></div><div>.FLASHBACK</div>',
    [['scene', 'ext jour'], ['action', 'Marie entre & sourit.'], ['character', 'JEAN'], ['dialog', 'Salut.'],
      ['dialog', 'Ça va ?'], ['scene', '.FLASHBACK']]],
  ['theatre', '<p>HAMLET. Être ou ne pas être.</p><p>LE ROI :</p><p>Approche.</p><p>(Il sort.)</p><p><br></p><p>La nuit <i>tombe</i>.</p>',
    [['character', 'HAMLET'], ['dialog', 'Être ou ne pas être.'], ['character', 'LE ROI'], ['dialog', 'Approche.'],
      ['dida', '(Il sort.)'], ['action', 'La nuit tombe.']]],
  // A word processor's line break arrives as a vertical tab.
  ['theatre', 'LE ROI :\vApproche.\fLA REINE. Non.', [['character', 'LE ROI'], ['dialog', 'Approche.'], ['character', 'LA REINE'], ['dialog', 'Non.']]],
];

test('older cards open as blocks with every word, and are stored as blocks at the next edit', async ({ page, pageUrl, pageErrors }) => {
  for (const [type, full, want] of OLDER) {
    await bootProject(page, pageUrl, type, [card('a', full), card('b', '')]);
    await openCard(page, 0);
    expect(await blocks(page), full).toEqual(want);
    // Opening converts in memory only.
    expect((await storedCards(page))[0].full, full).toBe(full);
    await caretAfter(page, want.at(-1)[1]);
    await page.keyboard.type('!');
    const stored = (await storedCards(page))[0].full;
    expect(await storedBlocks(page, stored), full).toEqual([...want.slice(0, -1), [want.at(-1)[0], want.at(-1)[1] + '!']]);
  }
  expect(pageErrors).toEqual([]);
});

for (const chord of ['Control+Enter', 'Meta+Enter']) {
  test(`${chord} splits a script card at the caret, blocks and types kept on both sides`, async ({ page, pageUrl, pageErrors }) => {
    const full = '<div class="el-scene">INT. GARE - NUIT</div><div class="el-character">JEAN</div>'
      + '<div class="el-dialog">Tu es en retard. Assieds-toi.</div><div class="el-character">MARIE</div><div class="el-dialog">Non.</div>';
    await bootProject(page, pageUrl, 'scenario', [card('a', full)]);
    await openCard(page, 0);
    await caretAfter(page, 'en retard. ');
    await page.keyboard.press(chord);

    await expect(page.locator('#list .card')).toHaveCount(2);
    await expect(page.locator('#save')).not.toContainText('Rien à couper');
    const [a, b] = await storedCards(page);
    expect(await storedBlocks(page, a.full)).toEqual([['scene', 'INT. GARE - NUIT'], ['character', 'JEAN'], ['dialog', 'Tu es en retard. ']]);
    expect(await storedBlocks(page, b.full)).toEqual([['dialog', 'Assieds-toi.'], ['character', 'MARIE'], ['dialog', 'Non.']]);
    await openCard(page, 1);
    expect(await blocks(page)).toEqual([['dialog', 'Assieds-toi.'], ['character', 'MARIE'], ['dialog', 'Non.']]);
    expect(pageErrors).toEqual([]);
  });
}

test('stray content becomes a block without losing the caret; an emptied area gets the first type', async ({ page, pageUrl, pageErrors }) => {
  await bootProject(page, pageUrl, 'theatre', [card('a', '<div class="el-dialog">Oui.</div>')]);
  await openCard(page, 0);
  await page.evaluate(() => {
    const ed = document.getElementById('e_full');
    ed.focus();
    const t = document.createTextNode('Il pleut');
    ed.appendChild(t);
    getSelection().collapse(t, t.data.length);
    ed.dispatchEvent(new InputEvent('input', { bubbles: true }));
  });
  await page.keyboard.type(' fort');
  expect(await blocks(page)).toEqual([['dialog', 'Oui.'], ['action', 'Il pleut fort']]);

  await page.evaluate(() => {
    const ed = document.getElementById('e_full');
    ed.innerHTML = '';
    ed.dispatchEvent(new InputEvent('input', { bubbles: true }));
  });
  await page.keyboard.type('CRÉON');
  expect(await blocks(page)).toEqual([['character', 'CRÉON']]);
  expect(await storedBlocks(page, (await storedCards(page))[0].full)).toEqual([['character', 'CRÉON']]);
  expect(pageErrors).toEqual([]);
});

test('a script card is stored in its sanitised form, whatever reached the area', async ({ page, pageUrl, pageErrors }) => {
  const full = '<div class="el-action" onclick="window.__pwned=1">Il entre<img src="x" onerror="window.__pwned=1"></div>'
    + '<div class="el-dialog"><a href="javascript:window.__pwned=1">Viens</a></div>';
  await bootProject(page, pageUrl, 'scenario', [card('a', full)]);
  await openCard(page, 0);
  expect(await page.locator('#e_full img, #e_full [onclick]').count()).toBe(0);

  // Markup dropped into the area does not pass through the plain-text paste.
  await page.evaluate(() => {
    const b = document.querySelector('#e_full .el-dialog');
    b.insertAdjacentHTML('beforeend', ' <span onmouseover="window.__pwned=1" style="background:url(http://127.0.0.1:9/x)">vite</span><script>window.__pwned=1</script><iframe></iframe>');
    b.dispatchEvent(new InputEvent('input', { bubbles: true }));
  });
  const stored = (await storedCards(page))[0].full;
  expect(stored).not.toMatch(/onclick|onerror|onmouseover|javascript:|url\(|<img|<script|<iframe/i);
  expect(await storedBlocks(page, stored)).toEqual([['action', 'Il entre'], ['dialog', 'Viens vite']]);
  expect(await page.evaluate(() => window.__pwned)).toBeUndefined();
  expect(pageErrors).toEqual([]);
});

test('the version view reads a script card in its reading form', async ({ page, pageUrl, pageErrors }) => {
  await bootProject(page, pageUrl, 'scenario', [card('a', '<div class="el-scene">INT. GARE</div><div class="el-character">JEAN</div><div class="el-dialog">Salut <b>toi</b>.</div>')]);
  await openCard(page, 0);
  await page.locator('.histbox [data-act="snap"]').click();
  await page.locator('.histbox [data-act="hist"]').click();
  const ro = page.locator('#histRo');
  await expect(ro).toHaveClass(/fmtbody/);
  await expect(ro).toHaveClass(/is-sp/);
  expect(await ro.evaluate((el) => [...el.children].map((p) => [p.tagName, p.className, p.textContent])))
    .toEqual([['P', 'el-scene', 'INT. GARE'], ['P', 'el-character', 'JEAN'], ['P', 'el-dialog', 'Salut toi.']]);
  // The line feeds between paragraphs add no blank lines.
  const [h1, h2] = await ro.evaluate((el) => [el.querySelector('.el-scene').getBoundingClientRect().bottom, el.querySelector('.el-character').getBoundingClientRect().top]);
  expect(h2 - h1).toBeLessThan(30);
  expect(pageErrors).toEqual([]);
});
