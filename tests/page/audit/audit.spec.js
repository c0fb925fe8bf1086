// The consistency audit in Chromium against the real service: the owner runs the
// pipeline and the single runs and reads them in the four tabs, again after a
// reload; an editor has no audit; a cancelled run shows nothing and never reaches
// the service when cancelled during its push; a run ending with the pane closed
// leaves its notification in the bell.
import { readFileSync } from 'node:fs';
import { expect, skipWelcome } from '../lib/fixtures.js';
import { test } from '../lib/service.js';
import { call, signUp, addMember } from '../../service/harness.mjs';
import { openAs } from '../lib/cloud.js';
import { logFetches, fetched, pending } from '../lib/fetches.js';

const NOVEL = JSON.parse(readFileSync(new URL('../../fixtures/audit/novel.json', import.meta.url), 'utf8'));

test.use({ locale: 'fr-FR' });
test.describe.configure({ timeout: 120000 });
test.beforeEach(skipWelcome);

async function owned(svc) {
  const who = await signUp(svc);
  const r = await call(svc, 'POST', '/projects', { token: who.token, body: NOVEL });
  expect(r.status).toBe(200);
  return { who, id: r.json.project.id };
}

const auditNotifs = async (svc, who, id) => (await call(svc, 'GET', '/follows/notifs', { token: who.token })).json.notifs
  .filter((n) => n.project_id === id && n.type.startsWith('audit_'));

// Holds the requests matching `pred` until release() is called.
async function hold(page, glob, pred) {
  let release;
  const gate = new Promise((r) => { release = r; });
  const seen = [];
  await page.route(glob, async (route) => {
    if (!pred(route.request())) return route.continue();
    seen.push(route.request());
    await gate;
    await route.continue().catch(() => {});
  });
  return { release: () => release(), seen };
}

test('the owner runs the audit, reads it in the four tabs, and again after a reload', async ({ browser, pageUrl, svc, pageErrors }) => {
  const { who, id } = await owned(svc);
  const context = await browser.newContext({ locale: 'fr-FR' });
  const page = await openAs(context, svc, who, pageUrl);
  await expect(page.locator('#projTitle')).toHaveText('Le magasin du quai');
  const btn = page.locator('#aiBtn');
  await expect(btn).toBeVisible();
  await expect(btn).toHaveText('✨ Audit IA -alpha');
  await btn.click();
  await expect(page.locator('body')).toHaveClass(/\baudit-on\b/);
  await expect(page.locator('#editor')).toBeHidden();
  await expect(page.locator('#aiBody')).toHaveText("Aucun audit pour l'instant. Lance-le pour commencer.");

  // The embedded analyser may answer within a poll of the class: the page records it.
  await page.evaluate(() => {
    const b = document.getElementById('aiBtn');
    new MutationObserver(() => { if (b.classList.contains('running')) window.__sawRunning = true; })
      .observe(b, { attributes: true, attributeFilter: ['class'] });
  });
  await page.click('#aiRunBtn');
  await expect.poll(() => page.evaluate(() => window.__sawRunning === true)).toBe(true);
  const body = page.locator('#aiBody');
  await expect(body.locator('.aifinding').first()).toBeVisible();
  await expect(btn).toHaveText('✨ Audit IA -alpha');
  await expect(btn).not.toHaveClass(/\brunning\b/);
  await expect(body).toContainText('Victor Lambert réapparaît après sa mort');
  await expect(body).toContainText('Élise Marchand : 29 ans dans le texte, 34 ans sur la fiche');
  await expect(page.locator('#aiMeta')).toContainText('analyse-locale-1');
  await expect(page.locator('#aiCoverage')).toContainText('30/30');
  await expect(page.locator('#aiKpi')).toBeVisible();
  await expect(page.locator('#aiPresence')).toContainText('Élise Marchand');
  // A card link leads to the card of the remark.
  const link = body.locator('.aifinding', { hasText: 'réapparaît après sa mort' }).locator('.ailink').first();
  await expect(link).toHaveText('↗ La cuisine');
  await page.screenshot({ path: test.info().outputPath('global.png') });

  // One character.
  await page.click('#aiTabLong');
  await expect(page.locator('#aiLongView')).toBeVisible();
  await page.selectOption('#aiLongSel', 'Victor Lambert');
  await page.click('#aiLongRun');
  await expect(page.locator('#aiLongBody .aientity')).toContainText('Présent dans');
  await expect(page.locator('#aiLongSel option:checked')).toHaveText('Victor Lambert  ✓');

  // One element, from the extraction the pipeline made.
  await page.click('#aiTabElem');
  await expect(page.locator('#aiElemSel option[value="object|Montre"]')).toHaveCount(1);
  await page.selectOption('#aiElemSel', 'object|Montre');
  await page.click('#aiElemRun');
  await expect(page.locator('#aiElemResults .aientity')).toContainText('Montre');

  // The threads.
  await page.click('#aiTabTime');
  await page.click('#aiThreadsRun');
  await expect(page.locator('#aiTimeSvg')).toContainText('Montre');
  await expect(page.locator('#aiTimeSvg')).toContainText('Paul Renaud puis Élise Marchand');
  await page.screenshot({ path: test.info().outputPath('threads.png') });

  // Every run ended with the pane open: its notification was removed.
  await expect.poll(() => auditNotifs(svc, who, id).then((l) => l.length)).toBe(0);

  // After a reload the stored results come back.
  await page.reload();
  await expect(page.locator('body')).toHaveClass(/\bcloud-on\b/);
  await expect(btn).toBeVisible();
  await btn.click();
  await expect(page.locator('#aiBody')).toContainText('Victor Lambert réapparaît après sa mort');
  await expect(page.locator('#aiMeta')).toContainText('Dernier audit');
  await page.click('#aiTabLong');
  await expect(page.locator('#aiLongBody .aientity')).toContainText('Victor Lambert');
  await page.click('#aiTabElem');
  await expect(page.locator('#aiElemResults .aientity')).toContainText('Montre');
  await page.click('#aiTabTime');
  await expect(page.locator('#aiTimeSvg')).toContainText('Montre');
  // Leaving for a card closes the pane.
  await page.click('#aiTabGlobal');
  await page.locator('#aiBody .ailink', { hasText: 'La cuisine' }).first().click();
  await expect(page.locator('body')).not.toHaveClass(/\baudit-on\b/);
  await expect(page.locator('#e_t')).toHaveValue('La cuisine');
  expect(pageErrors).toEqual([]);
  await context.close();
});

