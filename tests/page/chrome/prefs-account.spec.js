// The preferences that follow the account, signed in for real: the page in Chromium
// against the service on a free port with a fresh database.
import { expect, seed, skipWelcome, pauseClock, aTask } from '../lib/fixtures.js';
import { logFetches, fetched, fetchCount, pending } from '../lib/fetches.js';
import { testOwnAppUrl as test } from '../lib/service.js';
import { call, signUp, signIn, freshEmail } from '../../service/harness.mjs';
import { tok, setWell, localValue as stored } from '../lib/theme.js';

test.use({ locale: 'fr-FR' });
test.beforeEach(() => test.setTimeout(90000));

const signedIn = (page) => expect(page.locator('body')).toHaveClass(/\bcloud-on\b/);
const signedOut = (page) => expect(page.locator('body')).not.toHaveClass(/\bcloud-on\b/);
const accountTheme = async (svc, who) => (await call(svc, 'GET', '/auth/me', { token: who.token })).json.user.theme ?? null;
const isProfile = (r) => new URL(r.url()).pathname.endsWith('/auth/me') && r.request().method() === 'GET';

function alertsOf(page) {
  const alerts = [];
  page.on('dialog', (d) => { alerts.push(d.message()); d.accept().catch(() => {}); });
  return alerts;
}

// The profile reads the page has made from the `from`-th fetch on, answered and acted on.
const profilesRead = async (page, from = 0) => (await fetched(page, { method: 'GET', path: /\/auth\/me$/, done: true, from })).length;

// Opens the page with a stored session of `who`; resolves once the start-up check, the
// profile of the entry and the theme pull that follows it (1.6 s later) have come back and
// been applied, so that a change made afterwards is not replaced by that pull.
async function openAs(page, pageUrl, svc, who, extra = {}) {
  await skipWelcome({ page });
  await seed(page, { 'zemq:lang': 'fr', 'zemq:api': svc.api, 'zemq:token': who.token, 'zemq:user': who.email,
    'zemq:authprefix': '/auth', ...extra });
  await logFetches(page);
  await page.goto(pageUrl);
  await signedIn(page);
  await expect.poll(() => profilesRead(page), { timeout: 15000 }).toBeGreaterThanOrEqual(3);
}

// Pulls the account theme as coming back to the window does, and waits until its answer is applied.
async function focusPull(page) {
  const from = await fetchCount(page);
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await expect.poll(() => profilesRead(page, from)).toBeGreaterThanOrEqual(1);
}

async function openPrefs(page) {
  await page.click('[data-act="chrome.openPrefs"]');
  await expect(page.locator('#prefs')).toHaveClass(/show/);
}

async function pick(page, name) {
  await page.click('#themeSelBtn');
  await page.locator('#themeSelMenu .thsel-item', { hasText: name }).click();
  await expect(page.locator('#themeSel')).not.toHaveClass(/open/);
}

