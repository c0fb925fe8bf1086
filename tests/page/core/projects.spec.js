// Project creation, the project sheet and deletion, driven through the header's
// project menu of the built page; results are read back from local storage.
import { test, expect, projMenu, flushSaves } from '../lib/fixtures.js';
import { openWithModules } from '../lib/modules.js';

// Texts are asserted in French, the interface's own language.
test.use({ locale: 'fr-FR' });

async function boot(page, pageUrl) {
  await page.goto(pageUrl);
  await page.waitForFunction(() => localStorage.getItem('zemq:cur'));
}

const store = async (page) => (await flushSaves(page), page.evaluate(() => ({ ...localStorage })));
const json = (s) => (s == null ? null : JSON.parse(s));

async function create(page, { name, type, summary, map = false }) {
  await projMenu(page, map ? 'via carte mentale' : 'page blanche');
  await expect(page.locator('#newProjModal')).toHaveClass(/show/);
  await page.fill('#npName', name);
  if (type) await page.selectOption('#npType', type);
  if (summary != null && !map) await page.fill('#npSummary', summary);
  await page.locator('#newProjModal button', { hasText: 'Créer' }).click();
}

// Answers the in-page confirmation and returns its message.
async function answer(page, yes) {
  await expect(page.locator('#confirmModal')).toHaveClass(/show/);
  const msg = await page.locator('#confirmMsg').textContent();
  await page.click(yes ? '#confirmOk' : '#confirmCancel');
  return msg;
}

test('two projects of the same name get distinct keys, each with the first card of its type', async ({ page, pageUrl, pageErrors }) => {
  await boot(page, pageUrl);
  await create(page, { name: 'Mon roman', type: 'livre', summary: 'Un pitch.' });
  await expect(page.locator('#projTitle')).toHaveText('Mon roman');
  await create(page, { name: '  Mon roman ', type: 'theatre', summary: 'Un autre.' });
  await expect(page.locator('#newProjModal')).not.toHaveClass(/show/);

  const ls = await store(page);
  const idx = json(ls['zemq:idx']);
  expect(idx.map((e) => [e.name, e.file, e.type])).toEqual([
    ['Nouveau projet', 'nouveau-projet.js', undefined],
    ['Mon roman', 'mon-roman.js', 'livre'],
    ['Mon roman', 'mon-roman-2.js', 'theatre'],
  ]);
  expect(idx[2].meta).toMatchObject({ summary: 'Un autre.', share_all: false });
  expect(ls['zemq:cur']).toBe('mon-roman-2.js');
  for (const [file, title] of [['mon-roman.js', 'Chapitre 1'], ['mon-roman-2.js', 'Scène 1']]) {
    const cards = json(ls['zemq:ovr:' + file]);
    expect(cards.map((c) => c.t)).toEqual([title]);
    expect(cards[0]).toMatchObject({ p: 'I', s: '[À DÉVELOPPER]' });
  }
  await expect(page.locator('#projSel option')).toHaveText(['Nouveau projet', 'Mon roman', 'Mon roman']);
  expect(await page.locator('#projSel').inputValue()).toBe('mon-roman-2.js');
  expect(pageErrors).toEqual([]);
});

test('a missing title or summary keeps each dialog open with its exact message', async ({ page, pageUrl }) => {
  await boot(page, pageUrl);
  await create(page, { name: 'Mon roman', summary: 'Un pitch.' });
  const before = await store(page);

  // Creation dialog: no final period; nothing is created.
  for (const [name, summary, msg, focus] of [
    ['', 'x', 'Titre requis', 'npName'],
    ['Autre', '   ', 'Résumé requis (il sert de pitch aux éditeurs)', 'npSummary'],
  ]) {
    await projMenu(page, 'page blanche');
    await page.fill('#npName', name);
    await page.fill('#npSummary', summary);
    await page.locator('#newProjModal button', { hasText: 'Créer' }).click();
    await expect(page.locator('#npErr')).toHaveText(msg);
    await expect(page.locator('#npErr')).toBeVisible();
    await expect(page.locator('#' + focus)).toBeFocused();
    await expect(page.locator('#newProjModal')).toHaveClass(/show/);
    await page.locator('#newProjModal .pclose').click();
  }
  expect((await store(page))['zemq:idx']).toBe(before['zemq:idx']);

  // Project sheet: the summary message ends with a period; the sheet is not saved.
  await page.click('#fichesBtn');
  await page.locator('#fichesBtn + .mlist button', { hasText: 'Fiche projet' }).click();
  await expect(page.locator('#projInfoModal')).toHaveClass(/show/);
  await expect(page.locator('#piProjName')).toHaveText('projet local');
  await expect(page.locator('#piSummary')).toHaveValue('Un pitch.');
  for (const [name, summary, msg] of [
    ['  ', 'x', 'Titre requis'],
    ['Mon roman', ' ', 'Résumé requis (il sert de pitch aux éditeurs).'],
  ]) {
    await page.fill('#piName', name);
    await page.fill('#piSummary', summary);
    await page.locator('#projInfoModal button', { hasText: 'Enregistrer' }).click();
    await expect(page.locator('#piMsg')).toHaveText(msg);
    await expect(page.locator('#projInfoModal')).toHaveClass(/show/);
  }
  expect((await store(page))['zemq:idx']).toBe(before['zemq:idx']);
});

