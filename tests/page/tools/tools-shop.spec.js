// The resources shelf and its editor, signed in for real against the service.
import { test as base, expect, seed, skipWelcome } from '../lib/fixtures.js';
import { startService, stopService, restartService, call, signUp, freshEmail } from '../../service/harness.mjs';

const ADMIN = freshEmail('admin');
const test = base.extend({
  svc: [async ({}, use) => {
    const svc = await startService({ admin: ADMIN });
    svc.adminWho = await signUp(svc, ADMIN);
    await restartService(svc); // the flag is set at start for an existing account
    await use(svc);
    await stopService(svc);
  }, { scope: 'worker' }],
});
test.use({ locale: 'fr-FR' });
test.beforeEach(() => test.setTimeout(120000));

async function openAs(page, pageUrl, svc, who) {
  await skipWelcome({ page });
  await seed(page, { 'zemq:lang': 'fr', 'zemq:api': svc.api, 'zemq:token': who.token, 'zemq:user': who.email, 'zemq:authprefix': '/auth' });
  await page.goto(pageUrl);
  await expect(page.locator('body')).toHaveClass(/\bcloud-on\b/);
}
const msg = (page) => page.locator('#shMsg');

test('an administrator adds and features an entry; a writer sees it on the shelf', async ({ page, browser, pageUrl, svc, pageErrors }) => {
  const admin = { ...svc.adminWho, token: (await call(svc, 'POST', '/auth/login', { body: { email: ADMIN, password: 'correct horse' } })).json.token };
  await openAs(page, pageUrl, svc, admin);
  await expect(page.locator('body')).toHaveClass(/\bis-admin\b/);
  await page.click('#shopBtn');
  await expect(page.locator('#shopModal')).toHaveClass(/\bshow\b/);
  await expect(page.locator('#shopBody')).toHaveText('Rien ici pour l’instant — la sélection arrive bientôt.');
  await page.locator('#shopModal [data-sh="admin"]').click();
  await expect(page.locator('#shopAdminList')).toHaveText('Aucun item. Ajoute-en un ci-dessus.');

  await page.fill('#shTitle', 'Le <b>style</b> "net"');
  await page.fill('#shUrl', 'https://www.amazon.fr/dp/B0TEST');
  await page.fill('#shCreator', 'R. Auteur');
  await page.fill('#shBlurb', 'Une méthode.');
  await page.fill('#shBadge', 'Partenaire');
  await page.fill('#shOrder', ''); // an empty order sends 0
  await page.locator('#shopForm button[type=submit]').click();
  // Saved without a tag: the form is empty again and the warning stays.
  await expect(msg(page)).toHaveText(/^⚠️ Lien Amazon SANS tag affilié — aucune commission\./);
  await expect(page.locator('#shTitle')).toHaveValue('');
  const row = page.locator('.shoprow');
  await expect(row).toHaveCount(1);
  await expect(row.locator('.shr-t')).toHaveText('Le <b>style</b> "net"');
  const [saved] = (await call(svc, 'GET', '/shop/all', { token: admin.token })).json.items;
  expect([saved.order, saved.category, saved.featured, saved.active]).toEqual([0, 'livre', false, true]);

  // An edit made elsewhere meanwhile survives the feature toggle.
  await call(svc, 'PUT', '/shop/' + saved.id, { token: admin.token, body: { blurb: 'Revue ailleurs.' } });
  await row.locator('.sh-feat').click();
  await expect(row.locator('.sh-feat')).toHaveText('★');
  const [after] = (await call(svc, 'GET', '/shop/all', { token: admin.token })).json.items;
  expect([after.featured, after.blurb]).toEqual([true, 'Revue ailleurs.']);

  // A writer sees it on the shelf, featured, and has no editor.
  const writer = await signUp(svc);
  const other = await browser.newContext({ locale: 'fr-FR' });
  try {
    const second = await other.newPage();
    await openAs(second, pageUrl, svc, writer);
    await second.click('#shopBtn');
    const c = second.locator('#shopGrid .shopcard');
    await expect(c).toHaveCount(1);
    await expect(c).toHaveClass(/\bfeat\b/);
    await expect(c.locator('.shttl')).toHaveText('Le <b>style</b> "net"');
    await expect(c.locator('.shbl')).toHaveText('Revue ailleurs.');
    await expect(c.locator('.shgo')).toHaveAttribute('href', 'https://www.amazon.fr/dp/B0TEST');
    await expect(c.locator('.shgo')).toHaveAttribute('target', '_blank');
    await expect(second.locator('#shopModal [data-sh="admin"]')).toBeHidden();
    await second.screenshot({ path: test.info().outputPath('shelf.png') });
    // Its token on the editor's routes: refused by the service.
    expect((await call(svc, 'POST', '/shop', { token: writer.token, body: { title: 'x', url: 'https://e.test/' } })).status).toBe(403);
  } finally {
    await other.close();
  }
  expect(pageErrors).toEqual([]);
});

