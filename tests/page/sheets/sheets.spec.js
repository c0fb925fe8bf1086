// The character, object and world dialogs in Chromium, through the built page: every
// field typed comes back after a reload, the mention counts follow the whole-word
// rule, a folder project's file carries the sheets, and the faults the dialogs guard
// against (a refused local write, a project switch under an open dialog, a viewer).
import { resolve, dirname } from 'node:path';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { test, expect, seed, skipWelcome, projMenu } from '../lib/fixtures.js';
import { withBridge, fsState } from '../lib/bridge.js';

test.use({ locale: 'fr-FR' });
// Dialogs over the blurred page draw slowly in a loaded headless browser (software
// rendering): every step waits for stable frames, so these walks get more time.
test.beforeEach(() => test.slow());

const FIX = resolve(dirname(fileURLToPath(import.meta.url)), '../../fixtures/sheets');
const DIR = '/home/ecrivain/Projets';
const card = (id, t, x, full) => ({ id, p: 'I', t, r: '', s: '[À DÉVELOPPER]', x, full, hist: [], notes: [], shared: false });
// Where a name stands as a word and where it is only part of one.
const PILE = [
  card('c1', 'Départ', 'Léa part.', '<p>Léa, seule.</p>'),
  card('c2', 'Léandre', '', '<p>Léandre arrive, Lucie aussi.</p>'),
  card('c3', 'Bal', '', '<p>LÉA danse avec Luc (et Léa rit, Léa rit).</p>'),
  card('c4', 'Nuit', '', '<p>Luc. Il code en C++ toute la nuit.</p>'),
];
const ROMAN = { 'zemq:idx': [{ name: 'Roman', file: 'roman.js', type: 'livre' }], 'zemq:cur': 'roman.js', 'zemq:ovr:roman.js': PILE };

async function boot(page, pageUrl, entries = ROMAN) {
  await skipWelcome({ page });
  await seed(page, entries);
  await page.goto(pageUrl);
  await expect(page.locator('#list .card')).toHaveCount(entries['zemq:ovr:roman.js'] ? entries['zemq:ovr:roman.js'].length : 1);
}

async function sheetMenu(page, entry) {
  await page.click('#fichesBtn');
  await page.locator('#fichesBtn + .mlist button', { hasText: entry }).click();
}

const ls = (page, k) => page.evaluate((key) => JSON.parse(localStorage.getItem(key) || 'null'), k);
const chars = (page) => page.locator('#charsBody .ch-card');

// Every control of a dialog body, by its field attribute, in document order.
const values = (page, body) => page.locator(body).evaluate((b) => [...b.querySelectorAll('[data-f],[data-if],[data-nf],[data-w]')]
  .map((el) => [el.dataset.f || el.dataset.if || el.dataset.nf || el.dataset.w, el.value]));


test('mention counts: whole words, case ignored, once per card, names taken literally', async ({ page, pageUrl }) => {
  await boot(page, pageUrl);
  await sheetMenu(page, '🎭 Personnages');
  await expect(page.locator('#charsBody .ch-none')).toHaveText('Aucun personnage. Ajoute-les pour préparer l\'audit.');
  // name → cards that mention it as a word
  const names = [['Léa', 2], ['Luc', 2], ['C++', 1], ['   ', 0], ['(et', 1], ['léandre', 1], ['Lé', 0]];
  // Written as the next page starts: the page left may still write its own list as it goes.
  await page.addInitScript((list) => {
    if (sessionStorage.getItem('charsSeeded')) return;
    sessionStorage.setItem('charsSeeded', '1');
    localStorage.setItem('zemq:chars:roman.js', JSON.stringify(list.map(([name], i) => ({ id: 'ch' + i, name }))));
  }, names);
  await page.reload();
  // A sheet opened before the project has loaded is closed by the load's end.
  await expect(page.locator('#list .card')).toHaveCount(ROMAN['zemq:ovr:roman.js'].length);
  await sheetMenu(page, '🎭 Personnages');
  await expect(chars(page).locator('.ch-badge')).toHaveText(names.map(([, n]) => '👁 ' + n));
  await expect(page.locator('#charsBody .ch-h .muted')).toHaveText('(' + names.length + ')');
  // The badge follows the name while it is typed.
  const last = chars(page).last().locator('.ch-name');
  await last.fill('Léa');
  await expect(chars(page).last().locator('.ch-badge')).toHaveText('👁 2');
});

