// The mind-map assistant of the built page, driven like a writer: a project drafted as a
// map on the stage (pointer drags, Shift to re-attach, add, delete, status, rename), the
// stack preview reordered by drag and drop, the map stored with the project and the
// deployment as the pile.
import { test, expect, projMenu, flushSaves, seed, skipWelcome, aTask } from '../lib/fixtures.js';
import { withFolderFile } from '../lib/bridge.js';

// Runs the page's clock past the delays a load or a deployment schedules (a map
// reopened 140 ms after a load, the project sheet 160 ms after a deployment): what they
// would do is done when this returns. The clock is installed before the page loads.
async function pastDelays(page) {
  await page.clock.runFor(400);
  await aTask(page);
}

test.use({ locale: 'fr-FR', viewport: { width: 1600, height: 1200 } });
test.describe.configure({ timeout: 60_000 });

const json = (s) => (s == null ? null : JSON.parse(s));
const toast = (page) => page.locator('#flashToast');

async function boot(page, pageUrl) {
  await skipWelcome({ page });
  await page.goto(pageUrl);
  await page.waitForFunction(() => localStorage.getItem('zemq:cur'));
}

async function createMap(page, name, type = 'livre') {
  await projMenu(page, 'via carte mentale');
  await page.fill('#npName', name);
  await page.selectOption('#npType', type);
  await page.locator('#newProjModal button', { hasText: 'Créer' }).click();
  await expect(page.locator('#mapModal')).toHaveClass(/mm-on/);
}

// The stored map of a local project, as the project index holds it.
const storedMap = (page, file) => page.evaluate((f) => {
  const e = JSON.parse(localStorage.getItem('zemq:idx') || '[]').find((p) => p && p.file === f);
  return e && e.meta ? e.meta.mindmap : undefined;
}, file);
const byTitle = (map, t) => map.nodes.find((n) => n.title === t);

const box = (page, title) => page.locator('#mmStage .mm-node').filter({
  has: page.locator('.tt', { hasText: new RegExp('^' + title.replace(/[()]/g, '\\$&') + '$') }),
});
const preview = (page) => page.locator('#mmList > .mm-sh, #mmList > .mm-row').evaluateAll((els) =>
  els.map((e) => (e.classList.contains('mm-sh') ? '# ' + e.textContent.replace(/^⠿ \S+ /, '') : e.querySelector('.n').textContent + ' ' + e.querySelector('.t').textContent)));

async function press(page, title, act) {
  await box(page, title).locator(`[data-a="${act}"]`).click();
}

async function rename(page, from, to) {
  const tt = box(page, from).locator('.tt');
  await tt.dblclick();
  await expect(tt).toBeFocused();
  // The whole title is selected at the next turn; typing then replaces it.
  await expect.poll(() => page.evaluate(() => getSelection().toString())).toBe(from);
  await page.keyboard.type(to);
  await page.keyboard.press('Enter');
  await expect(page.locator('#mmStage .tt.editing')).toHaveCount(0);
  if (to.trim()) await expect(box(page, to.trim())).toHaveCount(1);
}

// Drags a box by its kind label so that its top-left corner lands at (x, y) on the stage,
// holding Shift when asked; waits for the box to be there before releasing.
async function dragTo(page, title, x, y, { shift = false, check } = {}) {
  const k = box(page, title).locator('.k');
  const b = await k.boundingBox();
  const st = await page.locator('#mmStage').boundingBox();
  const n = await box(page, title).boundingBox();
  const gx = b.x + 10, gy = b.y + b.height / 2;
  await page.mouse.move(gx, gy);
  await page.mouse.down();
  if (shift) await page.keyboard.down('Shift');
  await page.mouse.move(st.x + x + (gx - n.x), st.y + y + (gy - n.y), { steps: 8 });
  await expect.poll(async () => {
    const r = await box(page, title).boundingBox();
    return [Math.round(r.x - st.x), Math.round(r.y - st.y)];
  }).toEqual([x, y]);
  if (check) await check();
  await page.mouse.up();
  if (shift) await page.keyboard.up('Shift');
}

