// JSON export and import through the project menu of the built page: the file's
// exact form, the three accepted shapes, what is refused, and which project an
// import may change.
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { test, expect, projMenu, flushSaves } from '../lib/fixtures.js';
import { openWithModules } from '../lib/modules.js';

test.use({ locale: 'fr-FR' });

// Local storage without the filler that a test may add to exhaust it.
const store = async (page) => (await flushSaves(page), page.evaluate(() =>
  Object.fromEntries(Object.entries(localStorage).filter(([k]) => !k.startsWith('zz-fill-')))));
const json = (s) => (s == null ? null : JSON.parse(s));

async function boot(page, pageUrl) {
  const alerts = [];
  page.on('dialog', (d) => { alerts.push(d.message()); d.accept(); });
  await page.goto(pageUrl);
  await page.waitForFunction(() => localStorage.getItem('zemq:cur'));
  return alerts;
}

async function create(page, name, type = 'livre') {
  await projMenu(page, 'page blanche');
  await page.fill('#npName', name);
  await page.selectOption('#npType', type);
  await page.fill('#npSummary', 'Un pitch.');
  await page.locator('#newProjModal button', { hasText: 'Créer' }).click();
  await expect(page.locator('#projTitle')).toHaveText(name);
}

const importFile = (page, name, text) =>
  page.setInputFiles('#imp', { name, mimeType: 'application/json', buffer: Buffer.from(text, 'utf8') });

const toast = (page) => page.locator('#flashToast');

// Cards with every field in use, as a writer's project holds them.
const CARDS = [
  { id: 'c_a', p: 'I', t: 'Été « premier »', r: 'reg', s: '[ÉCRIT]', x: 'résumé', full: '<p>Ça commence\u00a0: “ici”.</p>',
    hist: [{ ts: 1700000000000, full: '<p>avant</p>', notes: [] }], notes: [{ x: 'note', ts: 1700000000001 }], shared: true },
  { id: 'c_b', p: 'II', t: 'Deux', r: '', s: '[À DÉVELOPPER]', x: '', full: '', hist: [], notes: [], shared: false },
];

test('export writes title, type and cards as they are, and import brings them back without touching another project', async ({ page, pageUrl, pageErrors }, info) => {
  const alerts = await boot(page, pageUrl);
  await create(page, 'Mon Roman : été');
  // The new project's own save goes first, so that leaving the page does not write it
  // over the cards seeded below.
  await flushSaves(page);
  await expect.poll(() => page.evaluate(() => localStorage.getItem('zemq:ovr:mon-roman-ete.js'))).not.toBeNull();
  await page.evaluate((cards) => localStorage.setItem('zemq:ovr:mon-roman-ete.js', JSON.stringify(cards)), CARDS);
  await page.reload();
  await expect(page.locator('#projTitle')).toHaveText('Mon Roman : été');
  // The title shows as the load begins; the cards once it has read them.
  await expect(page.locator('#list .card')).toHaveCount(CARDS.length);

  const dl = page.waitForEvent('download');
  await projMenu(page, 'Exporter .json');
  const download = await dl;
  expect(download.suggestedFilename()).toBe('mon-roman-ete.json');
  const file = info.outputPath('mon-roman-ete.json');
  await download.saveAs(file);
  const text = readFileSync(file, 'utf8');
  expect(Object.keys(JSON.parse(text))).toEqual(['title', 'type', 'cards']);
  expect(JSON.parse(text)).toEqual({ title: 'Mon Roman : été', type: 'livre', cards: CARDS });
  // Two-space indentation, text written as is, no line break at the end.
  expect(text).toBe(JSON.stringify({ title: 'Mon Roman : été', type: 'livre', cards: CARDS }, null, 2));
  expect(text).toContain('"Mon Roman : été"');
  execFileSync('python3', ['-c', 'import json,sys; json.load(open(sys.argv[1], encoding="utf-8"))', file]);

  // Same project open: the cards are replaced by the same cards, ids and versions kept.
  await page.setInputFiles('#imp', file);
  await expect(toast(page)).toHaveText('projet importé ✓');
  let ls = await store(page);
  expect(json(ls['zemq:ovr:mon-roman-ete.js'])).toEqual(CARDS);
  expect(json(ls['zemq:idx'])).toHaveLength(2);
  await expect(page.locator('#imp')).toHaveValue('');

  // Another project open: a new project named after the file; the open one is left as it was.
  await page.selectOption('#projSel', 'nouveau-projet.js');
  await expect(page.locator('#projTitle')).toHaveText('Nouveau projet');
  // The switch ends with a notice of its own; wait for it so it cannot replace the import's.
  await expect(toast(page)).toHaveText(/version locale|version embarquée/);
  const before = await store(page);
  await page.setInputFiles('#imp', file);
  await expect(toast(page)).toHaveText('nouveau projet importé ✓');
  await expect(page.locator('#projTitle')).toHaveText('Mon Roman : été');
  ls = await store(page);
  expect(ls['zemq:ovr:nouveau-projet.js']).toBe(before['zemq:ovr:nouveau-projet.js']);
  expect(json(ls['zemq:idx']).slice(2)).toEqual([{ name: 'Mon Roman : été', file: 'mon-roman-ete-2.js', type: 'livre' }]);
  expect(ls['zemq:cur']).toBe('mon-roman-ete-2.js');
  expect(json(ls['zemq:ovr:mon-roman-ete-2.js'])).toEqual(CARDS);

  // Importing it again now names the open project: replaced, no third project.
  await page.setInputFiles('#imp', file);
  await expect(toast(page)).toHaveText('projet importé ✓');
  expect(json((await store(page))['zemq:idx'])).toHaveLength(3);
  expect(alerts).toEqual([]);
  expect(pageErrors).toEqual([]);
});