const CHAR_FIELDS = { age: '32', job: 'luthière', looks: 'grande,\ncheveux courts', qualities: 'tenace', flaws: 'colérique',
  fears: 'le vide', voice: 'phrases courtes', want: 'partir', need: 'rester', wound: 'l\'abandon', lie: 'on part toujours',
  relations: 'sœur de Luc' };

test('two characters, one with a portrait: every field comes back after a reload', async ({ page, pageUrl, pageErrors }) => {
  await boot(page, pageUrl);
  await sheetMenu(page, '🎭 Personnages');
  await expect(page.locator('#charsModal')).toBeVisible();
  await expect(page.locator('#charsModal .saved')).toHaveText('✓ Enregistré automatiquement à chaque frappe');
  for (const name of ['Léa', 'Luc', 'Zoé']) {
    await page.locator('#charsBody .ch-add').click();
    await chars(page).last().locator('.ch-name').fill(name);
  }
  // Deleting a character asks first.
  await chars(page).nth(2).locator('[data-a="del"]').click();
  await expect(page.locator('#confirmMsg')).toHaveText('Supprimer ce personnage ?');
  await page.locator('#confirmCancel').click();
  await expect(chars(page)).toHaveCount(3);
  await chars(page).nth(2).locator('[data-a="del"]').click();
  await page.locator('#confirmOk').click();
  await expect(chars(page)).toHaveCount(2);

  const lea = chars(page).first();
  await lea.locator('input[type=file]').setInputFiles(resolve(FIX, 'portrait-400x300.png'));
  await expect(lea.locator('.ch-portrait img')).toHaveCount(1);
  await lea.locator('[data-a="toggle"]').click();
  await expect(lea.locator('.ch-sech')).toHaveText(['Identité', 'Physique', 'Caractère', 'Voix', 'Moteur d\'arc', 'Relations']);
  for (const [k, v] of Object.entries(CHAR_FIELDS)) await lea.locator(`[data-f="${k}"]`).fill(v);
  await lea.locator('[data-f="arc"]').selectOption('2');
  await lea.locator('[data-a="itemadd"]').click();
  await lea.locator('[data-a="itemadd"]').click();
  await lea.locator('[data-a="intentadd"]').click();
  await lea.locator('[data-a="intentadd"]').click();
  const items = lea.locator('.ch-item:has([data-if])');
  await expect(items).toHaveCount(2);
  await items.nth(0).locator('select').selectOption('lieu');
  await items.nth(0).locator('input').fill('née à Lyon');
  await items.nth(1).locator('input').fill('gauchère');
  await lea.locator('[data-nf="text"]').first().fill('révéler le secret au chapitre 3');
  // Deleting a row asks nothing.
  await lea.locator('[data-a="intentdel"]').last().click();
  await expect(lea.locator('[data-nf]')).toHaveCount(1);

  // The portrait: a 320 × 320 JPEG of the centred square; transparency comes out black.
  const stored = await ls(page, 'zemq:chars:roman.js');
  expect(stored.map((c) => c.name)).toEqual(['Léa', 'Luc']);
  const px = await page.evaluate(async (src) => {
    const img = new Image();
    img.src = src;
    await img.decode();
    const cv = document.createElement('canvas');
    cv.width = img.width; cv.height = img.height;
    const g = cv.getContext('2d');
    g.drawImage(img, 0, 0);
    const at = (x, y) => [...g.getImageData(x, y, 1, 1).data.slice(0, 3)];
    return { w: img.width, h: img.height, corner: at(8, 8), left: at(3, 200), mid: at(160, 160), right: at(316, 200) };
  }, stored[0].portrait);
  expect(stored[0].portrait).toMatch(/^data:image\/jpeg;base64,/);
  expect([px.w, px.h]).toEqual([320, 320]);
  const near = (got, want) => got.every((v, i) => Math.abs(v - want[i]) < 40);
  expect(near(px.corner, [0, 0, 0]), 'transparent corner is black: ' + px.corner).toBe(true);
  for (const k of ['left', 'mid', 'right']) expect(near(px[k], [40, 200, 60]), `${k} is green: ${px[k]}`).toBe(true);
  expect(stored[0]).toMatchObject({ ...CHAR_FIELDS, arc: 2, alias: '', depth: 0, secrets: false });
  expect(stored[0].items.map((i) => [i.type, i.text])).toEqual([['lieu', 'née à Lyon'], ['fait', 'gauchère']]);
  const before = await values(page, '#charsBody');
  await page.locator('#charsModal .fiche-foot button').click();
  await expect(page.locator('#charsModal')).toBeHidden();

  await page.reload();
  await expect(page.locator('#list .card')).toHaveCount(4);
  await sheetMenu(page, '🎭 Personnages');
  await expect(chars(page).locator('.ch-badge')).toHaveText(['👁 2', '👁 2']);
  // Every card starts folded in a new page.
  await expect(chars(page).first().locator('.ch-sech')).toHaveCount(0);
  await chars(page).first().locator('[data-a="toggle"]').click();
  expect(await values(page, '#charsBody')).toEqual(before);
  expect(await ls(page, 'zemq:chars:roman.js')).toEqual(stored);
  expect(pageErrors).toEqual([]);
});