test('a book drafted as a map: seed, sections and cards, Shift re-attach, rename, reload, preview, deploy', async ({ page, pageUrl, pageErrors }, info) => {
  await boot(page, pageUrl);
  await createMap(page, 'Mon roman');
  await expect(page.locator('#mmTitle')).toHaveText('Partie → Chapitre · Mon roman');

  // The seed: the project, section "I" and its first card, joined by two straight links.
  await expect(page.locator('#mmStage .mm-node .tt')).toHaveText(['Mon roman', 'I', 'Chapitre 1']);
  await expect(page.locator('#mmLinks path')).toHaveAttribute('d', 'M260 496 C310 496 310 496 360 496 M550 496 C610 496 610 496 670 496');
  await expect(page.locator('#mmCount')).toHaveText('(1)');
  let map = await storedMap(page, 'mon-roman.js');
  expect(map.deployed).toBe(false);
  expect(map.nodes.map((n) => [n.type, n.title, n.status, n.x, n.y])).toEqual([
    ['root', 'Mon roman', null, 70, 470], ['section', 'I', null, 360, 470], ['card', 'Chapitre 1', '[À AJOUTER]', 670, 470]]);
  expect(map.nodes[0]).toEqual({ id: 'root', type: 'root', title: 'Mon roman', status: null, x: 70, y: 470, parentId: null });
  expect(map.nodes[1].id).toMatch(/^m[0-9a-z]+\d+$/);

  // Two sections from the root, two cards in "I", two in "2", one in "3".
  await press(page, 'Mon roman', 'add');
  await press(page, 'Mon roman', 'add');
  await expect(page.locator('#mmStage .mm-node.section .tt')).toHaveText(['I', '2', '3']);
  await press(page, 'I', 'add');
  await rename(page, 'Chapitre (à nommer)', 'Brume');
  await press(page, 'I', 'add');
  await rename(page, 'Chapitre (à nommer)', 'Col');
  await press(page, '2', 'add');
  await rename(page, 'Chapitre (à nommer)', 'Dune');
  await press(page, '2', 'add');
  await rename(page, 'Chapitre (à nommer)', 'Écume');
  await press(page, '3', 'add');
  await rename(page, 'Chapitre (à nommer)', 'Fjord');
  await rename(page, '2', 'Deux');
  map = await storedMap(page, 'mon-roman.js');
  expect(['I', 'Deux', '3', 'Chapitre 1', 'Brume', 'Col', 'Dune', 'Écume', 'Fjord'].map((t) => [t, byTitle(map, t).x, byTitle(map, t).y])).toEqual([
    ['I', 360, 470], ['Deux', 360, 620], ['3', 360, 770],
    ['Chapitre 1', 670, 470], ['Brume', 670, 560], ['Col', 670, 650], ['Dune', 670, 620], ['Écume', 670, 710], ['Fjord', 670, 770]]);
  await expect(page.locator('#mmCount')).toHaveText('(6)');

  // Without Shift a card dragged onto another section only moves.
  await dragTo(page, 'Fjord', 560, 800);
  await expect.poll(async () => byTitle(await storedMap(page, 'mon-roman.js'), 'Fjord').x).toBe(560);
  map = await storedMap(page, 'mon-roman.js');
  expect(byTitle(map, 'Fjord').parentId).toBe(byTitle(map, '3').id);
  await dragTo(page, 'Dune', 380, 480);
  map = await storedMap(page, 'mon-roman.js');
  expect(byTitle(map, 'Dune').parentId).toBe(byTitle(map, 'Deux').id);
  await dragTo(page, 'Dune', 670, 600);

  // With Shift, "Écume" over section "I" shows the target and is attached on release.
  await dragTo(page, 'Écume', 380, 480, {
    shift: true,
    check: async () => {
      await expect(box(page, 'I')).toHaveClass(/\bdrop\b/);
      await expect(box(page, 'I').locator('.mm-cap')).toHaveText('⤵ rattacher');
      await page.screenshot({ path: info.outputPath('stage-reattach.png') });
    },
  });
  await expect(toast(page)).toHaveText('« Écume » rattachée à Partie I');
  await expect(page.locator('#mmStage .mm-node.drop')).toHaveCount(0);
  map = await storedMap(page, 'mon-roman.js');
  expect(byTitle(map, 'Écume')).toMatchObject({ parentId: byTitle(map, 'I').id, x: 670, y: 480 });
  await expect.poll(() => preview(page)).toEqual(['# I', '1 Chapitre 1', '2 Écume', '3 Brume', '4 Col', '# Deux', '5 Dune', '# 3', '6 Fjord']);

  // A rename whose text arrives with markup keeps the text only; a blank one keeps the title.
  const tt = box(page, 'Col').locator('.tt');
  await tt.dblclick();
  await expect(tt).toBeFocused();
  await expect.poll(() => page.evaluate(() => getSelection().toString())).toBe('Col');
  await page.evaluate(() => {
    const dt = new DataTransfer();
    dt.setData('text/html', '<b>Col</b> <img src=x onerror="window.__pwned=1">du <i>Nord</i>');
    dt.setData('text/plain', 'Col du\nNord');
    document.activeElement.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
    // Markup that reaches the title anyway (a drop, an engine without plain-text editing).
    document.execCommand('insertHTML', false, ' <b>glacé</b>');
  });
  await page.keyboard.press('Enter');
  await expect(box(page, 'Col du Nord glacé')).toHaveCount(1);
  await rename(page, 'Brume', ' ');
  await expect(box(page, 'Brume')).toHaveCount(1);
  map = await storedMap(page, 'mon-roman.js');
  expect(byTitle(map, 'Col du Nord glacé')).toBeTruthy();
  expect(await page.evaluate(() => window.__pwned)).toBeUndefined();
  await page.locator('#mmWrap').evaluate((w) => w.scrollTo(0, 0));
  await page.screenshot({ path: info.outputPath('stage.png') });

  // Kept for later: the draft hint replaces the list; a reload reopens the map.
  await page.click('#mmLater');
  await expect(page.locator('#mapModal')).not.toHaveClass(/mm-on/);
  await expect(page.locator('#mmDraftHint')).toBeVisible();
  await expect(page.locator('#mmDraftHint')).toContainText('Ce projet se structure avec la carte mentale');
  await expect(page.locator('#list')).toBeHidden();
  await expect(page.locator('#projSel option', { hasText: 'Mon roman' })).toHaveText('Mon roman · 🧭');
  await page.reload();
  await expect(page.locator('#mapModal')).toHaveClass(/mm-on/);
  await expect.poll(() => preview(page)).toEqual(['# I', '1 Chapitre 1', '2 Écume', '3 Brume', '4 Col du Nord glacé', '# Deux', '5 Dune', '# 3', '6 Fjord']);
  await page.click('#mmLater');
  await page.click('#mmDraftOpen');
  await expect(page.locator('#mapModal')).toHaveClass(/mm-on/);

  // The stack preview: "Col du Nord glacé" dropped just above "Écume"; section "3" above "Deux".
  const row = (t) => page.locator('#mmList .mm-row', { hasText: t });
  await row('Col du Nord glacé').dragTo(row('Écume'), { targetPosition: { x: 20, y: 2 } });
  await expect.poll(() => preview(page)).toEqual(['# I', '1 Chapitre 1', '2 Col du Nord glacé', '3 Écume', '4 Brume', '# Deux', '5 Dune', '# 3', '6 Fjord']);
  map = await storedMap(page, 'mon-roman.js');
  expect(byTitle(map, 'Col du Nord glacé').y).toBe(475);
  const head = (t) => page.locator('#mmList .mm-sh', { hasText: new RegExp(' ' + t + '$') });
  await head('3').dragTo(head('Deux'), { targetPosition: { x: 20, y: 2 } });
  await expect.poll(() => preview(page)).toEqual(['# I', '1 Chapitre 1', '2 Col du Nord glacé', '3 Écume', '4 Brume', '# 3', '5 Fjord', '# Deux', '6 Dune']);
  map = await storedMap(page, 'mon-roman.js');
  expect(byTitle(map, '3').y).toBe(545);
  expect(byTitle(map, 'Fjord').y).toBe(800); // a section's cards stay where they were
  // Accents follow plan order: "3" now takes the second colour, its card with it.
  await expect(box(page, '3')).toHaveAttribute('style', /--_a:var\(--warn\)/);
  await expect(box(page, 'Fjord')).toHaveAttribute('style', /--_a:var\(--warn\)/);

  // Deployment: the question lists the plan; the pile follows the preview, each card once.
  await page.click('#mmDeploy');
  await expect(page.locator('#confirmModal')).toHaveClass(/show/);
  expect(await page.locator('#confirmMsg').textContent()).toBe('Déployer cette structure dans la pile ?\n'
    + '\nPartie I\n  • Chapitre 1\n  • Col du Nord glacé\n  • Écume\n  • Brume\n\nPartie 3\n  • Fjord\n\nPartie Deux\n  • Dune\n'
    + '\n⚠ Remplace le contenu actuel du projet. Après déploiement, la carte est retirée.');
  await page.click('#confirmOk');
  await expect(page.locator('#mapModal')).not.toHaveClass(/mm-on/);
  await expect(toast(page)).toHaveText('Structure déployée dans la pile ✓ — la carte est retirée.');
  // No summary was asked at creation: the project sheet opens for it.
  await expect(page.locator('#projInfoModal')).toHaveClass(/show/);
  await page.locator('#projInfoModal [data-act="close"]').first().click();
  await flushSaves(page);
  const pile = json(await page.evaluate(() => localStorage.getItem('zemq:ovr:mon-roman.js')));
  expect(pile.map((c) => [c.p, c.t, c.s])).toEqual([
    ['I', 'Chapitre 1', '[À AJOUTER]'], ['I', 'Col du Nord glacé', '[À AJOUTER]'], ['I', 'Écume', '[À AJOUTER]'], ['I', 'Brume', '[À AJOUTER]'],
    ['3', 'Fjord', '[À AJOUTER]'], ['Deux', 'Dune', '[À AJOUTER]']]);
  expect(new Set(pile.map((c) => c.id)).size).toBe(6);
  expect(pile[0]).toMatchObject({ r: '', x: '', full: '', hist: [], notes: [] });
  await expect(page.locator('#list .card')).toHaveCount(6);
  await expect(page.locator('#mmDraftHint')).toBeHidden();
  await expect(page.locator('#projSel option', { hasText: 'Mon roman' })).toHaveText('Mon roman');
  map = await storedMap(page, 'mon-roman.js');
  expect(map.deployed).toBe(true);
  expect(map.nodes).toHaveLength(10);

  // Deployed maps are not offered again.
  await page.clock.install();
  await page.reload();
  await expect(page.locator('#list .card')).toHaveCount(6);
  await pastDelays(page);
  await expect(page.locator('#mapModal')).not.toHaveClass(/mm-on/);
  await expect(page.locator('#mmDraftHint')).toBeHidden();
  expect(pageErrors).toEqual([]);
});

