// The page at the service's /app/ under its content security policy, in
// Chromium: the header is there and enforced (an injected inline script does
// not run), and every view still works with no violation reported: sign-in,
// character, object and world sheets, montage, tools dock, preferences, export
// dialog, audit pane (a run included) and mind map.
import { readFileSync } from 'node:fs';
import { test as base, expect, DIST, projMenu } from '../lib/fixtures.js';
import { startService, stopService, call, signUp } from '../../service/harness.mjs';
import { openAs } from '../lib/cloud.js';

const NOVEL = JSON.parse(readFileSync(new URL('../../fixtures/audit/novel.json', import.meta.url), 'utf8'));

const test = base.extend({
  appSvc: [async ({}, use) => {
    const svc = await startService({ page: DIST, appUrl: null });
    await use(svc);
    await stopService(svc);
  }, { scope: 'worker' }],
});
test.use({ locale: 'fr-FR' });
test.describe.configure({ timeout: 120000 });

// Every violation the page reports, and the policy the document came with.
async function watchPolicy(page) {
  const seen = { violations: [], console: [], policy: null };
  await page.addInitScript(() => {
    window.__csp = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__csp.push(`${e.violatedDirective} ${e.blockedURI} ${e.sample || ''}`.trim());
    });
  });
  page.on('console', (m) => { if (/Content Security Policy/i.test(m.text())) seen.console.push(m.text()); });
  page.on('response', async (r) => {
    if (r.request().resourceType() === 'document') seen.policy = await r.headerValue('content-security-policy');
  });
  seen.check = async (what) => {
    expect(await page.evaluate(() => window.__csp), what).toEqual([]);
    expect(seen.console, what).toEqual([]);
  };
  return seen;
}

async function sheet(page, entry, modal) {
  await page.click('#fichesBtn');
  await page.locator('#fichesBtn + .mlist button', { hasText: entry }).click();
  await expect(page.locator(modal)).toBeVisible();
  await page.locator(modal + ' .pclose').click();
  await expect(page.locator(modal)).toBeHidden();
}

test('signed out: the policy is sent and enforced, and signing in on the splash works under it', async ({ browser, appSvc, pageErrors }) => {
  const who = await signUp(appSvc);
  const context = await browser.newContext({ locale: 'fr-FR' });
  const page = await context.newPage();
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  const csp = await watchPolicy(page);
  await page.addInitScript((api) => {
    if (sessionStorage.getItem('seeded')) return;
    sessionStorage.setItem('seeded', '1');
    localStorage.setItem('zemq:api', api);
    localStorage.setItem('zemq:dsWelcomed', '1');
  }, appSvc.api);
  await page.goto(appSvc.base + '/app/');
  expect(csp.policy).toMatch(/script-src 'self' 'sha256-[^']+' 'sha256-[^']+';/);
  expect(csp.policy).toMatch(/frame-ancestors 'none'$/);
  expect(csp.policy).not.toMatch(/unsafe-eval|script-src[^;]*unsafe-inline/);

  await expect(page.locator('#splash')).toBeVisible();
  await csp.check('the page loaded');
  await page.fill('#spEmail', who.email);
  await page.fill('#spPass', who.password);
  await page.click('#spLoginBox .sp-main');
  await expect(page.locator('body')).toHaveClass(/\bcloud-on\b/);
  await csp.check('signed in');

  // An injected inline script does not run, and the refusal is reported.
  const ran = await page.evaluate(() => new Promise((resolve) => {
    document.addEventListener('securitypolicyviolation', () => resolve(window.__injected === true), { once: true });
    const s = document.createElement('script');
    s.textContent = 'window.__injected = true';
    document.body.append(s);
  }));
  expect(ran).toBe(false);
  expect(await page.evaluate(() => window.__csp)).toEqual([expect.stringMatching(/^script-src-elem inline/)]);
  expect(pageErrors).toEqual([]);
  await context.close();
});

test('signed in: every view opens and works with no violation', async ({ browser, appSvc, pageErrors }) => {
  const who = await signUp(appSvc);
  const r = await call(appSvc, 'POST', '/projects', { token: who.token, body: { ...NOVEL, type: 'scenario' } });
  expect(r.status).toBe(200);
  const context = await browser.newContext({ locale: 'fr-FR' });
  let csp;
  const page = await openAs(context, appSvc, who, appSvc.base + '/app/', { init: async (p) => { csp = await watchPolicy(p); } });
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  expect(csp.policy).toMatch(/^default-src 'none'; script-src 'self' 'sha256-/);
  await expect(page.locator('#projTitle')).toHaveText(NOVEL.nom);
  await csp.check('the cloud project opened');

  await sheet(page, 'Personnages', '#charsModal');
  await sheet(page, 'Objets', '#objectsModal');
  await sheet(page, 'Univers', '#worldModal');
  await csp.check('the sheets');

  // A script project opens on its montage; the button closes and reopens it.
  await expect(page.locator('#mtTrack .mt-card').first()).toBeVisible();
  await page.locator('#montageBtn').click();
  await expect(page.locator('#montagePane')).toHaveCount(0);
  await page.locator('#montageBtn').click();
  await expect(page.locator('#mtTrack .mt-card').first()).toBeVisible();
  await csp.check('the montage');

  await page.click('#outilsBtn');
  await expect(page.locator('#toolsPane')).toBeVisible();
  for (const t of ['player', 'focus']) {
    await page.click(`.tpb[data-t="${t}"]`);
    await expect(page.locator('#tp_' + t)).toBeVisible();
  }
  await page.click('#toolsPane [title="Fermer"]');
  await csp.check('the tools dock');

  await page.click('[data-act="chrome.openPrefs"]');
  await expect(page.locator('#prefs')).toBeVisible();
  await page.locator('#prefs .pclose').click();
  await csp.check('the preferences');

  await page.click('button[data-act="formats.exportBook"]');
  await expect(page.locator('#exportModal')).toBeVisible();
  await page.locator('#exportModal .pclose').click();
  await expect(page.locator('#exportModal')).toBeHidden();
  await csp.check('the export dialog');

  // The audit pane talks to the service: a run comes back and is drawn.
  await page.locator('#aiBtn').click();
  await expect(page.locator('body')).toHaveClass(/\baudit-on\b/);
  await page.click('#aiRunBtn');
  await expect(page.locator('#aiBody .aifinding').first()).toBeVisible();
  await page.click('#aiTabTime');
  await expect(page.locator('#aiTimeView')).toBeVisible();
  await page.locator('.aiback').click();
  await expect(page.locator('body')).not.toHaveClass(/\baudit-on\b/);
  await csp.check('the audit pane');

  await projMenu(page, 'via carte mentale');
  await page.fill('#npName', 'Carte');
  await page.locator('#newProjModal button', { hasText: 'Créer' }).click();
  await expect(page.locator('#mapModal')).toHaveClass(/mm-on/);
  await expect(page.locator('#mmStage .mm-node').first()).toBeVisible();
  await csp.check('the mind map');
  expect(pageErrors).toEqual([]);
  await context.close();
});
