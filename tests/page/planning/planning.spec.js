// The planning views in Chromium, driven like a writer: the montage of a screenplay
// (drag, push, saved montages, zoom, the view flag, the owner's rules), the statistics
// strip and the global search.
import { test, expect, skipWelcome, seed, aTask } from '../lib/fixtures.js';
import { openWithModules } from '../lib/modules.js';
import { withFolderFile } from '../lib/bridge.js';
import { readFileSync } from 'node:fs';

test.use({ locale: 'fr-FR' });
// Each test drives a whole writing session on a pile of thirty scenes.
test.describe.configure({ timeout: 60_000 });

const words = (n, w = 'mot') => Array.from({ length: n }, (_, k) => w + k).join(' ');
const card = (id, p = 'I', n = 0, o = {}) => ({
  id, p, t: 'Scène ' + id, r: '', s: '[À DÉVELOPPER]', x: '', full: n ? '<p>' + words(n) + '</p>' : '',
  hist: [], notes: [], shared: false, ...o,
});
// 30 scenes: 14 in "I", 16 in "II", of varied lengths.
const SCRIPT = Array.from({ length: 30 }, (_, i) => card('s' + (i + 1), i < 14 ? 'I' : 'II', 20 + ((i * 37) % 160)));

async function openScript(page, pageUrl, cards = SCRIPT, extra = {}) {
  await skipWelcome({ page });
  await seed(page, {
    'zemq:idx': [{ name: 'Film', file: 'film.js', type: 'scenario' }, { name: 'Pièce', file: 'piece.js', type: 'theatre' }],
    'zemq:cur': 'film.js', 'zemq:ovr:film.js': cards, 'zemq:ovr:piece.js': [card('p1', 'I', 5)], ...extra,
  });
  await page.goto(pageUrl);
  await expect(page.locator('#mtTrack .mt-card')).toHaveCount(cards.length);
}

// Cards of the track, left to right, by title less "Scène " (the ids of the fixture);
// each box's tooltip starts "k. title — ".
const trackIds = (page) => page.locator('#mtTrack .mt-card').evaluateAll((els) =>
  els.map((e) => e.getAttribute('title').match(/^\d+\. (.*?) — /s)[1].replace('Scène ', '')));
const pileIds = (page) => page.locator('#list .card .ctitle').evaluateAll((els) => els.map((e) => e.textContent.replace('Scène ', '')));
// The overlay write is deferred while the writer works: flush it before reading the store.
const storedIds = (page, file = 'film.js') => page.evaluate((f) => {
  window.dispatchEvent(new PageTransitionEvent('pagehide'));
  return JSON.parse(localStorage.getItem('zemq:ovr:' + f)).map((c) => c.id);
}, file);
const toast = (page) => page.locator('#flashToast');
const ids = (list) => list.map((c) => c.id);
// A tile's delete button shows under the pointer.
async function deleteTile(page, i) {
  const t = page.locator('#list .card').nth(i);
  await t.hover();
  await t.locator('.cdel').click();
}

// Drags the box at track position `from` to drop slot `slot` (just before that box).
async function dragBox(page, from, slot) {
  const boxes = page.locator('#mtTrack .mt-card');
  const a = await boxes.nth(from).boundingBox();
  const b = await boxes.nth(slot).boundingBox();
  await page.mouse.move(a.x + a.width / 2, a.y + a.height / 2);
  await page.mouse.down();
  await page.mouse.move(a.x + a.width / 2 + (b.x > a.x ? 8 : -8), a.y + a.height / 2, { steps: 2 });
  await page.mouse.move(b.x + 2, b.y + b.height / 2, { steps: 4 });
  await page.mouse.up();
}
const moved = (list, from, slot) => {
  const o = list.slice();
  const [x] = o.splice(from, 1);
  o.splice(from < slot ? slot - 1 : slot, 0, x);
  return o;
};

