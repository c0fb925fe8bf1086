// Signed in at start-up: the local boot runs beside the session check and opens a local
// project first; the cloud project the writer had open last must still be the one that
// opens, at the first start and after a reload.
import { expect, skipWelcome } from './fixtures.js';
import { test } from './lib/service.js';
import { signUp, signIn, freshEmail } from '../service/harness.mjs';
import { openAs, listed, makeProject, card } from './lib/cloud.js';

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
