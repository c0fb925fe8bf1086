// The touch shell in a phone-sized, touch-driven Chromium: lists, edits, versions and
// notes the open project's cards, switches and creates projects, and goes back to the
// desktop view. Screenshots at 390 × 844 land beside the test's results.
import { expect, seed, skipWelcome, flushSaves, aTask } from '../lib/fixtures.js';
import { testOwnAppUrl as test } from '../lib/service.js';
import { call, signUp, addMember, sql } from '../../service/harness.mjs';
import { logFetches, fetched, pending } from '../lib/fetches.js';

test.use({ locale: 'fr-FR', viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true });
test.beforeEach(() => test.setTimeout(120000));

const card = (id, p, t, full, extra = {}) => ({ id, p, t, r: '', s: '[ESQUISSÉ]', x: '', full, hist: [], notes: [], shared: false, ...extra });
const SCRIPT = '<div class="el-scene">INT. CUISINE - JOUR</div><div class="el-action">MARIE</div><div class="el-action"><br></div>'
  + '<div class="el-character">PAUL</div><div class="el-dialogue">Bonjour.</div>';
const stored = (page, k) => page.evaluate((key) => JSON.parse(localStorage.getItem(key)), k);
const shell = (page) => page.locator('#mobileShell');
const shot = (page, name) => page.screenshot({ path: test.info().outputPath(name + '.png') });

async function typeAtEnd(page, sel, text) {
  await page.locator(sel).tap();
  await page.locator(sel).evaluate((el) => {
    const r = document.createRange();
    r.selectNodeContents(el.lastElementChild || el);
    r.collapse(false);
    const s = getSelection();
    s.removeAllRanges();
    s.addRange(r);
  });
  await page.keyboard.type(text);
}