test('deleting, statuses and added sections: the questions, floating cards and their return', async ({ page, pageUrl, pageErrors }) => {
  await boot(page, pageUrl);
  await createMap(page, 'Recueil', 'poesie');
  await expect(page.locator('#mmTitle')).toHaveText('Section → Poème · Recueil');

  // The status chip cycles through the four statuses.
  const chip = box(page, 'Poème 1').locator('.mm-chip');
  await expect(chip).toHaveText('À AJOUTER');
  for (const s of ['ÉCRIT', 'ESQUISSÉ', 'À DÉVELOPPER', 'À AJOUTER', 'ÉCRIT']) {
    await chip.click();
    await expect(box(page, 'Poème 1').locator('.mm-chip')).toHaveText(s);
  }
  await press(page, 'I', 'add');
  await expect(box(page, 'Poème (à nommer)')).toHaveCount(1);
  for (let i = 0; i < 6; i++) await press(page, 'Recueil', 'add');
  await expect(page.locator('#mmStage .mm-node.section .tt')).toHaveText(['I', '2', '3', '4', '5', '6', '7']);
  // The seventh section takes the first accent again.
  await expect(box(page, '7')).toHaveAttribute('style', /--_a:var\(--lime2\)/);
  await expect(box(page, '2')).toHaveAttribute('style', /--_a:var\(--warn\)/);
  // Sections without cards go at once; a new one is numbered after those left.
  await press(page, '2', 'del');
  await expect(page.locator('#confirmModal')).not.toHaveClass(/show/);
  for (const t of ['7', '6', '5', '4']) await press(page, t, 'del');
  await press(page, 'Recueil', 'add');
  await expect(page.locator('#mmStage .mm-node.section .tt')).toHaveText(['I', '3', '3']);
  await box(page, '3').last().locator('[data-a="del"]').click();
  await expect(page.locator('#mmStage .mm-node.section .tt')).toHaveText(['I', '3']);
  await expect(box(page, 'Recueil')).toHaveClass(/\bsel\b/);

  // A section with cards asks; Escape detaches its cards, which float without number or link.
  await press(page, 'I', 'del');
  await expect(page.locator('#confirmModal')).toHaveClass(/show/);
  expect(await page.locator('#confirmMsg').textContent()).toBe('Supprimer aussi les cartes de cette section ?\n\nOK : tout supprimer.\n'
    + 'Annuler : détacher les cartes (elles restent flottantes, à rattacher).');
  await page.keyboard.press('Escape');
  await expect(page.locator('#mmStage .mm-node.section .tt')).toHaveText(['3']);
  await expect(page.locator('#mmStage .mm-node.card')).toHaveCount(2);
  await expect(page.locator('#mmStage .mm-node.card .mm-ord')).toHaveCount(0);
  await expect(box(page, 'Poème 1')).toHaveAttribute('style', /--_a:var\(--lime\)/);
  await expect(page.locator('#mmLinks path')).toHaveAttribute('d', /^M\S+ \S+ C[^M]*$/); // the one link left: root → "3"
  await expect(page.locator('#mmCount')).toHaveText('(0)');
  await expect.poll(() => preview(page)).toEqual(['# 3']);
  let map = await storedMap(page, 'recueil.js');
  expect(byTitle(map, 'Poème 1')).toMatchObject({ parentId: null, status: '[ÉCRIT]', x: 670, y: 470 });
  // Deploying sections without cards is refused.
  await page.click('#mmDeploy');
  await expect(toast(page)).toHaveText('Ajoute au moins une cartouche.');
  await expect(page.locator('#confirmModal')).not.toHaveClass(/show/);

  // Shift brings a floating card back under a section.
  const s3 = byTitle(map, '3');
  await dragTo(page, 'Poème 1', s3.x, s3.y + 10, { shift: true, check: () => expect(box(page, '3')).toHaveClass(/\bdrop\b/) });
  await expect(toast(page)).toHaveText('« Poème 1 » rattachée à Section 3');
  map = await storedMap(page, 'recueil.js');
  expect(byTitle(map, 'Poème 1')).toMatchObject({ parentId: s3.id, x: s3.x + 310, y: s3.y + 10 });
  await expect.poll(() => preview(page)).toEqual(['# 3', '1 Poème 1']);
  // A drag never leaves the stage's top-left: positions stay at 0 or more.
  const b = await box(page, 'Poème (à nommer)').locator('.k').boundingBox();
  await page.mouse.move(b.x + 5, b.y + 5);
  await page.mouse.down();
  await page.mouse.move(2, 2, { steps: 6 });
  await expect.poll(async () => {
    const n = byTitle(await storedMap(page, 'recueil.js'), 'Poème (à nommer)');
    return [n.x, n.y];
  }).toEqual([0, 0]);
  await page.mouse.up();

  // OK on the question removes the section and its cards.
  await press(page, '3', 'del');
  await page.click('#confirmOk');
  await expect(page.locator('#mmStage .mm-node .tt')).toHaveText(['Recueil', 'Poème (à nommer)']);
  await expect(page.locator('#mmList .mm-empty')).toHaveText('Carte vide.');
  expect(pageErrors).toEqual([]);
});

