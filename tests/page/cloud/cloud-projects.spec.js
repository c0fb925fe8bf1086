// Cloud projects end to end: the page in Chromium against the real service on a free
// port with a fresh database. Pages start signed in with a session made over the API
// (as a stored sign-in does); what the service holds is read with a session of its
// own, so that the reads never count as what a page's session was served.
import { expect, skipWelcome, pauseClock, aTask } from '../lib/fixtures.js';
import { logFetches, fetched, fetchCount, pending } from '../lib/fetches.js';
import { test } from '../lib/service.js';
import { stopForOutage, startAgain, call, signUp, signIn, freshEmail, addMember, agreementOf } from '../../service/harness.mjs';
import { openAs, flashes, stored, listed, makeProject, card } from '../lib/cloud.js';

test.use({ locale: 'fr-FR' });
test.describe.configure({ timeout: 120000 });
test.beforeEach(skipWelcome);

// Opens card `i` of the pile and retypes its title.
async function retitle(page, i, text) {
  await page.locator('#list .card').nth(i).click();
  await page.fill('#e_t', '');
  await page.locator('#e_t').pressSequentially(text, { delay: 30 });
}

const hide = (page) => page.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pagehide')));

test('a new author gets the demonstration project once; a publisher an empty project', async ({ browser, pageUrl, svc }) => {
  const who = await signUp(svc, freshEmail('demo'));
  const reader = await signIn(svc, who);
  const context = await browser.newContext({ locale: 'fr-FR' });
  const page = await openAs(context, svc, who, pageUrl);
  await expect(page.locator('#projTitle')).toHaveText('Projet de démonstration');
  await expect(page.locator('#list .card')).toHaveCount(6);
  await expect(page.locator('#welcomeBar')).toBeVisible();
  await page.screenshot({ path: test.info().outputPath('demo.png') });
  expect(await page.evaluate((e) => localStorage.getItem('zemq:welcomed:' + e), who.email)).toBe('1');
  const [demo] = await listed(svc, reader);
  const doc = await stored(svc, reader, demo.id);
  expect(doc.json_data.map((c) => [c.t, c.p, c.s])).toEqual([
    ['Bienvenue 👋', 'I', '[ÉCRIT]'], ['Poser tes idées', 'I', '[ESQUISSÉ]'], ['Sections & statuts', 'I', '[À DÉVELOPPER]'],
    ['Personnages & Univers', 'II', '[À DÉVELOPPER]'], ['Exporter', 'II', '[À AJOUTER]'], ['À toi de jouer ✍️', 'II', '[À AJOUTER]'],
  ]);
  expect(doc.json_data[0].full.match(/<p>/g)).toHaveLength(2);
  expect(doc.json_data[2].full).toContain('l’avancement');
  expect(doc.meta).toEqual({
    author: '', genre: 'Démo',
    summary: 'Projet de démonstration pour découvrir Vellora : structure par cartouches, sections, statuts, personnages, univers et export.',
  });
  await page.click('#welcomeOk');
  await expect(page.locator('#welcomeBar')).toBeHidden();

  // A reload, another tab, a sign-out and a second sign-in: still the one project.
  await page.reload();
  await expect(page.locator('#projTitle')).toHaveText('Projet de démonstration');
  await expect(page.locator('#welcomeBar')).toBeHidden();
  const tab = await openAs(context, svc, who, pageUrl);
  await expect(tab.locator('#projTitle')).toHaveText('Projet de démonstration');
  await tab.close();
  await page.click('#logoutBtn');
  await expect(page.locator('body')).not.toHaveClass(/\bcloud-on\b/);
  await page.fill('#spEmail', who.email);
  await page.fill('#spPass', who.password);
  await page.click('#spLoginBox .sp-main');
  await expect(page.locator('body')).toHaveClass(/\bcloud-on\b/);
  await expect(page.locator('#projTitle')).toHaveText('Projet de démonstration');
  expect((await listed(svc, reader)).map((p) => p.nom)).toEqual(['Projet de démonstration']);

  // Its last project deleted, the welcomed author gets an empty "Nouveau projet", silently.
  expect((await call(svc, 'DELETE', '/projects/' + demo.id, { token: reader.token })).status).toBe(204);
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await expect(page.locator('#projTitle')).toHaveText('Nouveau projet');
  await expect(page.locator('#list .card')).toHaveCount(1);
  await expect(page.locator('#list .card').first()).toContainText('Cartouche 1');
  expect((await listed(svc, reader)).map((p) => p.nom)).toEqual(['Nouveau projet']);
  await context.close();

  // A publisher account never gets the demonstration project.
  const pub = await signUp(svc, freshEmail('editeur'), 'correct horse',
    { account_type: 'editor', agreement: await agreementOf(svc, 'Jeanne Martin') });
  const pubReader = await signIn(svc, pub);
  const ctx2 = await browser.newContext({ locale: 'fr-FR' });
  const p2 = await openAs(ctx2, svc, pub, pageUrl);
  await expect.poll(async () => (await listed(svc, pubReader)).map((p) => p.nom)).toEqual(['Nouveau projet']);
  await expect(p2.locator('#welcomeBar')).toBeHidden();
  expect(await p2.evaluate((e) => localStorage.getItem('zemq:welcomed:' + e), pub.email)).toBeNull();
  await ctx2.close();
});

