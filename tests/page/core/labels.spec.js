// What the workspace's labels and fields read and how much room they get: the editor's
// text label names each work type's card, a section named after its label is not
// labelled twice, a folder project is named in the header's selector, the status stays
// clear of its chevron beside the tools dock, the preferences' fields are full height,
// and the page ground has no seam under a short page.
import { test, expect, seed, projMenu } from '../lib/fixtures.js';
import { withFolderFile } from '../lib/bridge.js';

const pile = (p) => [
  { id: 'c1', t: 'Un', p, s: '[À DÉVELOPPER]', x: 'Résumé.', full: '<p>Texte.</p>' },
  { id: 'c2', t: 'Deux', p: 'II', s: '[ÉCRIT]', x: '', full: '' },
];
const project = (type, p = 'Partie 7') => ({
  'zemq:dsWelcomed': '1', 'zemq:cur': 'p.js',
  'zemq:idx': [{ name: 'Projet', file: 'p.js', type, meta: { summary: 'Un projet.' } }], 'zemq:ovr:p.js': pile(p),
});

for (const lang of ['fr', 'en']) {
  test(`the editor's text label names the work type's card (${lang})`, async ({ page, pageUrl }) => {
    test.slow(); // seven projects opened in turn
    const ROWS = [
      ['livre', 'Texte complet — le chapitre', 'Full text — the chapter'],
      ['essai', 'Texte complet — le chapitre', 'Full text — the chapter'],
      ['poesie', 'Texte complet — le poème', 'Full text — the poem'],
      ['theatre', 'Texte complet — la scène', 'Full text — the scene'],
      ['scenario', 'Texte complet — la scène', 'Full text — the scene'],
      ['nouvelles', 'Texte complet — la nouvelle', 'Full text — the story'],
      ['libre', 'Texte complet — la cartouche', 'Full text — the card'],
    ];
    // One local project per type, opened in turn from the header's selector.
    const entries = { 'zemq:dsWelcomed': '1', 'zemq:lang': lang, 'zemq:cur': 'livre.js',
      'zemq:idx': ROWS.map(([type]) => ({ name: type, file: type + '.js', type, meta: { summary: 'Un projet.' } })) };
    for (const [type] of ROWS) entries['zemq:ovr:' + type + '.js'] = pile('I');
    await seed(page, entries);
    await page.goto(pageUrl);
    const seen = [];
    for (const [type] of ROWS) {
      await page.locator('#projSel').selectOption(type + '.js');
      await expect(page.locator('#projTitle')).toHaveText(type);
      await page.locator('#list .card .ctitle').first().click();
      seen.push([type, await page.locator('#editor .edfullhead .edlab').textContent()]);
    }
    expect(seen).toEqual(ROWS.map(([type, fr, en]) => [type, lang === 'fr' ? fr : en]));
  });
}

test('a section named after its label reads once on its tile, its head and the section menu', async ({ page, pageUrl }) => {
  await seed(page, { ...project('livre', 'Partie 7'), 'zemq:lang': 'fr' });
  await page.goto(pageUrl);
  await expect(page.locator('#list .card')).toHaveCount(2);
  const tile = page.locator('#list .card').first();
  await expect(tile.locator('select option')).toHaveText(['Partie 7', 'Partie II', '＋ Partie…']);
  await expect(page.locator('#list .sec-head .slab')).toHaveText(['Partie 7', 'Partie II']);
  await page.click('#secBtn');
  await expect(page.locator('#seclist button[data-sv]')).toHaveText(['✓ Toutes2', 'Partie 71', 'Partie II1']);
  await page.locator('#seclist button[data-sv="Partie 7"]').click();
  await expect(page.locator('#secBtn')).toHaveText('Partie 7 ▾');
  // The editor's select names the section as it stands; the projects' sheet entry has its id.
  await tile.locator('.ctitle').click();
  await expect(page.locator('#e_p option:checked')).toHaveText('Partie 7');
  await expect(page.locator('#projInfoBtn')).toHaveText('ℹ️ Fiche projet');
});