test('a box dragged to a new slot builds a candidate order; pushing it reorders the pile with every card once', async ({ page, pageUrl, pageErrors }) => {
  await openScript(page, pageUrl);
  const start = ids(SCRIPT);
  await expect(page.locator('#mtPushBtn')).toBeDisabled();
  await expect(page.locator('#mtDirty')).toBeHidden();
  await expect(page.locator('#mtTrack .mt-sec')).toHaveText(['section I', 'section II']);

  // A click opens the card under the track; the box is marked.
  await page.locator('#mtTrack .mt-card').nth(3).click();
  await expect(page.locator('#mtEditHost #e_t')).toHaveValue('Scène s4');
  await expect(page.locator('#mtTrack .mt-card.sel')).toHaveAttribute('data-k', '3');

  // A section II scene dropped into section I splits both sections into runs.
  await dragBox(page, 20, 2);
  let want = moved(start, 20, 2);
  await expect.poll(() => trackIds(page)).toEqual(want);
  await expect(page.locator('#mtTrack .mt-sec')).toHaveText(['section I', 'section II', 'section I', 'section II']);
  await expect(page.locator('#mtDirty')).toBeVisible();
  await expect(page.locator('#mtPushBtn')).toBeEnabled();
  // Dropping a box in its own slot or the next one changes nothing.
  await dragBox(page, 5, 6);
  await expect.poll(() => trackIds(page)).toEqual(want);
  await dragBox(page, 0, 7);
  want = moved(want, 0, 7);
  await expect.poll(() => trackIds(page)).toEqual(want);
  // The project is untouched until the push.
  expect(await storedIds(page)).toEqual(start);
  expect(await pileIds(page)).toEqual(start);

  await page.locator('#mtPushBtn').click();
  await expect(page.locator('#confirmMsg')).toHaveText('Appliquer cet ordre de montage au projet ?');
  await page.locator('#confirmOk').click();
  await expect(toast(page)).toHaveText('ordre appliqué au projet ✓');
  const pushed = await storedIds(page);
  expect(pushed).toEqual(want);
  expect(new Set(pushed).size).toBe(30);
  expect(await pileIds(page)).toEqual(want);
  await expect(page.locator('#mtDirty')).toBeHidden();
  await expect(page.locator('#mtPushBtn')).toBeDisabled();
  // s4 is still the selection, at its new index.
  await expect(page.locator('#mtEditHost #e_t')).toHaveValue('Scène s4');
  await expect(page.locator('#list .card.sel .ctitle')).toHaveText('Scène s4');
  await expect(page.locator('#mtTrack .mt-card.sel')).toHaveAttribute('data-k', String(want.indexOf('s4')));

  // Pushing the project order again is refused with its notice.
  await page.evaluate(() => { document.getElementById('mtPushBtn').disabled = false; });
  await page.locator('#mtPushBtn').click();
  await expect(toast(page)).toHaveText('aucune modification à pousser');
  await expect(page.locator('#confirmModal')).not.toHaveClass(/show/);
  expect(pageErrors).toEqual([]);
});

test('saved montages: save, reset, compare, restore; they survive a reload', async ({ page, pageUrl }) => {
  await openScript(page, pageUrl);
  const start = ids(SCRIPT);
  await expect(page.locator('#mtVersList')).toHaveText('Aucun montage enregistré pour l\'instant.');
  await dragBox(page, 0, 5);
  const saved = moved(start, 0, 5);
  await page.locator('[data-mt="save"]').click();
  await expect(page.locator('#promptMsg')).toHaveText('Nom du montage :');
  await expect(page.locator('#promptInput')).toHaveValue('Montage 1');
  await page.locator('#promptInput').fill('  Version courte  ');
  await page.locator('#promptOk').click();
  await expect(toast(page)).toHaveText('montage enregistré ✓');
  await expect(page.locator('#mtVersList .mt-vname')).toHaveText(['Version courte']);
  await expect(page.locator('#mtVersList .mt-vinfo')).toHaveText(/^\S+ \d\d:\d\d · 30 cartouches$/);
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('zemq:montages:film.js')));
  expect(stored).toEqual([{ id: expect.stringMatching(/^mtv_[0-9a-z]+$/), name: 'Version courte', ts: expect.any(Number), order: saved }]);

  await page.locator('#mtResetBtn').click();
  await expect(toast(page)).toHaveText('ordre du projet rétabli');
  await expect.poll(() => trackIds(page)).toEqual(start);
  // Moving s1 four slots on puts five scenes at another place.
  await page.locator('[data-mt="compare"]').click();
  await expect(toast(page)).toHaveText('« Version courte » : 5 cartouches à une position différente');
  await page.locator('[data-mt="restore"]').click();
  await expect(toast(page)).toHaveText('« Version courte » chargé dans la piste');
  await expect.poll(() => trackIds(page)).toEqual(saved);
  await expect(page.locator('#mtDirty')).toBeVisible();
  await page.locator('[data-mt="compare"]').click();
  await expect(toast(page)).toHaveText('« Version courte » : ordre identique');
  expect(await storedIds(page)).toEqual(start);

  // A second montage lists first; both come back after a reload.
  await page.locator('[data-mt="save"]').click();
  await page.locator('#promptOk').click();
  await expect(page.locator('#mtVersList .mt-vname')).toHaveText(['Montage 2', 'Version courte']);
  await page.reload();
  await expect(page.locator('#mtVersList .mt-vname')).toHaveText(['Montage 2', 'Version courte']);
});

test('the comparison of montages in English: "at a different position", "identical order"', async ({ page, pageUrl }) => {
  const saved = moved(ids(SCRIPT), 0, 5);
  await openScript(page, pageUrl, SCRIPT, { 'zemq:lang': 'en', 'zemq:montages:film.js': [
    { id: 'mtv_1', name: 'Short cut', ts: Date.now(), order: saved }, { id: 'mtv_2', name: 'Same', ts: Date.now(), order: ids(SCRIPT) }] });
  await expect(page.locator('html')).toHaveAttribute('lang', 'en');
  for (const [name, text] of [['Short cut', '« Short cut » : 5 cards at a different position'], ['Same', '« Same » : identical order']]) {
    await page.locator('.mt-vrow', { hasText: name }).locator('[data-mt="compare"]').click();
    await expect(toast(page)).toHaveText(text);
  }
});

