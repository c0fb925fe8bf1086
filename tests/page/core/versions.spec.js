// Card versions, the history mode and its comparison, card notes and project notes.
import { test, expect, flushSaves } from '../lib/fixtures.js';
import { openWithModules } from '../lib/modules.js';

test.use({ locale: 'fr-FR', timezoneId: 'Europe/Paris' });

const KEY = 'zemq:ovr:nouveau-projet.js';
const T0 = Date.UTC(2026, 11, 14, 8, 5); // lundi 14 décembre 2026, 09:05 in Paris
const ver = (k, full, notes = []) => ({ ts: T0 + k * 60000, full, notes });
// `texts` oldest first, as the list shows them; stored newest first.
const card = (id, full, texts = [], more = {}) => ({
  id, p: 'I', t: 'Carte ' + id, s: '[ESQUISSÉ]', x: '', full,
  hist: texts.map((t, k) => ver(k, t)).reverse(), notes: [], ...more,
});

async function boot(page, pageUrl, cards) {
  await page.goto(pageUrl);
  await page.evaluate(([key, cards]) => {
    localStorage.clear();
    localStorage.setItem(key, JSON.stringify(cards));
  }, [KEY, cards]);
  await page.reload();
  await expect(page.locator('#list .card')).toHaveCount(cards.length);
}
const stored = async (page) => (await flushSaves(page), page.evaluate((k) => JSON.parse(localStorage.getItem(k)), KEY));
const tiles = (page) => page.locator('#list .vcard');
// The tile's "V" shows on the selected tile.
async function openHistory(page, i) {
  const tile = page.locator('#list .card').nth(i);
  await tile.click();
  await tile.locator('.cver').click();
}

test('saving a version twice without change adds one; a note change adds another', async ({ page, pageUrl }) => {
  await boot(page, pageUrl, [card('a', 'texte'), card('b', '')]);
  await page.locator('#list .card').nth(0).click();
  const snap = page.getByRole('button', { name: '🕘 Enregistrer une version' });
  await snap.click();
  await expect(page.locator('#flashToast')).toHaveText('version enregistrée ✓');
  await snap.click();
  await expect(page.locator('#flashToast')).toHaveText('déjà la version courante');
  await expect(page.locator('#histN')).toHaveText('1');
  await page.locator('.cardnotes').getByText('＋ Note').click();
  await page.locator('#cardNotesList textarea').fill('idée');
  await snap.click();
  await expect(page.locator('#histN')).toHaveText('2');
  // Leaving a card equal to its newest version, or an empty card, adds nothing.
  await page.locator('#list .card').nth(1).click();
  await page.locator('#list .card').nth(0).click();
  const [a, b] = await stored(page);
  expect(a.hist.map((h) => h.notes.map((n) => n.x))).toEqual([['idée'], []]);
  expect(b.hist).toEqual([]);
});