const ENTRY = (file, name, meta, type = 'livre') => ({ name, file, type, meta });

test('a stored map from elsewhere is put right on opening; a project load closes the map and never writes it into the other project', async ({ page, pageUrl, pageErrors }) => {
  await skipWelcome({ page });
  await page.clock.install();
  const odd = {
    deployed: 0,
    nodes: [
      null, 'x', { type: 'nuage', id: 'n1', title: 'ignoré' },
      { type: 'section', id: 's1', title: 'Acte A', x: '400', y: '100', parentId: 'c1' },
      { type: 'card', id: 'c1', parentId: 's1', title: 'Un', x: '700', y: '100', status: '[ÉCRIT]', extra: 1 },
      { type: 'card', id: 'c2', parentId: 'perdue', title: 'Perdue', x: -40, y: 'abc' },
      { type: 'card', id: 'c1', parentId: 's1', title: 'Deux <img src=x onerror="window.__pwned=1">', x: 700, y: 190, status: null },
      { type: 'section', id: 'root', title: 'B', x: 400, y: 300 },
    ],
  };
  await seed(page, {
    'zemq:idx': [ENTRY('carte.js', 'Carte', { mindmap: odd }), ENTRY('autre.js', 'Autre', { summary: 'Déjà écrit.' })],
    'zemq:cur': 'carte.js', 'zemq:ovr:carte.js': [], 'zemq:ovr:autre.js': [{ id: 'a1', p: 'I', t: 'Existante', s: '[ÉCRIT]' }],
  });
  await page.goto(pageUrl);
  await expect(page.locator('#mapModal')).toHaveClass(/mm-on/);
  await expect(page.locator('#mmStage .mm-node .tt')).toHaveText(['Carte', 'Acte A', 'Un', 'Perdue', 'Deux <img src=x onerror="window.__pwned=1">', 'B']);
  await expect.poll(() => preview(page)).toEqual(['# Acte A', '1 Un', '2 Deux <img src=x onerror="window.__pwned=1">', '# B']);
  await expect(box(page, 'Perdue').locator('.mm-ord')).toHaveCount(0);
  const map = await storedMap(page, 'carte.js');
  expect(map.deployed).toBe(false);
  expect(map.nodes[0]).toEqual({ id: 'root', type: 'root', title: 'Carte', status: null, x: 70, y: 470, parentId: null });
  const rest = map.nodes.slice(1);
  expect(rest.map((n) => [n.type, n.title, n.x, n.y, n.status])).toEqual([
    ['section', 'Acte A', 400, 100, null], ['card', 'Un', 700, 100, '[ÉCRIT]'], ['card', 'Perdue', 0, 0, null],
    ['card', 'Deux <img src=x onerror="window.__pwned=1">', 700, 190, null], ['section', 'B', 400, 300, null]]);
  expect(rest.map((n) => n.parentId)).toEqual(['root', 's1', null, 's1', 'root']);
  expect(new Set(map.nodes.map((n) => n.id)).size).toBe(6);
  expect(Object.keys(rest[1]).sort()).toEqual(['id', 'parentId', 'status', 'title', 'type', 'x', 'y']);
  expect(await page.evaluate(() => window.__pwned)).toBeUndefined();

  // A load of another project while the map is open closes it; the other project is untouched.
  await page.selectOption('#projSel', 'autre.js');
  await expect(page.locator('#mapModal')).not.toHaveClass(/mm-on/);
  await expect(page.locator('#list .card')).toHaveCount(1);
  await expect(page.locator('#mmDraftHint')).toBeHidden();
  await pastDelays(page);
  let idx = json(await page.evaluate(() => localStorage.getItem('zemq:idx')));
  expect(idx[1].meta).toEqual({ summary: 'Déjà écrit.' });
  // Back on the draft, the map comes back by itself, from its own project.
  await page.selectOption('#projSel', 'carte.js');
  await expect(page.locator('#mapModal')).toHaveClass(/mm-on/);
  await expect(page.locator('#mmStage .mm-node')).toHaveCount(6);

  // A load while the deployment question is open: answering yes deploys nothing anywhere.
  await page.click('#mmDeploy');
  await expect(page.locator('#confirmModal')).toHaveClass(/show/);
  await page.selectOption('#projSel', 'autre.js');
  await expect(page.locator('#list .card')).toHaveCount(1);
  await page.click('#confirmOk');
  await expect(page.locator('#confirmModal')).not.toHaveClass(/show/);
  await pastDelays(page);
  await flushSaves(page);
  idx = json(await page.evaluate(() => localStorage.getItem('zemq:idx')));
  expect(idx[1].meta).toEqual({ summary: 'Déjà écrit.' });
  expect(idx[0].meta.mindmap.deployed).toBe(false);
  expect(json(await page.evaluate(() => localStorage.getItem('zemq:ovr:autre.js'))).map((c) => c.t)).toEqual(['Existante']);
  expect(json(await page.evaluate(() => localStorage.getItem('zemq:ovr:carte.js')))).toEqual([]);
  await expect(page.locator('#mapModal')).not.toHaveClass(/mm-on/);

  // A stored map with no node opens as a fresh seed, stored at once.
  await page.evaluate(() => {
    const idx = JSON.parse(localStorage.getItem('zemq:idx'));
    idx[0].meta.mindmap = { nodes: [], deployed: false };
    localStorage.setItem('zemq:idx', JSON.stringify(idx));
    localStorage.setItem('zemq:cur', 'carte.js');
  });
  await page.reload();
  await expect(page.locator('#mapModal')).toHaveClass(/mm-on/);
  await expect(page.locator('#mmStage .mm-node .tt')).toHaveText(['Carte', 'I', 'Chapitre 1']);
  expect((await storedMap(page, 'carte.js')).nodes).toHaveLength(3);
  expect(pageErrors).toEqual([]);
});