test('a theme set on one device arrives on another when its window gains the focus', async ({ page, browser, pageUrl, svc }) => {
  const me = await signUp(svc, freshEmail('theme'));
  const other = await browser.newContext({ locale: 'fr-FR' });
  try {
    const second = await other.newPage();
    // Its clock runs at its own pace until the check below runs it on.
    await second.clock.install();
    // The second device opens first: the account has no theme, so its own becomes the account's.
    await openAs(second, pageUrl, svc, await signIn(svc, me));
    await expect.poll(() => accountTheme(svc, me)).not.toBeNull();
    expect((await accountTheme(svc, me)).palette).toBe('papier');

    await openAs(page, pageUrl, svc, me);
    await openPrefs(page);
    await pick(page, 'Encre — sombre');
    await setWell(page, 'accent', '#ff8800');
    await page.check('#tlabRelief');
    await page.click('#tlabSaveBtn');
    await page.fill('#promptInput', 'Voyage');
    await page.click('#promptOk');
    await expect.poll(async () => {
      const th = await accountTheme(svc, me);
      return [th.palette, th.custom.tokens.accent, th.custom.relief, th.presets.map((p) => p.name)];
    }).toEqual(['encre', '#ff8800', true, ['Voyage']]);

    // Nothing reaches the second device until it comes back to the front: not past the
    // longest period the page asks the service on (30 s), run on its clock in steps
    // shorter than a ping's patience, each step's answers dealt with.
    await pauseClock(second);
    for (let ms = 0; ms < 35_000; ms += 5000) {
      await second.clock.runFor(5000);
      await expect.poll(() => pending(second)).toEqual([]);
    }
    expect(await tok(second, '--lime')).not.toBe('#ff8800');
    await second.clock.resume();
    await focusPull(second);
    await expect(second.locator('body')).toHaveClass(/pal-encre/);
    await expect(second.locator('body')).toHaveClass(/relief-soft/);
    expect(await tok(second, '--lime')).toBe('#ff8800');
    expect(JSON.parse(await stored(second, 'zemq:themepresets')).map((p) => p.name)).toEqual(['Voyage']);
    await openPrefs(second);
    await second.click('#themeSelBtn');
    await expect(second.locator('#themeSelMenu .thsel-item', { hasText: 'Voyage' })).toHaveCount(1);

    // Becoming visible pulls too.
    await second.keyboard.press('Escape');
    const th = await accountTheme(svc, me);
    await call(svc, 'POST', '/auth/theme', { token: me.token, body: { theme: { ...th, palette: 'brume' } } });
    const answer = second.waitForResponse(isProfile);
    await second.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
    await answer;
    await expect(second.locator('body')).toHaveClass(/pal-brume/);
  } finally {
    await other.close();
  }
});

test('a hostile theme record from the service changes nothing; a name with markup stays text', async ({ page, pageUrl, svc, pageErrors }) => {
  const me = await signUp(svc, freshEmail('hostile'));
  const sound = { palette: 'brume', custom: { tokens: { text: '#123456' }, relief: false }, presets: [], active: null };
  await call(svc, 'POST', '/auth/theme', { token: me.token, body: { theme: sound } });
  await openAs(page, pageUrl, svc, me);
  await expect(page.locator('body')).toHaveClass(/pal-brume/);
  const state = () => page.evaluate(() => ({
    style: document.body.getAttribute('style'),
    cls: [...document.body.classList].sort().join(' '), // a focus also refreshes the role class
    keys: ['zemq:palette', 'zemq:customtheme', 'zemq:themepresets', 'zemq:activetheme'].map((k) => localStorage.getItem(k)),
  }));
  const before = await state();
  const good = { tokens: { bg: '#101010' }, relief: false };
  const hostile = [
    ['colour not #rrggbb', { palette: 'encre', custom: { tokens: { bg: 'red;background:url(http://evil.test/x)' } } }],
    ['short colour', { palette: 'encre', custom: { tokens: { accent: '#abc' } } }],
    ['named colour', { palette: 'encre', custom: { tokens: { text: 'red' } } }],
    ['unknown palette', { palette: 'neon', custom: good }],
    ['palette with markup', { palette: 'encre" onmouseover="alert(1)', custom: good }],
    ['unknown token', { palette: 'encre', custom: { tokens: { 'x;--bg': '#101010' } } }],
    ['preset colour', { palette: 'encre', custom: good, presets: [{ id: 'a1', name: 'A', theme: { tokens: { accent: 'url(x)' } } }] }],
    ['preset base', { palette: 'encre', custom: good, presets: [{ id: 'a1', name: 'A', theme: { ...good, base: 'neon' } }] }],
    ['preset id with markup', { palette: 'encre', custom: good, presets: [{ id: '"><img src=x>', name: 'A', theme: good }] }],
    ['preset name not text', { palette: 'encre', custom: good, presets: [{ id: 'a1', name: ['<b>x</b>'], theme: good }] }],
    ['oversized preset list', { palette: 'encre', custom: good,
      presets: Array.from({ length: 5000 }, (_, i) => ({ id: 'p' + i, name: 'n' + i, theme: good })) }],
    ['presets not a list', { palette: 'encre', custom: good, presets: { 0: 'x' } }],
  ];
  for (const [why, theme] of hostile) {
    expect((await call(svc, 'POST', '/auth/theme', { token: me.token, body: { theme } })).status, why).toBe(200);
    await focusPull(page);
    expect(await state(), why).toEqual(before);
  }
  // The page pushes nothing back over the account's record meanwhile.
  expect((await accountTheme(svc, me)).presets).toEqual({ 0: 'x' });

  // A name is text: it is listed as written and builds no element.
  const name = '<img src=x onerror="window.__pwned=1">Nuit';
  await call(svc, 'POST', '/auth/theme', { token: me.token, body: { theme: {
    palette: 'encre', custom: good, presets: [{ id: 'th1', name, theme: good }], active: 'th1' } } });
  await focusPull(page);
  await expect(page.locator('body')).toHaveClass(/pal-encre/);
  await openPrefs(page);
  await expect(page.locator('#themeSelName')).toHaveText(name);
  await page.click('#themeSelBtn');
  await expect(page.locator('#themeSelMenu .thsel-item', { hasText: 'Nuit' })).toContainText(name);
  expect(await page.locator('#prefs img, #themeSelMenu img').count()).toBe(0);
  expect(await page.evaluate(() => window.__pwned)).toBeUndefined();
  expect(pageErrors).toEqual([]);
});