test('a 26th snapshot drops the oldest and the numbers shift down', async ({ page, pageUrl }) => {
  const texts = Array.from({ length: 25 }, (_, k) => 'v' + (k + 1));
  await boot(page, pageUrl, [card('a', 'v26', texts)]);
  await page.locator('#list .card').nth(0).click();
  await page.getByRole('button', { name: '🕘 Enregistrer une version' }).click();
  await expect(page.locator('#histN')).toHaveText('25');
  await page.getByRole('button', { name: /Voir l'historique/ }).click();
  await expect(page.locator('.hist-head')).toHaveText('Historique · Carte a · 25 versions');
  await expect(tiles(page)).toHaveCount(25);
  await expect(tiles(page).nth(0).locator('.vc-l3')).toHaveText('v2…');
  await expect(tiles(page).nth(24).locator('.vc-l3')).toHaveText('v26…');
  await expect(tiles(page).nth(24)).toHaveClass(/\bon\b/);
  expect((await stored(page))[0].hist.map((h) => h.full).at(-1)).toBe('v2');
});

test('a tile reads number, French date, words and preview; the view is read-only', async ({ page, pageUrl }) => {
  const full = '<p>un</p><p>deux&nbsp;trois</p><img src="x" onerror="window.__pwned=1">';
  await boot(page, pageUrl, [card('a', full, [full], { notes: [] })]);
  await openHistory(page, 0);
  const t = tiles(page).nth(0);
  await expect(t.locator('.vc-l1 span')).toHaveText('V.1 – lundi 14 décembre 2026 – 09:05');
  await expect(t.locator('.vc-l2')).toHaveText('2 mots');
  await expect(t.locator('.vc-l3')).toHaveText('un deux trois…');
  await expect(page.locator('#editor h2')).toHaveText('Version V1');
  await expect(page.locator('#histRo p')).toHaveText(['un', 'deux\u00a0trois']);
  await expect(page.locator('#histRo img')).toHaveCount(0);
  await expect(page.locator('#editor')).toContainText('Aucune note sur cette version.');
  expect(await page.evaluate(() => window.__pwned)).toBeUndefined();
  await page.getByRole('button', { name: "✕ Fermer l'historique" }).click();
  await expect(page.locator('#list .card')).toHaveCount(1);
  await expect(page.locator('#e_full')).toBeVisible();
});

test('comparing V3 with V1 puts V3 on the left; a third choice drops V3', async ({ page, pageUrl }) => {
  await boot(page, pageUrl, [card('a', 'trois mots ici', ['un mot ici', 'deux mots ici', 'trois mots ici'])]);
  await openHistory(page, 0);
  await tiles(page).nth(2).locator('.vc-cmp').click();
  await tiles(page).nth(0).locator('.vc-cmp').click();
  await expect(page.locator('#editor h2')).toHaveText('Comparaison V3 ⇄ V1');
  await expect(page.locator('.hv-colhead')).toHaveText([/^V3 — /, /^V1 — /]);
  await expect(page.locator('.hv-col').nth(0).locator('.d-rem')).toHaveText(['trois', 'mots']);
  await expect(page.locator('.hv-col').nth(1).locator('.d-add')).toHaveText(['un', 'mot']);
  await expect(tiles(page).nth(2).locator('.vc-l1 span')).toContainText('(A)');
  await expect(tiles(page).nth(0).locator('.vc-l1 span')).toContainText('(B)');
  await expect(page.locator('.hist-hint')).toHaveText('⇄ coche deux versions pour les comparer côte à côte (2/2)');
  await tiles(page).nth(1).locator('.vc-cmp').click();
  await expect(page.locator('#editor h2')).toHaveText('Comparaison V1 ⇄ V2');
  await page.getByRole('button', { name: '✕ Quitter la comparaison' }).click();
  await expect(page.locator('#editor h2')).toHaveText('Version V3');
});

test('comparison marks', async ({ page, pageUrl }) => {
  const cases = [
    // left text, right text, removed tokens, added tokens
    ['a b', 'a  b', [' '], ['  ']],
    ['un deux trois', 'un trois', ['deux', ' '], []],
    ['<p>même</p><p>texte</p>', 'même\ntexte', ['\n', ''], []], // the last closing tag leaves a line break
  ];
  await boot(page, pageUrl, cases.map(([l, r], i) => card('c' + i, r, [l, r])));
  for (const [i, [, , rem, add]] of cases.entries()) {
    await openHistory(page, i);
    await tiles(page).nth(0).locator('.vc-cmp').click();
    await tiles(page).nth(1).locator('.vc-cmp').click();
    await expect(page.locator('.hv-col').nth(0).locator('.d-rem')).toHaveText(rem, { useInnerText: false });
    await expect(page.locator('.hv-col').nth(1).locator('.d-add')).toHaveText(add, { useInnerText: false });
    await page.getByRole('button', { name: "✕ Fermer l'historique" }).click();
  }
});

test('restoring right after opening the history adds nothing', async ({ page, pageUrl }) => {
  const c = card('a', 'trois', ['un', 'deux'], { notes: [{ x: 'n3', ts: 3 }] });
  c.hist[0].notes = [{ x: 'n2', ts: 2 }];
  await boot(page, pageUrl, [c]);
  await openHistory(page, 0);
  await expect(tiles(page)).toHaveCount(3); // opening took the current state as V3
  await tiles(page).nth(1).click();
  await page.getByRole('button', { name: '↩ Restaurer cette version' }).click();
  await expect(page.locator('#confirmMsg')).toHaveText('Restaurer la version V2 ? (le texte courant est d\'abord enregistré dans l\'historique)');
  await page.locator('#confirmOk').click();
  await expect(page.locator('#flashToast')).toHaveText('version restaurée');
  await expect(page.locator('#e_full')).toHaveText('deux');
  await expect(page.locator('#cardNotesList textarea')).toHaveValue('n2');
  await expect(page.locator('#histN')).toHaveText('3');
  const [a] = await stored(page);
  expect(a.hist.map((h) => h.full)).toEqual(['trois', 'deux', 'un']);
  expect(a.notes).toEqual([{ x: 'n2', ts: 2 }]);
});

test('deleting the only version empties list and view', async ({ page, pageUrl }) => {
  await boot(page, pageUrl, [card('a', 'seul', ['seul'])]);
  await openHistory(page, 0);
  await page.getByRole('button', { name: '🗑 Supprimer' }).click();
  await page.locator('#confirmOk').click();
  await expect(page.locator('#list')).toContainText('Aucune version enregistrée.');
  await expect(page.locator('#editor')).toContainText('Pas de version à afficher.');
  expect((await stored(page))[0].hist).toEqual([]);
});

test('card notes: add, edit, delete, kept after a restart', async ({ page, pageUrl }) => {
  await boot(page, pageUrl, [card('a', 'x')]);
  await page.locator('#list .card').nth(0).click();
  const add = page.locator('.cardnotes').getByText('＋ Note');
  await expect(page.locator('#cardNotesList')).toHaveText('Aucune note sur cette cartouche.');
  await add.click();
  await page.locator('#cardNotesList textarea').nth(0).fill('première');
  await add.click();
  await page.locator('#cardNotesList textarea').nth(0).fill('seconde');
  await page.reload();
  await page.locator('#list .card').nth(0).click();
  const vals = await page.locator('#cardNotesList textarea').evaluateAll((els) => els.map((e) => e.value));
  expect(vals).toEqual(['seconde', 'première']);
  await page.locator('#cardNotesList .ndel').nth(0).click();
  expect((await stored(page))[0].notes.map((n) => n.x)).toEqual(['première']);
});

test('project notes: stored per project, legacy card notes moved into their card', async ({ page, pageUrl }) => {
  await openWithModules(page, pageUrl, 'page/core/index.js');
  const state = () => page.evaluate(() => {
    const { S } = window.__mod;
    return { notes: S.NOTES.map((n) => n.x), card: S.beats[0].notes.map((n) => n.x), ls: JSON.parse(localStorage.getItem('zemq:notes2:p.js') || 'null') };
  });
  await page.evaluate(() => {
    const { S, normCard, notesLoad } = window.__mod;
    localStorage.clear();
    // The notes pane of the tools dock, shown.
    document.body.classList.remove('noplayer');
    document.getElementById('tp_notes').style.display = '';
    S.PROJ_FILE = 'p.js';
    S.beats = [normCard({ id: 'a', notes: [{ x: 'déjà', ts: 1 }] })];
    localStorage.setItem('zemq:notes2:p.js', JSON.stringify([
      { x: 'pour a', ts: 2, card: 'a' }, { x: 'orpheline', ts: 3, card: 'disparue' }, { x: 'générale', ts: 4 }]));
    notesLoad();
  });
  expect(await state()).toMatchObject({ notes: ['orpheline', 'générale'], card: ['déjà', 'pour a'] });
  expect((await state()).ls.map((n) => n.x)).toEqual(['orpheline', 'générale']);
  await expect(page.locator('#noteCount')).toHaveText('2 notes de projet');
  await page.getByRole('button', { name: '＋ Note de projet' }).click();
  await page.locator('#notesList textarea').nth(0).fill('nouvelle');
  await page.locator('#notesList .ndel').nth(2).click();
  expect((await state()).ls.map((n) => n.x)).toEqual(['nouvelle', 'orpheline']);
  // A folder project keeps the notes its file brought, storage or not.
  const kept = await page.evaluate(() => {
    const { S, notesLoad } = window.__mod;
    S.PROJ_FILE = 'disk:roman.vellora.json';
    S.NOTES = [{ x: 'du fichier', ts: 5 }];
    notesLoad();
    return [S.NOTES.map((n) => n.x), document.getElementById('notesList').querySelectorAll('textarea').length];
  });
  expect(kept).toEqual([['du fichier'], 1]);
});