test('a saved montage after cards came and went: restore and compare skip the gone ones; deleting asks first', async ({ page, pageUrl }) => {
  const saved = moved(ids(SCRIPT), 0, 5);
  await openScript(page, pageUrl, SCRIPT, { 'zemq:montages:film.js': [
    { id: 'mtv_1', name: 'Version courte', ts: Date.now(), order: saved }, { id: 'mtv_2', name: 'Montage 2', order: ['s2', 's2', 'zz'] }] });
  await expect(page.locator('#mtVersList .mt-vname')).toHaveText(['Montage 2', 'Version courte']);
  // Cards deleted and added since: the saved ones still there in saved order, new ones after.
  await deleteTile(page, 2); // s3
  await page.locator('#list .card').nth(28).click(); // s30
  await page.locator('#pileCol .addcard').click();
  await expect(page.locator('#mtTrack .mt-card')).toHaveCount(30);
  const row = page.locator('.mt-vrow', { hasText: 'Version courte' });
  await row.locator('[data-mt="compare"]').click();
  // Saved s2 s4 s5 s1 s6…s30 against s1 s2 s4 s5 s6…s30 and the new card.
  await expect(toast(page)).toHaveText('« Version courte » : 5 cartouches à une position différente');
  await row.locator('[data-mt="restore"]').click();
  await expect.poll(() => trackIds(page)).toEqual([...saved.filter((x) => x !== 's3'), 'Nouvelle cartouche']);
  // A repeated id counts once and an unknown one not at all; a montage without a time
  // shows the present one.
  const row2 = page.locator('.mt-vrow', { hasText: 'Montage 2' });
  await expect(row2.locator('.mt-vinfo')).toHaveText(/ · 3 cartouches$/);
  await row2.locator('[data-mt="restore"]').click();
  const now = await trackIds(page);
  expect(now.slice(0, 3)).toEqual(['s2', 's1', 's4']);
  expect(now).toHaveLength(30);
  expect(new Set(now).size).toBe(30);

  // Deleting asks first; "Annuler" keeps it.
  const del = row2.locator('[data-mt="delete"]');
  await del.click();
  await expect(page.locator('#confirmMsg')).toHaveText('Supprimer le montage « Montage 2 » ?');
  await page.locator('#confirmCancel').click();
  await expect(page.locator('#mtVersList .mt-vname')).toHaveCount(2);
  await del.click();
  await page.locator('#confirmOk').click();
  await expect(page.locator('#mtVersList .mt-vname')).toHaveText(['Version courte']);
  expect(await page.evaluate(() => JSON.parse(localStorage.getItem('zemq:montages:film.js')).map((m) => m.name))).toEqual(['Version courte']);
});

test('every change of the pile outside the montage drops a pending order: the track shows the pile as it is', async ({ page, pageUrl }) => {
  await openScript(page, pageUrl, SCRIPT.slice(10, 18));
  const same = async () => {
    await expect(page.locator('#mtDirty')).toBeHidden();
    const pile = await pileIds(page);
    await expect.poll(() => trackIds(page)).toEqual(pile);
  };
  const dirty = async () => {
    await dragBox(page, 0, 3);
    await expect(page.locator('#mtDirty')).toBeVisible();
  };
  // Added after the selection.
  await dirty();
  await page.locator('#list .card').nth(1).click();
  await page.locator('#pileCol .addcard').click();
  await expect(page.locator('#mtTrack .mt-card')).toHaveCount(9);
  await same();
  // Deleted, then brought back with Ctrl+Z.
  await dirty();
  await deleteTile(page, 2);
  await expect(page.locator('#mtTrack .mt-card')).toHaveCount(8);
  await same();
  await dirty();
  await page.keyboard.press('Control+z');
  await expect(page.locator('#mtTrack .mt-card')).toHaveCount(9);
  await same();
  // Moved with the keyboard, and to another section from its tile.
  await dirty();
  await page.locator('#list .card').nth(4).locator('.ctitle').click();
  await page.keyboard.press('Control+ArrowUp');
  await expect(page.locator('#list .card.sel')).toHaveAttribute('data-i', '3');
  await same();
  await dirty();
  await page.locator('#list .card').nth(0).locator('select.csec').selectOption('II');
  await same();
  // The saved-montage store was never touched by any of it.
  expect(await page.evaluate(() => localStorage.getItem('zemq:montages:film.js'))).toBeNull();
});