test('an editor of the project has no audit; a local project neither', async ({ browser, pageUrl, svc }) => {
  const { id } = await owned(svc);
  const ed = await signUp(svc);
  addMember(svc, id, ed.id, 'editor');
  const context = await browser.newContext({ locale: 'fr-FR' });
  const page = await openAs(context, svc, ed, pageUrl, { init: logFetches });
  await expect(page.locator('#projTitle')).toHaveText('Le magasin du quai');
  // What the button hangs on is known: the role on the project, and the service's
  // answer that it offers the audit.
  await expect(page.locator('body')).toHaveClass(/\brole-editor\b/);
  await expect.poll(async () => (await fetched(page, { method: 'GET', path: /\/ai\/status$/, done: true })).map((f) => f.status)).toContain(200);
  await expect(page.locator('#aiBtn')).toBeHidden();
  // Even called directly the service refuses it.
  const r = await call(svc, 'GET', '/ai/audit/' + id, { token: ed.token });
  expect(r.status).toBe(403);
  await context.close();

  const local = await browser.newPage({ locale: 'fr-FR' });
  await local.goto(pageUrl);
  await expect(local.locator('#aiBtn')).toBeHidden();
  await local.close();
});

test('a cancelled run shows nothing and the next one works; cancelled during the push it never reaches the service', async ({ browser, pageUrl, svc }) => {
  const { who, id } = await owned(svc);
  const context = await browser.newContext({ locale: 'fr-FR' });
  const page = await openAs(context, svc, who, pageUrl);
  const posts = [];
  page.on('request', (r) => { if (r.method() === 'POST' && r.url().includes('/api/ai/')) posts.push(new URL(r.url()).pathname); });
  await page.locator('#aiBtn').click();
  await expect(page.locator('#aiBody')).toHaveText("Aucun audit pour l'instant. Lance-le pour commencer.");

  // Mid-way: the audit step is held, then cancelled.
  const h = await hold(page, '**/api/ai/audit/**', (r) => r.method() === 'POST');
  await page.click('#aiRunBtn');
  await expect.poll(() => h.seen.length).toBe(1);
  await expect(page.locator('#aiCancelBtn')).toBeVisible();
  await expect(page.locator('#aiRunBtn')).toBeDisabled();
  await page.click('#aiCancelBtn');
  await expect(page.locator('#aiBody')).toHaveText('⛔ Audit annulé.');
  await expect(page.locator('#aiBody .aifinding')).toHaveCount(0);
  await expect(page.locator('#aiCancelBtn')).toBeHidden();
  await expect(page.locator('#aiBtn')).not.toHaveClass(/\brunning\b/);
  h.release();
  await page.unroute('**/api/ai/audit/**');

  // During the push: an edit typed in a card is owed, its push is held, the run
  // cancelled, then the push let go. The hold comes first, so that the delayed push
  // of the edit, should it go before the run's, is held as well.
  const before = posts.length;
  const p = await hold(page, '**/api/projects/*', (r) => r.method() === 'PUT');
  await page.click('#auditPane .aiback');
  await page.locator('#list .card', { hasText: 'Le quai' }).click();
  await page.locator('#e_full').click();
  await page.keyboard.press('End');
  // One input: a push that leaves between two keystrokes of a busy machine would carry half of it.
  await page.keyboard.insertText(' Il pleuvait.');
  await page.locator('#aiBtn').click();
  await page.click('#aiTabTime');
  await page.click('#aiThreadsRun');
  await expect.poll(() => p.seen.length).toBe(1);
  expect(JSON.parse(p.seen[0].postData()).changes.json_data.put.map((c) => c.id)).toEqual(['c01']);
  await expect(page.locator('#aiThreadsCancel')).toBeVisible();
  await page.click('#aiThreadsCancel');
  const landed = p.seen[0].response();
  p.release();
  expect((await landed).status()).toBe(200);
  // The run ends only once its push has answered: then it has asked nothing.
  await expect(page.locator('#aiThreadsCancel')).toBeHidden();
  await expect(page.locator('#aiThreadsRun')).toBeEnabled();
  expect(posts.slice(before)).toEqual([]);
  expect(p.seen.map((r) => r.postData())).toHaveLength(1);
  await page.unroute('**/api/projects/*');
  // The edit itself was not lost with the run.
  const card = (await call(svc, 'GET', '/projects/' + id, { token: who.token })).json.project.json_data.find((c) => c.id === 'c01');
  expect(card.full).toContain('Il pleuvait.');

  // The next run works.
  await page.click('#aiTabGlobal');
  await page.click('#aiRunBtn');
  await expect(page.locator('#aiBody')).toContainText('Victor Lambert réapparaît après sa mort');
  const threads = await call(svc, 'GET', '/ai/threads/' + id, { token: who.token });
  expect(threads.json.threads).toBeUndefined();
  await context.close();
});