test('an object and the world come back after a reload, and stay out of the JSON export', async ({ page, pageUrl }) => {
  await boot(page, pageUrl);
  await sheetMenu(page, '🎒 Objets');
  await expect(page.locator('#objectsBody .ch-none')).toHaveText('Aucun objet. Ajoute-en pour préparer l\'audit.');
  await page.locator('#objectsBody .ch-add').click();
  const ob = page.locator('#objectsBody .ch-card').first();
  await ob.locator('.ch-name').fill('Luc');
  await expect(ob.locator('.ch-badge')).toHaveText('👁 2');
  await ob.locator('[data-a="toggle"]').click();
  await expect(ob.locator('select option')).toHaveText(['arme', 'artefact', 'indice', 'document', 'objet', 'autre']);
  await ob.locator('[data-f="cat"]').selectOption('indice');
  for (const k of ['desc', 'origin', 'holder', 'role', 'secrets']) await ob.locator(`[data-f="${k}"]`).fill(k + ' de l\'objet');
  const objBefore = await values(page, '#objectsBody');
  await page.locator('#objectsModal .pclose').click();

  await sheetMenu(page, '🌍 Univers');
  await page.locator('#worldBody [data-w="era"]').fill('1920');
  await page.locator('#worldBody [data-w="rules"]').fill('Pas de magie.');
  await page.locator('#worldBody [data-w="notes"]').fill('Tout le reste');
  const worldBefore = await values(page, '#worldBody');
  expect(worldBefore.map(([k]) => k)).toEqual(['era', 'place', 'scale', 'mood', 'register', 'peoples', 'customs', 'languages',
    'classes', 'politics', 'factions', 'laws', 'stakes', 'resources', 'tech', 'beliefs', 'myths', 'magic', 'history', 'rules', 'notes']);
  expect((await ls(page, 'zemq:idx'))[0].meta.world).toEqual({ era: '1920', rules: 'Pas de magie.', notes: 'Tout le reste' });
  await page.locator('#worldModal .fiche-foot button').click();

  await page.reload();
  await expect(page.locator('#list .card')).toHaveCount(4);
  await sheetMenu(page, '🎒 Objets');
  await page.locator('#objectsBody [data-a="toggle"]').click();
  expect(await values(page, '#objectsBody')).toEqual(objBefore);
  await page.locator('#objectsModal .pclose').click();
  await sheetMenu(page, '🌍 Univers');
  expect(await values(page, '#worldBody')).toEqual(worldBefore);
  await page.locator('#worldModal .pclose').click();
  const dl = page.waitForEvent('download');
  await projMenu(page, 'Exporter .json');
  const exported = JSON.parse(readFileSync(await (await dl).path(), 'utf8'));
  expect(Object.keys(exported)).toEqual(['title', 'type', 'cards']);
});

