// What a publisher reads in their language: the confidentiality agreement of the sign-up,
// and the catalogue's line under each project (the type's name, the author only when
// there is one).
import { expect, seed } from '../lib/fixtures.js';
import { test } from '../lib/service.js';
import { call, signUp, freshEmail, agreementOf } from '../../service/harness.mjs';

test.describe('sign-up', () => {
  test.use({ splash: true });
  test('the agreement reads in the interface\'s language and follows its switch', async ({ page, pageUrl, svc }) => {
  const fr = (await call(svc, 'GET', '/auth/editor-agreement')).json;
  const en = (await call(svc, 'GET', '/auth/editor-agreement?lang=en')).json;
  await seed(page, { 'zemq:api': svc.api, 'zemq:lang': 'en' });
  await page.goto(pageUrl);
  await page.click('#spLoginBox .sp-link');
  await page.check('#regTypeEditor');
  await expect.poll(() => page.locator('#spAgText').evaluate((e) => e.textContent)).toBe(en.text);
  // The header's switch, under the splash.
  await page.evaluate(() => document.getElementById('langBtn').click());
  await expect.poll(() => page.locator('#spAgText').evaluate((e) => e.textContent)).toBe(fr.text);
  expect(en.version).toBe(fr.version);
  });
});

test('the catalogue names each type in the interface\'s language and never a stand-in author', async ({ page, pageUrl, svc }) => {
  const pub = await signUp(svc, freshEmail('catalogue'), 'correct horse',
    { account_type: 'editor', agreement: await agreementOf(svc, 'Maison Lise') });
  const ROWS = [
    [{ type: 'livre', author_name: 'Lise' }, 'Novel / Book — by Lise', 'Roman / Livre — par Lise'],
    [{ type: 'roman', author_name: '' }, 'Novel / Book', 'Roman / Livre'],
    [{ type: 'poesie', genre: 'Haïku', author_name: '  ' }, 'Poetry collection · Haïku', 'Recueil de poésie · Haïku'],
    [{ type: 'inconnu', author_name: 'Lise' }, 'inconnu — by Lise', 'inconnu — par Lise'],
  ];
  const projects = ROWS.map(([p], i) => ({ id: 'p' + i, nom: 'Projet ' + i, summary: '', cards: [], ...p }));
  await page.route('**/api/follows/catalog', (r) => r.fulfill({ json: { projects } }));
  await seed(page, { 'zemq:api': svc.api, 'zemq:authprefix': '/auth', 'zemq:token': pub.token, 'zemq:user': pub.email,
    'zemq:lang': 'en', 'zemq:dsWelcomed': '1' });
  await page.goto(pageUrl);
  await expect(page.locator('#editorConsole')).toBeVisible();
  const lines = page.locator('#ecCatList .ed-cathead .muted.small');
  await expect(lines).toHaveText(ROWS.map(([, en]) => en));
  await page.click('#ecLang');
  // ⟳ draws the list again, in French now.
  await page.locator('#editorConsole .ec-head .hbtn').first().click();
  await expect(lines).toHaveText(ROWS.map(([, , fr]) => fr));
});