test('the editor: pre-fill refusals, edit, two-click deletion with its own timers', async ({ page, pageUrl, svc }) => {
  const admin = { ...svc.adminWho, token: (await call(svc, 'POST', '/auth/login', { body: { email: ADMIN, password: 'correct horse' } })).json.token };
  for (const t of ['Alpha', 'Bravo']) await call(svc, 'POST', '/shop', { token: admin.token, body: { title: t, url: 'https://e.test/' + t } });
  await page.clock.install();
  await openAs(page, pageUrl, svc, admin);
  await page.click('#shopBtn');
  await page.locator('#shopModal [data-sh="admin"]').click();
  const stored = (await call(svc, 'GET', '/shop/all', { token: admin.token })).json.items.length;
  await expect(page.locator('.shoprow')).toHaveCount(stored);

  for (const [url, text] of [
    ['notaurl', 'Colle d’abord une URL (https).'],
    ['http://127.0.0.1:' + new URL(svc.base).port + '/', /^Échec : adresse refusée/],
    ['http://192.168.0.10/admin', /^Échec : adresse refusée/],
    ['https://nothing.invalid/', /^Page injoignable depuis le serveur/],
  ]) {
    await page.fill('#shUrl', url);
    await page.click('#shFetchBtn');
    await expect(msg(page)).toHaveText(text);
    await expect(page.locator('#shFetchBtn')).toBeEnabled();
  }

  const rowOf = (t) => page.locator('.shoprow', { hasText: t });
  await rowOf('Alpha').locator('.sh-edit').click();
  await expect(msg(page)).toHaveText('Édition : Alpha');
  await expect(page.locator('#shUrl')).toHaveValue('https://e.test/Alpha');
  await page.fill('#shTitle', 'Alpha revu');
  await page.locator('#shopForm button[type=submit]').click();
  await expect(rowOf('Alpha revu')).toHaveCount(1);

  // A then B three seconds later: nothing deleted, B armed for its own four seconds.
  await rowOf('Alpha revu').locator('.sh-del').click();
  await expect(msg(page)).toHaveText('Re-clique 🗑 pour confirmer la suppression de « Alpha revu ».');
  await page.clock.runFor(3000);
  await rowOf('Bravo').locator('.sh-del').click();
  await page.clock.runFor(1500); // A's timer has run out; B stays armed
  await rowOf('Bravo').locator('.sh-del').click();
  await expect(rowOf('Bravo')).toHaveCount(0);
  await expect(rowOf('Alpha revu')).toHaveCount(1);
  // A second click after 4.5 s arms again instead of deleting.
  await rowOf('Alpha revu').locator('.sh-del').click();
  await page.clock.runFor(4500);
  await rowOf('Alpha revu').locator('.sh-del').click();
  await expect(msg(page)).toHaveText(/^Re-clique 🗑/);
  await expect(rowOf('Alpha revu')).toHaveCount(1);
});

test('"Éditer" ticks "Actif" unless the entry says false, while the list marks inactive what is not true', async ({ page, pageUrl, svc }) => {
  const admin = { ...svc.adminWho, token: (await call(svc, 'POST', '/auth/login', { body: { email: ADMIN, password: 'correct horse' } })).json.token };
  for (const [t, active] of [['Actif oui', true], ['Actif non', false], ['Actif absent', true]])
    expect((await call(svc, 'POST', '/shop', { token: admin.token, body: { title: t, url: 'https://e.test/' + encodeURIComponent(t), active } })).status).toBe(200);
  // A service that leaves `active` out of an entry (this one always sends it).
  await page.route('**/api/shop/all', async (route) => {
    const r = await route.fetch();
    const j = await r.json();
    for (const it of j.items) if (it.title === 'Actif absent') delete it.active;
    await route.fulfill({ response: r, json: j });
  });
  await openAs(page, pageUrl, svc, admin);
  await page.click('#shopBtn');
  await page.locator('#shopModal [data-sh="admin"]').click();
  const rowOf = (t) => page.locator('.shoprow', { hasText: t });
  for (const [t, off, ticked] of [['Actif oui', false, true], ['Actif non', true, false], ['Actif absent', true, true]]) {
    await expect(rowOf(t), t).toHaveClass(off ? /\boff\b/ : /^(?!.*\boff\b)/);
    await rowOf(t).locator('.sh-edit').click();
    await expect(msg(page)).toHaveText('Édition : ' + t);
    await expect(page.locator('#shActive'), t).toBeChecked({ checked: ticked });
  }
});

test('the shelf shows what the service gives as text, and only web addresses', async ({ page, pageUrl }) => {
  await page.route('**/shop', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify({ items: [
    { id: 'a', title: '<img src=x onerror=window.__pwned=1>', url: 'javascript:window.__pwned=1', image: 'data:image/svg+xml,<svg/>', blurb: '"><b>x</b>', creator: '<i>c</i>', badge: '<u>b</u>' },
    { id: 'b', title: 'Relatif', url: '/chemin', image: 'HTTPS://e.test/i.jpg' },
  ] }) }));
  await skipWelcome({ page });
  await seed(page, { 'zemq:lang': 'fr', 'zemq:api': 'http://127.0.0.1:9/api' });
  await page.goto(pageUrl);
  await page.click('#shopBtn');
  const cards = page.locator('#shopGrid .shopcard');
  await expect(cards).toHaveCount(2);
  await expect(cards.nth(0).locator('.shttl')).toHaveText('<img src=x onerror=window.__pwned=1>');
  await expect(cards.nth(0).locator('.shbadge')).toHaveText('<u>b</u>');
  expect(await cards.nth(0).locator('.shgo').getAttribute('href')).toBe('#');
  expect(await cards.nth(0).locator('img').getAttribute('src')).toBe('#');
  expect(await cards.nth(1).locator('.shgo').getAttribute('href')).toBe('#');
  expect(await cards.nth(1).locator('img').getAttribute('src')).toBe('HTTPS://e.test/i.jpg');
  expect(await page.locator('#shopGrid b, #shopGrid i, #shopGrid u').count()).toBe(0);
  expect(await page.evaluate(() => window.__pwned)).toBeUndefined();

  await page.unroute('**/shop');
  await page.route('**/shop', (route) => route.fulfill({ status: 500, body: '{}' }));
  await page.locator('#shopModal [data-sh="close"]').first().click();
  await page.click('#shopBtn');
  await expect(page.locator('#shopBody')).toHaveText('Boutique indisponible pour le moment.');
});