test('an edit is pushed 1.5 s after the last keystroke and at once on hide; switching pushes the project left; another browser lists a new project after focus', async ({ browser, pageUrl, svc }) => {
  const who = await signUp(svc, freshEmail('push'));
  const reader = await signIn(svc, who);
  const a = await makeProject(svc, who, 'Roman A', [card('c_a1', 'Un'), card('c_a2', 'Deux')]);
  const b = await makeProject(svc, who, 'Roman B', [card('c_b1', 'Trois')]);
  const context = await browser.newContext({ locale: 'fr-FR' });
  const page = await openAs(context, svc, who, pageUrl);
  await expect(page.locator('#projTitle')).toHaveText('Roman A');
  await expect(page.locator('#projSel option')).toHaveText(['Roman A', 'Roman B']);

  // Keystrokes 30 ms apart: one push, about 1500 ms after the last. Both ends are read
  // from the browser's clock: on a busy machine the driver hears of the last key and of
  // the request late, and not equally late.
  await page.evaluate(() => document.addEventListener('input', (e) => { if (e.target.id === 'e_t') window.__lastKey = Date.now(); }, true));
  await retitle(page, 0, 'Un bis');
  await expect.poll(() => page.pushes.length, { timeout: 6000 }).toBe(1);
  await expect.poll(() => page.pushes[0].status).toBeTruthy();
  const gap = page.pushes[0].req.timing().startTime - await page.evaluate(() => window.__lastKey);
  expect(gap).toBeGreaterThan(1300);
  expect(gap).toBeLessThan(2600);
  expect(page.pushes[0].id).toBe(a);
  await expect.poll(async () => (await stored(svc, reader, a)).json_data[0].t).toBe('Un bis');

  // Hiding the window pushes at once, whatever is owed.
  await page.fill('#e_t', 'Un ter');
  const before = page.pushes.length;
  const t0 = Date.now();
  await hide(page);
  await expect.poll(() => page.pushes.length, { timeout: 3000 }).toBe(before + 1);
  expect(page.pushes.at(-1).at - t0).toBeLessThan(1000);
  await expect.poll(async () => (await stored(svc, reader, a)).json_data[0].t).toBe('Un ter');

  // An edit, then at once another project: the edit reaches the project left.
  await retitle(page, 1, 'Deux bis');
  await page.selectOption('#projSel', 'cloud:' + b);
  await expect(page.locator('#projTitle')).toHaveText('Roman B');
  await expect(page.locator('#list .card')).toHaveCount(1);
  await expect.poll(async () => (await stored(svc, reader, a)).json_data[1].t).toBe('Deux bis');
  expect(page.pushes.filter((p) => p.id === b).every((p) => p.body.json_data[0].id === 'c_b1')).toBe(true);

  // A project made in this browser is listed in another one at its next focus.
  const other = await browser.newContext({ locale: 'fr-FR' });
  const page2 = await openAs(other, svc, who, pageUrl);
  await expect(page2.locator('#projSel option')).toHaveCount(2);
  await page.click('#projMenuBtn');
  await page.locator('#projMenuBtn + .mlist button', { hasText: 'page blanche' }).click();
  await expect(page.locator('#npName')).toBeFocused();
  await page.fill('#npName', 'Roman C');
  await page.fill('#npSummary', 'Un pitch.');
  await page.click('.pj-actions button[data-act="create"]');
  await expect(page.locator('#projTitle')).toHaveText('Roman C');
  await expect(page.locator('#list .card')).toHaveText([/ 1/]);
  await page2.evaluate(() => window.dispatchEvent(new Event('focus')));
  await expect(page2.locator('#projSel option')).toHaveText(['Roman A', 'Roman B', 'Roman C']);
  // The other browser keeps its open project: a focus reads only the list.
  await expect(page2.locator('#projTitle')).toHaveText('Roman A');
  await other.close();
  await context.close();
});