test('a folder project: map edits reach its file, and the deployed pile is written at once', async ({ page, pageUrl }) => {
  const DIR = '/home/ecrivain/Projets';
  const file = DIR + '/essai.vellora.json';
  const doc = { schema: 1, id: null, nom: 'Essai', type: 'essai', json_data: [{ id: 'old', p: 'I', t: 'Ancienne', s: '[ÉCRIT]' }], notes: [],
    montages: [], characters: [], objects: [], timeline: [],
    meta: { summary: 'Un essai.', mindmap: { deployed: false, nodes: [
      { id: 'root', type: 'root', title: 'Essai', status: null, x: 70, y: 470, parentId: null },
      { id: 'sa', type: 'section', title: 'Thèse', status: null, x: 360, y: 470, parentId: 'root' },
      { id: 'ca', type: 'card', title: 'Argument', status: null, x: 670, y: 470, parentId: 'sa' },
    ] } },
    editor_access: [], updated_at: new Date().toISOString() };
  await withFolderFile(page, { file, text: JSON.stringify(doc), dir: DIR });
  const inFile = () => page.evaluate((f) => JSON.parse(window.__fs.files[f]), file);
  await page.clock.install();
  await page.goto(pageUrl);
  await page.locator('#localProjBtn').click();
  await page.locator('#dsPicker .dsp-item', { hasText: 'Essai' }).click();
  await expect(page.locator('#mapModal')).toHaveClass(/mm-on/);
  await expect(page.locator('#mmTitle')).toHaveText('Partie → Chapitre · Essai');
  await press(page, 'Thèse', 'add');
  await expect.poll(async () => (await inFile()).meta.mindmap.nodes.map((n) => n.title), { timeout: 5000 })
    .toEqual(['Essai', 'Thèse', 'Argument', 'Chapitre (à nommer)']);

  await page.click('#mmDeploy');
  await page.click('#confirmOk');
  await expect(page.locator('#list .card')).toHaveCount(2);
  // Written now, not a second later: a crash right after the deployment keeps the pile.
  await expect.poll(async () => (await inFile()).json_data.map((c) => [c.p, c.t, c.s]), { timeout: 700 })
    .toEqual([['Thèse', 'Argument', '[À DÉVELOPPER]'], ['Thèse', 'Chapitre (à nommer)', '[À AJOUTER]']]);
  expect((await inFile()).meta.mindmap.deployed).toBe(true);
  // The project has its summary: no sheet opens.
  await pastDelays(page);
  await expect(page.locator('#projInfoModal')).not.toHaveClass(/show/);
});