test('an order that is not an arrangement of the pile is never applied: it is reset with a notice', async ({ page, pageUrl }) => {
  await skipWelcome({ page });
  await seed(page, { 'zemq:idx': [{ name: 'Film', file: 'film.js', type: 'scenario' }], 'zemq:cur': 'film.js', 'zemq:ovr:film.js': SCRIPT.slice(0, 4) });
  // The page's own entry, bundled with the state it shares: the features installed, then the start-up.
  await openWithModules(page, pageUrl, { main: 'page/main.js', S: 'page/core/state.js' });
  await expect(page.locator('#mtTrack .mt-card')).toHaveCount(4);
  for (const bad of [[0, 0, 2, 3], [0, 1, 2], [0, 1, 2, 3, 4], [3, 2, 1, 9], [0, 1, 2, 'x']]) {
    await page.evaluate((o) => { window.__mod.S.S.montageOrder = o; document.getElementById('mtPushBtn').disabled = false; }, bad);
    await page.locator('#mtPushBtn').click();
    await expect(toast(page)).toHaveText('ordre du montage périmé — ordre du projet rétabli');
    await expect(page.locator('#confirmModal')).not.toHaveClass(/show/);
    expect(await page.evaluate(() => window.__mod.S.S.montageOrder)).toEqual([0, 1, 2, 3]);
    expect(await storedIds(page)).toEqual(['s1', 's2', 's3', 's4']);
    await page.evaluate(() => document.getElementById('flashToast').textContent = '');
  }
  await expect.poll(() => trackIds(page)).toEqual(['s1', 's2', 's3', 's4']);
});

test('zoom: the buttons, the wheel about the pointer, Shift+wheel scrolls, Ctrl+= zooms the track and not the page', async ({ page, pageUrl }) => {
  await openScript(page, pageUrl);
  const pct = page.locator('#mtPct');
  await expect(pct).toHaveText('100 %');
  await page.locator('[data-mt="zout"]').click();
  await expect(pct).toHaveText('100 %');
  await page.locator('[data-mt="zin"]').click();
  await expect(pct).toHaveText('125 %');
  await page.keyboard.press('Control+=');
  await expect(pct).toHaveText('150 %');
  expect(await page.evaluate(() => window.visualViewport.scale)).toBe(1);
  await page.keyboard.press('Control+-');
  await expect(pct).toHaveText('125 %');

  // The wheel zooms in about the pointer: the box under it stays under it.
  const tl = page.locator('#mtTimeline');
  const r = await tl.boundingBox();
  const px = r.x + r.width * 0.7;
  const under = () => page.evaluate((x) => {
    const el = document.elementsFromPoint(x, document.querySelector('#mtTrack .mt-card').getBoundingClientRect().top + 30)
      .find((e) => e.classList.contains('mt-card'));
    return el && el.dataset.k;
  }, px);
  const before = await under();
  const scrollY = await page.evaluate(() => window.scrollY);
  await page.mouse.move(px, r.y + 100);
  await page.mouse.wheel(0, -100);
  await expect(pct).toHaveText('144 %');
  expect(await under()).toBe(before);
  for (let i = 0; i < 40; i++) await page.mouse.wheel(0, -100);
  await expect(pct).toHaveText('4000 %');
  expect(await page.evaluate(() => window.scrollY)).toBe(scrollY);
  // Shift and the wheel scroll sideways.
  const left = await tl.evaluate((e) => e.scrollLeft);
  await page.keyboard.down('Shift');
  await page.mouse.wheel(0, 120);
  await page.keyboard.up('Shift');
  await expect.poll(() => tl.evaluate((e) => e.scrollLeft)).not.toBe(left);
  await expect(pct).toHaveText('4000 %');
  await page.locator('[data-mt="zin"]').click();
  await expect(pct).toHaveText('4000 %');
});

test('the view flag: closed stays closed for that project, other script projects still open on the montage', async ({ page, pageUrl }) => {
  await openScript(page, pageUrl, SCRIPT.slice(0, 3));
  await expect(page.locator('#montageBtn')).toBeVisible();
  await page.locator('[data-mt="close"]').click();
  await expect(page.locator('#montagePane')).toHaveCount(0);
  expect(await page.evaluate(() => localStorage.getItem('zemq:mtprimary:film.js'))).toBe('0');
  await page.reload();
  await expect(page.locator('#list .card')).toHaveCount(3);
  await expect(page.locator('#montagePane')).toHaveCount(0);
  // Another script project still opens on its montage.
  await page.locator('#projSel').selectOption('piece.js');
  await expect(page.locator('#mtTrack .mt-card')).toHaveCount(1);
  await page.locator('#projSel').selectOption('film.js');
  await expect(page.locator('#list .card')).toHaveCount(3);
  await expect(page.locator('#montagePane')).toHaveCount(0);
  // The button opens it and stores "1"; pressed again it closes it.
  await page.locator('#montageBtn').click();
  await expect(page.locator('#mtTrack .mt-card')).toHaveCount(3);
  expect(await page.evaluate(() => localStorage.getItem('zemq:mtprimary:film.js'))).toBe('1');
  await page.locator('#montageBtn').click();
  await expect(page.locator('#montagePane')).toHaveCount(0);
});