const OFFLINE = '⚠ Hors-ligne — ton travail est conservé, la sauvegarde reprendra au retour du réseau.';
const RO_OFFLINE = '⚠ Hors-ligne — projet partagé en lecture seule';

test('offline: one notice, the open card read-only at the next redraw, every edit stored on reconnection and across a restart', async ({ browser, pageUrl, svc }) => {
  const who = await signUp(svc, freshEmail('panne'));
  const reader = await signIn(svc, who);
  const id = await makeProject(svc, who, 'Panne', [card('c_1', 'Un'), card('c_2', 'Deux')]);
  const context = await browser.newContext({ locale: 'fr-FR' });
  const page = await openAs(context, svc, who, pageUrl, { init: logFetches });
  await expect(page.locator('#projTitle')).toHaveText('Panne');
  try {
    await stopForOutage(svc);
    await retitle(page, 0, 'Un hors-ligne');
    await expect.poll(() => flashes(page), { timeout: 6000 }).toContain(OFFLINE);
    // Still editable until the editor is redrawn; a second failure says nothing more.
    await page.fill('#e_t', 'Un hors-ligne encore');
    await expect.poll(() => page.pushes.length, { timeout: 6000 }).toBe(2);
    // Both failures answered and dealt with by the page before the notices are counted.
    await expect.poll(async () => (await fetched(page, { method: 'PUT', path: /\/projects\/[^/]+$/ })).map((f) => f.done)).toEqual([true, true]);
    expect((await flashes(page)).filter((t) => t === OFFLINE)).toHaveLength(1);
    await page.locator('#list .card').nth(1).click();
    await expect(page.locator('#editor .roBanner')).toHaveText(RO_OFFLINE);
    await expect(page.locator('#e_t')).toBeDisabled();
    await page.screenshot({ path: test.info().outputPath('offline.png') });
    await expect(page.locator('#e_full')).toHaveAttribute('contenteditable', 'false');

    // Back: the next ping (within 15 s) reconnects and sends what is owed.
    await startAgain(svc);
    await expect.poll(() => flashes(page), { timeout: 25000 }).toContain('☁ reconnecté');
    await expect.poll(async () => (await stored(svc, reader, id)).json_data[0].t).toBe('Un hors-ligne encore');
    expect((await flashes(page)).filter((t) => t === OFFLINE)).toHaveLength(1);
    await page.locator('#list .card').nth(0).click();
    await expect(page.locator('#editor .roBanner')).toHaveCount(0);
    await expect(page.locator('#e_t')).toBeEnabled();

    // Down again, an edit, the app quits; the service returns, the app restarts: the edit is there.
    await stopForOutage(svc);
    await page.fill('#e_t', 'Un avant de quitter');
    await expect.poll(() => flashes(page), { timeout: 6000 }).toContain(OFFLINE);
    await hide(page);
    await page.close();
    const kept = await context.storageState();
    const owed = kept.origins.flatMap((o) => o.localStorage).find((e) => e.name === 'zemq:owed:' + who.email);
    expect(Object.keys(JSON.parse(owed.value))).toEqual([id]);
    await startAgain(svc);
    const again = await openAs(context, svc, who, pageUrl);
    // The kept copy shows the owed edit laid over it while its push goes.
    await expect(again.locator('#list .card').first()).toContainText('Un avant de quitter');
    await expect.poll(async () => (await stored(svc, reader, id)).json_data[0].t).toBe('Un avant de quitter');
    await expect.poll(() => again.evaluate((k) => localStorage.getItem(k), 'zemq:owed:' + who.email)).toBeNull();
  } finally {
    if (svc.proc.exitCode !== null || svc.proc.signalCode !== null) await startAgain(svc);
    await context.close();
  }
});

