// A project still loading is not changed under the load: "＋ Cartouche" waits for the pile
// it adds to, and an import into it is refused with its reason, so no card is made that
// the load would then replace without a word; a view opened meanwhile is drawn again
// from the pile that came.
import { writeFileSync } from 'node:fs';
import { expect } from '../lib/fixtures.js';
import { test } from '../lib/service.js';
import { seedSession, makeProject, stored, card } from '../lib/cloud.js';
import { call, signUp, signIn, freshEmail } from '../../service/harness.mjs';

test.use({ locale: 'fr-FR' });
test.describe.configure({ timeout: 120000 });

// A page whose reads of project `pid` are held back until `release()`; `asked` resolves
// when the next read goes out.
async function holdProject(browser, pid) {
  const ctx = await browser.newContext({ locale: 'fr-FR' });
  const page = await ctx.newPage();
  let release;
  const held = new Promise((r) => { release = r; });
  const isRead = (u, m) => m === 'GET' && u.pathname === '/api/projects/' + pid;
  await page.route((u) => u.pathname === '/api/projects/' + pid, async (route) => {
    if (isRead(new URL(route.request().url()), route.request().method())) await held;
    await route.continue();
  });
  const asked = () => page.waitForRequest((r) => isRead(new URL(r.url()), r.method()));
  return { ctx, page, release, asked };
}

test('"＋ Cartouche" pressed while the project loads adds its card once the project is there', async ({ browser, pageUrl, svc }) => {
  const me = await signUp(svc, freshEmail('presse'));
  const pid = await makeProject(svc, me, 'Lent', [card('c_1', 'Un'), card('c_2', 'Deux')]);
  // The project's own answer is held back until the test lets it go.
  const { ctx, page, release, asked } = await holdProject(browser, pid);
  await seedSession(page, svc, me, { 'zemq:cur': 'cloud:' + pid, 'zemq:lang': 'fr', ['zemq:welcomed:' + me.email]: '1' });
  const read = asked();
  await page.goto(pageUrl);
  await read;

  // Pressed while the project is on its way: said, and nothing made yet that the load would replace.
  await page.locator('#pileCol .addcard').click();
  await expect(page.locator('#save')).toHaveText('la cartouche sera ajoutée dès que le projet sera chargé…');
  await expect(page.locator('#list .card')).toHaveCount(0);

  // The project comes in: the card asked for is added to it, once, and kept.
  release();
  await expect(page.locator('#list .card .ctitle')).toHaveText(['Un', 'Deux', 'Nouvelle cartouche']);
  await expect(page.locator('#list .card.sel .ctitle')).toHaveText('Nouvelle cartouche');
  const reader = await signIn(svc, me);
  await expect.poll(async () => (await stored(svc, reader, pid)).json_data.map((c) => c.t), { timeout: 15000 })
    .toEqual(['Un', 'Deux', 'Nouvelle cartouche']);
  await ctx.close();
});

test('an import while a project switch loads is refused and says why; neither project takes the file', async ({ browser, pageUrl, svc }, info) => {
  const me = await signUp(svc, freshEmail('import'));
  const lent = await makeProject(svc, me, 'Lent', [card('c_1', 'Un'), card('c_2', 'Deux')]);
  const autre = await makeProject(svc, me, 'Autre', [card('c_3', 'Trois')]);
  // Named as the export names the open project's file: its cards would replace that project's.
  const file = info.outputPath('autre.json');
  writeFileSync(file, JSON.stringify([card('c_9', 'Importée')]));
  const { ctx, page, release, asked } = await holdProject(browser, lent);
  await seedSession(page, svc, me, { 'zemq:cur': 'cloud:' + autre, 'zemq:lang': 'fr', ['zemq:welcomed:' + me.email]: '1' });
  await page.goto(pageUrl);
  await expect(page.locator('#list .card .ctitle')).toHaveText(['Trois']);

  // The header still names the project left while the other one is on its way.
  const read = asked();
  await page.locator('#projSel').selectOption('cloud:' + lent);
  await read;
  await page.setInputFiles('#imp', file);
  await expect(page.locator('#save')).toHaveText('⚠ le projet se charge encore — réessaie l’import dans un instant');
  release();
  await expect(page.locator('#list .card .ctitle')).toHaveText(['Un', 'Deux']);
  const reader = await signIn(svc, me);
  expect((await stored(svc, reader, lent)).json_data.map((c) => c.t)).toEqual(['Un', 'Deux']);
  expect((await stored(svc, reader, autre)).json_data.map((c) => c.t)).toEqual(['Trois']);
  await ctx.close();
});

test('the audit opened while the project loads draws its presence map from the pile once it is there', async ({ browser, pageUrl, svc }) => {
  const me = await signUp(svc, freshEmail('audit-lent'));
  const r = await call(svc, 'POST', '/projects', {
    token: me.token,
    body: { nom: 'Lent', type: 'roman', json_data: [card('c_1', 'Un', '<p>Anne passe.</p>')], characters: [{ name: 'Anne' }], notes: [], montages: [], meta: {} },
  });
  expect(r.status).toBe(200);
  const pid = r.json.project.id;
  const { ctx, page, release, asked } = await holdProject(browser, pid);
  await seedSession(page, svc, me, { 'zemq:cur': 'cloud:' + pid, 'zemq:lang': 'fr', ['zemq:welcomed:' + me.email]: '1' });
  const read = asked();
  await page.goto(pageUrl);
  await read;
  await expect(page.locator('#aiBtn')).toBeVisible();
  await page.click('#aiBtn');
  await expect(page.locator('body')).toHaveClass(/\baudit-on\b/);
  release();
  await expect(page.locator('#list .card')).toHaveCount(1);
  await expect(page.locator('#aiMap table th')).toHaveText(['', 'Anne']);
  await ctx.close();
});