test('list, edit a rich card keeping its bold, version, notes, a script card keeping its blocks, back to the desktop', async ({ page, pageUrl, pageErrors }) => {
  await skipWelcome({ page });
  await seed(page, {
    'zemq:lang': 'fr', 'zemq:view': 'mobile',
    'zemq:idx': [{ name: 'Roman', file: 'roman.js', type: 'livre', meta: {} }, { name: 'Pièce', file: 'piece.js', type: 'theatre', meta: {} }],
    'zemq:cur': 'roman.js',
    'zemq:ovr:roman.js': [card('c1', 'I', 'Un', '<p>Il était <b>une</b> fois</p>', { s: '[ÉCRIT]' }),
      card('c2', "L'autre « II »", 'Deux', 'Ailleurs'), card('c3', 'I', '', '', { s: '[BROUILLON]' })],
    'zemq:ovr:piece.js': [card('s1', 'I', 'Scène 1', SCRIPT)],
  });
  await page.goto(pageUrl);
  await expect(page.locator('body')).toHaveClass(/\bmobileapp\b/);
  await expect(page.locator('body > header')).toBeHidden();
  // Cards of one section are gathered, in pile order.
  const secs = shell(page).locator('.mob-sec');
  await expect(secs).toHaveCount(2);
  await expect(secs.nth(0).locator('.mob-card')).toHaveCount(2);
  await expect(secs.nth(0).locator('.mob-card').nth(1)).toContainText('Sans titre');
  await expect(secs.nth(0).locator('.mob-card').nth(1).locator('.mob-pill')).toHaveText('BROUILLON');
  await expect(secs.nth(0).locator('.mob-card').nth(1).locator('.mob-pill')).toHaveClass(/mp-dev/);
  await expect(secs.nth(0).locator('.mob-card').nth(0).locator('.mob-ex')).toHaveText('Il était une fois');
  await shot(page, 'list');
  // A label with quotes and an apostrophe folds like any other.
  await secs.nth(1).locator('.mob-secbar').tap();
  await expect(shell(page).locator('.mob-sec').nth(1)).not.toHaveClass(/\bopen\b/);
  await shell(page).locator('.mob-sec').nth(1).locator('.mob-secbar').tap();
  await expect(shell(page).locator('.mob-sec').nth(1).locator('.mob-card')).toHaveCount(1);

  // A rich card keeps its bold through an edit.
  await shell(page).locator('.mob-card', { hasText: 'Un' }).tap();
  await expect(shell(page).locator('.mob-ctx')).toHaveText('Partie I · Cartouche 1');
  await expect(page.locator('#mobTA b')).toHaveText('une');
  await typeAtEnd(page, '#mobTA', ' et voilà');
  await page.fill('#mobTitle', 'Un, revu');
  // Left at once, before the delayed save: what was typed is kept all the same.
  await flushSaves(page);
  const c1 = (await stored(page, 'zemq:ovr:roman.js'))[0];
  expect(c1.full).toContain('<b>une</b>');
  expect(c1.full).toContain('et voilà');
  expect(c1.t).toBe('Un, revu');
  await shot(page, 'editor');

  // Versions: the second press with nothing changed stores nothing.
  await shell(page).locator('[data-act="snap"]').tap();
  await expect(page.locator('#flashToast')).toHaveText('version enregistrée ✓');
  await expect(shell(page).locator('.mob-vers')).toHaveText('🕘 1');
  await shell(page).locator('[data-act="snap"]').tap();
  await expect(page.locator('#flashToast')).toHaveText('déjà la version courante');
  await expect(shell(page).locator('.mob-vers')).toHaveText('🕘 1');

  // A card note, then back to the list, which counts it.
  await shell(page).locator('[data-act="addcn"]').tap();
  await expect(shell(page).locator('.mob-cnote')).toBeFocused();
  await page.keyboard.type('à vérifier');
  await shell(page).locator('[data-act="back"]').tap();
  await expect(shell(page).locator('.mob-card', { hasText: 'Un, revu' }).locator('.mob-cn')).toHaveText('🗒 1');
  await flushSaves(page);
  expect((await stored(page, 'zemq:ovr:roman.js'))[0].notes.map((n) => n.x)).toEqual(['à vérifier']);

  // Project notes, stored at each keystroke.
  await shell(page).locator('[data-go="notes"]').tap();
  await expect(shell(page).locator('.mob-empty')).toHaveText('Aucune note.Ajoute-en une avec ＋ Note.');
  await shell(page).locator('[data-act="addnote"]').tap();
  await expect(shell(page).locator('.mob-pnote')).toBeFocused();
  await page.keyboard.type('Idée générale');
  expect((await stored(page, 'zemq:notes2:roman.js')).map((n) => n.x)).toEqual(['Idée générale']);
  await shot(page, 'notes');
  await shell(page).locator('[data-go="list"]').tap();
  await expect(shell(page).locator('[data-go="notes"]')).toHaveText('🗒 Notes (1)');

  // The play: typing keeps hand-set block types and the blank block.
  await page.selectOption('#mobProj', 'piece.js');
  await expect(shell(page).locator('.mob-card')).toHaveCount(1);
  await shell(page).locator('.mob-card').tap();
  await expect(page.locator('body')).toHaveClass(/\bmob-script\b/);
  await typeAtEnd(page, '#mobTA', ' Ça va ?');
  await shell(page).locator('[data-act="back"]').tap();
  await flushSaves(page);
  expect((await stored(page, 'zemq:ovr:piece.js'))[0].full).toBe(SCRIPT.replace('Bonjour.', 'Bonjour. Ça va ?'));
  // The other project was left as it was.
  expect((await stored(page, 'zemq:ovr:roman.js'))[0].t).toBe('Un, revu');

  // A new local project from the sheet, on a chosen type.
  await page.selectOption('#mobProj', '__new__');
  await expect(page.locator('#mobNew')).toHaveClass(/\bon\b/);
  await page.locator('#mobNew [data-type="scenario"]').tap();
  await page.locator('#mobNewCancel').tap();
  await page.selectOption('#mobProj', '__new__');
  await expect(page.locator('#mobNew .mob-chip.on')).toHaveAttribute('data-type', 'livre');
  await expect(page.locator('#mobNewName')).toHaveValue('');
  await page.fill('#mobNewName', 'Essai court');
  await page.locator('#mobNew [data-type="nouvelles"]').tap();
  await page.locator('#mobNewCreate').tap();
  await expect(page.locator('#flashToast')).toHaveText('projet créé');
  await expect(shell(page).locator('.mob-card')).toHaveCount(1);
  await expect(shell(page).locator('.mob-card')).toContainText('Nouvelle 1');
  const idx = await stored(page, 'zemq:idx');
  expect(idx.at(-1)).toMatchObject({ name: 'Essai court', type: 'nouvelles' });

  // Back to the desktop view, which shows the bold kept.
  await page.selectOption('#mobProj', 'roman.js');
  await shell(page).locator('[data-act="desktop"]').tap();
  await page.waitForLoadState('load');
  await expect(page.locator('body')).not.toHaveClass(/\bmobileapp\b/);
  expect(await page.evaluate(() => localStorage.getItem('zemq:view'))).toBe('desktop');
  // The folder bar covers the foot of a phone-sized desktop: the card is chosen by its own event.
  await page.locator('#list .card', { hasText: 'Un, revu' }).dispatchEvent('click');
  await expect(page.locator('#e_full b')).toHaveText('une');
  expect(pageErrors).toEqual([]);
});