test('a non-owner gets a read-only preview: no push, no saved montages, boxes do not move, a click opens the card', async ({ page, pageUrl }) => {
  await openScript(page, pageUrl, SCRIPT.slice(0, 5), { 'zemq:roles': { 'film.js': 'editor' } });
  await expect(page.locator('#mtPushBtn')).toHaveCount(0);
  await expect(page.locator('#mtResetBtn')).toHaveCount(0);
  await expect(page.locator('.mt-vers')).toHaveCount(0);
  await expect(page.locator('.mt-hint')).toHaveText('Aperçu (lecture seule) : la structure est réservée au propriétaire du projet.');
  await dragBox(page, 0, 4);
  await expect.poll(() => trackIds(page)).toEqual(['s1', 's2', 's3', 's4', 's5']);
  await page.locator('#mtTrack .mt-card').nth(2).click();
  await expect(page.locator('#mtEditHost #e_t')).toHaveValue('Scène s3');
});

test('the writer\'s words on the track, in saved montages and in search results stay as written in English', async ({ page, pageUrl }) => {
  const cards = [card('a', 'Analyse', 300, { t: 'Montage' }), card('b', 'Analyse', 300, { t: 'Chronologie' })];
  await openScript(page, pageUrl, cards, { 'zemq:lang': 'en', 'zemq:montages:film.js': [{ id: 'mtv_x', name: 'Montage', ts: 0, order: ['b', 'a'] }] });
  await expect(page.locator('#mtTrack .mt-t')).toHaveText(['Montage', 'Chronologie']);
  await expect(page.locator('#mtTrack .mt-sec')).toHaveText([/ Analyse$/]);
  await expect(page.locator('#mtVersList .mt-vname')).toHaveText(['Montage']);
  await expect(page.locator('#mtTrack .mt-card').first()).toHaveAttribute('title', /^1\. Montage — 300 words · ≈2min$/);
  await page.locator('#searchBox').fill('chrono');
  await expect(page.locator('#searchResults .sr-t')).toHaveText(['2. Chronologie']);
});

test('a folder project carries its saved montages in its file, written a second after a save', async ({ page, pageUrl }) => {
  const DIR = '/home/ecrivain/Projets';
  const file = DIR + '/film.vellora.json';
  const doc = { schema: 1, id: null, nom: 'Film', type: 'scenario', json_data: SCRIPT.slice(0, 4), notes: [],
    montages: [{ id: 'mtv_a', name: 'Du fichier', ts: 1700000000000, order: ['s4', 's3', 's2', 's1'] }],
    characters: [], objects: [], timeline: [], meta: {}, editor_access: [], updated_at: new Date().toISOString() };
  await withFolderFile(page, { file, text: JSON.stringify(doc, null, 2), dir: DIR });
  await page.goto(pageUrl);
  await page.locator('#localProjBtn').click();
  await page.locator('#dsPicker .dsp-item', { hasText: 'Film' }).click();
  await expect(page.locator('#mtTrack .mt-card')).toHaveCount(4);
  await expect(page.locator('#mtVersList .mt-vname')).toHaveText(['Du fichier']);
  await page.locator('[data-mt="restore"]').click();
  await expect.poll(() => trackIds(page)).toEqual(['s4', 's3', 's2', 's1']);
  const t0 = Date.now();
  await page.locator('[data-mt="save"]').click();
  await page.locator('#promptOk').click();
  await expect.poll(async () => {
    const d = JSON.parse((await page.evaluate(() => window.__fs)).files[file]);
    return d.montages.map((m) => [m.name, m.order.join(' ')]);
  }, { timeout: 5000 }).toEqual([['Du fichier', 's4 s3 s2 s1'], ['Montage 2', 's4 s3 s2 s1']]);
  const w = (await page.evaluate(() => window.__fs)).writes.filter(([p]) => p === file);
  expect(w.at(-1)[1] - t0).toBeGreaterThanOrEqual(900);
  // The JSON export carries the cards only.
  const [dl] = await Promise.all([page.waitForEvent('download'), page.evaluate(() => {
    document.querySelector('[data-act="jsonio.exportJSON"]').click();
  })]);
  const exported = JSON.parse(readFileSync(await dl.path(), 'utf8'));
  expect(Object.keys(exported)).toEqual(['title', 'type', 'cards']);
});

// ---- Statistics strip

