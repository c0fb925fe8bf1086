// The trainer space in Chromium: cohorts, learners added by e-mail and signing in by
// their link, the progress grid, the learners' projects read and annotated, the armed
// confirmations and the administrator's expiry, against the real service on a free port
// (sign-in links read from its outbox). Answers the service never gives (a cohort of
// another kind, odd progress records) are served to the page by a stub.
import { expect, skipWelcome } from './fixtures.js';
import { test as svcTest } from './lib/service.js';
import { startService, stopService, call, signUp, freshEmail, mails, linkOf, linkToken } from '../service/harness.mjs';
import { openAs, flashes } from './lib/cloud.js';

const ADMIN = 'admin.cohortes@example.test';
// The worker's service knows one administrator, who signs up once per worker.
const test = svcTest.extend({
  svc: [async ({ pageUrl }, use) => {
    const svc = await startService({ appUrl: pageUrl, admin: ADMIN });
    await use(svc);
    await stopService(svc);
  }, { scope: 'worker' }],
  admin: [async ({ svc }, use) => { await use(await signUp(svc, ADMIN)); }, { scope: 'worker' }],
});
test.use({ locale: 'fr-FR' });
test.beforeEach(skipWelcome);
test.describe.configure({ timeout: 120000 });

const flashed = (page, text) => expect.poll(() => flashes(page)).toContain(text);
const trainer = (svc, tag = 'formateur') => signUp(svc, freshEmail(tag), 'correct horse',
  { account_type: 'editor', agreement: { name: 'Maison Plume', version: 'v1' } });
const cohortMails = (svc, to) => mails(svc).filter((m) => /cohort\b/.test(m.file) && (!to || m.to === to));

// The console's button opens the trainer space on its list.
async function openSpace(page) {
  await page.locator('#editorConsole').getByRole('button', { name: '🎓 Cohortes' }).click();
  await expect(page.locator('#cohortModal')).toBeVisible();
  await expect(page.locator('#cohortTitle')).toHaveText('🎓 Espace formateur — cohortes');
  await expect(page.locator('#cohList')).toBeVisible();
}
const entry = (page, name) => page.locator('#cohList .coh-item', { hasText: name });
const memberRow = (page, email) => page.locator('#cohDetail .coh-row', { hasText: email });

// ---- Answers served by a stub: the page's own reading of them

// Serves `/sessions…` from `table` ({ 'GET /sessions': body | (req) => body }); records the requests.
async function stub(page, svc, table) {
  const seen = [];
  const base = new URL(svc.api).pathname;
  await page.route((u) => u.pathname.startsWith(base + '/sessions'), async (route) => {
    const r = route.request();
    const path = new URL(r.url()).pathname.slice(base.length);
    const body = r.postData() ? JSON.parse(r.postData()) : undefined;
    seen.push({ method: r.method(), path, body });
    const k = r.method() + ' ' + path;
    let answer = table[k];
    if (typeof answer === 'function') answer = await answer(body);
    if (answer === undefined) return route.fulfill({ status: 404, contentType: 'application/json', body: JSON.stringify({ error: 'inconnu' }) });
    const status = answer.__status || 200;
    delete answer.__status;
    await route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(answer) });
  });
  return seen;
}

const COHORT = { id: 'co_1', name: 'Atelier <i>roman</i>', organisme: 'Maison & Co', kind: 'cohort', statut: 'active', counts: { actifs: 3 } };