test('structure changes: a new section takes the next free numeral; a deletion asks first', async ({ page, pageUrl }) => {
  await skipWelcome({ page });
  await seed(page, {
    'zemq:lang': 'fr', 'zemq:view': 'mobile',
    'zemq:idx': [{ name: 'Roman', file: 'roman.js', type: 'livre', meta: {} }], 'zemq:cur': 'roman.js',
    'zemq:ovr:roman.js': [card('c1', 'I', 'Un', 'a'), card('c2', 'III', 'Deux', 'b')],
  });
  await page.goto(pageUrl);
  await shell(page).locator('[data-act="addsec"]').tap();
  await expect(page.locator('#promptInput')).toHaveValue('II');
  await page.click('#promptOk');
  await expect(shell(page).locator('.mob-ctx')).toHaveText('Partie II · Cartouche 1');
  await shell(page).locator('[data-act="back"]').tap();
  await expect(shell(page).locator('.mob-sec .mob-seclab')).toHaveText(['I', 'III', 'II']);
  // Inserted right after the card, in its section.
  await shell(page).locator('[data-ins="0"]').tap();
  await expect(shell(page).locator('.mob-ctx')).toHaveText('Partie I · Cartouche 2');
  await shell(page).locator('[data-act="del"]').tap();
  await expect(page.locator('#confirmModal')).toHaveClass(/show/);
  await expect(page.locator('#confirmModal')).toContainText('Supprimer cette cartouche ?');
  await page.locator('#confirmModal button', { hasText: /Annuler|Non/ }).first().click();
  await expect(shell(page).locator('.mob-htitle')).toHaveText('Édition');
  await shell(page).locator('[data-act="del"]').tap();
  await page.locator('#confirmModal button', { hasText: /OK|Oui|Supprimer|Confirmer/ }).first().click();
  await expect(shell(page).locator('.mob-logo')).toBeVisible();
  await flushSaves(page);
  expect((await stored(page, 'zemq:ovr:roman.js')).map((c) => c.p)).toEqual(['I', 'III', 'II']);
});