test('a push refused for an ended session signs out without going offline; the edit reaches the service at the next sign-in', async ({ browser, pageUrl, svc }) => {
  const who = await signUp(svc, freshEmail('expire'));
  const reader = await signIn(svc, who);
  const id = await makeProject(svc, who, 'Expire', [card('c_1', 'Un')]);
  const context = await browser.newContext({ locale: 'fr-FR' });
  // The edit's push is held until the session has ended. Any request of the page may
  // then be the first one refused (a theme push, a lock poll): the edit is kept either way.
  let ended;
  const sessionEnded = new Promise((r) => { ended = r; });
  await context.route((u) => u.pathname === '/api/projects/' + id, async (route) => {
    if (route.request().method() === 'PUT') await sessionEnded;
    await route.continue();
  });
  const page = await openAs(context, svc, who, pageUrl);
  await expect(page.locator('#projTitle')).toHaveText('Expire');
  await page.locator('#list .card').first().click();
  // The card's lock is taken first: a lock asked after the session ended would end it
  // before the edit, and the edit would then not be the cloud project's.
  await expect.poll(async () => (await call(svc, 'GET', `/projects/${id}/locks`, { token: reader.token })).json.locks.map((l) => l.card_id)).toEqual(['c_1']);
  await page.fill('#e_t', 'Un perdu ?');
  await expect.poll(() => page.pushes.length).toBe(1);
  expect((await call(svc, 'POST', '/auth/logout', { token: who.token })).status).toBeLessThan(300);
  ended();
  await expect(page.locator('body')).not.toHaveClass(/\bcloud-on\b/, { timeout: 8000 });
  await expect(page.locator('#splash')).toBeVisible();
  await expect.poll(() => page.evaluate((k) => Object.keys(JSON.parse(localStorage.getItem(k) || '{}')), 'zemq:owed:' + who.email)).toEqual([id]);
  await expect.poll(() => page.pushes[0].status).toBe(401);
  expect(await flashes(page)).not.toContain(OFFLINE);
  await expect(page.locator('#cloudInd')).not.toHaveClass(/off/);

  // A new sign-in starts connected and sends the kept edit with the base it was made on:
  // nobody changed the card since, so the edit is the card's.
  await context.unrouteAll({ behavior: 'ignoreErrors' });
  await page.fill('#spEmail', who.email);
  await page.fill('#spPass', who.password);
  await page.click('#spLoginBox .sp-main');
  await expect(page.locator('body')).toHaveClass(/\bcloud-on\b/);
  await expect.poll(async () => {
    const c = (await stored(svc, reader, id)).json_data[0];
    return [c.t, ...c.hist.map((v) => v.t)];
  }).toEqual(['Un perdu ?']);
  await expect(page.locator('#list .card').first()).toContainText('Un');
  expect(await page.evaluate((k) => localStorage.getItem(k), 'zemq:owed:' + who.email)).toBeNull();
  await context.close();
});

test('a late refusal of an ended session does not end the session signed in since', async ({ browser, pageUrl, svc }) => {
  const who = await signUp(svc, freshEmail('tardif'));
  const id = await makeProject(svc, who, 'Tardif', [card('c_1', 'Un')]);
  const context = await browser.newContext({ locale: 'fr-FR' });
  // The first notifications read is held; the page counts the refused ones it has dealt with.
  let release;
  const gate = new Promise((r) => { release = r; });
  let held = 0;
  await context.route('**/api/follows/notifs', async (route) => {
    if (++held === 1) await gate;
    await route.continue();
  });
  const init = (page) => page.addInitScript(() => {
    window.__notifsDone = 0;
    const f = window.fetch;
    window.fetch = (u, o) => {
      const p = f(u, o);
      if (String(u).endsWith('/follows/notifs')) {
        p.then((r) => { if (r.status === 401) setTimeout(() => { window.__notifsDone += 1; }, 0); }, () => {});
      }
      return p;
    };
  });
  const page = await openAs(context, svc, who, pageUrl, { init });
  await expect(page.locator('#projTitle')).toHaveText('Tardif');
  await expect.poll(() => held).toBeGreaterThan(0);
  expect((await call(svc, 'POST', '/auth/logout', { token: who.token })).status).toBeLessThan(300);
  // A focus reads the project list again: refused, it ends the session (unless a request
  // of the page already did).
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await expect(page.locator('body')).not.toHaveClass(/\bcloud-on\b/, { timeout: 8000 });
  await page.fill('#spEmail', who.email);
  await page.fill('#spPass', who.password);
  await page.click('#spLoginBox .sp-main');
  await expect(page.locator('body')).toHaveClass(/\bcloud-on\b/);
  // The held read, sent with the first session's token, is answered 401 now.
  release();
  await expect.poll(() => page.evaluate(() => window.__notifsDone)).toBeGreaterThan(0);
  await expect(page.locator('body')).toHaveClass(/\bcloud-on\b/);
  await expect(page.locator('#splash')).toBeHidden();
  await context.close();
});

