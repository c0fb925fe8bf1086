// Preferences panel (pen name, idle delay, password change) and the help.
import { test, expect, skipWelcome, seed } from '../lib/fixtures.js';
import { openWithModules } from '../lib/modules.js';
import { startService, stopService, signUp, call } from '../../service/harness.mjs';

async function go(page, pageUrl, entries = {}) {
  test.setTimeout(90000);
  await skipWelcome({ page });
  await seed(page, { 'zemq:lang': 'fr', ...entries });
  await page.goto(pageUrl);
}
const stored = (page, k) => page.evaluate((key) => localStorage.getItem(key), k);

test('pen name is stored as typed; the idle control marks the stored delay and sets a new one', async ({ page, pageUrl }) => {
  await go(page, pageUrl, { 'zemq:pseudo': 'Ancien' });
  await page.click('[data-act="chrome.openPrefs"]');
  await expect(page.locator('#prefPseudo')).toHaveValue('Ancien');
  await page.fill('#prefPseudo', '  Jo  ');
  expect(await stored(page, 'zemq:pseudo')).toBe('  Jo  ');
  await expect(page.locator('#idleSeg button.on')).toHaveText(['Jamais']); // nothing stored
  await page.locator('#idleSeg button', { hasText: '3 min' }).click();
  expect(await stored(page, 'zemq:idledelay')).toBe('180000');
  await expect(page.locator('#idleSeg button.on')).toHaveText(['3 min']);

  // A stored delay that is none of the three leaves every button unmarked.
  for (const [value, marked] of [['600000', ['10 min']], ['0', ['Jamais']], ['12345', []]]) {
    await page.evaluate((v) => localStorage.setItem('zemq:idledelay', v), value);
    await page.locator('#prefs .pclose').click();
    await page.click('[data-act="chrome.openPrefs"]');
    await expect(page.locator('#idleSeg button.on'), value).toHaveText(marked);
  }
});

// The password change through the chrome modules, signed in by hand.
// The page keeps its own start-up (served from the loopback server, so the browser
// lets it reach the loopback service); the bundle beside it is signed in.
async function signedIn(page, pageUrl, api, token = 'tok') {
  test.setTimeout(120000);
  await skipWelcome({ page });
  await page.addInitScript(() => localStorage.setItem('zemq:lang', 'fr'));
  await openWithModules(page, pageUrl, { chrome: 'page/chrome/prefs.js', core: 'page/core/index.js' }, { main: true });
  await page.evaluate(([a, t]) => {
    localStorage.setItem('zemq:api', a);
    localStorage.setItem('zemq:token', t);
    window.__mod.core.S.TOKEN = t;
    window.__mod.core.S.CLOUD = true;
    window.__mod.chrome.openPrefs();
  }, [api, token]);
  const alerts = [];
  page.on('dialog', (d) => { alerts.push(d.message()); d.accept(); });
  return alerts;
}
const change = async (page, cur, fresh) => {
  await page.fill('#pwOld', cur);
  await page.fill('#pwNew', fresh);
  await page.click('#pwBtn');
};

test('password change: every answer is reported, the request goes only where sign-in may go', async ({ page, pageUrl }) => {
  const sent = [];
  let answer = { status: 200, body: '{}' };
  await page.route('http://127.0.0.1:9/**', (route) => {
    sent.push({ url: route.request().url(), body: route.request().postDataJSON(), auth: route.request().headers().authorization });
    route.fulfill({ status: answer.status, contentType: 'application/json', body: answer.body });
  });
  const alerts = await signedIn(page, pageUrl, 'http://127.0.0.1:9/api');
  const cases = [
    // [service answer, alert, fields kept]
    [{ status: 403, body: '{"error":"mot de passe actuel incorrect"}' }, 'Refusé : mot de passe actuel incorrect', true],
    [{ status: 400, body: '{"message":"trop court","error":"x"}' }, 'Refusé : trop court', true],
    [{ status: 500, body: '{}' }, 'Refusé : HTTP 500', true],
    [{ status: 404, body: '{"error":"x"}' }, "Route de changement inconnue (404) — donne-moi l'endpoint de ton API.", true],
    [{ status: 401, body: '{"error":"session expirée"}' }, 'Refusé : session expirée', true],
    [{ status: 200, body: '{}' }, 'Mot de passe changé ✓', false],
  ];
  for (const [a, msg, kept] of cases) {
    answer = a;
    await change(page, ' vieux ', ' neuf ');
    await expect.poll(() => alerts.at(-1)).toBe(msg);
    await expect(page.locator('#pwNew')).toHaveValue(kept ? ' neuf ' : '');
    alerts.length = 0;
  }
  expect(sent).toHaveLength(cases.length);
  expect(sent[0]).toEqual({
    url: 'http://127.0.0.1:9/api/api/auth/password',
    body: { currentPassword: 'vieux', oldPassword: 'vieux', newPassword: 'neuf', password: 'neuf' },
    auth: 'Bearer tok',
  });
  // A 401 here is a refusal, not the end of the session.
  expect(await page.evaluate(() => window.__mod.core.S.CLOUD)).toBe(true);

  // The route follows the remembered prefix of the sign-in routes ("/api/auth" without one above).
  for (const [prefix, url] of [['/auth', 'http://127.0.0.1:9/api/auth/password'], ['', 'http://127.0.0.1:9/api/password'],
    ['/api/v1/auth', 'http://127.0.0.1:9/api/api/v1/auth/password']]) {
    await page.evaluate((p) => localStorage.setItem('zemq:authprefix', p), prefix);
    alerts.length = 0;
    await change(page, 'vieux', 'neuf');
    await expect.poll(() => alerts.at(-1)).toBe('Mot de passe changé ✓');
    expect(sent.at(-1).url, prefix).toBe(url);
  }

  // Refused before any request.
  await change(page, 'x', '   ');
  await expect.poll(() => alerts.at(-1)).toBe('Nouveau mot de passe requis.');
  for (const base of ['http://example.test/api', 'ftp://127.0.0.1/api', 'javascript:alert(1)//']) {
    await page.evaluate((b) => localStorage.setItem('zemq:api', b), base);
    await change(page, 'x', 'y');
    await expect.poll(() => alerts.at(-1), base).toBe('API injoignable.');
  }
  await page.evaluate(() => { window.__mod.core.S.CLOUD = false; });
  await change(page, 'x', 'y');
  await expect.poll(() => alerts.at(-1)).toBe('Connexion cloud requise pour changer le mot de passe.');
  expect(sent).toHaveLength(cases.length + 3);
});