test('the statistics strip gives the exact figures of known piles', async ({ page, pageUrl }) => {
  await openWithModules(page, pageUrl, { planning: 'page/planning/stats.js', S: 'page/core/state.js' });
  const strip = (cards, type, lang = 'fr') => page.evaluate(([cards, type, lang]) => {
    const { planning, S: { S } } = window.__mod;
    S.LANG = lang;
    S.CUR_TYPE = type;
    S.beats = cards.map(([n, s, p]) => ({ id: 'c' + Math.random(), p: p || 'I', t: '', s, x: '', full: n ? 'w '.repeat(n) : '' }));
    planning.renderStatStrip();
    const el = document.getElementById('statStrip');
    return { cells: [...el.querySelectorAll('.ss-c')].map((c) => c.querySelector('.ss-v').textContent + ' | ' + c.querySelector('.ss-l').textContent),
      h: el.getBoundingClientRect().height, title: el.title };
  }, [cards, type, lang]);
  const W = '[ÉCRIT]', D = '[À DÉVELOPPER]';
  const labels = ['mots au total', 'cartouches', 'sections', 'mots en moyenne', 'médiane', 'écrits', 'mots écrits'];
  const cells = (vals, last) => [...vals.map((v, i) => v + ' | ' + labels[i]), last];
  for (const [name, cards, type, want] of [
    ['even count: mean of the two middle values', [[1, W], [2, D], [4, D], [7, D, 'II']], 'libre', cells([14, 4, 2, 4, 3, '25 %', 1], '≈ 1 | pages')],
    ['a half rounds upward', [[1, D], [2, W]], 'libre', cells([3, 2, 1, 2, 2, '50 %', 2], '≈ 1 | pages')],
    ['one written of three', [[3, W], [3, D], [3, D]], 'livre', cells([9, 3, 1, 3, 3, '33 %', 3], '≈ 1 | pages')],
    ['two written of three', [[3, W], [3, W], [3, D]], 'livre', cells([9, 3, 1, 3, 3, '67 %', 6], '≈ 1 | pages')],
    ['412 words of a screenplay: 2.75 minutes', [[412, D]], 'scenario', cells([412, 1, 1, 412, 412, '0 %', 0], '≈ 3 min | durée estimée')],
    ['412 words of a novel: 1.498 pages', [[412, D]], 'livre', cells([412, 1, 1, 412, 412, '0 %', 0], '≈ 1 | pages')],
    ['one empty card', [[0, W]], 'theatre', cells([0, 1, 1, 0, 0, '100 %', 0], '≈ 1 min | durée estimée')],
    ['French grouping with narrow no-break spaces', [[12345, W], [1000, D]], 'essai',
      cells(['13\u202f345', 2, 1, '6\u202f673', '6\u202f673', '50 %', '12\u202f345'], '≈ 49 | pages')],
  ]) expect((await strip(cards, type)).cells, name).toEqual(want);
  const en = await strip([[12345, W], [1000, D]], 'essai', 'en');
  expect(en.cells.map((c) => c.split(' | ')[0])).toEqual(['13,345', '2', '1', '6,673', '6,673', '50 %', '12,345', '≈ 49']);
  // An empty pile empties the strip and keeps its height.
  const empty = await strip([], 'libre');
  expect(empty.cells).toEqual([]);
  expect(empty.h).toBe(34);
  expect(empty.title).toBe('Statistiques du projet');
});

test('the strip follows the writer as they type, and every change of the pile', async ({ page, pageUrl }) => {
  await openScript(page, pageUrl, [card('a', 'I', 10), card('b', 'II', 20)]);
  const total = page.locator('#statStrip .ss-c').first().locator('.ss-v');
  await expect(total).toHaveText('30');
  await page.locator('#mtTrack .mt-card').first().click();
  await page.locator('#e_full').click();
  await page.keyboard.press('Control+End');
  await page.keyboard.type(' un deux trois');
  await expect(total).toHaveText('33');
  await page.locator('#e_s').selectOption('[ÉCRIT]');
  await expect(page.locator('#statStrip .ss-c').nth(5)).toHaveText('50 %écrits');
  await page.locator('#pileCol .addcard').click();
  await expect(page.locator('#statStrip .ss-c').nth(1).locator('.ss-v')).toHaveText('3');
});

// ---- Search

const SEARCH = [
  card('a', 'I', 0, { t: 'Le départ', x: 'Un résumé qui finit par lettre', full: '<p>Elle a écrit une lettre. Écrit en capitales.</p>' }),
  card('b', 'I', 0, { t: 'ECRIT sans accent' }),
  card('c', 'I', 0, { t: '', full: '<p>Tom &amp; Jerry &lt;b&gt; (+) ampoule</p>' }),
  card('d', 'II', 0, { t: 'Rien', full: '<p>première ligne</p><p>seconde</p>' }),
  card('e', 'II', 0, { t: 'Long', full: '<p>' + words(20, 'x') + ' cible ' + words(20, 'y') + '</p>' }),
];

async function openProse(page, pageUrl, cards) {
  await skipWelcome({ page });
  await seed(page, { 'zemq:idx': [{ name: 'Roman', file: 'roman.js', type: 'livre' }], 'zemq:cur': 'roman.js', 'zemq:ovr:roman.js': cards });
  await page.goto(pageUrl);
  await expect(page.locator('#list .card')).toHaveCount(cards.length);
}