test('the list leaves out cohorts of another kind and the grid reads odd progress records soundly', async ({ browser, pageUrl, svc }) => {
  const who = await trainer(svc);
  const ctx = await browser.newContext({ locale: 'fr-FR' });
  const page = await openAs(ctx, svc, who, pageUrl);
  const logs = [];
  page.on('console', (m) => logs.push(m.text()));
  await stub(page, svc, {
    'GET /sessions': { sessions: [
      COHORT,
      { id: 'co_s', name: 'Solo', kind: 'standalone', counts: { actifs: 1 } },
      { id: 'co_2', name: '', kind: 'cohort', statut: 'expiree' },
    ] },
    'GET /sessions/co_1': { session: COHORT, members: [
      { user_id: 'u_a', email: 'a@x.fr', status: 'active', has_password: true, project_id: 'p_a',
        progress: { cells: ['ecrit', 'esq', 'dev', 'add', 'brouillon'], byStatus: { ecrit: 1 }, cartouches: 5 } },
      { user_id: 'u_b', email: '', status: 'ended', has_password: false, project_id: '', progress: {} },
      { user_id: 'u_c', email: 'c@x.fr', has_password: false, project_id: 'p_c' },
    ] },
    'POST /sessions/co_1/members': { ok: true, added: ['n@x.fr'], dev_link: 'http://app.test/?token=' + 'f'.repeat(64) },
    'POST /sessions/co_1/members/u_b/relance': { ok: true, dev_link: 'http://app.test/?token=' + 'e'.repeat(64) },
  });
  await openSpace(page);
  const items = page.locator('#cohList .coh-item');
  await expect(items).toHaveCount(2);
  await expect(items.nth(0)).toContainText('Atelier <i>roman</i> · Maison & Co');
  await expect(items.nth(0).locator('i')).toHaveCount(0);
  await expect(items.nth(0).locator('.muted').last()).toHaveText('Élèves : 3');
  await expect(items.nth(1)).toContainText('(sans nom)');
  await expect(items.nth(1).locator('.muted').last()).toHaveText('Élèves : 0 · expirée');
  await expect(page.locator('#cohList')).not.toContainText('Solo');

  await items.nth(0).click();
  await expect(page.locator('#cohDetail .coh-head')).toHaveText('Atelier <i>roman</i>');
  await expect(page.locator('#cohDetail .coh-legend .coh-lg')).toHaveText(['Écrit', 'Esquissé', 'À développer', 'À ajouter']);
  const rows = page.locator('#cohDetail .coh-row');
  await expect(rows).toHaveCount(3);
  // Each square takes the colour of its status token; an unknown key draws as "to develop".
  const colours = await rows.nth(0).locator('.coh-cell').evaluateAll((cells) => {
    const probe = (v) => { const s = document.createElement('span'); s.style.background = `var(${v})`; document.body.append(s); const c = getComputedStyle(s).backgroundColor; s.remove(); return c; };
    return { cells: cells.map((c) => [c.title, getComputedStyle(c).backgroundColor]), tok: Object.fromEntries(['--ecrit', '--esq', '--dev', '--add'].map((v) => [v, probe(v)])) };
  });
  expect(colours.cells).toEqual([
    ['ecrit', colours.tok['--ecrit']], ['esq', colours.tok['--esq']], ['dev', colours.tok['--dev']],
    ['add', colours.tok['--add']], ['brouillon', colours.tok['--dev']],
  ]);
  expect(new Set(Object.values(colours.tok)).size).toBe(4);
  const cases = [
    // row, name column, password mark, figures, 👁 shown, Relancer shown
    [0, 'a@x.fr', '🔒', '1/5 ✍', 1, 0],
    [1, '? (clôturé)', '⚠', '0/0 ✍', 0, 1],
    [2, 'c@x.fr', '⚠', '0/0 ✍', 1, 1],
  ];
  for (const [i, who, mark, figs, eye, relance] of cases) {
    const r = rows.nth(i);
    await expect(r.locator('.coh-mail')).toHaveText(who);
    await expect(r.locator('.coh-pw > span').first()).toHaveText(mark);
    await expect(r.locator('.coh-fig')).toHaveText(figs);
    await expect(r.locator('.coh-fig')).toHaveAttribute('title', 'écrites / total');
    await expect(r.locator('.coh-open')).toHaveCount(eye);
    await expect(r.getByRole('button', { name: 'Relancer' })).toHaveCount(relance);
  }
  await expect(rows.nth(0).locator('.coh-pw-ok')).toHaveAttribute('title', 'Mot de passe posé');
  await expect(rows.nth(1).locator('.coh-pw-no')).toHaveAttribute('title', 'non posé');
  await expect(rows.nth(1).locator('.coh-cells')).toHaveText('rien encore');
  await expect(rows.nth(2).locator('.coh-cells')).toHaveText('rien encore');
  // No administrator here: no expiry.
  await expect(page.locator('#cohExpBtn')).toHaveCount(0);

  // A sign-in link in an answer is neither shown nor logged.
  await page.fill('#cohEmails', 'n@x.fr');
  await page.click('#cohAddBtn');
  await flashed(page, 'Invitations envoyées ✓');
  await rows.nth(1).getByRole('button', { name: 'Relancer' }).click();
  await flashed(page, 'Relance envoyée ✓');
  const html = await page.content();
  expect(html).not.toContain('token=');
  expect(logs.join('\n')).not.toContain('token=');
  await ctx.close();
});

