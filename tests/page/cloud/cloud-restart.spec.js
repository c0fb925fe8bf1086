// Signed in at start-up: the local boot runs beside the session check and opens a local
// project first; the cloud project the writer had open last must still be the one that
// opens, at the first start and after a reload.
import { expect, skipWelcome } from '../lib/fixtures.js';
import { test } from '../lib/service.js';
import { signUp, signIn, freshEmail } from '../../service/harness.mjs';
import { openAs, listed, makeProject, card, stored } from '../lib/cloud.js';

test.use({ locale: 'fr-FR' });
test.describe.configure({ timeout: 120000 });
test.beforeEach(skipWelcome);

test('the cloud project open when the app closed opens again, not the first listed', async ({ browser, pageUrl, svc }) => {
  const who = await signUp(svc, freshEmail('restart'));
  const reader = await signIn(svc, who);
  await makeProject(svc, who, 'Roman A', [card('a1', 'Un')]);
  await makeProject(svc, who, 'Roman B', [card('b1', 'Deux')]);
  const list = await listed(svc, reader);
  expect(list).toHaveLength(2);
  const last = list[1];
  const context = await browser.newContext({ locale: 'fr-FR' });
  const page = await openAs(context, svc, who, pageUrl, {
    init: (p) => p.addInitScript((key) => {
      if (sessionStorage.getItem('seededCur')) return;
      sessionStorage.setItem('seededCur', '1');
      localStorage.setItem('zemq:cur', key);
    }, 'cloud:' + last.id),
  });
  await expect(page.locator('#projTitle')).toHaveText(last.nom);
  await expect(page.locator('#list .card')).toHaveCount(1);
  await page.reload();
  await expect(page.locator('#projTitle')).toHaveText(last.nom);
  expect(await page.evaluate(() => localStorage.getItem('zemq:cur'))).toBe('cloud:' + last.id);
  await context.close();
});

// A new author: the first start seeds the demonstration project and opens it; her own
// book, made meanwhile, is listed at the next focus and she picks it.
async function pickOwnBook(browser, pageUrl, svc, who) {
  const context = await browser.newContext({ locale: 'fr-FR' });
  const page = await openAs(context, svc, who, pageUrl);
  await expect(page.locator('#projTitle')).toHaveText('Projet de démonstration');
  const mine = await makeProject(svc, who, 'Mon roman', [card('m1', 'Un'), card('m2', 'Deux')]);
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await expect(page.locator('#projSel option[value="cloud:' + mine + '"]')).toHaveCount(1);
  await page.selectOption('#projSel', 'cloud:' + mine);
  await expect(page.locator('#projTitle')).toHaveText('Mon roman');
  await expect(page.locator('#list .card')).toHaveCount(2);
  return { context, page, mine };
}

test('a restart with a push owed sends it and reopens the project that was open, not the demonstration', async ({ browser, pageUrl, svc }) => {
  const who = await signUp(svc, freshEmail('owed'));
  const reader = await signIn(svc, who);
  const { context, page, mine } = await pickOwnBook(browser, pageUrl, svc, who);
  // An edit, and the page restarts before its push delay has run out.
  await page.locator('#list .card').first().click();
  await page.fill('#e_t', 'Un juste avant');
  expect(await page.evaluate(() => localStorage.getItem('zemq:cur'))).toBe('cloud:' + mine);
  await page.reload();
  await expect(page.locator('body')).toHaveClass(/\bcloud-on\b/);
  await expect(page.locator('#projTitle')).toHaveText('Mon roman');
  await expect(page.locator('#list .card').first()).toContainText('Un juste avant');
  await expect.poll(async () => (await stored(svc, reader, mine)).json_data[0].t).toBe('Un juste avant');
  expect(await page.evaluate(() => localStorage.getItem('zemq:cur'))).toBe('cloud:' + mine);
  await context.close();
});

