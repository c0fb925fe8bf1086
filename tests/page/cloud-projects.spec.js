// Cloud projects end to end: the page in Chromium against the real service on a free
// port with a fresh database. Pages start signed in with a session made over the API
// (as a stored sign-in does); what the service holds is read with a session of its
// own, so that the reads never count as what a page's session was served.
import { test as base, expect, skipWelcome } from './fixtures.js';
import { startService, stopService, call, signUp, signIn, freshEmail, addMember } from '../service/harness.mjs';

const test = base.extend({
  svc: [async ({ pageUrl }, use) => {
    const svc = await startService({ appUrl: pageUrl });
    await use(svc);
    await stopService(svc);
  }, { scope: 'worker' }],
});

test.use({ locale: 'fr-FR' });
test.describe.configure({ timeout: 120000 });
test.beforeEach(skipWelcome);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A tab of `context` signed in as `who`; it records the notices and the pushes.
async function openAs(context, svc, who, pageUrl) {
  const page = await context.newPage();
  await page.addInitScript(({ api, token, email }) => {
    if (sessionStorage.getItem('seeded')) return;
    sessionStorage.setItem('seeded', '1');
    localStorage.setItem('zemq:dsWelcomed', '1');
    localStorage.setItem('zemq:api', api);
    localStorage.setItem('zemq:authprefix', '/auth');
    localStorage.setItem('zemq:token', token);
    localStorage.setItem('zemq:user', email);
  }, { api: svc.api, token: who.token, email: who.email });
  await page.addInitScript(() => {
    window.__flashes = [];
    document.addEventListener('DOMContentLoaded', () => {
      const s = document.getElementById('save');
      new MutationObserver(() => { if (s.textContent) window.__flashes.push(s.textContent); })
        .observe(s, { childList: true, characterData: true, subtree: true });
    });
  });
  page.pushes = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (r.method() === 'PUT' && /^\/api\/projects\/[^/]+$/.test(u.pathname))
      page.pushes.push({ at: Date.now(), id: u.pathname.split('/').pop(), body: JSON.parse(r.postData() || '{}') });
  });
  page.alerts = [];
  page.on('dialog', (d) => { page.alerts.push(d.message()); d.accept().catch(() => {}); });
  await page.goto(pageUrl);
  await expect(page.locator('body')).toHaveClass(/\bcloud-on\b/);
  return page;
}

const flashes = (page) => page.evaluate(() => window.__flashes);
const listTitles = (page) => page.locator('#list .card .ct, #list .card .title, #list .card b').allTextContents();

// The service's copy, read with a session of its own.
async function stored(svc, reader, id) {
  const r = await call(svc, 'GET', '/projects/' + id, { token: reader.token });
  expect(r.status).toBe(200);
  return r.json.project;
}
async function listed(svc, reader) {
  return (await call(svc, 'GET', '/projects', { token: reader.token })).json.projects;
}
async function makeProject(svc, who, nom, cards) {
  const r = await call(svc, 'POST', '/projects', {
    token: who.token, body: { nom, type: 'libre', json_data: cards, notes: [], montages: [], meta: {} },
  });
  expect(r.status).toBe(200);
  return r.json.project.id;
}
const card = (id, t, full = '') => ({ id, p: 'I', t, s: '[À DÉVELOPPER]', x: '', full, hist: [], notes: [] });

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
    { account_type: 'editor', agreement: { version: '', name: 'Jeanne Martin' } });
  const pubReader = await signIn(svc, pub);
  const ctx2 = await browser.newContext({ locale: 'fr-FR' });
  const p2 = await openAs(ctx2, svc, pub, pageUrl);
  await expect.poll(async () => (await listed(svc, pubReader)).map((p) => p.nom)).toEqual(['Nouveau projet']);
  await expect(p2.locator('#welcomeBar')).toBeHidden();
  expect(await p2.evaluate((e) => localStorage.getItem('zemq:welcomed:' + e), pub.email)).toBeNull();
  await ctx2.close();
});