test('a project loaded while a card is open: the shell returns to the list and the other project is untouched', async ({ page, pageUrl, svc }) => {
  const me = await signUp(svc);
  const other = await signUp(svc);
  const body = (nom, cards) => ({ nom, type: 'livre', json_data: cards, notes: [], montages: [], meta: {} });
  const mine = (await call(svc, 'POST', '/projects', { token: me.token, body: body('À moi', [card('m1', 'I', 'Mienne', '<p>Intacte</p>')]) })).json.project.id;
  const theirs = (await call(svc, 'POST', '/projects', { token: other.token, body: body('Partagé', [card('t1', 'I', 'Commune', '<p>Texte <b>gras</b></p>')]) })).json.project.id;
  addMember(svc, theirs, me.id, 'editor');

  await skipWelcome({ page });
  await seed(page, { 'zemq:lang': 'fr', 'zemq:view': 'mobile', 'zemq:api': svc.api, 'zemq:token': me.token, 'zemq:user': me.email,
    'zemq:authprefix': '/auth', 'zemq:cur': 'cloud:' + theirs });
  // The delayed save and the push are run through on the page's clock, not waited.
  await page.clock.install();
  await logFetches(page);
  await page.goto(pageUrl);
  await expect(page.locator('body')).toHaveClass(/\bcloud-on\b/);
  await expect(shell(page).locator('.mob-card', { hasText: 'Commune' })).toHaveCount(1);
  // An editor may not change the structure.
  await shell(page).locator('[data-ins="0"]').tap();
  await expect(page.locator('#flashToast')).toHaveText('🔒 structure réservée au propriétaire');

  await shell(page).locator('.mob-card', { hasText: 'Commune' }).tap();
  await expect(page.locator('#mobTA b')).toHaveText('gras');
  // The open card's lock is taken, as a selection in the desktop list takes it.
  await expect.poll(async () => (await call(svc, 'GET', `/projects/${theirs}/locks`, { token: other.token })).json.locks
    .map((l) => [l.card_id, l.user_email])).toEqual([['t1', me.email]]);
  await typeAtEnd(page, '#mobTA', ' ajout');
  // The owner takes the project back; coming back to the window loads the next project.
  sql(svc, `DELETE FROM members WHERE project_id = '${theirs}' AND user_id = '${me.id}'`);
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await expect(page.locator('#flashToast')).toHaveText('accès au projet retiré');
  await expect(shell(page).locator('.mob-logo')).toBeVisible();
  await expect(shell(page).locator('.mob-card', { hasText: 'Mienne' })).toHaveCount(1);
  await page.keyboard.type(' perdu');
  await page.clock.runFor(2500); // past the delayed save and the push
  await aTask(page);
  expect(await fetched(page, { method: 'PUT', path: new RegExp('/projects/' + mine + '$') })).toEqual([]);
  // Whatever was sent has landed.
  await expect.poll(() => pending(page)).toEqual([]);
  const got = (await call(svc, 'GET', '/projects/' + mine, { token: me.token })).json.project.json_data;
  expect(got.map((c) => [c.id, c.t, c.full])).toEqual([['m1', 'Mienne', '<p>Intacte</p>']]);
});

test('a viewer reads a card in the shell without any control that writes', async ({ page, pageUrl, svc }) => {
  const me = await signUp(svc);
  const owner = await signUp(svc);
  const pid = (await call(svc, 'POST', '/projects', { token: owner.token, body: { nom: 'Lu', type: 'livre',
    json_data: [card('v1', 'I', 'Lue', '<p>Seulement <i>lue</i></p>')], notes: [], montages: [], meta: {} } })).json.project.id;
  addMember(svc, pid, me.id, 'viewer');
  await skipWelcome({ page });
  await seed(page, { 'zemq:lang': 'fr', 'zemq:view': 'mobile', 'zemq:api': svc.api, 'zemq:token': me.token, 'zemq:user': me.email,
    'zemq:authprefix': '/auth', 'zemq:cur': 'cloud:' + pid });
  await page.goto(pageUrl);
  await shell(page).locator('.mob-card', { hasText: 'Lue' }).tap();
  await expect(shell(page).locator('.mob-ro')).toHaveText('👁 Lecture seule — rôle observateur');
  await expect(page.locator('#mobTitle')).toBeDisabled();
  await expect(page.locator('#mobStatus')).toBeDisabled();
  await expect(page.locator('#mobTA')).toHaveAttribute('contenteditable', 'false');
  await expect(page.locator('#mobTA i')).toHaveText('lue');
  await expect(shell(page).locator('[data-act="snap"], [data-act="addcn"], [data-act="del"]')).toHaveCount(0);
  await shell(page).locator('[data-act="back"]').tap();
  await expect(shell(page).locator('.mob-logo')).toBeVisible();
  expect((await call(svc, 'GET', '/projects/' + pid, { token: owner.token })).json.project.json_data[0].full).toBe('<p>Seulement <i>lue</i></p>');
});
