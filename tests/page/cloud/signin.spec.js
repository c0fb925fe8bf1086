// Signing in, end to end: the page in Chromium against the real service on a free
// port with a fresh database. E-mailed links are read from the service's outbox and
// followed as they are written (the service mails links to this page's address).
import { createServer } from 'node:net';
import { expect, seed, skipWelcome, aTask, pauseClock } from '../lib/fixtures.js';
import { test } from '../lib/service.js';
import { call, signUp, freshEmail, mails, linkOf, sql, waitForLinkToken } from '../../service/harness.mjs';

test.use({ locale: 'fr-FR', splash: true });
test.beforeEach(skipWelcome);

// Alerts answered at once and kept; requests to the service, as "METHOD /path".
function watch(page) {
  const alerts = [];
  const calls = [];
  page.on('dialog', (d) => { alerts.push(d.message()); d.accept().catch(() => {}); });
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.pathname.startsWith('/api/') && r.method() !== 'OPTIONS') calls.push(r.method() + ' ' + u.pathname.slice(4));
  });
  return { alerts, calls };
}

const ls = (page, k) => page.evaluate((key) => localStorage.getItem(key), k);
const splash = (page) => page.locator('#splash');
const signedIn = (page) => expect(page.locator('body')).toHaveClass(/\bcloud-on\b/);
const signedOut = (page) => expect(page.locator('body')).not.toHaveClass(/\bcloud-on\b/);

async function open(page, svc, url) {
  await seed(page, { 'zemq:api': svc.api });
  await page.goto(url);
}

async function fillIn(page, email, password) {
  await page.fill('#spEmail', email);
  await page.fill('#spPass', password);
}

test('an author account: created on the screen, signed out, refused with its route, signed in again', async ({ page, pageUrl, svc }) => {
  const { alerts, calls } = watch(page);
  const email = freshEmail('auteur');
  await open(page, svc, pageUrl);
  await expect(splash(page)).toBeVisible();

  // The password is trimmed before it is sent.
  await fillIn(page, email, '  long enough pw  ');
  await page.click('#spLoginBox .sp-link');
  await page.click('#spRegBox .sp-main');
  await signedIn(page);
  await expect(splash(page)).toBeHidden();
  await expect(page.locator('#userWho')).toHaveText(email + ' · ');
  await expect(page.locator('#save')).toHaveText('compte créé');
  const token = await ls(page, 'zemq:token');
  expect(token).toMatch(/^[0-9a-f]{64}$/);
  expect([await ls(page, 'zemq:user'), await ls(page, 'zemq:accttype'), await ls(page, 'zemq:authprefix'),
    await ls(page, 'zemq:authname')]).toEqual([email, 'author', '/auth', 'register']);
  expect((await call(svc, 'POST', '/auth/login', { body: { email, password: 'long enough pw' } })).status).toBe(200);
  // The profile came with the bearer.
  await expect.poll(() => calls.includes('GET /auth/me')).toBe(true);

  await page.click('#logoutBtn');
  await signedOut(page);
  await expect(splash(page)).toBeVisible();
  await expect(page.locator('#loginBtn')).toBeVisible();
  expect(await ls(page, 'zemq:token')).toBeNull();
  expect([await ls(page, 'zemq:user'), await ls(page, 'zemq:authprefix'), await ls(page, 'zemq:api')])
    .toEqual([email, '/auth', svc.api]);
  await expect.poll(async () => (await call(svc, 'GET', '/auth/me', { token })).status).toBe(401);
  // The local project is back under the splash.
  await expect(page.locator('#list .card')).toHaveCount(1);

  // The boxes stay as they were left: back to the sign-in box.
  await expect(page.locator('#spRegBox')).toBeVisible();
  await page.click('#spRegBox .sp-link');
  calls.length = 0;
  await page.fill('#spPass', 'wrong password');
  await page.click('#spLoginBox .sp-main');
  await expect.poll(() => alerts.at(-1)).toBe('Connexion refusée : e-mail ou mot de passe incorrect  (/auth/login)');
  expect(calls).toEqual(['POST /auth/login']);
  expect(await ls(page, 'zemq:token')).toBeNull();
  await expect(splash(page)).toBeVisible();

  await page.fill('#spPass', 'long enough pw');
  await page.click('#spLoginBox .sp-main');
  await signedIn(page);
  await expect(page.locator('#save')).toHaveText('connecté (/auth/login)');
  expect(calls.filter((c) => c === 'POST /auth/login')).toHaveLength(2);
  expect(alerts).toHaveLength(1);
});