test('the sheet renames a local project without changing its key', async ({ page, pageUrl }) => {
  await boot(page, pageUrl);
  await create(page, { name: 'Mon roman', summary: 'Un pitch.' });
  await page.click('#fichesBtn');
  await page.locator('#fichesBtn + .mlist button', { hasText: 'Fiche projet' }).click();
  await page.fill('#piName', 'Le Grand Roman');
  await page.fill('#piGenre', ' polar ');
  await page.fill('#piPhone', '0102');
  await page.locator('#projInfoModal button', { hasText: 'Enregistrer' }).click();
  await expect(page.locator('#projInfoModal')).not.toHaveClass(/show/);
  await expect(page.locator('#flashToast')).toHaveText('fiche projet enregistrée · titre mis à jour ✓');
  await expect(page.locator('#projTitle')).toHaveText('Le Grand Roman');
  await expect(page).toHaveTitle('Le Grand Roman — Vellora');
  await expect(page.locator('#projSel option:checked')).toHaveText('Le Grand Roman');
  const ls = await store(page);
  const e = json(ls['zemq:idx']).find((x) => x.file === 'mon-roman.js');
  expect(e).toMatchObject({ name: 'Le Grand Roman', meta: { genre: 'polar', phone: '0102', summary: 'Un pitch.' } });
  expect(ls['zemq:cur']).toBe('mon-roman.js');
  expect(ls['zemq:phone']).toBe('0102');

  // The next creation dialog starts from the remembered telephone, with empty title and summary.
  await projMenu(page, 'page blanche');
  await expect(page.locator('#npPhone')).toHaveValue('0102');
  await expect(page.locator('#npName')).toHaveValue('');
  await expect(page.locator('#npType')).toHaveValue('livre');
  await expect(page.locator('#npType option').first()).toHaveText('Roman / Livre — « Partie »');
});

test('the mind-map road needs no summary and starts with an empty pile', async ({ page, pageUrl }) => {
  await boot(page, pageUrl);
  await projMenu(page, 'via carte mentale');
  await expect(page.locator('#npTitle')).toHaveText('Nouveau projet — carte mentale');
  await expect(page.locator('#npFiche')).toBeHidden();
  await expect(page.locator('#npFicheNote')).toBeVisible();
  await page.fill('#npName', 'Carte');
  await page.press('#npName', 'Enter');
  await expect(page.locator('#projTitle')).toHaveText('Carte');
  const ls = await store(page);
  expect(json(ls['zemq:ovr:carte.js'])).toEqual([]);
  // The map opens over the workspace; kept for later, it gives the header back.
  await expect(page.locator('#mapModal')).toHaveClass(/mm-on/);
  await page.click('#mmLater');
  // The blank road afterwards shows the sheet again.
  await projMenu(page, 'page blanche');
  await expect(page.locator('#npTitle')).toHaveText('Nouveau projet');
  await expect(page.locator('#npFiche')).toBeVisible();
});