test('one account\'s theme never lands in the next account signed in on the machine', async ({ page, pageUrl, svc }) => {
  const first = await signUp(svc, freshEmail('premier'));
  const next = await signUp(svc, freshEmail('suivant'));
  const theirs = { palette: 'brume', custom: { tokens: { accent: '#00aa55' }, relief: false },
    presets: [{ id: 'th2', name: 'Forêt', theme: { tokens: {}, relief: false } }], active: null };
  await call(svc, 'POST', '/auth/theme', { token: next.token, body: { theme: theirs } });
  await call(svc, 'POST', '/auth/theme', { token: first.token, body: { theme: {
    palette: 'encre', custom: { tokens: { accent: '#ff0000' }, relief: true }, presets: [], active: null } } });
  // The page's clock runs at its own pace; the push delays below are run through on it.
  await page.clock.install();
  await openAs(page, pageUrl, svc, first);
  await expect(page.locator('body')).toHaveClass(/pal-encre/);

  // A change just before signing out: its push may still be waiting when the session
  // ends, and goes to this account all the same.
  await openPrefs(page);
  await setWell(page, 'accent', '#ffff00');
  await page.locator('#prefs .pclose').click();
  await page.click('#logoutBtn');
  await signedOut(page);
  await expect(page.locator('#splash')).toBeVisible();

  // The next account's profile is held back; a change made meanwhile stays on this machine.
  let release;
  const held = new Promise((r) => { release = r; });
  await page.route('**/api/auth/me', async (route) => { await held; await route.continue(); });
  await page.fill('#spEmail', next.email);
  await page.fill('#spPass', next.password);
  await page.click('#spLoginBox .sp-main');
  await signedIn(page);
  const mark = await fetchCount(page);
  await page.evaluate(() => {
    const el = document.querySelector('#tlabGrid input[data-key="bg"]');
    el.value = '#222222';
    el.dispatchEvent(new Event('input', { bubbles: true }));
  });
  // Past the push delay with the profile still held: nothing is pushed.
  const pushes = () => fetched(page, { method: 'POST', path: /\/auth\/theme$/, from: mark });
  await pauseClock(page);
  await page.clock.runFor(1500);
  await aTask(page);
  expect(await pushes()).toEqual([]);
  await page.clock.resume();
  release();
  await expect(page.locator('body')).toHaveClass(/pal-brume/);
  await expect.poll(() => tok(page, '--lime')).toBe('#00aa55');
  // Past the push delay again, and any push made by then answered: the account keeps its own.
  await pauseClock(page);
  await page.clock.runFor(1500);
  await aTask(page);
  await expect.poll(async () => (await pending(page)).filter((p) => p.startsWith('POST '))).toEqual([]);
  expect(await accountTheme(svc, next)).toEqual(theirs);
  await page.clock.resume();
  // The first session has ended with the sign-out; a fresh one reads the first account.
  const again = await signIn(svc, first);
  await expect.poll(async () => (await accountTheme(svc, again)).custom.tokens.accent).toBe('#ffff00');
});