test('a publisher account: the agreement as received, its acceptance, then its signature', async ({ page, pageUrl, svc }) => {
  const { calls } = watch(page);
  const email = freshEmail('editeur');
  const agreement = (await call(svc, 'GET', '/auth/editor-agreement')).json;
  await open(page, svc, pageUrl);
  await fillIn(page, email, 'long enough pw');
  await page.click('#spLoginBox .sp-link');
  await expect(page.locator('#spEditorNda')).toBeHidden();
  await page.check('#regTypeEditor');
  await expect(page.locator('#spEditorNda')).toBeVisible();
  await expect.poll(() => page.locator('#spAgText').evaluate((e) => e.textContent)).toBe(agreement.text);
  // Fetched once for the page's life.
  await page.check('#regTypeAuthor');
  await expect(page.locator('#spEditorNda')).toBeHidden();
  await page.check('#regTypeEditor');
  expect(calls.filter((c) => c === 'GET /auth/editor-agreement')).toHaveLength(1);

  const msg = page.locator('#spRegMsg');
  for (const [accept, name, text] of [
    [false, '', "Coche la case pour accepter l'accord."],
    [false, 'Jeanne Martin', "Coche la case pour accepter l'accord."],
    [true, ' J ', 'Saisis ton nom complet (signature).'],
  ]) {
    await page.setChecked('#spAgAccept', accept);
    await page.fill('#spAgName', name);
    await page.click('#spRegBox .sp-main');
    await expect(msg).toHaveText(text);
  }
  expect(calls.some((c) => c.startsWith('POST /auth/register'))).toBe(false);

  await page.fill('#spAgName', ' Jeanne Martin ');
  await page.click('#spRegBox .sp-main');
  await signedIn(page);
  await expect(page.locator('#save')).toHaveText('compte éditeur créé ✓');
  await expect(page.locator('body')).toHaveClass(/\beditor-account\b/);
  expect(await ls(page, 'zemq:accttype')).toBe('editor');
  const profile = (await call(svc, 'GET', '/auth/me', { token: await ls(page, 'zemq:token') })).json.user;
  expect([profile.account_type, profile.editor_agreement.name, profile.editor_agreement.version])
    .toEqual(['editor', 'Jeanne Martin', agreement.version]);

  // Signing out (from the console that covers the workspace) takes the publisher's classes away.
  await page.click('#ecLogout');
  await expect(page.locator('body')).not.toHaveClass(/editor-account|is-editor|cloud-on/);
});

test('an e-mailed sign-in link signs in once, and leaves the address before the answer', async ({ page, pageUrl, svc }) => {
  const { alerts, calls } = watch(page);
  const { email } = await signUp(svc, freshEmail('lien'));
  await open(page, svc, pageUrl);
  // Typed with capitals: the request carries the address in lower case.
  await page.fill('#spEmail', ' ' + email.toUpperCase() + ' ');
  await page.click('.sp-magic');
  const result = page.locator('#spMagicResult');
  await expect(result).toHaveText('Lien envoyé à ' + email + '. Ouvre ta boîte mail et clique le lien pour te connecter.');
  await expect(result.locator('.cloudbox b')).toHaveText(email);
  await waitForLinkToken(svc, email, 'token');
  const link = linkOf(svc, email, 'token');
  expect(link.startsWith(pageUrl + '?token=')).toBe(true);

  let searchWhileAsked = null;
  await page.route('**/api/auth/verify', async (route) => {
    searchWhileAsked = await page.evaluate(() => location.search);
    await route.continue();
  });
  await page.goto(link);
  await signedIn(page);
  expect(searchWhileAsked).toBe('');
  expect(new URL(page.url()).search).toBe('');
  expect([await ls(page, 'zemq:user'), await ls(page, 'zemq:authprefix')]).toEqual([email, '/auth']);
  expect(calls.filter((c) => c === 'POST /auth/verify')).toHaveLength(1);

  await page.click('#logoutBtn');
  await signedOut(page);
  await page.goto(link);
  await expect.poll(() => alerts.at(-1)).toBe('Lien invalide ou expiré.');
  await signedOut(page);
  await expect(splash(page)).toBeVisible();
  expect(await ls(page, 'zemq:token')).toBeNull();
  expect(new URL(page.url()).search).toBe('');
});