// At each restart, one request of the start answers badly once: the push kept on disk
// still goes, and the book that was open opens again, not the demonstration listed first.
test('a restart with a push owed and a first answer that fails or lags reopens the project that was open', async ({ browser, pageUrl, svc }) => {
  test.setTimeout(240000);
  const who = await signUp(svc, freshEmail('reprise'));
  const reader = await signIn(svc, who);
  const { context, page, mine } = await pickOwnBook(browser, pageUrl, svc, who);

  const isGet = (path) => (u) => u.pathname === '/api' + path;
  const profile = isGet('/auth/me');
  const list = isGet('/projects');
  const doc = isGet('/projects/' + mine);
  const drawn = () => page.evaluate(() => document.querySelectorAll('#list .card').length > 0).catch(() => false);
  // [what goes wrong once, the route it hits, what it answers, local work first]
  const cases = [
    ['the session check answers 503', profile, (r) => r.fulfill({ status: 503, body: '' }), false],
    ['the session check gets no answer', profile, (r) => r.abort('connectionreset'), false],
    ['the session check answers after the local boot', profile, async (r) => {
      await expect.poll(drawn).toBe(true);
      await r.fallback();
    }, false],
    ['the project list answers 503', list, (r) => r.fulfill({ status: 503, body: '' }), false],
    ['the session check is refused, the next start is not', profile, (r) => r.fulfill({ status: 403, body: '' }), true],
  ];
  for (const [name, url, answer, localFirst] of cases) {
    await test.step(name, async () => {
      const text = 'Avant : ' + name;
      // The edit's push cannot land: it is owed, kept on disk, when the page restarts.
      const refuse = (r) => (r.request().method() === 'PUT' ? r.abort() : r.fallback());
      await page.route(doc, refuse);
      await page.locator('#list .card').first().click();
      await page.fill('#e_t', text);
      await expect.poll(() => page.evaluate((k) => localStorage.getItem(k) || '', 'zemq:owed:' + who.email)).toContain(text);
      await page.unroute(doc, refuse);
      let once = false;
      const trouble = (r) => {
        if (once || r.request().method() !== 'GET') return r.fallback();
        once = true;
        return answer(r);
      };
      await page.route(url, trouble);
      await page.reload();
      if (localFirst) {
        await expect(page.locator('#splash')).toBeVisible();
        await expect(page.locator('body')).not.toHaveClass(/\bcloud-on\b/);
        expect(await page.evaluate(() => localStorage.getItem('zemq:cur'))).toBe('cloud:' + mine);
        await page.reload();
      }
      await expect(page.locator('body')).toHaveClass(/\bcloud-on\b/);
      await expect(page.locator('#projTitle')).toHaveText('Mon roman');
      await expect(page.locator('#list .card').first()).toContainText(text);
      await expect.poll(async () => (await stored(svc, reader, mine)).json_data[0].t).toBe(text);
      expect(once).toBe(true);
      expect(await page.evaluate(() => localStorage.getItem('zemq:cur'))).toBe('cloud:' + mine);
      await page.unroute(url, trouble);
    });
  }
  await context.close();
});

test('hiding the page pushes the open project even when nothing is owed', async ({ browser, pageUrl, svc }) => {
  const who = await signUp(svc, freshEmail('hide'));
  await makeProject(svc, who, 'Calme', [card('q1', 'Un')]);
  const context = await browser.newContext({ locale: 'fr-FR' });
  const page = await openAs(context, svc, who, pageUrl);
  await expect(page.locator('#projTitle')).toHaveText('Calme');
  await expect.poll(() => page.evaluate(() => document.getElementById('list').children.length)).toBeGreaterThan(0);
  const before = page.pushes.length;
  await page.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pagehide')));
  await expect.poll(() => page.pushes.length).toBe(before + 1);
  const push = page.pushes.at(-1);
  await expect.poll(() => push.status).toBe(200);
  // Nothing had changed: an empty change list.
  expect(push.body.changes).toEqual({});
  await context.close();
});