test('in English the assistant speaks English and leaves the writer\'s words as written', async ({ page, pageUrl, pageErrors }) => {
  await skipWelcome({ page });
  const nodes = [
    { id: 'root', type: 'root', title: 'Roman', status: null, x: 70, y: 470, parentId: null },
    { id: 'sa', type: 'section', title: 'Partie', status: null, x: 360, y: 470, parentId: 'root' },
    { id: 'ca', type: 'card', title: 'Scène', status: '[ÉCRIT]', x: 670, y: 470, parentId: 'sa' },
  ];
  await seed(page, {
    'zemq:lang': 'en',
    'zemq:idx': [ENTRY('roman.js', 'Roman', { mindmap: { nodes, deployed: false } })],
    'zemq:cur': 'roman.js', 'zemq:ovr:roman.js': [],
  });
  await page.goto(pageUrl);
  await expect(page.locator('#mapModal')).toHaveClass(/mm-on/);
  await expect(page.locator('#mmTitle')).toHaveText('Part → Chapter · Roman');
  await expect(page.locator('#mmStage .mm-node .k')).toHaveText(['Project', 'Part', 'Chapter']);
  await expect(page.locator('#mmStage .mm-node .tt')).toHaveText(['Roman', 'Partie', 'Scène']);
  await expect(page.locator('#mmStage .mm-node .mm-chip')).toHaveText('WRITTEN');
  await expect(page.locator('#mmList .mm-sh')).toHaveText('⠿ Part Partie');
  await expect(page.locator('#mmList .mm-row .t')).toHaveText('Scène');
  await expect(page.locator('#mmDeploy')).toHaveText('🚀 Deploy the structure');
  await expect(page.locator('#mmAsideT')).toHaveText('Pile preview');
  await expect(page.locator('#mmHint')).toHaveText(/^On each card: /);
  await page.click('#mmLater');
  await expect(page.locator('#mmDraftHint')).toContainText('This project is structured with the mind map');
  await expect(page.locator('#mmDraftOpen')).toHaveText('🧭 Open the map');
  expect(pageErrors).toEqual([]);
});