test('a forgotten password: the reset link sets a new one, and the old one stops working', async ({ page, pageUrl, svc }) => {
  const { calls } = watch(page);
  const { email, password } = await signUp(svc, freshEmail('oubli'), 'old password 1');
  await open(page, svc, pageUrl);
  const result = page.locator('#spForgotResult');
  await page.click('text=Mot de passe oublié ?');
  await expect(result).toHaveText("Entre d'abord ton e-mail ci-dessus.");
  // The same answer for an address without an account.
  for (const addr of [freshEmail('personne'), email]) {
    await page.fill('#spEmail', addr);
    await page.click('text=Mot de passe oublié ?');
    await expect(result).toHaveText('Si un compte existe pour ' + addr + ", un e-mail de réinitialisation vient d'être envoyé.");
  }
  await waitForLinkToken(svc, email, 'reset');
  expect(mails(svc).filter((m) => /reset=/.test(m.body)).map((m) => m.to)).toEqual([email]);

  await page.goto(linkOf(svc, email, 'reset'));
  await expect(page.locator('#resetModal')).toBeVisible();
  await expect(page.locator('#rsNew')).toBeFocused();
  expect(new URL(page.url()).search).toBe('');
  await page.fill('#rsNew', ' 1234567 ');
  await page.click('#resetModal .primary');
  await expect(page.locator('#rsResult')).toHaveText('8 caractères minimum.');
  expect(calls.some((c) => c === 'POST /auth/reset')).toBe(false);

  await page.fill('#rsNew', ' new password 2 ');
  await page.press('#rsNew', 'Enter');
  await signedIn(page);
  await expect(page.locator('#resetModal')).toBeHidden();
  await expect(page.locator('#save')).toHaveText('mot de passe réinitialisé ✓');
  expect(await ls(page, 'zemq:user')).toBe(email);
  const login = (pw) => call(svc, 'POST', '/auth/login', { body: { email, password: pw } });
  expect([(await login(password)).status, (await login('new password 2')).status]).toEqual([401, 200]);
});