test('a folder project is named, chosen, in the header\'s project selector', async ({ page, pageUrl }) => {
  const DIR = '/home/ecrivain/Projets';
  const doc = { schema: 1, id: null, nom: 'Essai', type: 'essai', json_data: [{ id: 'a', p: 'I', t: 'Thèse', s: '[ÉCRIT]' }],
    notes: [], montages: [], characters: [], objects: [], timeline: [], meta: { summary: 'Un essai.' }, editor_access: [],
    updated_at: new Date().toISOString() };
  await withFolderFile(page, { file: DIR + '/essai.vellora.json', text: JSON.stringify(doc), dir: DIR });
  await page.goto(pageUrl);
  await page.locator('#localProjBtn').click();
  await page.locator('#dsPicker .dsp-item', { hasText: 'Essai' }).click();
  await expect(page.locator('#list .card')).toHaveCount(1);
  await expect(page.locator('#projSel option:checked')).toHaveText('📁 Essai');
  await expect(page.locator('#projSel option')).toHaveText(['📁 Essai', 'Nouveau projet']);
  // The local project chosen from there opens; the folder one leaves the list.
  await page.locator('#projSel').selectOption('nouveau-projet.js');
  await expect(page.locator('#projTitle')).toHaveText('Nouveau projet');
  await expect(page.locator('#projSel option')).toHaveText(['Nouveau projet']);
});

test('at 1280 px with the tools dock open, the longest status clears its chevron', async ({ page, pageUrl }) => {
  await seed(page, { ...project('livre'), 'zemq:lang': 'fr' });
  await page.goto(pageUrl);
  await page.locator('#list .card .ctitle').first().click();
  await page.click('#outilsBtn');
  await expect(page.locator('#toolsPane')).toBeVisible();
  await expect(page.locator('#e_s')).toHaveValue('[À DÉVELOPPER]');
  // The text box of a select ends where its right padding (the chevron's room) begins.
  const room = await page.locator('#e_s').evaluate((s) => {
    const cs = getComputedStyle(s);
    const probe = document.createElement('span');
    probe.style.font = cs.font;
    probe.style.whiteSpace = 'pre';
    probe.textContent = s.selectedOptions[0].textContent;
    document.body.append(probe);
    const text = probe.getBoundingClientRect().width;
    probe.remove();
    return { text, inner: s.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight), pr: parseFloat(cs.paddingRight) };
  });
  expect(room.pr).toBeGreaterThanOrEqual(26);
  expect(room.text).toBeLessThanOrEqual(room.inner);
});

test('the preferences\' pen name and password fields are full height', async ({ page, pageUrl }) => {
  await seed(page, { 'zemq:dsWelcomed': '1' });
  await page.goto(pageUrl);
  await page.locator('.htools button[data-act="chrome.openPrefs"]').click();
  await expect(page.locator('#prefs')).toHaveClass(/show/);
  for (const id of ['prefPseudo', 'pwOld', 'pwNew', 'pwBtn']) {
    const h = (await page.locator('#' + id).boundingBox()).height;
    expect(h, id).toBeGreaterThanOrEqual(30);
  }
});

test('under a page shorter than the window the ground goes on unbroken to the bottom', async ({ page, pageUrl }) => {
  await seed(page, { 'zemq:dsWelcomed': '1', 'zemq:palette': 'encre' });
  await page.goto(pageUrl);
  await expect(page.locator('#list .card')).toHaveCount(1);
  // The ground's box reaches the window's foot: its glows are laid over it once, not
  // tiled again from where a short page ends.
  const { page: h, window: w, repeat } = await page.evaluate(() => ({
    page: document.documentElement.getBoundingClientRect().height, window: innerHeight,
    repeat: getComputedStyle(document.body).backgroundRepeat,
  }));
  expect(h).toBeGreaterThanOrEqual(w);
  expect(repeat.split(',').slice(0, 2).map((r) => r.trim())).toEqual(['no-repeat', 'no-repeat']);
});