test('a file without a card list is refused with its message and changes nothing', async ({ page, pageUrl }) => {
  const alerts = await boot(page, pageUrl);
  const before = await store(page);
  const cases = [
    ['null', 'Ce fichier ne contient pas de liste de cartouches.'],
    ['42', 'Ce fichier ne contient pas de liste de cartouches.'],
    ['"des cartouches"', 'Ce fichier ne contient pas de liste de cartouches.'],
    ['{"title": "X", "cards": 3}', 'Ce fichier ne contient pas de liste de cartouches.'],
    ['{"title": "X"}', 'Ce fichier ne contient pas de liste de cartouches.'],
    ['{"cards": [', /^JSON illisible : \S/],
    ['', /^JSON illisible : \S/],
  ];
  for (const [text, want] of cases) {
    const n = alerts.length;
    await importFile(page, 'Autre.json', text);
    await expect.poll(() => alerts.length).toBe(n + 1);
    if (typeof want === 'string') expect(alerts[n], text).toBe(want);
    else expect(alerts[n], text).toMatch(want);
  }
  expect(await store(page)).toEqual(before);
  await expect(page.locator('#projTitle')).toHaveText('Nouveau projet');
});

test('the three shapes, the title taken from the file name, and the type as found', async ({ page, pageUrl }) => {
  await boot(page, pageUrl);
  const cases = [
    // file name, text, project title, key, type stored, card titles
    ['Mon roman.json', '[{"t": "A"}, "pas une carte"]', 'Mon roman', 'mon-roman.js', 'libre', ['A', '']],
    ['x.json', '\ufeff\n\n  {"title": "  Beats  ", "type": "scenario", "beats": [{"title": "Acte I"}]}  \n', 'Beats', 'beats.js', 'scenario', ['Acte I']],
    ['y.json', '{"title": "", "type": "", "cards": [{"t": "C"}], "beats": [{"t": "B"}]}', 'y', 'y.js', 'libre', ['C']],
    ['z.v2.json', '{"type": "roman-fleuve", "cards": "non", "beats": [{"t": "B"}]}', 'z.v2', 'z-v2.js', 'roman-fleuve', ['B']],
    ['Vide.json', '{"cards": []}', 'Vide', 'vide.js', 'libre', []],
  ];
  for (const [name, text, title, key, type, titles] of cases) {
    await importFile(page, name, text);
    await expect(page.locator('#projTitle')).toHaveText(title);
    const ls = await store(page);
    expect(json(ls['zemq:idx']).at(-1), name).toEqual({ name: title, file: key, type });
    expect(json(ls['zemq:ovr:' + key]).map((c) => c.t), name).toEqual(titles);
  }
  // A bare list in a file named after the open project replaces its cards; the type stays.
  await page.selectOption('#projSel', 'beats.js');
  // Let the switch finish first: its own notice would replace the import's.
  await expect(page.locator('#projTitle')).toHaveText('Beats');
  await expect(toast(page)).toHaveText('version locale (fichier absent de projets/)');
  await importFile(page, 'Beats.json', '[{"t": "Remplacée", "id": "c_keep"}]');
  await expect(toast(page)).toHaveText('projet importé ✓');
  const ls = await store(page);
  expect(json(ls['zemq:ovr:beats.js']).map((c) => [c.id, c.t])).toEqual([['c_keep', 'Remplacée']]);
  expect(json(ls['zemq:idx']).find((e) => e.file === 'beats.js').type).toBe('scenario');
  expect(json(ls['zemq:idx'])).toHaveLength(6);
});