test('a picture that cannot be read says so and keeps the portrait; the same file twice replaces twice', async ({ page, pageUrl }) => {
  await boot(page, pageUrl, { ...ROMAN, 'zemq:chars:roman.js': [{ id: 'chlea', name: 'Léa' }] });
  await sheetMenu(page, '🎭 Personnages');
  const file = chars(page).first().locator('input[type=file]');
  const png = resolve(FIX, 'portrait-400x300.png');
  await file.setInputFiles(png);
  await expect(chars(page).first().locator('.ch-portrait img')).toHaveCount(1);
  const first = (await ls(page, 'zemq:chars:roman.js'))[0].portrait;
  await page.evaluate(() => { const c = JSON.parse(localStorage.getItem('zemq:chars:roman.js')); c[0].portrait = ''; localStorage.setItem('zemq:chars:roman.js', JSON.stringify(c)); });
  await file.setInputFiles(png);
  await expect.poll(async () => (await ls(page, 'zemq:chars:roman.js'))[0].portrait).toBe(first);

  await file.setInputFiles(resolve(FIX, 'not-an-image.png'));
  await expect(page.locator('#flashToast')).toHaveText('image illisible');
  await file.setInputFiles({ name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('x') });
  await expect(page.locator('#flashToast')).toHaveText('image illisible');
  expect((await ls(page, 'zemq:chars:roman.js'))[0].portrait).toBe(first);
  await expect(chars(page).first().locator('.ch-portrait img')).toHaveCount(1);
  // Removing the portrait asks nothing.
  await chars(page).first().locator('[data-a="portdel"]').click();
  await expect(chars(page).first().locator('.ch-portrait img')).toHaveCount(0);
  expect((await ls(page, 'zemq:chars:roman.js'))[0].portrait).toBe('');
});