test('a sign-out sends the owed edit first, with the account\'s token; one that cannot go stays owed for the next sign-in', async ({ browser, pageUrl, svc }) => {
  const who = await signUp(svc, freshEmail('sortie'));
  const reader = await signIn(svc, who);
  const a = await makeProject(svc, who, 'Roman A', [card('c_a1', 'Un')]);
  const context = await browser.newContext({ locale: 'fr-FR' });
  const page = await openAs(context, svc, who, pageUrl);
  await expect(page.locator('#projTitle')).toHaveText('Roman A', { timeout: 20000 });
  const signInAgain = async () => {
    await page.fill('#spEmail', who.email);
    await page.fill('#spPass', who.password);
    await page.click('#spLoginBox .sp-main');
    await expect(page.locator('body')).toHaveClass(/\bcloud-on\b/);
    // The list and the opening follow the sign-in: seconds on a loaded machine.
    await expect(page.locator('#projTitle')).toHaveText('Roman A', { timeout: 20000 });
  };

  // Signed out within the push delay: the edit goes before the token is revoked.
  await retitle(page, 0, 'Un bis');
  await page.click('#logoutBtn');
  await expect(page.locator('body')).not.toHaveClass(/\bcloud-on\b/);
  await expect.poll(async () => (await stored(svc, reader, a)).json_data[0].t).toBe('Un bis');

  // The service out of reach for pushes: the sign-out keeps the edit on this machine,
  // and the next sign-in sends it.
  await signInAgain();
  await page.route('**/api/projects/*', (r) => (r.request().method() === 'PUT' ? r.abort() : r.continue()));
  await retitle(page, 0, 'Un ter');
  await page.click('#logoutBtn');
  await expect(page.locator('body')).not.toHaveClass(/\bcloud-on\b/);
  const owed = () => page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('zemq:owed:')).map((k) => localStorage.getItem(k)).join(''));
  await expect.poll(owed).toContain('Un ter');
  expect((await stored(svc, reader, a)).json_data[0].t).toBe('Un bis');
  await page.unroute('**/api/projects/*');
  await signInAgain();
  await expect.poll(async () => (await stored(svc, reader, a)).json_data[0].t).toBe('Un ter');
  await expect.poll(owed).toBe('');
  await context.close();
});

test('a project that could not be opened shows it, pushes nothing, and opens on retry', async ({ browser, pageUrl, svc }) => {
  const who = await signUp(svc, freshEmail('injoignable'));
  const reader = await signIn(svc, who);
  const id = await makeProject(svc, who, 'Fragile', [card('c_1', 'Un')]);
  const context = await browser.newContext({ locale: 'fr-FR' });
  let refuse = true;
  await context.route((u) => u.pathname === '/api/projects/' + id, (route) =>
    (refuse && route.request().method() === 'GET' ? route.abort() : route.continue()));
  const page = await openAs(context, svc, who, pageUrl, { init: (p) => Promise.all([logFetches(p), p.clock.install()]) });
  await expect(page.locator('#cloudUnloaded')).toBeVisible();
  await expect(page.locator('#cloudUnloaded')).toContainText('Projet non chargé');
  await expect(page.locator('#list')).toBeHidden();
  await expect(page.locator('#pileCol .addcard')).toBeHidden();
  await page.screenshot({ path: test.info().outputPath('not-loaded.png') });
  expect((await flashes(page)).some((t) => t.startsWith('projet injoignable : '))).toBe(true);
  // A focus reads the list again but does not reopen it; nothing is pushed over it. Once
  // that read and all it led to are done, the page's clock runs past the push delay (every
  // push waits on it, or goes at once).
  const mark = await fetchCount(page);
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await expect.poll(() => fetched(page, { method: 'GET', path: /\/projects$/, done: true, from: mark })).toHaveLength(1);
  await expect.poll(() => pending(page)).toEqual([]);
  await pauseClock(page);
  await page.clock.runFor(2000);
  await aTask(page);
  expect(await fetched(page, { method: 'PUT', from: mark })).toEqual([]);
  await page.clock.resume();
  expect(page.pushes).toHaveLength(0);
  await expect(page.locator('#cloudUnloaded')).toBeVisible();

  refuse = false;
  await page.click('#cloudRetryBtn');
  await expect(page.locator('#cloudUnloaded')).toBeHidden();
  await expect(page.locator('#list .card')).toHaveCount(1);
  await retitle(page, 0, 'Un sûr');
  await expect.poll(async () => (await stored(svc, reader, id)).json_data[0].t).toBe('Un sûr');
  await context.close();
});