test('pen name stored and shown beside the account; kept after a reload', async ({ page, pageUrl, svc }) => {
  const me = await signUp(svc, freshEmail('plume'));
  await openAs(page, pageUrl, svc, me);
  await expect(page.locator('#userWho')).toHaveText(me.email + ' · ');
  await openPrefs(page);
  await page.fill('#prefPseudo', '  Plume  ');
  expect(await stored(page, 'zemq:pseudo')).toBe('  Plume  ');
  await expect(page.locator('#userWho')).toHaveText('Plume · ');
  await page.reload();
  await signedIn(page);
  await expect(page.locator('#userWho')).toHaveText('Plume · ');
  await openPrefs(page);
  await expect(page.locator('#prefPseudo')).toHaveValue('  Plume  ');
  // Emptied, the account's address comes back.
  await page.fill('#prefPseudo', ' ');
  await expect(page.locator('#userWho')).toHaveText(me.email + ' · ');
});

test('password change from the panel: a wrong current password is refused, the right one works and signs in', async ({ page, pageUrl, svc }) => {
  const me = await signUp(svc, freshEmail('secret'));
  const alerts = alertsOf(page);
  const paths = [];
  page.on('request', (r) => { if (r.url().endsWith('/password')) paths.push(new URL(r.url()).pathname); });
  await openAs(page, pageUrl, svc, me);
  await openPrefs(page);
  // Under a prefix the service does not answer: the route is said to be unknown.
  await page.evaluate(() => localStorage.setItem('zemq:authprefix', '/nulle-part'));
  await page.fill('#pwOld', me.password);
  await page.fill('#pwNew', 'brand new pass');
  await page.click('#pwBtn');
  await expect.poll(() => alerts.at(-1)).toBe("Route de changement inconnue (404) — donne-moi l'endpoint de ton API.");
  await page.evaluate(() => localStorage.setItem('zemq:authprefix', '/auth'));
  await page.fill('#pwOld', 'not the one');
  await page.fill('#pwNew', 'brand new pass');
  await page.click('#pwBtn');
  await expect.poll(() => alerts.at(-1)).toBe('Refusé : mot de passe actuel incorrect');
  await expect(page.locator('#pwNew')).toHaveValue('brand new pass');
  await signedIn(page);

  await page.fill('#pwOld', ' ' + me.password + ' ');
  await page.click('#pwBtn');
  await expect.poll(() => alerts.at(-1)).toBe('Mot de passe changé ✓');
  await expect(page.locator('#pwOld')).toHaveValue('');
  await expect(page.locator('#pwNew')).toHaveValue('');
  // This device keeps its session.
  expect((await call(svc, 'GET', '/auth/me', { token: me.token })).status).toBe(200);
  // The API base, then the prefix the sign-in found, then "/password".
  expect(paths).toEqual(['/api/nulle-part/password', '/api/auth/password', '/api/auth/password']);

  await page.locator('#prefs .pclose').click();
  await page.click('#logoutBtn');
  await signedOut(page);
  await page.fill('#spEmail', me.email);
  await page.fill('#spPass', me.password);
  await page.click('#spLoginBox .sp-main');
  await expect.poll(() => alerts.at(-1)).toMatch(/^Connexion refusée/);
  await signedOut(page);
  await page.fill('#spPass', 'brand new pass');
  await page.click('#spLoginBox .sp-main');
  await signedIn(page);
});

test('idle sign-out: three minutes without activity sign out, activity starts the count again', async ({ page, pageUrl, svc }) => {
  const me = await signUp(svc, freshEmail('veille'));
  const alerts = alertsOf(page);
  await page.clock.install();
  await openAs(page, pageUrl, svc, me);
  await openPrefs(page);
  await page.locator('#idleSeg button', { hasText: '3 min' }).click();
  await expect(page.locator('#idleSeg button.on')).toHaveText(['3 min']);
  expect(await stored(page, 'zemq:idledelay')).toBe('180000');

  await page.clock.runFor(170_000);
  await signedIn(page);
  await page.mouse.move(200, 200);
  await page.mouse.move(260, 240);
  await page.clock.runFor(170_000);
  await signedIn(page); // 340 s since the choice, 170 s since the last move
  await page.clock.runFor(11_000);
  await signedOut(page);
  await expect.poll(() => alerts).toEqual(['Déconnecté après inactivité.']);
  expect(await stored(page, 'zemq:token')).toBeNull();
  await expect.poll(async () => (await call(svc, 'GET', '/auth/me', { token: me.token })).status).toBe(401);
});