test('a run that ends with the pane closed leaves its notification in the bell', async ({ browser, pageUrl, svc }) => {
  const { who, id } = await owned(svc);
  const context = await browser.newContext({ locale: 'fr-FR' });
  const page = await openAs(context, svc, who, pageUrl, { init: logFetches });
  await page.locator('#aiBtn').click();
  const h = await hold(page, '**/api/ai/audit/**', (r) => r.method() === 'POST');
  await page.click('#aiRunBtn');
  await expect.poll(() => h.seen.length).toBe(1);
  await page.click('#auditPane .aiback');
  await expect(page.locator('body')).not.toHaveClass(/\baudit-on\b/);
  await expect(page.locator('#aiBtn')).toHaveClass(/\brunning\b/);
  h.release();
  await expect(page.locator('#notifBadge')).toHaveText('1');
  await expect(page.locator('#aiBtn')).not.toHaveClass(/\brunning\b/);
  const left = await auditNotifs(svc, who, id);
  expect(left.map((n) => n.type)).toEqual(['audit_done']);
  // Opening the pane shows the result and leaves the notification.
  const deletions = async () => (await fetched(page, { method: 'DELETE', path: /\/follows\/notifs$/ })).length;
  const loads = async () => (await fetched(page, { method: 'GET', path: /\/ai\/(audit|audit-long|threads|extract)\//, done: true })).length;
  const [deleted, loaded] = [await deletions(), await loads()];
  await page.locator('#aiBtn').click();
  await expect(page.locator('#aiBody')).toContainText('Victor Lambert réapparaît après sa mort');
  // The opening's four loads answered and drawn, and whatever they led to: a deletion of
  // the notification would have been asked by now.
  await expect.poll(loads).toBe(loaded + 4);
  await expect.poll(() => pending(page)).toEqual([]);
  expect(await deletions()).toBe(deleted);
  expect((await auditNotifs(svc, who, id)).length).toBe(1);
  // Its bell row opens the pane on that project.
  await page.click('#auditPane .aiback');
  await page.click('#notifBtn');
  await page.locator('text=Audit terminé').first().click();
  await expect(page.locator('body')).toHaveClass(/\baudit-on\b/);
  await context.close();
});

test('a failed load says so; a project switch closes the pane and never shows the former results', async ({ browser, pageUrl, svc }) => {
  const { who, id } = await owned(svc);
  const run = await call(svc, 'POST', '/ai/audit/' + id, { token: who.token, body: {} });
  expect(run.status).toBe(200);
  const other = await call(svc, 'POST', '/projects', { token: who.token, body: { nom: 'Autre', json_data: [{ id: 'z1', t: 'Seule', full: '<p>Un texte.</p>' }] } });
  const context = await browser.newContext({ locale: 'fr-FR' });
  const page = await openAs(context, svc, who, pageUrl);
  await expect(page.locator('#projTitle')).toHaveText('Le magasin du quai');

  await page.route('**/api/ai/audit/**', (r) => (r.request().method() === 'GET' ? r.fulfill({ status: 500, body: '{"error":"panne"}' }) : r.continue()));
  await page.locator('#aiBtn').click();
  await expect(page.locator('#aiBody')).toContainText('Chargement de l’audit impossible — panne');
  await expect(page.locator('#aiBody')).not.toContainText("Aucun audit pour l'instant");
  await page.unroute('**/api/ai/audit/**');
  await page.locator('#aiBtn').click();
  await expect(page.locator('#aiBody')).toContainText('Victor Lambert réapparaît après sa mort');

  await page.selectOption('#projSel', 'cloud:' + other.json.project.id);
  await expect(page.locator('#projTitle')).toHaveText('Autre');
  await expect(page.locator('body')).not.toHaveClass(/\baudit-on\b/);
  await expect(page.locator('#aiBody')).toBeEmpty();
  await page.locator('#aiBtn').click();
  await expect(page.locator('#aiBody')).toHaveText("Aucun audit pour l'instant. Lance-le pour commencer.");
  await expect(page.locator('#aiKpi')).toBeHidden();
  await expect(page.locator('#aiPresence')).toBeHidden();

  // Signing out with the pane open closes and empties it.
  await page.selectOption('#projSel', 'cloud:' + id);
  await expect(page.locator('#projTitle')).toHaveText('Le magasin du quai');
  await page.locator('#aiBtn').click();
  await expect(page.locator('#aiBody')).toContainText('Victor Lambert réapparaît après sa mort');
  await page.evaluate(() => document.getElementById('logoutBtn').click());
  await expect(page.locator('body')).not.toHaveClass(/\bcloud-on\b/);
  await expect(page.locator('body')).not.toHaveClass(/\baudit-on\b/);
  await expect(page.locator('#aiBody')).toBeEmpty();
  await expect(page.locator('#aiBtn')).toBeHidden();
  await context.close();
});

test('overlapping runs keep their own cancel handles, also across a reopening; the busy mark counts them', async ({ browser, pageUrl, svc }) => {
  const { who } = await owned(svc);
  const context = await browser.newContext({ locale: 'fr-FR' });
  const page = await openAs(context, svc, who, pageUrl);
  const btn = page.locator('#aiBtn');
  await btn.click();
  const th = await hold(page, '**/api/ai/threads/**', (r) => r.method() === 'POST');
  const lg = await hold(page, '**/api/ai/audit-long/**', (r) => r.method() === 'POST');
  await page.click('#aiTabTime');
  await page.click('#aiThreadsRun');
  await expect.poll(() => th.seen.length).toBe(1);
  await page.click('#aiTabLong');
  await page.selectOption('#aiLongSel', 'Paul Renaud');
  await page.click('#aiLongRun');
  await expect.poll(() => lg.seen.length).toBe(1);
  await expect(btn).toHaveClass(/\brunning\b/);

  // Cancelling the threads leaves the character run going, and the busy mark on.
  await page.click('#aiTabTime');
  await page.click('#aiThreadsCancel');
  await expect(page.locator('#aiThreadsCancel')).toBeHidden();
  await expect(page.locator('#aiThreadsRun')).toBeEnabled();
  await expect(btn).toHaveClass(/\brunning\b/);

  // Closed and reopened, the character run can still be cancelled.
  await page.click('#auditPane .aiback');
  await btn.click();
  await expect(page.locator('body')).toHaveClass(/\baudit-on\b/);
  await page.click('#aiTabLong');
  await expect(page.locator('#aiLongCancel')).toBeVisible();
  await page.click('#aiLongCancel');
  await expect(page.locator('#aiLongBody')).toHaveText('⛔ Audit annulé.');
  await expect(btn).not.toHaveClass(/\brunning\b/);
  await expect(btn).toHaveText('✨ Audit IA -alpha');
  th.release();
  lg.release();
  await context.close();
});
