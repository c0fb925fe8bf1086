// Cloud projects end to end: the page in Chromium against the real service on a free
// port with a fresh database. Pages start signed in with a session made over the API
// (as a stored sign-in does); what the service holds is read with a session of its
// own, so that the reads never count as what a page's session was served.
import { expect, skipWelcome } from './fixtures.js';
import { test } from './lib/service.js';
import { stopForOutage, startAgain, call, signUp, signIn, freshEmail, addMember, agreementOf } from '../service/harness.mjs';
import { openAs, flashes, stored, listed, makeProject, card } from './lib/cloud.js';

test.use({ locale: 'fr-FR' });
test.describe.configure({ timeout: 120000 });
test.beforeEach(skipWelcome);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Opens card `i` of the pile and retypes its title.
async function retitle(page, i, text) {
  await page.locator('#list .card').nth(i).click();
  await page.fill('#e_t', '');
  await page.locator('#e_t').pressSequentially(text, { delay: 30 });
}

// Selects card `i`, which gives back the lock of the card left, and waits until the
// service no longer lists a lock of this page.
async function leaveCard(page, i) {
  const back = page.waitForResponse((r) => /\/release$/.test(new URL(r.url()).pathname), { timeout: 10000 }).catch(() => null);
  await page.locator('#list .card').nth(i).click();
  await back;
}