test('search: case ignored, accents kept; excerpts cut and highlighted; markup and pattern signs taken literally', async ({ page, pageUrl, pageErrors }) => {
  await openProse(page, pageUrl, SEARCH);
  const box = page.locator('#searchResults');
  // The search runs a moment after the last keystroke: the box is emptied first, so
  // that what is read is this query's answer.
  const read = () => box.evaluate((b) => ({
    on: b.classList.contains('on'),
    info: (b.querySelector('.sr-info') || {}).textContent || null,
    items: [...b.querySelectorAll('.sr-item')].map((i) => [
      i.querySelector('.sr-t').textContent, (i.querySelector('.sr-x') || {}).textContent || '',
      [...i.querySelectorAll('mark')].map((m) => m.textContent).join('|')]),
    html: b.innerHTML,
  }));
  const ask = async (q) => {
    await box.evaluate((b) => { b.innerHTML = ''; b.classList.remove('on'); });
    await page.locator('#searchBox').fill(q);
    await expect(box).toHaveClass(/\bon\b/);
    return read();
  };
  for (const [q, info, items] of [
    ['écrit', '1 résultat(s)', [['1. Le départ', '…é qui finit par lettre Elle a écrit une lettre. Écrit en capitales.…', 'écrit|Écrit']]],
    ['ÉCRIT', '1 résultat(s)', [['1. Le départ', '…é qui finit par lettre Elle a écrit une lettre. Écrit en capitales.…', 'écrit|Écrit']]],
    ['ecrit', '1 résultat(s)', [['2. ECRIT sans accent', '', 'ECRIT']]],
    ['  amp ', '1 résultat(s)', [['3. (sans titre)', 'Tom & Jerry <b> (+) ampoule…', 'amp']]],
    ['<b>', '1 résultat(s)', [['3. (sans titre)', 'Tom & Jerry <b> (+) ampoule…', '<b>']]],
    ['(+', '1 résultat(s)', [['3. (sans titre)', 'Tom & Jerry <b> (+) ampoule…', '(+']]],
    // A match near the end of the summary runs on into the text.
    ['lettre', '1 résultat(s)', [['1. Le départ', 'Un résumé qui finit par lettre Elle a écrit une lettre. Écrit en capitales.…', 'lettre|lettre']]],
    ['cible', '1 résultat(s)', [['5. Long', '…2 x13 x14 x15 x16 x17 x18 x19 cible y0 y1 y2 y3 y4 y5 y6 y7 y8 y9 y10 y11 y12 y13 y14…', 'cible']]],
    ['ligne seconde', null, []],
  ]) {
    const r = await ask(q);
    expect(r.on, q).toBe(true);
    if (info) expect([r.info, r.items], q).toEqual([info, items]);
    else expect([r.info, r.items], q).toEqual(['Aucun résultat', []]);
    // Highlights never break an entity apart.
    expect(r.html, q).not.toMatch(/&(?!amp;|lt;|gt;|quot;)/);
    expect(r.html, q).not.toMatch(/&<mark>|<mark>[a-z]+;/);
  }
  // One character, or one between spaces, searches nothing and empties the box.
  for (const q of ['(', ' e ']) {
    await ask('écrit');
    await page.locator('#searchBox').fill(q);
    await expect(box, q).not.toHaveClass(/\bon\b/);
    expect(await read(), q).toMatchObject({ on: false, html: '' });
  }
  expect(pageErrors).toEqual([]);
});

test('search: a press on a result opens its card; Enter opens the first, even once hidden; Escape clears', async ({ page, pageUrl }) => {
  // The page's clock runs at its own pace; it is run past the search's delays below.
  await page.clock.install();
  await openProse(page, pageUrl, SEARCH);
  const field = page.locator('#searchBox');
  const box = page.locator('#searchResults');
  // Enter before any result exists does nothing, at once or once the search's delays are past.
  await field.focus();
  await field.press('Enter');
  await page.clock.runFor(250);
  await aTask(page);
  await expect(page.locator('#e_t')).toHaveCount(0);
  await field.fill('Rien');
  await expect(box.locator('.sr-item .sr-t')).toHaveText(['4. Rien']);
  await box.locator('.sr-item').first().click();
  await expect(page.locator('#e_t')).toHaveValue('Rien');
  await expect(page.locator('#list .card.sel .ctitle')).toHaveText('Rien');
  await expect(box).not.toHaveClass(/on/);
  // The box hides when the field loses the focus; Enter still opens the last search's first result.
  await field.fill('capitales');
  await expect(box).toHaveClass(/on/);
  await page.locator('#e_x').click();
  await expect(box).not.toHaveClass(/on/);
  await field.focus();
  await expect(box).not.toHaveClass(/on/);
  await field.press('Enter');
  await expect(page.locator('#e_t')).toHaveValue('Le départ');
  await field.fill('sans');
  await expect(box).toHaveClass(/on/);
  await field.press('Escape');
  await expect(field).toHaveValue('');
  await expect(box).not.toHaveClass(/on/);
  expect(await box.innerHTML()).toBe('');
});