test('addresses are split, checked, counted once and capped before anything is sent', async ({ browser, pageUrl, svc }) => {
  const who = await trainer(svc);
  const ctx = await browser.newContext({ locale: 'fr-FR' });
  const page = await openAs(ctx, svc, who, pageUrl);
  const seen = await stub(page, svc, {
    'GET /sessions': { sessions: [COHORT] },
    'GET /sessions/co_1': { session: COHORT, members: [] },
    'POST /sessions/co_1/members': (b) => ({ ok: true, added: b.emails, invalid: b.emails.filter((e) => e.startsWith('refus')), unsent: b.emails.filter((e) => e.startsWith('lent')) }),
  });
  await openSpace(page);
  await entry(page, 'Atelier').click();
  await expect(page.locator('#cohDetail .coh-none')).toHaveText('Aucun élève. Ajoute des e-mails ci-dessous.');
  const posts = () => seen.filter((r) => r.method === 'POST');
  const many = Array.from({ length: 201 }, (_, i) => `e${i}@x.fr`).join('\n');
  const cases = [
    // typed, what is sent (null: nothing), message line, what stays in the box
    ['a@x.fr, b@x.fr;c@x.fr\nd@x.fr\n\n\n', ['a@x.fr', 'b@x.fr', 'c@x.fr', 'd@x.fr'], '', ''],
    [' , ,; ,\n ', null, 'Saisis au moins un e-mail.', ' , ,; ,\n '],
    ['Anne@X.fr\nanne@x.FR, paul@x.fr;pas-une-adresse\n\nmarc @x.fr', ['Anne@X.fr', 'paul@x.fr'],
      'Non envoyé (adresse invalide) : pas-une-adresse, marc @x.fr', 'pas-une-adresse\nmarc @x.fr'],
    ['rien, @x.fr', null, 'Non envoyé (adresse invalide) : rien, @x.fr', 'rien, @x.fr'],
    [many, null, '200 adresses au plus par envoi.', many],
    [many.split('\n').slice(0, 200).join('\n') + '\nE0@x.fr', Array.from({ length: 200 }, (_, i) => `e${i}@x.fr`), '', ''],
    // What the service refuses stays in the box too; a mail held back is said.
    ['ok@x.fr\nrefus@x.fr\nlent@x.fr', ['ok@x.fr', 'refus@x.fr', 'lent@x.fr'],
      'Non envoyé (adresse invalide) : refus@x.fr · ⚠ e-mail non parti : lent@x.fr', 'refus@x.fr'],
  ];
  for (const [typed, sent, said, left] of cases) {
    const before = posts().length;
    await page.fill('#cohEmails', typed);
    await page.click('#cohAddBtn');
    if (sent) {
      await expect.poll(() => posts().length).toBe(before + 1);
      expect(posts().at(-1).body).toEqual({ emails: sent, lang: 'fr' });
      await expect(page.locator('#cohEmails')).toHaveValue(left);
    } else {
      await expect(page.locator('#cohEmails')).toHaveValue(left);
    }
    await expect(page.locator('#cohAddMsg')).toHaveText(said);
    if (!sent) expect(posts().length, typed).toBe(before);
  }
  await ctx.close();
});