// The card's delete button shows while the pointer is over the card.
async function delCard(page, title) {
  const c = page.locator('#list .card', { hasText: title });
  await c.hover();
  await c.locator('.cdel').click();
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
  const page = await openAs(context, svc, who, pageUrl);
  await expect(page.locator('#projTitle')).toHaveText('Panne');
  try {
    await stopForOutage(svc);
    await retitle(page, 0, 'Un hors-ligne');
    await expect.poll(() => flashes(page), { timeout: 6000 }).toContain(OFFLINE);
    // Still editable until the editor is redrawn; a second failure says nothing more.
    await page.fill('#e_t', 'Un hors-ligne encore');
    await expect.poll(() => page.pushes.length, { timeout: 6000 }).toBe(2);
    await sleep(300);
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
    await expect(again.locator('#list .card').first()).toContainText('Un avant de quitter');
    expect((await stored(svc, reader, id)).json_data[0].t).toBe('Un avant de quitter');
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
  const page = await openAs(context, svc, who, pageUrl);
  await expect(page.locator('#projTitle')).toHaveText('Expire');
  await page.locator('#list .card').first().click();
  // The card's lock is taken first: a lock asked after the session ended would end it
  // before the edit, and the edit would then not be the cloud project's.
  await expect.poll(async () => (await call(svc, 'GET', `/projects/${id}/locks`, { token: reader.token })).json.locks.map((l) => l.card_id)).toEqual(['c_1']);
  expect((await call(svc, 'POST', '/auth/logout', { token: who.token })).status).toBeLessThan(300);
  await page.fill('#e_t', 'Un perdu ?');
  await expect(page.locator('body')).not.toHaveClass(/\bcloud-on\b/, { timeout: 8000 });
  await expect(page.locator('#splash')).toBeVisible();
  await sleep(500);
  expect(await flashes(page)).not.toContain(OFFLINE);
  await expect(page.locator('#cloudInd')).not.toHaveClass(/off/);
  expect(await page.evaluate((k) => Object.keys(JSON.parse(localStorage.getItem(k))), 'zemq:owed:' + who.email)).toEqual([id]);

  // A new sign-in starts connected and sends the kept edit: this new session never saw
  // the card, so the service keeps it among the card's versions.
  await page.fill('#spEmail', who.email);
  await page.fill('#spPass', who.password);
  await page.click('#spLoginBox .sp-main');
  await expect(page.locator('body')).toHaveClass(/\bcloud-on\b/);
  await expect.poll(async () => {
    const c = (await stored(svc, reader, id)).json_data[0];
    return [c.t, ...c.hist.map((v) => v.t)];
  }).toEqual(['Un', 'Un perdu ?']);
  await expect(page.locator('#list .card').first()).toContainText('Un');
  expect(await page.evaluate((k) => localStorage.getItem(k), 'zemq:owed:' + who.email)).toBeNull();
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
  const page = await openAs(context, svc, who, pageUrl);
  await expect(page.locator('#cloudUnloaded')).toBeVisible();
  await expect(page.locator('#cloudUnloaded')).toContainText('Projet non chargé');
  await expect(page.locator('#list')).toBeHidden();
  await expect(page.locator('#pileCol .addcard')).toBeHidden();
  await page.screenshot({ path: test.info().outputPath('not-loaded.png') });
  expect((await flashes(page)).some((t) => t.startsWith('projet injoignable : '))).toBe(true);
  // A focus reads the list again but does not reopen it; nothing is pushed over it.
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await sleep(2000);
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

test('two co-writers never lose each other\'s edits: stale copies, one card rewritten by both, deletions', async ({ browser, pageUrl, svc }) => {
  const owner = await signUp(svc, freshEmail('proprio'));
  const coauthor = await signUp(svc, freshEmail('coauteur'));
  const reader = await signIn(svc, owner);
  const id = await makeProject(svc, owner, 'À deux', ['Un', 'Deux', 'Trois', 'Quatre', 'Cinq'].map((t, i) => card('c_' + (i + 1), t)));
  addMember(svc, id, coauthor.id, 'editor');
  const ctxO = await browser.newContext({ locale: 'fr-FR' });
  const ctxE = await browser.newContext({ locale: 'fr-FR' });
  const o = await openAs(ctxO, svc, owner, pageUrl);
  const e = await openAs(ctxE, svc, coauthor, pageUrl);
  for (const p of [o, e]) await expect(p.locator('#list .card')).toHaveCount(5);
  const titles = async () => (await stored(svc, reader, id)).json_data.map((c) => c.t);
  const landed = async (p, n) => expect.poll(() => p.pushes.length, { timeout: 8000 }).toBeGreaterThanOrEqual(n);

  // Each edits a card the other has not: both land, the co-writer's stale "Un" stays out.
  await retitle(o, 0, 'Un du propriétaire');
  await landed(o, 1);
  await expect.poll(titles).toEqual(['Un du propriétaire', 'Deux', 'Trois', 'Quatre', 'Cinq']);
  await retitle(e, 1, 'Deux du co-auteur');
  await landed(e, 1);
  expect(e.pushes.at(-1).body.json_data[0].t).toBe('Un');
  await expect.poll(titles).toEqual(['Un du propriétaire', 'Deux du co-auteur', 'Trois', 'Quatre', 'Cinq']);

  // Both rewrite "Trois", the owner first: the owner's text stays, the other among its versions.
  await retitle(o, 2, 'Trois du propriétaire');
  await landed(o, 2);
  await expect.poll(async () => (await titles())[2]).toBe('Trois du propriétaire');
  // The owner leaves the card (its lock goes back), then the co-writer edits its stale copy.
  await leaveCard(o, 0);
  await expect(e.locator('#list .card').nth(2).locator('.lockbadge')).toHaveCount(0, { timeout: 10000 });
  await retitle(e, 2, 'Trois du co-auteur');
  await landed(e, 2);
  await expect.poll(async () => (await stored(svc, reader, id)).json_data[2].hist.map((v) => v.t)).toContain('Trois du co-auteur');
  expect((await titles())[2]).toBe('Trois du propriétaire');

  // The co-writer changes "Cinq"; the owner, who never saw that change, deletes it, and
  // deletes "Quatre", which nobody else touched.
  await retitle(e, 4, 'Cinq du co-auteur');
  await landed(e, 3);
  await expect.poll(async () => (await titles())[4]).toBe('Cinq du co-auteur');
  await leaveCard(e, 0);
  const pushesO = o.pushes.length;
  await delCard(o, 'Quatre');
  await landed(o, pushesO + 1);
  await delCard(o, 'Cinq');
  await landed(o, pushesO + 2);
  await expect(o.locator('#list .card')).toHaveCount(3);
  await expect.poll(titles).toEqual(['Un du propriétaire', 'Deux du co-auteur', 'Trois du propriétaire', 'Cinq du co-auteur']);

  // A later push from the co-writer's stale copy, which still holds "Quatre", does not bring it back.
  await retitle(e, 1, 'Deux encore');
  await landed(e, 4);
  expect(e.pushes.at(-1).body.json_data.map((c) => c.id)).toContain('c_4');
  await expect.poll(titles).toEqual(['Un du propriétaire', 'Deux encore', 'Trois du propriétaire', 'Cinq du co-auteur']);
  await ctxO.close();
  await ctxE.close();
});