// The tools lie outside a box's edge: they must be drawn there and take a real press.
// The pointer goes where the tool is drawn, as a writer's would, never to the element.
test('a box\'s ＋ and ✕ beside its edge are drawn and answer a real mouse', async ({ page, pageUrl, pageErrors }) => {
  await boot(page, pageUrl);
  await createMap(page, 'Outils');
  const pressAt = async (title, act) => {
    const b = await box(page, title).boundingBox();
    await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2);
    const tool = box(page, title).locator(`[data-a="${act}"]`);
    await expect(tool).toBeVisible();
    const r = await tool.boundingBox();
    // Past the box's right edge, and what the engine finds there is the tool itself.
    expect(r.x).toBeGreaterThanOrEqual(b.x + b.width);
    const [x, y] = [r.x + r.width / 2, r.y + r.height / 2];
    expect(await page.evaluate(([x, y, act]) => document.elementFromPoint(x, y)?.closest('[data-a]')?.dataset.a, [x, y, act])).toBe(act);
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.up();
  };
  await pressAt('I', 'add');
  await expect(page.locator('#mmStage .mm-node.card .tt')).toHaveText(['Chapitre 1', 'Chapitre (à nommer)']);
  await pressAt('Chapitre 1', 'del');
  await expect(page.locator('#mmStage .mm-node.card .tt')).toHaveText(['Chapitre (à nommer)']);
  await pressAt('Outils', 'add');
  await expect(page.locator('#mmStage .mm-node.section .tt')).toHaveText(['I', '2']);
  await expect.poll(async () => (await storedMap(page, 'outils.js')).nodes.map((n) => n.title))
    .toEqual(['Outils', 'I', 'Chapitre (à nommer)', '2']);
  expect(pageErrors).toEqual([]);
});