test('a double press sends one invitation list, one message and one note; a failed send keeps the text', async ({ browser, pageUrl, svc }) => {
  const who = await trainer(svc);
  const ctx = await browser.newContext({ locale: 'fr-FR' });
  const page = await openAs(ctx, svc, who, pageUrl);
  let release;
  const held = () => new Promise((r) => { release = r; });
  let failNext = false;
  const seen = await stub(page, svc, {
    'GET /sessions': { sessions: [COHORT] },
    'GET /sessions/co_1': { session: COHORT, members: [
      { user_id: 'u_a', email: 'a@x.fr', has_password: false, project_id: 'p_a', progress: { cells: ['ecrit'], byStatus: { ecrit: 1 }, cartouches: 1 } }] },
    'POST /sessions/co_1/members': async () => { await held(); return { ok: true }; },
    'POST /sessions/co_1/broadcast': async () => {
      if (failNext) { failNext = false; return { __status: 500, error: 'boîte pleine' }; }
      await held(); return { ok: true, sent: 1 };
    },
    'DELETE /sessions/co_1/members/u_a': { ok: true },
    'GET /sessions/co_1/projects/p_a': { project: { nom: 'Mon roman', json_data: [{ id: 'c1', t: 'Un', s: '[ÉCRIT]', full: '<p>x</p>' }] }, notes: [] },
    'POST /sessions/co_1/projects/p_a/notes': async () => { await held(); return { ok: true }; },
  });
  const count = (k) => seen.filter((r) => r.method + ' ' + r.path === k).length;
  const twice = (sel) => page.evaluate((s) => { const b = document.querySelector(s); b.click(); b.click(); }, sel);
  await openSpace(page);
  await entry(page, 'Atelier').click();

  await page.fill('#cohEmails', 'n@x.fr');
  await twice('#cohAddBtn');
  await expect(page.locator('#cohAddBtn')).toBeDisabled();
  await expect(page.locator('#cohAddMsg')).toHaveText('Envoi…');
  await expect.poll(() => count('POST /sessions/co_1/members')).toBe(1);
  release();
  await expect(page.locator('#cohAddBtn')).toBeEnabled();
  expect(count('POST /sessions/co_1/members')).toBe(1);

  // Empty message: refused before any request.
  await page.fill('#cohBcSubj', 'Rappel');
  await page.click('#cohBcBtn');
  await expect(page.locator('#cohBcStatus')).toHaveText('Écris un message.');
  failNext = true;
  await page.fill('#cohBcText', '  Séance jeudi  ');
  await page.click('#cohBcBtn');
  await expect(page.locator('#cohBcStatus')).toHaveText('Erreur : boîte pleine');
  await expect(page.locator('#cohBcSubj')).toHaveValue('Rappel');
  await expect(page.locator('#cohBcText')).toHaveValue('  Séance jeudi  ');
  await twice('#cohBcBtn');
  await expect(page.locator('#cohBcBtn')).toBeDisabled();
  // A redraw meanwhile (another action reloads the cohort) keeps the button waiting and the typed text.
  await page.evaluate(() => document.querySelector('#cohDetail .coh-rm').click());
  await page.evaluate(() => document.querySelector('#cohDetail .coh-rm').click());
  await expect.poll(() => count('DELETE /sessions/co_1/members/u_a')).toBe(1);
  await expect.poll(() => count('GET /sessions/co_1')).toBe(3);
  await expect(page.locator('#cohBcBtn')).toBeDisabled();
  await twice('#cohBcBtn');
  expect(count('POST /sessions/co_1/broadcast')).toBe(2);
  release();
  await expect(page.locator('#cohBcStatus')).toHaveText('Envoyé à 1 élève(s) ✓');
  await expect(page.locator('#cohBcBtn')).toBeEnabled();
  await expect(page.locator('#cohBcSubj')).toHaveValue('');
  await expect(page.locator('#cohBcText')).toHaveValue('');
  expect(count('POST /sessions/co_1/broadcast')).toBe(2);
  expect(seen.filter((r) => r.path === '/sessions/co_1/broadcast').at(-1).body).toEqual({ subject: 'Rappel', message: 'Séance jeudi', lang: 'fr' });

  await page.locator('#cohDetail .coh-open').first().click();
  await expect(page.locator('#cohProject .coh-card')).toHaveCount(1);
  await page.fill('#cohProject .coh-notein', 'Bien');
  await twice('#cohProject .coh-noteadd button');
  await expect.poll(() => count('POST /sessions/co_1/projects/p_a/notes')).toBe(1);
  release();
  await flashed(page, 'Note envoyée ✓');
  expect(count('POST /sessions/co_1/projects/p_a/notes')).toBe(1);
  await ctx.close();
});

test('a failed read shows only its message; a failed action keeps the view and says why', async ({ browser, pageUrl, svc }) => {
  const who = await trainer(svc);
  const ctx = await browser.newContext({ locale: 'fr-FR' });
  const page = await openAs(ctx, svc, who, pageUrl);
  await stub(page, svc, {
    'GET /sessions': { sessions: [COHORT] },
    'GET /sessions/co_1': { __status: 404, error: 'cohorte introuvable' },
    'POST /sessions': { __status: 400, error: 'date de fin invalide (AAAA-MM-JJ)' },
  });
  await openSpace(page);
  await page.click('#cohCreateBtn');
  await flashed(page, 'Donne un nom à la cohorte.');
  await page.fill('#cohName', 'Printemps');
  await page.click('#cohCreateBtn');
  await flashed(page, 'date de fin invalide (AAAA-MM-JJ)');
  await expect(page.locator('#cohName')).toHaveValue('Printemps');
  await entry(page, 'Atelier').click();
  await expect(page.locator('#cohortBody')).toHaveText('cohorte introuvable');
  await expect(page.locator('#cohortBody button')).toHaveCount(0);
  // Either close control only hides the dialog; the next opening starts from the list.
  await page.locator('#cohortModal .coh-close button').click();
  await expect(page.locator('#cohortModal')).toBeHidden();
  await openSpace(page);
  await page.locator('#cohortModal .pclose').click();
  await expect(page.locator('#cohortModal')).toBeHidden();
  await ctx.close();
});