test('a role that may not change the structure cannot replace the cards or the type', async ({ page, pageUrl }) => {
  for (const role of ['editor', 'viewer']) {
    await boot(page, pageUrl);
    await page.evaluate((r) => localStorage.setItem('zemq:roles', JSON.stringify({ 'nouveau-projet.js': r })), role);
    await page.reload();
    await expect(page.locator('body')).toHaveClass(new RegExp('role-' + role));
    const before = await store(page);
    await importFile(page, 'Nouveau projet.json', '{"title": "Nouveau projet", "type": "scenario", "cards": [{"t": "Intruse"}]}');
    await expect(toast(page)).toHaveText('🔒 structure réservée au propriétaire');
    expect(await store(page), role).toEqual(before);
    await expect(page.locator('body')).not.toHaveClass(/script-type/);
    await expect(page.getByText('Intruse')).toHaveCount(0);
    await page.evaluate(() => localStorage.clear());
  }
});

test('an import that cannot become a new project leaves the open project untouched and says so', async ({ page, pageUrl }) => {
  // Local: storage is full, and no IndexedDB takes the overflow, so neither the list nor
  // the cards of the new project can be kept.
  await page.addInitScript(() => { Object.defineProperty(window, 'indexedDB', { value: undefined, configurable: true }); });
  const alerts = await boot(page, pageUrl);
  await create(page, 'Mon roman');
  await page.evaluate(() => {
    let n = 1 << 20;
    for (let i = 0; n >= 4; ) {
      try { localStorage.setItem('zz-fill-' + i, 'x'.repeat(n)); i++; } catch (_) { n >>= 1; }
    }
  });
  const before = await store(page);
  await importFile(page, 'Autre.json', JSON.stringify({ title: 'Autre', cards: CARDS }));
  await expect.poll(() => alerts).toContain("Import annulé : le nouveau projet n'a pas pu être créé.");
  expect(await store(page)).toEqual(before);
  await expect(page.locator('#projTitle')).toHaveText('Mon roman');
  await expect(page.locator('#projSel option')).toHaveText(['Nouveau projet', 'Mon roman']);
});