test('password change against the service: a wrong current password is refused, the right one works', async ({ page, pageUrl }) => {
  const svc = await startService();
  try {
    const u = await signUp(svc);
    const alerts = await signedIn(page, pageUrl, svc.api, u.token);
    await change(page, 'not the one', 'brand new pass');
    await expect.poll(() => alerts.at(-1), { timeout: 20000 }).toMatch(/^Refusé : /);
    await change(page, u.password, 'brand new pass');
    await expect.poll(() => alerts.at(-1), { timeout: 20000 }).toBe('Mot de passe changé ✓');
    expect((await call(svc, 'POST', '/auth/login', { body: { email: u.email, password: 'brand new pass' } })).status).toBe(200);
    expect((await call(svc, 'POST', '/auth/login', { body: { email: u.email, password: u.password } })).status).not.toBe(200);
  } finally {
    await stopService(svc);
  }
});

test('help: sections in both languages, search folding accents and case, the query shown as text', async ({ page, pageUrl, pageErrors }) => {
  await go(page, pageUrl);
  await page.click('[data-act="chrome.openHelp"]');
  await expect(page.locator('#helpModal')).toHaveClass(/show/);
  await expect(page.locator('#helpSearch')).toBeFocused();
  const secs = page.locator('#helpBody .help-sec');
  await expect(secs).toHaveCount(27); // the preamble and 26 sections
  await expect(secs.first()).toContainText('L\'atelier d\'écriture par cartouches.');
  await expect(secs.nth(1).locator('h3')).toHaveText('Le principe');

  const shown = () => page.locator('#helpBody .help-sec:not([hidden]) h3').allTextContents();
  await page.fill('#helpSearch', 'synchro');
  const lower = await shown();
  expect(lower.length).toBeGreaterThan(0);
  await page.fill('#helpSearch', 'SYNCHRÔ');
  expect(await shown()).toEqual(lower);
  await page.fill('#helpSearch', 'ECRIRE');
  expect(await shown()).toContain('Écrire');
  await page.fill('#helpSearch', '   ');
  await expect(page.locator('#helpBody .help-sec:not([hidden])')).toHaveCount(27);
  await expect(page.locator('#helpNoRes')).toBeHidden();

  const hostile = '<img src=x onerror="window.__pwned=1">';
  await page.fill('#helpSearch', hostile);
  await expect(page.locator('#helpNoRes')).toHaveText(`Aucune rubrique ne correspond à « ${hostile} ».`);
  await expect(page.locator('#helpBody .help-sec:not([hidden])')).toHaveCount(0);
  expect(await page.locator('#helpNoRes img').count()).toBe(0);

  // Switching the language shows the other help at once, with the same query.
  await page.fill('#helpSearch', 'zzz');
  await page.focus('#langBtn'); // the help's veil covers the header: the keyboard reaches it
  await page.keyboard.press('Enter');
  await expect(page.locator('#helpNoRes')).toHaveText('No section matches « zzz ».');
  await page.fill('#helpSearch', 'SYNC');
  await expect(page.locator('#helpBody .help-sec:not([hidden]) h3')).toHaveText(['Cloud & co-writing']);
  await page.press('#helpSearch', 'Escape');
  await expect(page.locator('#helpSearch')).toHaveValue('');
  await expect(page.locator('#helpBody .help-sec')).toHaveCount(12);
  await expect(page.locator('#helpModal h2')).toHaveText('❔ Help — getting started');
  await page.click('#helpCloseBtn');
  await expect(page.locator('#helpModal')).not.toHaveClass(/show/);
  // Opening again clears the search.
  await page.click('[data-act="chrome.openHelp"]');
  await expect(page.locator('#helpSearch')).toHaveValue('');
  expect(await page.evaluate(() => window.__pwned)).toBeUndefined();
  expect(pageErrors).toEqual([]);
});
