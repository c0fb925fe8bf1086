// The account against the real service, each browser its own context: the page that the
// service serves at /app/ talks to that service, e-mailed links opened in a browser that
// never typed an address, the deletion of an account without a password by its link,
// what a deletion leaves on the machine, and the agreement a publisher signs.
import { test as base, expect, DIST, seed, skipWelcome } from '../lib/fixtures.js';
import { test as withService } from '../lib/service.js';
import { seedSession } from '../lib/cloud.js';
import { startService, stopService, call, signUp, freshEmail, sql, waitForLink, mails, agreementOf } from '../../service/harness.mjs';

// The service serving the built page at /app/; its links lead there.
const test = base.extend({
  appSvc: [async ({}, use) => {
    const svc = await startService({ page: DIST, appUrl: null });
    await use(svc);
    await stopService(svc);
  }, { scope: 'worker' }],
});

test.describe.configure({ timeout: 120000 });
test.use({ locale: 'fr-FR' });

// A fresh browser: nothing stored, alerts answered and kept, notices recorded.
async function freshTab(browser) {
  const ctx = await browser.newContext({ locale: 'fr-FR' });
  const page = await ctx.newPage();
  page.alerts = [];
  page.on('dialog', (d) => { page.alerts.push(d.message()); d.accept().catch(() => {}); });
  page.calls = [];
  page.on('request', (r) => { if (r.method() !== 'OPTIONS') page.calls.push(r.method() + ' ' + r.url()); });
  await skipWelcome({ page });
  await page.addInitScript(() => {
    window.__status = [];
    document.addEventListener('DOMContentLoaded', () => {
      const s = document.getElementById('save');
      new MutationObserver(() => { if (s.textContent) window.__status.push(s.textContent); })
        .observe(s, { childList: true, characterData: true, subtree: true });
    });
  });
  return { ctx, page };
}

// Makes `who` an account without a password, as one made for a learner is.
const withoutPassword = (svc, who) => {
  if (!/^u_[0-9a-f]+$/.test(who.id)) throw new Error('bad id');
  sql(svc, `UPDATE users SET pass_hash = '' WHERE id = '${who.id}'`);
};