test('a cloud import whose project cannot be created keeps the open project', async ({ page, pageUrl }) => {
  await openWithModules(page, pageUrl, { S: 'page/core/state.js', io: 'page/core/jsonio.js' });
  const alerts = [];
  page.on('dialog', (d) => { alerts.push(d.message()); d.accept(); });
  const r = await page.evaluate(async (cards) => {
    const { S } = window.__mod.S;
    Object.assign(S, { CLOUD: true, PROJ_FILE: 'cloud:p1', cloudReady: true, beats: [{ id: 'c_mine', t: 'À moi' }] });
    S.CLOUDPROJ.push({ id: 'p1', nom: 'Mien', role: 'owner', type: 'livre' });
    const ok = await window.__mod.io.importAsNew('Autre', 'livre', cards);
    return { ok, file: S.PROJ_FILE, beats: S.beats, list: S.CLOUDPROJ.length };
  }, CARDS);
  expect(r).toEqual({ ok: false, file: 'cloud:p1', beats: [{ id: 'c_mine', t: 'À moi' }], list: 1 });
  expect(alerts).toEqual(["Import annulé : le nouveau projet n'a pas pu être créé."]);
});

// A book's export of some megabytes, as a revised novel gives it: every field in use,
// three versions and a note a card.
function book(n) {
  const words = (k, seed) => Array.from({ length: k }, (_, i) => ['nuit', 'mer', 'fenêtre', 'lumière', '« voix »', 'a, b ] c', 'x\\"y'][(i * 7 + seed) % 7]).join(' ');
  return Array.from({ length: n }, (_, i) => ({
    id: 'c_' + i, p: 'Partie ' + (1 + (i % 4)), t: 'Chapitre ' + (i + 1), r: 'reg', s: i % 3 ? '[ÉCRIT]' : '[ESQUISSÉ]', x: 'Résumé ' + i,
    full: '<p>' + words(300, i) + '</p>',
    hist: Array.from({ length: 3 }, (_, v) => ({ ts: 1e12 + i * 10 + v, full: '<p>' + words(290, i + v) + '</p>', notes: [] })),
    notes: [{ x: 'Note ' + i, ts: 1e12 + i }], shared: i % 2 === 0,
  }));
}

test('a long book imports a piece at a time: the page answers in between, the cards are the file\'s, a malformed one gets the parser\'s message', async ({ page, pageUrl, pageErrors }, info) => {
  // The second piece of the file is held until the test lets it go.
  await page.addInitScript(() => {
    const read = Blob.prototype.text;
    let calls = 0;
    Blob.prototype.text = function () {
      if (++calls !== 2) return read.call(this);
      window.__held = true;
      return new Promise((resolve) => { window.__release = resolve; }).then(() => read.call(this));
    };
  });
  const alerts = await boot(page, pageUrl);
  await expect(page.locator('#list .card')).toHaveCount(1);
  const cards = book(560);
  const text = JSON.stringify({ title: 'Nouveau projet', type: 'livre', cards }, null, 2);
  // More than one piece of the file.
  expect(text.length).toBeGreaterThan(9 << 19);
  await importFile(page, 'nouveau-projet.json', text);
  await page.waitForFunction(() => window.__held);
  // Mid-import the page still answers a writer: the card clicked opens.
  await page.locator('#list .card').first().click();
  await expect(page.locator('#e_t')).toBeVisible();
  await expect(page.locator('#list .card')).toHaveCount(1);
  await page.evaluate(() => window.__release());
  await expect(toast(page)).toHaveText('projet importé ✓');
  await expect(page.locator('#list .card')).toHaveCount(cards.length);

  // The pile is the file's, to the last version.
  const dl = page.waitForEvent('download');
  await projMenu(page, 'Exporter .json');
  const out = info.outputPath('back.json');
  await (await dl).saveAs(out);
  expect(JSON.parse(readFileSync(out, 'utf8'))).toEqual({ title: 'Nouveau projet', type: 'livre', cards });

  // A comma gone near the end: the message the parser gives for the whole text, nothing changed.
  const at = text.lastIndexOf('},');
  const bad = text.slice(0, at + 1) + text.slice(at + 2);
  const want = await page.evaluate((t) => { try { JSON.parse(t); return null; } catch (e) { return e.message; } }, bad);
  expect(want).toBeTruthy();
  await importFile(page, 'nouveau-projet.json', bad);
  await expect.poll(() => alerts).toEqual(['JSON illisible : ' + want]);
  await expect(page.locator('#list .card')).toHaveCount(cards.length);
  expect(pageErrors).toEqual([]);
});