test('a reload stays signed in and never shows the splash', async ({ page, pageUrl, svc }) => {
  const { email, password } = await signUp(svc, freshEmail('retour'));
  await open(page, svc, pageUrl);
  await fillIn(page, email, password);
  await page.click('#spLoginBox .sp-main');
  await signedIn(page);

  // Every frame until cloud mode, and every change of the splash, is looked at.
  await page.addInitScript(() => {
    window.__splashSeen = [];
    window.__looks = 0;
    const look = (why) => {
      window.__looks += 1;
      const s = document.getElementById('splash');
      if (s && getComputedStyle(s).display !== 'none') window.__splashSeen.push(why);
    };
    const frame = () => {
      look('frame');
      if (!document.body || !document.body.classList.contains('cloud-on')) requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
    document.addEventListener('DOMContentLoaded', () => {
      look('ready');
      new MutationObserver(() => look('change')).observe(document.documentElement, { attributes: true, subtree: true, attributeFilter: ['class'] });
    });
  });
  // A slow check keeps the page waiting behind the stored token: the start-up check's
  // answer comes once the splash has been looked at twenty times more (most of them frames).
  let checks = 0;
  await page.route('**/api/auth/me', async (route) => {
    if (checks++ === 0) {
      const from = await page.evaluate(() => window.__looks);
      await expect.poll(() => page.evaluate(() => window.__looks)).toBeGreaterThan(from + 20);
    }
    await route.continue();
  });
  await page.reload();
  await signedIn(page);
  await expect(page.locator('#userWho')).toHaveText(email + ' · ');
  await expect(page.locator('html')).not.toHaveClass(/has-tok/);
  expect(await page.evaluate(() => window.__splashSeen)).toEqual([]);
});

test('a session the service has dropped ends at the next request', async ({ page, pageUrl, svc }) => {
  const { alerts } = watch(page);
  const { email, token, id } = await signUp(svc, freshEmail('perdu'));
  expect(id).toMatch(/^u_[0-9a-f]+$/);
  // The start-up check passes; the session is deleted before the profile request.
  let seen = 0;
  await page.route('**/api/auth/me', async (route) => {
    if (++seen === 2) sql(svc, `DELETE FROM sessions WHERE user_id = '${id}'`);
    await route.continue();
  });
  await seed(page, { 'zemq:api': svc.api, 'zemq:token': token, 'zemq:user': email, 'zemq:authprefix': '/auth' });
  await page.goto(pageUrl);
  await expect.poll(() => seen).toBe(2);
  await signedOut(page);
  await expect(splash(page)).toBeVisible();
  expect(await ls(page, 'zemq:token')).toBeNull();
  expect(await ls(page, 'zemq:user')).toBe(email);
  await expect(page.locator('#list .card')).toHaveCount(1);
  expect(alerts).toEqual([]);

  // At the next start the token is gone: no check at all.
  await page.reload();
  await expect(splash(page)).toBeVisible();
  expect(seen).toBe(2);
});

test('a stored token the start-up check meets with a 401 is dropped', async ({ page, pageUrl, svc }) => {
  await seed(page, { 'zemq:api': svc.api, 'zemq:token': 'f'.repeat(64), 'zemq:authprefix': '/auth' });
  await page.goto(pageUrl);
  await expect(page.locator('html')).not.toHaveClass(/has-tok/);
  await expect(splash(page)).toBeVisible();
  await signedOut(page);
  expect(await ls(page, 'zemq:token')).toBeNull();
});

test('a service that takes the connection and never answers: the splash after the bound', async ({ page, pageUrl }) => {
  test.setTimeout(60_000);
  const held = [];
  const mute = createServer((sock) => { held.push(sock); });
  await new Promise((r) => mute.listen(0, '127.0.0.1', r));
  try {
    const api = `http://127.0.0.1:${mute.address().port}/api`;
    await seed(page, { 'zemq:api': api, 'zemq:token': 'a'.repeat(64) });
    // The page's clock stands still from before the start, so that the check's 10 s
    // bound is counted from its start however slow the machine; it runs two seconds,
    // then on past the bound.
    const t0 = Date.now();
    await page.clock.install({ time: t0 });
    await page.clock.pauseAt(t0 + 1000);
    await page.goto(pageUrl);
    await expect.poll(() => held.length).toBeGreaterThan(0);
    await page.clock.runFor(2000);
    await aTask(page);
    await expect(splash(page)).toBeHidden();
    await expect(page.locator('html')).toHaveClass(/has-tok/);
    await page.clock.runFor(9000);
    await expect(splash(page)).toBeVisible();
    await page.clock.resume();
    await expect(page.locator('html')).not.toHaveClass(/has-tok/);
    // No refusal came: the token stays for the next start.
    expect(await ls(page, 'zemq:token')).toBe('a'.repeat(64));
    await expect(page.locator('#list .card')).toHaveCount(1);
  } finally {
    for (const s of held) s.destroy();
    await new Promise((r) => mute.close(r));
  }
});

test('the API address: only https or loopback http is kept, and the built-in one can come back', async ({ page, pageUrl, svc }) => {
  const { alerts } = watch(page);
  const elsewhere = [];
  page.on('request', (r) => { if (!r.url().startsWith(pageUrl) && !r.url().startsWith(svc.base)) elsewhere.push(r.url()); });
  const { email, password } = await signUp(svc, freshEmail('adresse'));
  await open(page, svc, pageUrl);
  await fillIn(page, email, password);
  await page.click('text=▸ Réglages avancés');
  await expect(page.locator('#spApiRow')).toBeVisible();
  await expect(page.locator('#spApi')).toHaveValue('');

  for (const bad of ['http://192.0.2.7/api', 'http://localhost.example.test/api', 'ftp://127.0.0.1/api']) {
    await page.fill('#spApi', bad);
    await page.click('#spLoginBox .sp-main');
    await expect.poll(() => alerts.at(-1)).toMatch(/^Adresse de l'API refusée : https:\/\/ seulement/);
    alerts.length = 0;
    await page.click('.sp-magic');
    await expect(page.locator('#spMagicResult')).toHaveText(/^Adresse de l'API refusée/);
  }
  expect(await ls(page, 'zemq:api')).toBe(svc.api);
  expect(elsewhere).toEqual([]);

  // A secure address is kept (and used, even though it then cannot be reached).
  await page.route('https://api.example.test/**', (route) => route.abort());
  await page.fill('#spApi', 'https://api.example.test/v1//');
  await page.click('#spLoginBox .sp-main');
  await expect.poll(() => alerts.at(-1)).toBe('API injoignable (https://api.example.test/v1). Le docker tourne ?');
  expect(await ls(page, 'zemq:api')).toBe('https://api.example.test/v1//');

  // The forgotten-password request goes to the address in force, not to the field.
  await page.fill('#spApi', 'http://127.0.0.1:9/api');
  await page.click('text=Mot de passe oublié ?');
  await expect(page.locator('#spForgotResult')).toHaveText('API injoignable.');
  expect(elsewhere.at(-1)).toBe('https://api.example.test/v1/auth/forgot');

  await page.fill('#spApi', '');
  await page.click('#spApiBack');
  expect(await ls(page, 'zemq:api')).toBeNull();
  await expect(page.locator('#spApiBack')).toBeHidden();
});

// A route's handler that answers with `body` as JSON.
const answer = (status, body) => (route) => route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(body) });

// Sign-in and sign-up here, a link's token and a reset code below: three page loads in one test
// took most of its minute on a busy machine.
test('texts from the service go in as text, and a yes without a token is a refusal', async ({ page, pageUrl, svc }) => {
  const { alerts } = watch(page);
  const trap = '<img src=x onerror="window.__pwned=1"><b>gras</b>';
  await page.route('**/api/auth/editor-agreement', answer(200, { version: 'v9', text: trap + '\nligne 2' }));
  await page.route('**/api/auth/magic', answer(400, { error: trap }));
  await page.route('**/api/auth/login', answer(200, { user: { email: 'x@example.test' } }));
  await page.route('**/api/auth/register', answer(201, { ok: true }));
  await page.route('**/api/auth/verify', answer(200, { user: { email: 'x@example.test' } }));
  await page.route('**/api/auth/reset', answer(200, {}));
  await open(page, svc, pageUrl);

  await fillIn(page, 'x@example.test', 'long enough pw');
  await page.click('.sp-magic');
  await expect(page.locator('#spMagicResult')).toHaveText(trap);
  await page.click('#spLoginBox .sp-link');
  await page.check('#regTypeEditor');
  await expect(page.locator('#spAgText')).toHaveText(trap + '\nligne 2', { useInnerText: true });

  await page.click('#spRegBox .sp-link');
  await page.click('#spLoginBox .sp-main');
  await expect.poll(() => alerts.at(-1)).toBe('Connexion refusée : réponse sans jeton  (/auth/login)');
  await page.click('#spLoginBox .sp-link');
  await page.check('#regTypeAuthor');
  await page.click('#spRegBox .sp-main');
  await expect(page.locator('#spRegMsg')).toHaveText('Inscription refusée : réponse sans jeton');

  await signedOut(page);
  expect(await ls(page, 'zemq:token')).toBeNull();
  expect(await page.evaluate(() => [window.__pwned, document.querySelectorAll('#spAgText *, #spMagicResult *').length]))
    .toEqual([undefined, 0]);
});

test('a link or a reset code answered yes without a token is a refusal', async ({ page, pageUrl, svc }) => {
  const { alerts } = watch(page);
  await page.route('**/api/auth/verify', answer(200, { user: { email: 'x@example.test' } }));
  await page.route('**/api/auth/reset', answer(200, {}));
  await seed(page, { 'zemq:api': svc.api });

  await page.goto(pageUrl + '?token=' + 'c'.repeat(64));
  await expect.poll(() => alerts.at(-1)).toBe('Connexion refusée : réponse sans jeton');
  await page.goto(pageUrl + '?reset=' + 'd'.repeat(64));
  await page.fill('#rsNew', 'long enough pw');
  await page.click('#resetModal .primary');
  await expect(page.locator('#rsResult')).toHaveText('réponse sans jeton');
  await expect(page.locator('#resetModal')).toBeVisible();

  await signedOut(page);
  expect(await ls(page, 'zemq:token')).toBeNull();
});

test('idle sign-out after the stored delay; activity keeps the session', async ({ page, pageUrl, svc }) => {
  test.setTimeout(60_000);
  const { alerts } = watch(page);
  const { email, password } = await signUp(svc, freshEmail('veille'));
  await seed(page, { 'zemq:api': svc.api, 'zemq:idledelay': '3000' });
  // The page's clock stands still from the sign-in on: the 4 s of activity below are
  // its own, whatever the machine's pace.
  await page.clock.install();
  await page.goto(pageUrl);
  await fillIn(page, email, password);
  await pauseClock(page);
  await page.click('#spLoginBox .sp-main');
  await signedIn(page);
  for (let i = 0; i < 10; i++) {
    await page.mouse.move(100 + i * 10, 300);
    await page.clock.runFor(400);
  }
  await signedIn(page);
  // Idle from here: the clock runs on, and 3 s later the session ends.
  await page.clock.resume();
  await expect(splash(page)).toBeVisible({ timeout: 15_000 });
  await signedOut(page);
  await expect.poll(() => alerts.at(-1)).toBe('Déconnecté après inactivité.');
  expect(await ls(page, 'zemq:idledelay')).toBe('3000');
});

// The sync engine's side of a sign-out, played by a stand-in through the same moment.
test('a sign-out sends the owed push first, waits for it briefly, and the idle one waits while offline with an edit owed', async ({ page, pageUrl }) => {
  test.setTimeout(60_000);
  const { openWithModules } = await import('../lib/modules.js');
  // The idle delays below are run through on the page's clock, not waited.
  await page.clock.install();
  await openWithModules(page, pageUrl, {
    cloud: 'page/cloud/session.js', S: 'page/core/state.js', hooks: 'page/core/hooks.js', engine: 'page/cloud/engine.js',
  });
  const run = (fn, arg) => page.evaluate(fn, arg);
  await run(() => {
    const { cloud, S, hooks } = window.__mod;
    window.__log = [];
    window.__enter = () => { S.S.TOKEN = 'tok'; cloud.cloudEnter(); };
    window.__holds = (flush) => {
      if (window.__off) window.__off();
      window.__off = hooks.on('session:leaving', ({ hold }) => hold(flush()));
    };
    window.__hook = (ms) => window.__holds(() => new Promise((r) => {
      window.__log.push(['flush', S.S.CLOUD, S.S.TOKEN]);
      if (ms != null) setTimeout(() => { window.__log.push(['sent']); r(); }, ms);
    }));
  });

  // A push that answers: sent with the token still held, then the sign-out.
  await run(() => { window.__enter(); window.__hook(300); return window.__mod.cloud.cloudLogout().then(() => window.__log.push(['out', window.__mod.S.S.CLOUD])); });
  expect(await run(() => window.__log)).toEqual([['flush', true, 'tok'], ['sent'], ['out', false]]);

  // A push that never answers holds the sign-out 3 s at most; a second call joins it.
  const took = await run(async () => {
    window.__log = [];
    window.__enter();
    window.__hook(null);
    const t0 = performance.now();
    await Promise.all([window.__mod.cloud.cloudLogout(), window.__mod.cloud.cloudLogout()]);
    return [performance.now() - t0, window.__log.length, window.__mod.S.S.CLOUD, window.__mod.S.S.TOKEN];
  });
  expect(took[0]).toBeGreaterThanOrEqual(2900);
  expect(took.slice(1)).toEqual([1, false, null]);

  // Idle while offline with an edit owed: no sign-out; back online, the idle one goes.
  await run(() => {
    const { S, engine } = window.__mod;
    engine.setPending(true);
    window.__log = [];
    localStorage.setItem('zemq:idledelay', '500');
    window.__enter();
    window.__holds(() => Promise.resolve(window.__log.push(['flush'])));
    S.S.offline = true;
  });
  // Three idle delays go by: each finds the page offline.
  await page.clock.runFor(1500);
  await aTask(page);
  expect(await run(() => [window.__mod.S.S.CLOUD, window.__log])).toEqual([true, []]);
  await run(() => { window.__mod.S.S.offline = false; });
  await expect.poll(() => run(() => window.__mod.S.S.CLOUD), { timeout: 45_000 }).toBe(false);
  expect(await run(() => window.__log)).toEqual([['flush']]);
});