test('deleting projects: the export offer, the next project, and the only one replaced by a new one', async ({ page, pageUrl }) => {
  await boot(page, pageUrl);
  await create(page, { name: 'Mon roman', summary: 'Un pitch.' });

  // Refused confirmation: nothing happens.
  await projMenu(page, 'Supprimer le projet');
  expect(await answer(page, false)).toBe('Supprimer le projet « Mon roman » ?\n\n⚠ Irréversible : cartouches et historique perdus.');
  expect(json((await store(page))['zemq:idx'])).toHaveLength(2);

  // Accepted, with the export: the backup downloads, then the first remaining project opens.
  await projMenu(page, 'Supprimer le projet');
  await answer(page, true);
  const download = page.waitForEvent('download');
  expect(await answer(page, true)).toBe('Exporter le projet en .json avant de le supprimer ? (sauvegarde de sécurité)');
  expect((await download).suggestedFilename()).toBe('mon-roman.json');
  await expect(page.locator('#projTitle')).toHaveText('Nouveau projet');
  let ls = await store(page);
  expect(json(ls['zemq:idx']).map((e) => e.file)).toEqual(['nouveau-projet.js']);
  expect(ls['zemq:cur']).toBe('nouveau-projet.js');
  expect(ls['zemq:ovr:mon-roman.js']).toBeUndefined();

  // The only project: one new default project with one card.
  await projMenu(page, 'Supprimer le projet');
  await answer(page, true);
  await answer(page, false);
  await expect(page.locator('#flashToast')).toHaveText('projet supprimé');
  ls = await store(page);
  expect(json(ls['zemq:idx'])).toEqual([{ name: 'Nouveau projet', file: 'nouveau-projet.js', type: 'libre' }]);
  expect(ls['zemq:cur']).toBe('nouveau-projet.js');
  expect(json(ls['zemq:ovr:nouveau-projet.js']).map((c) => c.t)).toEqual(['Nouvelle cartouche']);
  await expect(page.locator('#projSel option')).toHaveText(['Nouveau projet']);
});

test('a deleted project leaves no records behind for a new project of the same name', async ({ page, pageUrl }) => {
  await boot(page, pageUrl);
  await create(page, { name: 'Mon roman', summary: 'Un pitch.' });
  // Sheets, montages, notes and view choices of the project, and records of other keys.
  await page.evaluate(() => {
    for (const rec of ['montages', 'chars', 'objs', 'timeline', 'notes2', 'archive', 'mtprimary', 'uat'])
      localStorage.setItem(`zemq:${rec}:mon-roman.js`, '["old"]');
    localStorage.setItem('zemq:montages:mon-roman.js.bak', 'keep');
    localStorage.setItem('zemq:montages:autre-mon-roman.js', 'keep');
    localStorage.setItem('zemq:montages:disk:mon-roman.js', 'keep');
  });
  await projMenu(page, 'Supprimer le projet');
  await answer(page, true);
  await answer(page, false);
  await expect(page.locator('#projTitle')).toHaveText('Nouveau projet');
  let keys = Object.keys(await store(page));
  expect(keys.filter((k) => k.includes('mon-roman')).sort()).toEqual([
    'zemq:montages:autre-mon-roman.js', 'zemq:montages:disk:mon-roman.js', 'zemq:montages:mon-roman.js.bak',
  ]);

  await create(page, { name: 'Mon roman', summary: 'De nouveau.' });
  const ls = await store(page);
  expect(ls['zemq:cur']).toBe('mon-roman.js');
  keys = Object.keys(ls).filter((k) => /^zemq:[^:]+:mon-roman\.js$/.test(k));
  // The new project's own pile, and the time of its first save.
  expect(keys.sort()).toEqual(['zemq:ovr:mon-roman.js', 'zemq:uat:mon-roman.js']);
});