test('a stored portrait that is no image address is never shown', async ({ page, pageUrl }) => {
  const requests = [];
  page.on('request', (r) => { if (!r.url().startsWith(pageUrl)) requests.push(r.url()); });
  await boot(page, pageUrl, { ...ROMAN, 'zemq:chars:roman.js': [
    { id: 'ch1', name: 'A', portrait: 'http://127.0.0.1:9/pisteur.png' },
    { id: 'ch2', name: 'B', portrait: 'x" onerror="window.__hit=1' },
    { id: 'ch3', name: 'C', portrait: 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==' },
  ] });
  await sheetMenu(page, '🎭 Personnages');
  await expect(chars(page)).toHaveCount(3);
  await expect(page.locator('#charsBody .ch-portrait img')).toHaveCount(1);
  expect(await page.evaluate(() => window.__hit)).toBeUndefined();
  expect(requests).toEqual([]);
});

test('a refused local write warns and the dialog never says it was saved', async ({ page, pageUrl }) => {
  // The disk itself is full: IndexedDB, where refused values go next, refuses too.
  await page.addInitScript(() => {
    IDBObjectStore.prototype.put = function () { throw new DOMException('plein', 'QuotaExceededError'); };
  });
  await boot(page, pageUrl);
  // While __full is set, local storage refuses the sheet entries and the list, as a full one does.
  await page.evaluate(() => {
    const set = Storage.prototype.setItem;
    window.__full = true;
    Storage.prototype.setItem = function (k, v) {
      if (window.__full && /^zemq:(chars:|objs:|timeline:|idx$)/.test(k)) throw new DOMException('plein', 'QuotaExceededError');
      return set.call(this, k, v);
    };
  });
  await sheetMenu(page, '🎭 Personnages');
  await page.locator('#charsBody .ch-add').click();
  await chars(page).first().locator('.ch-name').fill('Léa');
  const saved = page.locator('#charsModal .saved');
  await expect(saved).toHaveText('⚠ Non enregistré — le stockage local est plein');
  await expect(saved).toHaveClass(/warn/);
  await expect(page.locator('#storeWarn')).toBeVisible();
  expect(await ls(page, 'zemq:chars:roman.js')).toBeNull();
  await page.locator('#charsModal .pclose').click();
  await sheetMenu(page, '🌍 Univers');
  await page.locator('#worldBody [data-w="era"]').fill('1920');
  await expect(page.locator('#worldModal .saved')).toHaveText('⚠ Non enregistré — le stockage local est plein');
  await page.locator('#worldModal .pclose').click();

  // Once storage takes the writes again, the next keystroke is kept and says so.
  await page.evaluate(() => { window.__full = false; });
  await sheetMenu(page, '🎭 Personnages');
  await expect(saved).toHaveText('⚠ Non enregistré — le stockage local est plein');
  await chars(page).first().locator('.ch-name').press('End');
  await page.keyboard.type('h');
  await expect(saved).toHaveText('✓ Enregistré automatiquement à chaque frappe');
  await expect(saved).not.toHaveClass(/warn/);
  expect((await ls(page, 'zemq:chars:roman.js')).map((c) => c.name)).toEqual(['Léah']);
});

test('a dialog closes when another project loads, and its controls never reach that project', async ({ page, pageUrl }) => {
  await boot(page, pageUrl, {
    'zemq:idx': [{ name: 'Roman', file: 'roman.js' }, { name: 'Autre', file: 'autre.js' }], 'zemq:cur': 'roman.js',
    'zemq:ovr:roman.js': PILE, 'zemq:ovr:autre.js': [card('a1', 'Ailleurs', '', '')],
    'zemq:chars:roman.js': [{ id: 'chr', name: 'Léa' }], 'zemq:chars:autre.js': [{ id: 'cha', name: 'Zoé' }],
  });
  await sheetMenu(page, '🎭 Personnages');
  const stale = chars(page).first().locator('.ch-name');
  await expect(stale).toHaveValue('Léa');
  // A load that lands while the dialog is open (the selector is under the scrim).
  await page.locator('#projSel').selectOption('autre.js');
  await expect(page.locator('#list .card')).toHaveCount(1);
  await expect(page.locator('#charsModal')).toBeHidden();
  await stale.evaluate((el) => { el.value = 'tapé trop tard'; el.dispatchEvent(new Event('input', { bubbles: true })); });
  expect((await ls(page, 'zemq:chars:autre.js')).map((c) => c.name)).toEqual(['Zoé']);
  expect((await ls(page, 'zemq:chars:roman.js')).map((c) => c.name)).toEqual(['Léa']);
  // Reopened, it shows this project's records; fold state follows the records' ids.
  await sheetMenu(page, '🎭 Personnages');
  await expect(chars(page).locator('.ch-name')).toHaveValue('Zoé');
});

test('a viewer sees the sheets read-only and nothing is stored', async ({ page, pageUrl }) => {
  await boot(page, pageUrl, { ...ROMAN, 'zemq:roles': { 'roman.js': 'viewer' }, 'zemq:chars:roman.js': [{ id: 'chlea', name: 'Léa' }],
    'zemq:objs:roman.js': [{ id: 'ob1', name: 'Épée' }] });
  await sheetMenu(page, '🎭 Personnages');
  await expect(page.locator('#charsModal .saved')).toHaveText('👁 Lecture seule — rôle observateur');
  await expect(page.locator('#charsBody .ch-add')).toHaveCount(0);
  await expect(chars(page).first().locator('[data-a="del"]')).toHaveCount(0);
  await expect(chars(page).first().locator('.ch-name')).toBeDisabled();
  // Unfolding is only a view: it works, and every field is disabled.
  await chars(page).first().locator('[data-a="toggle"]').click();
  await expect(chars(page).first().locator('[data-f="age"]')).toBeDisabled();
  await page.locator('#charsModal .pclose').click();
  await sheetMenu(page, '🌍 Univers');
  await expect(page.locator('#worldBody [data-w="era"]')).toBeDisabled();
  await expect(page.locator('#worldModal .saved')).toHaveText('👁 Lecture seule — rôle observateur');
  expect(await ls(page, 'zemq:idx')).toEqual(ROMAN['zemq:idx']);
});

test('a folder project: its file\'s sheets show, and each sheet\'s edit reaches the file', async ({ page, pageUrl }) => {
  const doc = {
    schema: 1, id: null, nom: 'Saga', type: 'livre', json_data: [card('s1', 'Prologue', '', '<p>Léa revient.</p>')], notes: [], montages: [],
    characters: [{ id: 'chfile', name: 'Léa', age: '40' }], objects: [{ id: 'obfile', name: 'Clé', cat: 'indice' }],
    timeline: [{ id: 'tlfile', start: '1920', title: 'Départ' }], meta: { world: { era: 'Années folles' } }, editor_access: [],
    updated_at: '2026-01-01T00:00:00.000Z',
  };
  await skipWelcome({ page });
  await withBridge(page, {
    dirs: [DIR], pick: DIR, files: { [DIR + '/saga.vellora.json']: JSON.stringify(doc, null, 2) },
    storage: { 'zemq:folderpath': DIR, 'zemq:dsWelcomed': '1', 'zemq:chars:disk:saga.vellora.json': [{ name: 'Intrus' }] },
  });
  await page.goto(pageUrl);
  await page.locator('#localProjBtn').click();
  await page.locator('#dsPicker .dsp-item', { hasText: 'Saga' }).click();
  await expect(page.locator('#list .card')).toHaveText(/Prologue/);
  const file = async () => JSON.parse((await fsState(page)).files[DIR + '/saga.vellora.json']);

  for (const [menu, body, act] of [
    ['🎭 Personnages', '#charsBody', async () => {
      await expect(page.locator('#charsBody .ch-name')).toHaveValue('Léa');
      await expect(page.locator('#charsBody .ch-badge')).toHaveText('👁 1');
      await page.locator('#charsBody .ch-name').fill('Léa Martin');
    }],
    ['🎒 Objets', '#objectsBody', async () => {
      await expect(page.locator('#objectsBody .ch-name')).toHaveValue('Clé');
      await page.locator('#objectsBody .ch-add').click();
    }],
    ['🌍 Univers', '#worldBody', async () => {
      await expect(page.locator('#worldBody [data-w="era"]')).toHaveValue('Années folles');
      await page.locator('#worldBody [data-w="place"]').fill('Paris');
    }],
  ]) {
    await sheetMenu(page, menu);
    await act();
    // The folder write follows a second after the last keystroke (its own tests time it).
    await expect.poll(async () => (await file()).updated_at !== doc.updated_at, { timeout: 8000, message: body }).toBe(true);
    Object.assign(doc, await file());
    await page.locator(body).locator('xpath=..').locator('.pclose').click();
  }
  const d = await file();
  expect(d.characters.map((c) => [c.id, c.name, c.age])).toEqual([['chfile', 'Léa Martin', '40']]);
  expect(d.objects.map((o) => o.name)).toEqual(['Clé', '']);
  expect(d.timeline).toEqual([{ id: 'tlfile', start: '1920', end: '', title: 'Départ', desc: '', color: '' }]);
  expect(d.meta.world).toEqual({ era: 'Années folles', place: 'Paris' });
});

test('a deleted local project takes its sheets with it; a new one of the same name starts empty', async ({ page, pageUrl }) => {
  await boot(page, pageUrl);
  await sheetMenu(page, '🎭 Personnages');
  await page.locator('#charsBody .ch-add').click();
  await chars(page).first().locator('.ch-name').fill('Léa');
  await page.locator('#charsModal .pclose').click();
  await sheetMenu(page, '🗓 Chronologie');
  await page.locator('[data-tl="add"]').click();
  await page.locator('#tleTitle').fill('Naissance');
  await page.locator('#tlEditModal [data-tle="save"]').click();
  await expect(page.locator('.tl-row')).toHaveCount(1);

  await projMenu(page, 'Supprimer le projet');
  await page.locator('#confirmOk').click(); // delete
  await page.locator('#confirmCancel').click(); // no export
  await expect(page.locator('#projTitle')).toHaveText('Nouveau projet');
  const keys = await page.evaluate(() => Object.keys(localStorage).filter((k) => k.endsWith(':roman.js')));
  expect(keys).toEqual([]);

  await projMenu(page, 'page blanche');
  await page.locator('#npName').fill('Roman');
  await page.locator('#npSummary').fill('Un pitch.');
  await page.locator('#newProjModal [data-act="create"]').click();
  await expect(page.locator('#projTitle')).toHaveText('Roman');
  await expect(page.locator('.tl-empty')).toHaveText('Aucun évènement — double-clique sur la frise ou « ＋ Évènement ».');
  await sheetMenu(page, '🎭 Personnages');
  await expect(chars(page)).toHaveCount(0);
});