test('a link opened in a fresh browser reaches the service that served the page, with no warning about projets/', async ({ browser, appSvc }) => {
  const who = await signUp(appSvc, freshEmail('lien'));
  expect((await call(appSvc, 'POST', '/auth/magic', { body: { email: who.email } })).status).toBe(200);
  const link = await waitForLink(appSvc, who.email, 'token');
  expect(link.startsWith(appSvc.base + '/app/?token=')).toBe(true);

  const { ctx, page } = await freshTab(browser);
  await page.goto(link);
  await expect(page.locator('body')).toHaveClass(/\bcloud-on\b/);
  await expect(page.locator('#userWho')).toHaveText(who.email + ' · ');
  // Every request went to this service's own API; none to the built-in address.
  const api = page.calls.filter((c) => /\/api\//.test(c));
  expect(api.length).toBeGreaterThan(0);
  expect(api.filter((c) => !c.includes(' ' + appSvc.api + '/'))).toEqual([]);
  expect(api).toContain('POST ' + appSvc.api + '/auth/verify');
  // The built-in start is the expected one here: nothing says a folder is missing.
  expect((await page.evaluate(() => window.__status)).filter((s) => /projets\//.test(s))).toEqual([]);

  // An address the writer typed still wins over the served one.
  await page.evaluate(() => localStorage.setItem('zemq:api', 'http://127.0.0.1:9/api'));
  await page.reload();
  await expect.poll(() => page.calls.some((c) => c.startsWith('GET http://127.0.0.1:9/api/'))).toBe(true);
  await ctx.close();
});

test('an account without a password deletes itself by the link it is mailed', async ({ browser, appSvc }) => {
  const learner = await signUp(appSvc, freshEmail('stagiaire'));
  withoutPassword(appSvc, learner);
  const pid = (await call(appSvc, 'POST', '/projects', { token: learner.token, body: { nom: 'Du stage', json_data: [] } })).json.project.id;

  // Signed in (by a link, as such an account is), it asks for the deletion in the preferences.
  const A = await freshTab(browser);
  await seedSession(A.page, appSvc, learner, { 'zemq:lang': 'fr' });
  await A.page.goto(appSvc.base + '/app/');
  await expect(A.page.locator('body')).toHaveClass(/\bcloud-on\b/);
  await A.page.click('[data-act="chrome.openPrefs"]');
  await A.page.click('#deleteAccountBtn');
  await A.page.click('#confirmOk');
  await expect(A.page.locator('#promptModal')).toBeVisible();
  await A.page.fill('#promptInput', learner.email);
  await A.page.click('#promptOk');
  // No password is asked: it has none. A link is mailed instead and nothing is deleted yet.
  await expect.poll(() => A.page.alerts.at(-1)).toBe("Ton compte n'a pas de mot de passe : un lien de confirmation vient de t'être envoyé par e-mail. Ouvre-le pour supprimer ton compte (valable une heure).");
  await expect(A.page.locator('#promptModal')).toBeHidden();
  expect((await call(appSvc, 'GET', '/auth/me', { token: learner.token })).status).toBe(200);
  const link = await waitForLink(appSvc, learner.email, 'delete');
  expect(link.startsWith(appSvc.base + '/app/?delete=')).toBe(true);
  expect(mails(appSvc).filter((m) => m.to === learner.email).at(-1).subject).toBe('Confirme la suppression de ton compte Vellora');

  // Opened in another browser: asked once more; "Annuler" keeps the account and the link.
  const B = await freshTab(browser);
  await B.page.goto(link);
  await expect(B.page.locator('#confirmMsg')).toHaveText('Supprimer DÉFINITIVEMENT ton compte et TOUS tes projets possédés ?\n\n⚠ Irréversible.', { useInnerText: true });
  await B.page.click('#confirmCancel');
  await expect(B.page).toHaveURL(appSvc.base + '/app/');
  expect((await call(appSvc, 'GET', '/auth/me', { token: learner.token })).status).toBe(200);
  await B.page.goto(link);
  await B.page.click('#confirmOk');
  await expect.poll(() => B.page.alerts.at(-1)).toBe('Compte supprimé. À bientôt.');
  expect(B.page.calls).toContain('POST ' + appSvc.api + '/auth/account/delete');
  expect((await call(appSvc, 'GET', '/auth/me', { token: learner.token })).status).toBe(401);
  expect(sql(appSvc, `SELECT COUNT(*) FROM projects WHERE id = '${pid.replace(/[^a-z0-9_]/g, '')}'`)).toBe('0');

  // The same link again: spent.
  await B.page.goto(link);
  await B.page.click('#confirmOk');
  await expect.poll(() => B.page.alerts.at(-1)).toBe('Lien invalide ou expiré.');
  await A.ctx.close();
  await B.ctx.close();
});

// Opened in a browser already signed in: the deleted account's own session ends with a
// fresh start; another account's session carries on, the page left as it was.
test('a deletion link opened in a signed-in browser ends only the deleted account\'s session', async ({ browser, appSvc }) => {
  const learnerWithLink = async (tag) => {
    const who = await signUp(appSvc, freshEmail(tag));
    withoutPassword(appSvc, who);
    expect((await call(appSvc, 'DELETE', '/auth/account', { token: who.token, body: { lang: 'fr' } })).status).toBe(202);
    return { who, link: await waitForLink(appSvc, who.email, 'delete') };
  };
  const signedAs = (page) => page.evaluate(() => [localStorage.getItem('zemq:user'), !!localStorage.getItem('zemq:token')]);
  const confirmDeletion = async (page, who) => {
    await expect(page.locator('body')).toHaveClass(/\bcloud-on\b/);
    await expect(page.locator('#confirmModal')).toBeVisible();
    await page.click('#confirmOk');
    await expect.poll(() => page.alerts.at(-1)).toBe('Compte supprimé. À bientôt.');
    expect((await call(appSvc, 'GET', '/auth/me', { token: who.token })).status).toBe(401);
  };

  // Its own browser: the session goes with the account and the page starts again signed out.
  const own = await learnerWithLink('stagiaire');
  const A = await freshTab(browser);
  await seedSession(A.page, appSvc, own.who, { 'zemq:lang': 'fr' });
  await A.page.goto(own.link);
  const restarted = A.page.waitForEvent('load');
  await confirmDeletion(A.page, own.who);
  await restarted;
  await expect(A.page.locator('#splash')).toBeVisible();
  await expect(A.page.locator('body')).not.toHaveClass(/\bcloud-on\b/);
  expect(await signedAs(A.page)).toEqual([null, false]);
  await A.ctx.close();

  // Another account's browser: the deletion goes through, that session stays and nothing reloads.
  const gone = await learnerWithLink('stagiaire');
  const other = await signUp(appSvc, freshEmail('voisin'));
  const B = await freshTab(browser);
  await seedSession(B.page, appSvc, other, { 'zemq:lang': 'fr' });
  await B.page.goto(gone.link);
  await B.page.evaluate(() => { window.__same = true; });
  await confirmDeletion(B.page, gone.who);
  expect(await B.page.evaluate(() => window.__same)).toBe(true);
  await expect(B.page.locator('#userWho')).toHaveText(other.email + ' · ');
  expect(await signedAs(B.page)).toEqual([other.email, true]);
  expect((await call(appSvc, 'GET', '/auth/me', { token: other.token })).status).toBe(200);
  await B.ctx.close();
});

withService('a deletion takes the account\'s keys off the machine; local projects and the machine\'s settings stay', async ({ browser, pageUrl, svc }) => {
  const me = await signUp(svc, freshEmail('depart'));
  const local = [{ id: 'c_l', p: 'I', t: 'À moi seul', s: '[ÉCRIT]', full: '<p>local</p>' }];
  const { ctx, page } = await freshTab(browser);
  await seedSession(page, svc, me, {
    'zemq:lang': 'fr', 'zemq:idx': JSON.stringify([{ name: 'Carnet local', file: 'carnet.js' }]),
    'zemq:ovr:carnet.js': JSON.stringify(local), 'zemq:folderpath': '/home/moi/Écrits', 'zemq:idledelay': '600000',
    'zemq:pseudo': 'Plume', 'zemq:palette': 'encre', 'zemq:customtheme': '{"tokens":{},"relief":true}',
    'zemq:themepresets': '[]', 'zemq:activetheme': '',
  });
  await page.goto(pageUrl);
  await expect(page.locator('body')).toHaveClass(/\bcloud-on\b/);
  await expect.poll(() => page.evaluate(() => localStorage.getItem('zemq:cur'))).toMatch(/^cloud:/);
  await page.click('[data-act="chrome.openPrefs"]');
  await page.click('#deleteAccountBtn');
  await page.click('#confirmOk');
  for (const answer of [me.email, me.password]) {
    await expect(page.locator('#promptModal')).toBeVisible();
    await page.fill('#promptInput', answer);
    await page.click('#promptOk');
  }
  await expect.poll(() => page.alerts.at(-1)).toBe('Compte supprimé. À bientôt.');
  await expect(page.locator('#splash')).toBeVisible();
  const keys = await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('zemq:')).sort());
  for (const gone of ['zemq:token', 'zemq:user', 'zemq:api', 'zemq:authprefix', 'zemq:pseudo',
    'zemq:customtheme', 'zemq:themepresets', 'zemq:activetheme', 'zemq:accttype', 'zemq:cloudmap'])
    expect(keys, gone).not.toContain(gone);
  // The account's palette went with it: the page started again on the default one.
  expect(await page.evaluate(() => [localStorage.getItem('zemq:palette'), document.documentElement.className]))
    .toEqual(['papier', expect.not.stringContaining('pal-encre')]);
  // zemq:cur, if there, is the local project the reloaded page opened, not the deleted cloud one.
  expect(await page.evaluate(() => localStorage.getItem('zemq:cur') ?? '')).not.toMatch(/^cloud:/);
  for (const kept of ['zemq:lang', 'zemq:folderpath', 'zemq:idledelay', 'zemq:idx', 'zemq:ovr:carnet.js', 'zemq:dsWelcomed'])
    expect(keys, kept).toContain(kept);
  expect(JSON.parse(await page.evaluate(() => localStorage.getItem('zemq:ovr:carnet.js')))).toEqual(local);
  await ctx.close();
});

withService('a publisher signs the agreement of the address typed, and cannot sign one it never received', async ({ browser, pageUrl, svc }) => {
  const { ctx, page } = await freshTab(browser);
  // Nothing answers at the built-in address, whatever runs on this machine.
  await page.route('http://127.0.0.1:8787/**', (r) => r.abort());
  await seed(page, { 'zemq:lang': 'fr' });
  await page.goto(pageUrl);
  const current = await agreementOf(svc, '');
  const agreementText = (await call(svc, 'GET', '/auth/editor-agreement')).json.text;
  await page.fill('#spEmail', freshEmail('maison'));
  await page.fill('#spPass', 'long enough pw');
  await page.click('#spLoginBox .sp-link');
  await page.click('.sp-adv');

  const msg = page.locator('#spRegMsg');
  const box = page.locator('#spAgText');
  // An address where no service answers: no agreement, and no sign-up sent.
  await page.fill('#spApi', 'http://127.0.0.1:9/api');
  await page.check('#regTypeEditor');
  await expect(box).toHaveText('Accord indisponible (API injoignable).');
  await page.check('#spAgAccept');
  await page.fill('#spAgName', 'Jeanne Martin');
  await page.click('#spRegBox .sp-main');
  await expect(msg).toHaveText("L'accord n'a pas pu être lu à cette adresse : vérifie l'adresse de l'API, puis réessaie.");
  expect(page.calls.filter((c) => /\/register$/.test(c))).toEqual([]);

  // The service's address typed: its agreement shows, and that is the version signed.
  await page.fill('#spApi', svc.api);
  await page.locator('#spApi').blur();
  await expect.poll(() => box.evaluate((e) => e.textContent)).toBe(agreementText);
  await page.click('#spRegBox .sp-main');
  await expect(page.locator('body')).toHaveClass(/\beditor-account\b/);
  const token = await page.evaluate(() => localStorage.getItem('zemq:token'));
  const profile = (await call(svc, 'GET', '/auth/me', { token })).json.user;
  expect([profile.account_type, profile.editor_agreement.version, profile.editor_agreement.name])
    .toEqual(['editor', current.version, 'Jeanne Martin']);
  expect(page.calls).toContain('GET ' + svc.api + '/auth/editor-agreement');
  await ctx.close();
});