test('cloud projects: the sheet and deletion are the owner\'s, and a failed request changes nothing', async ({ page, pageUrl }) => {
  // The page's modules in one bundle, signed in by hand; the service is unreachable.
  await openWithModules(page, pageUrl, { S: 'page/core/state.js', pj: 'page/core/projects.js', kit: 'page/core/kit.js' });
  await page.evaluate(() => {
    const { S } = window.__mod.S;
    window.__mod.kit.initKit();
    Object.assign(S, { CLOUD: true, PROJ_FILE: 'cloud:p1', cloudReady: true, PROJ_META: { summary: 'Pitch' } });
    S.CLOUDPROJ.push({ id: 'p1', nom: 'Partagé', role: 'editor', type: 'livre' });
  });
  const toast = page.locator('#flashToast');
  const fields = ['#piName', '#piAuthor', '#piSummary', '#piGenre', '#piEmail', '#piPhone', '#piCatalogue'];

  // Not the owner: read-only sheet, saving and deleting refused with their reasons.
  await page.evaluate(() => window.__mod.pj.openProjInfo());
  await expect(page.locator('#piProjName')).toHaveText('projet cloud');
  await expect(page.locator('#piName')).toHaveValue('Partagé');
  for (const f of fields) await expect(page.locator(f)).toBeDisabled();
  await expect(page.locator('#piCatHint')).toHaveText('Seul le propriétaire peut modifier la fiche.');
  await expect(page.locator('#piSave')).toBeHidden();
  await page.evaluate(() => window.__mod.pj.saveProjInfo());
  await expect(toast).toHaveText('🔒 propriétaire requis');
  await page.evaluate(() => window.__mod.pj.delProject());
  await expect(toast).toHaveText('🔒 seul le propriétaire peut supprimer ce projet');
  await expect(page.locator('#confirmModal')).not.toHaveClass(/show/);

  // The owner: the failed sheet update keeps the dialog open with the error; the failed
  // deletion only says so.
  await page.evaluate(() => { window.__mod.S.S.CLOUDPROJ[0].role = 'owner'; window.__mod.pj.openProjInfo(); });
  for (const f of fields) await expect(page.locator(f)).toBeEnabled();
  await expect(page.locator('#piSave')).toBeVisible();
  await page.fill('#piName', 'Renommé');
  await page.click('#piSave');
  // The service cannot be reached: the web view's own message.
  await expect(page.locator('#piMsg')).toHaveText('Failed to fetch');
  await expect(page.locator('#piMsg')).toHaveClass(/warn/);
  await expect(page.locator('#projInfoModal')).toHaveClass(/show/);
  await page.locator('#projInfoModal button', { hasText: 'Annuler' }).click();
  await expect(page.locator('#projInfoModal')).not.toHaveClass(/show/);

  const del = page.evaluate(() => window.__mod.pj.delProject());
  expect(await answer(page, true)).toBe('Supprimer définitivement le projet « Partagé » ?\n\n'
    + "⚠ Irréversible : toutes les cartouches et l'historique seront perdus pour tous les collaborateurs.");
  await answer(page, false);
  await del;
  await expect(toast).toHaveText('suppression impossible');
  expect(await page.evaluate(() => {
    const { S } = window.__mod.S;
    return [S.PROJ_FILE, S.CLOUDPROJ.map((p) => p.nom)];
  })).toEqual(['cloud:p1', ['Partagé']]);
});

test('a folder project is closed, not deleted: its file stays and the user is told before', async ({ page, pageUrl }) => {
  await openWithModules(page, pageUrl, { S: 'page/core/state.js', pj: 'page/core/projects.js', kit: 'page/core/kit.js' });
  await page.evaluate(() => {
    const { S } = window.__mod.S;
    window.__mod.kit.initKit();
    localStorage.setItem('zemq:ovr:disk:mon-roman.vellora.json', '[]');
    localStorage.setItem('zemq:ovr:mon-roman.js', '[{"id":"c_1","t":"Un"}]');
    Object.assign(S, { PROJ_FILE: 'disk:mon-roman.vellora.json', _dsOpenName: 'Mon roman', _dsOpenFile: 'mon-roman.vellora.json' });
    S.PROJ_LIST = [{ name: 'Mon roman', file: 'mon-roman.js', type: 'livre' }];
  });
  const del = page.evaluate(() => window.__mod.pj.delProject());
  expect(await answer(page, true)).toBe('Retirer le projet « Mon roman » de l\'atelier ?\n\n'
    + 'Le fichier « mon-roman.vellora.json » reste dans ton dossier de projets : efface-le toi-même si tu n\'en veux plus.');
  await answer(page, false);
  await del;
  await page.waitForFunction(() => window.__mod.S.S.beats.some((c) => c.id === 'c_1'));
  const r = await page.evaluate(() => [window.__mod.S.S.PROJ_FILE, { ...localStorage }]);
  expect(r[0]).toBe('mon-roman.js');
  expect(r[1]['zemq:ovr:disk:mon-roman.vellora.json']).toBeUndefined();
  expect(r[1]['zemq:ovr:mon-roman.js']).toBe('[{"id":"c_1","t":"Un"}]');
});