test('a long pile draws only the boxes near the view; scrolling, zooming, selecting and dragging draw the others', async ({ page, pageUrl, pageErrors }) => {
  const long = Array.from({ length: 1500 }, (_, i) => card('L' + (i + 1), i < 750 ? 'I' : 'II', i % 3, { t: 'Plan ' + (i + 1) }));
  await skipWelcome({ page });
  await seed(page, { 'zemq:idx': [{ name: 'Film', file: 'film.js', type: 'scenario' }], 'zemq:cur': 'film.js', 'zemq:ovr:film.js': long });
  await page.goto(pageUrl);
  const boxes = page.locator('#mtTrack .mt-card');
  await expect(boxes.first()).toHaveAttribute('data-k', '0');
  const drawn = () => boxes.evaluateAll((els) => els.map((e) => +e.dataset.k));
  const first = await drawn();
  expect(first.length).toBeGreaterThan(10);
  expect(first.length).toBeLessThan(200);
  // Every box keeps its place on the whole track, and the bands span it all.
  const tl = page.locator('#mtTimeline');
  const trackW = await page.locator('#mtTrack').evaluate((t) => t.offsetWidth);
  expect(trackW).toBeGreaterThanOrEqual(1500 * 28 - 2);
  await expect(page.locator('#mtTrack .mt-sec')).toHaveText(['section I', 'section II']);
  // Scrolled to the end, the last boxes are there.
  await tl.evaluate((t) => { t.scrollLeft = t.scrollWidth; });
  await expect(boxes.last()).toHaveAttribute('title', /^1500\. Plan 1500 — /);
  // A card far out of view, opened from the list, comes into view marked.
  await page.locator('#list .card').nth(699).click();
  await expect(page.locator('#mtEditHost #e_t')).toHaveValue('Plan 700');
  await expect(page.locator('#mtTrack .mt-card.sel')).toHaveAttribute('data-k', '699');
  await expect(page.locator('#mtTrack .mt-card.sel')).toBeInViewport();
  // Dragging a box drops it where the pointer is, among the boxes then drawn.
  await tl.evaluate((t) => { t.scrollLeft = 0; });
  await expect(boxes.first()).toHaveAttribute('data-k', '0');
  const a = await boxes.nth(0).boundingBox();
  const b = await boxes.nth(5).boundingBox();
  await page.mouse.move(a.x + a.width / 2, a.y + a.height / 2);
  await page.mouse.down();
  await page.mouse.move(a.x + a.width / 2 + 8, a.y + a.height / 2, { steps: 2 });
  await page.mouse.move(b.x + 2, b.y + b.height / 2, { steps: 4 });
  await page.mouse.up();
  await expect.poll(() => boxes.evaluateAll((els) => els.slice(0, 6).map((e) => e.getAttribute('title').split(' — ')[0]))).toEqual(
    ['1. Plan 2', '2. Plan 3', '3. Plan 4', '4. Plan 5', '5. Plan 1', '6. Plan 6']);
  // Zoomed about the far end, the boxes under the pointer are drawn at once.
  await tl.evaluate((t) => { t.scrollLeft = t.scrollWidth; });
  await expect(boxes.last()).toHaveAttribute('title', /^1500\. /);
  await page.locator('[data-mt="zin"]').click();
  await expect.poll(async () => (await drawn()).length).toBeGreaterThan(0);
  const vis = await tl.evaluate((t) => {
    const r = t.getBoundingClientRect();
    const el = document.elementFromPoint(r.left + r.width / 2, r.top + 100);
    return !!(el && el.closest('.mt-card'));
  });
  expect(vis).toBe(true);
  expect(pageErrors).toEqual([]);
});

test('search: a hundred matches list in a scrolling box; a result opened over the montage closes it', async ({ page, pageUrl }) => {
  const many = Array.from({ length: 100 }, (_, i) => card('m' + i, 'I', 3, { t: 'Plan ' + i }));
  await openScript(page, pageUrl, many);
  await page.locator('#searchBox').fill('plan');
  const box = page.locator('#searchResults');
  await expect(box.locator('.sr-item')).toHaveCount(100);
  await expect(box.locator('.sr-info')).toHaveText('100 résultat(s)');
  expect(await box.evaluate((b) => [b.clientHeight <= 340, b.scrollHeight > b.clientHeight])).toEqual([true, true]);
  await box.locator('.sr-item').nth(41).scrollIntoViewIfNeeded();
  await box.locator('.sr-item').nth(41).click();
  await expect(page.locator('#montagePane')).toHaveCount(0);
  await expect(page.locator('#e_t')).toHaveValue('Plan 41');
  expect(await page.evaluate(() => localStorage.getItem('zemq:mtprimary:film.js'))).toBe('0');
});
