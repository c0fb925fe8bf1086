// The trainer space in Chromium: cohorts, learners added by e-mail and signing in by
// their link, the progress grid, the learners' projects read and annotated, the armed
// confirmations and the administrator's expiry, against the real service on a free port
// (sign-in links read from its outbox). Answers the service never gives (a cohort of
// another kind, odd progress records) are served to the page by a stub.
import { expect, skipWelcome } from '../lib/fixtures.js';
import { test as svcTest } from '../lib/service.js';
import { startService, stopService, call, signUp, freshEmail, mails, linkOf, linkToken, agreementOf } from '../../service/harness.mjs';
import { openAs, flashes } from '../lib/cloud.js';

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
const trainer = async (svc, tag = 'formateur') => signUp(svc, freshEmail(tag), 'correct horse',
  { account_type: 'editor', agreement: await agreementOf(svc, 'Maison Plume') });
const cohortMails = (svc, to) => mails(svc).filter((m) => m.file.endsWith('-cohort.eml') && (!to || m.to === to));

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
      { user_id: 'u_a', email: 'a@x.fr', status: 'active', project_id: 'p_a',
        progress: { cells: ['ecrit', 'esq', 'dev', 'add', 'brouillon'], byStatus: { ecrit: 1 }, cartouches: 5 } },
      { user_id: 'u_b', email: '', status: 'pending', project_id: '', progress: {} },
      { user_id: 'u_c', email: 'c@x.fr', status: 'ended', project_id: 'p_c' },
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
    // row, name column, agreement mark, figures, 👁 shown, Relancer shown
    [0, 'a@x.fr', '✓', '1/5 ✍', 1, 0],
    [1, '?', '⏳', '0/0 ✍', 0, 1],
    [2, 'c@x.fr (clôturé)', '✓', '0/0 ✍', 1, 0],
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
  await expect(rows.nth(0).locator('.coh-pw-ok')).toHaveAttribute('title', 'Inscription acceptée');
  await expect(rows.nth(1).locator('.coh-pw-no')).toHaveAttribute('title', 'en attente de l’accord de l’élève');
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
      { user_id: 'u_a', email: 'a@x.fr', status: 'pending', project_id: 'p_a', progress: { cells: ['ecrit'], byStatus: { ecrit: 1 }, cartouches: 1 } }] },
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

test('the views follow the language switch; names and texts from the service are never translated', async ({ browser, pageUrl, svc }) => {
  const who = await trainer(svc);
  const ctx = await browser.newContext({ locale: 'fr-FR' });
  const page = await openAs(ctx, svc, who, pageUrl);
  // Each of these is also a word of the interface.
  const named = { id: 'co_1', name: 'Écrit', organisme: 'Fermer', kind: 'cohort', statut: 'expiree', counts: { actifs: 1 } };
  const seen = await stub(page, svc, {
    'GET /sessions': { sessions: [named] },
    'GET /sessions/co_1': { session: named, members: [{ user_id: 'u_a', email: 'a@x.fr', status: 'ended', project_id: 'p_a', progress: { cells: [] } }] },
    'POST /sessions/co_1/broadcast': { ok: true, sent: 1 },
    'GET /sessions/co_1/projects/p_a': { project: { nom: 'Relancer', json_data: [{ id: 'c1', t: 'Noter', s: '[ÉCRIT]', full: 'Retirer' }] },
      notes: [{ card_id: 'c1', editor_email: '', note: 'vide' }, { card_id: 'ailleurs', editor_email: 'x@x.fr', note: 'hors projet' }] },
  });
  const toggle = () => page.evaluate(() => document.getElementById('langBtn').click());
  await openSpace(page);
  await entry(page, 'Écrit').click();
  await expect(page.locator('#cohDetail .coh-head')).toHaveText('Écrit');
  await toggle();
  await expect(page.locator('#cohortTitle')).toHaveText('🎓 Trainer space — cohorts');
  await expect(page.locator('#cohDetail .coh-legend .coh-lg')).toHaveText(['Written', 'Sketched', 'To develop', 'To add']);
  await expect(page.locator('#cohDetail .coh-back')).toHaveText('‹ All cohorts');
  await expect(page.locator('#cohDetail .muted').first()).toHaveText('Students: 1 · expired');
  await expect(page.locator('#cohDetail .coh-mail')).toHaveText('a@x.fr (closed)');
  await expect(page.locator('#cohDetail .coh-head')).toHaveText('Écrit');
  await page.fill('#cohBcText', 'Hello');
  await page.click('#cohBcBtn');
  await expect(page.locator('#cohBcStatus')).toHaveText('Sent to 1 student(s) ✓');
  expect(seen.find((r) => r.method === 'POST').body.lang).toBe('en');

  await page.locator('#cohDetail .coh-open').click();
  const box = page.locator('#cohProject .coh-card');
  await expect(page.locator('#cohProject .coh-back')).toHaveText('‹ Back to the cohort');
  await expect(page.locator('#cohProject .coh-head')).toHaveText('Relancer — read-only');
  await expect(box.locator('.coh-st')).toHaveText('[WRITTEN]');
  await expect(box.locator('.coh-note')).toHaveText('note: vide');
  await toggle();
  await expect(page.locator('#cohProject .coh-back')).toHaveText('‹ Retour à la cohorte');
  for (const [sel, text] of [['.coh-card-h b', 'Noter'], ['.coh-text', 'Retirer'], ['.coh-note', 'note : vide']]) {
    await expect(box.locator(sel)).toHaveText(text);
  }
  // A note on a card the project does not hold is not shown.
  await expect(page.locator('#cohProject')).not.toContainText('hors projet');
  await ctx.close();
});

// ---- Against the real service

const twice = (page, sel) => page.evaluate((s) => { const b = document.querySelector(s); b.click(); b.click(); }, sel);

async function makeCohort(svc, who, name) {
  const r = await call(svc, 'POST', '/sessions', { token: who.token, body: { name, organisme: '', date_fin: '' } });
  expect(r.status).toBe(200);
  return r.json.session.id;
}
async function addLearners(svc, who, id, emails) {
  const r = await call(svc, 'POST', `/sessions/${id}/members`, { token: who.token, body: { emails, lang: 'fr' } });
  expect(r.status).toBe(200);
  const members = (await call(svc, 'GET', `/sessions/${id}`, { token: who.token })).json.members;
  return emails.map((e) => members.find((m) => m.email === e));
}
// A learner's own session, from the link the addition mailed.
async function learnerSession(svc, email) {
  const r = await call(svc, 'POST', '/auth/verify', { body: { token: linkToken(svc, email, 'token') } });
  expect(r.status).toBe(200);
  return { email, token: r.json.token, id: r.json.user.id };
}
// Learners who signed in by their link and agreed to the cohort, each with its session.
async function agreedLearners(svc, who, id, emails) {
  await addLearners(svc, who, id, emails);
  const sessions = [];
  for (const e of emails) {
    const me = await learnerSession(svc, e);
    expect((await call(svc, 'POST', `/cohort-invitations/${id}/accept`, { token: me.token })).status).toBe(200);
    sessions.push(me);
  }
  const members = (await call(svc, 'GET', `/sessions/${id}`, { token: who.token })).json.members;
  return emails.map((e, i) => ({ ...members.find((m) => m.email === e), session: sessions[i] }));
}
const progressOf = async (svc, who, id, email) =>
  (await call(svc, 'GET', `/sessions/${id}`, { token: who.token })).json.members.find((m) => m.email === email).progress;
// The colour a token gives, as the page computes it.
const tokenColour = (page, v) => page.evaluate((name) => {
  const s = document.createElement('span');
  s.style.background = `var(${name})`;
  document.body.append(s);
  const c = getComputedStyle(s).backgroundColor;
  s.remove();
  return c;
}, v);

test('a trainer adds learners; one signs in by the link and writes; the trainer follows, reads and annotates', async ({ browser, pageUrl, svc }) => {
  const t = await trainer(svc);
  const other = await trainer(svc, 'autre');
  const ctx = await browser.newContext({ locale: 'fr-FR' });
  const page = await openAs(ctx, svc, t, pageUrl);
  const requests = [];
  page.on('request', (r) => { if (r.method() === 'POST') requests.push(new URL(r.url()).pathname); });
  await openSpace(page);
  await expect(page.locator('#cohList .coh-none')).toHaveText('Aucune cohorte pour l’instant.');
  await page.fill('#cohName', '  Atelier <b>roman</b>  ');
  await page.fill('#cohOrg', ' Maison ');
  await page.fill('#cohDate', '2027-06-30');
  await twice(page, '#cohCreateBtn');
  await expect(entry(page, 'Atelier')).toContainText('Atelier <b>roman</b> · Maison');
  const made = (await call(svc, 'GET', '/sessions', { token: t.token })).json.sessions;
  expect(made.map((s) => [s.name, s.organisme, s.date_fin])).toEqual([['Atelier <b>roman</b>', 'Maison', '2027-06-30']]);
  const id = made[0].id;

  await entry(page, 'Atelier').click();
  await expect(page.locator('#cohDetail .coh-head')).toHaveText('Atelier <b>roman</b>');
  await expect(page.locator('#cohExpBtn')).toHaveCount(0);
  const anne = freshEmail('anne');
  const paul = freshEmail('paul');
  await page.fill('#cohEmails', `${anne}, ${paul}\n\n${anne.toUpperCase()};pas-une-adresse\n`);
  await twice(page, '#cohAddBtn');
  await expect(memberRow(page, anne)).toBeVisible();
  await expect(memberRow(page, paul)).toBeVisible();
  await expect(page.locator('#cohDetail .coh-row')).toHaveCount(2);
  await expect(page.locator('#cohAddMsg')).toHaveText('Non envoyé (adresse invalide) : pas-une-adresse');
  await expect(page.locator('#cohEmails')).toHaveValue('pas-une-adresse');
  await flashed(page, 'Invitations envoyées ✓');
  expect(requests.filter((p) => p.endsWith(`/sessions/${id}/members`))).toHaveLength(1);
  expect(cohortMails(svc).map((m) => m.to).sort()).toEqual([anne, paul].sort());
  for (const e of [anne, paul]) await expect(memberRow(page, e).getByRole('button', { name: 'Relancer' })).toBeVisible();

  // The learner follows the mailed link in a browser of her own, then writes a card.
  const lctx = await browser.newContext({ locale: 'fr-FR' });
  const lp = await lctx.newPage();
  await lp.addInitScript((api) => {
    if (sessionStorage.getItem('seeded')) return;
    sessionStorage.setItem('seeded', '1');
    localStorage.setItem('zemq:api', api);
    localStorage.setItem('zemq:authprefix', '/auth');
    localStorage.setItem('zemq:dsWelcomed', '1');
  }, svc.api);
  lp.on('dialog', (d) => d.accept().catch(() => {}));
  await lp.goto(linkOf(svc, anne, 'token'));
  await learnerAgrees(lp, 'Atelier <b>roman</b>');
  await learnerWrites(lp);
  await expect.poll(() => progressOf(svc, t, id, anne), { timeout: 15000 }).toMatchObject({ cells: ['ecrit'], cartouches: 1 });

  // The trainer sees it on the grid, coloured as written.
  await page.locator('#cohDetail .coh-back').click();
  await entry(page, 'Atelier').click();
  const row = memberRow(page, anne);
  await expect(row.locator('.coh-cell')).toHaveCount(1);
  await expect(row.locator('.coh-cell')).toHaveAttribute('title', 'ecrit');
  await expect(row.locator('.coh-cell')).toHaveCSS('background-color', await tokenColour(page, '--ecrit'));
  await expect(row.locator('.coh-fig')).toHaveText('1/1 ✍');
  await expect(memberRow(page, paul).locator('.coh-fig')).toHaveText('0/0 ✍');
  await expect(page.locator('#cohDetail .muted').first()).toHaveText('Élèves : 2');
  await page.locator('#cohortModal .panel').screenshot({ path: test.info().outputPath('cohort-detail.png') });

  // Reminder of the learner who has not signed in yet: one more mail.
  await memberRow(page, paul).getByRole('button', { name: 'Relancer' }).click();
  await flashed(page, 'Relance envoyée ✓');
  expect(cohortMails(svc, paul)).toHaveLength(2);

  // Her project, read-only, and a note on her card.
  await row.locator('.coh-open').click();
  await expect(page.locator('#cohProject .coh-head')).toHaveText(/— lecture seule$/);
  const cardBox = page.locator('#cohProject .coh-card');
  await expect(cardBox).toHaveCount(1);
  await expect(cardBox.locator('.coh-card-h b')).toHaveText('Le phare');
  await expect(cardBox.locator('.coh-st')).toHaveText('[ÉCRIT]');
  await expect(cardBox.locator('.coh-text')).toContainText('La lanterne tourne');
  await cardBox.locator('.coh-notein').fill('  Très <b>bien</b>  ');
  await twice(page, '#cohProject .coh-noteadd button');
  await flashed(page, 'Note envoyée ✓');
  await expect(page.locator('#cohProject .coh-note')).toHaveText(`${t.email} : Très <b>bien</b>`);
  await page.locator('#cohortModal .panel').screenshot({ path: test.info().outputPath('learner-project.png') });
  const pid = (await call(svc, 'GET', `/sessions/${id}`, { token: t.token })).json.members.find((m) => m.email === anne).project_id;
  const read = await call(svc, 'GET', `/sessions/${id}/projects/${pid}`, { token: t.token });
  expect(read.json.notes.map((n) => n.note)).toEqual(['Très <b>bien</b>']);
  // Another trainer reaches neither the cohort nor the project.
  for (const path of [`/sessions/${id}`, `/sessions/${id}/projects/${pid}`])
    expect((await call(svc, 'GET', path, { token: other.token })).status, path).toBe(404);

  // One message to the whole cohort, sent once for a double press.
  await page.locator('#cohProject .coh-back').click();
  await page.fill('#cohBcSubj', 'Séance');
  await page.fill('#cohBcText', 'Rendez-vous jeudi.');
  await twice(page, '#cohBcBtn');
  // Only the learner who agreed hears from the cohort.
  await expect(page.locator('#cohBcStatus')).toHaveText('Envoyé à 1 élève(s) ✓');
  expect(requests.filter((p) => p.endsWith(`/sessions/${id}/broadcast`))).toHaveLength(1);
  await expect.poll(() => mails(svc).filter((m) => /cohort-message/.test(m.file)).map((m) => m.to)).toEqual([anne]);
  await lctx.close();
  await ctx.close();
});

// Signed in by the link, the learner agrees to the cohort from the bell; its project opens.
async function learnerAgrees(lp, name) {
  await expect(lp.locator('#notifBtn')).toBeVisible({ timeout: 15000 });
  await lp.click('#notifBtn');
  const invite = lp.locator('#notifList .n-row', { hasText: 'Invitation à une formation' });
  await expect(invite.locator('.n-text')).toHaveText('« ' + name + ' »');
  await invite.getByRole('button', { name: 'Accepter' }).click();
  await expect(lp.locator('#projTitle')).toHaveText(name, { timeout: 15000 });
  await expect(lp.locator('body')).toHaveClass(/\bcloud-proj\b/);
}

// The open project gets one written card: a title, a text, the written status.
async function learnerWrites(lp) {
  const add = lp.locator('#pileCol').getByRole('button', { name: /Cartouche/ }).first();
  await add.click();
  await lp.fill('#e_t', 'Le phare');
  await lp.locator('#e_full').click();
  await lp.keyboard.type('La lanterne tourne.');
  await lp.selectOption('#e_s', '[ÉCRIT]');
}

test('removing a learner and deleting the cohort are armed; the arms lapse after 4 and 5 seconds', async ({ browser, pageUrl, svc }) => {
  const t = await trainer(svc);
  const id = await makeCohort(svc, t, 'Hiver');
  const [a, b] = await addLearners(svc, t, id, [freshEmail('a'), freshEmail('b')]);
  const ctx = await browser.newContext({ locale: 'fr-FR' });
  await ctx.clock.install();
  const page = await openAs(ctx, svc, t, pageUrl);
  const members = async () => (await call(svc, 'GET', `/sessions/${id}`, { token: t.token })).json.members.map((m) => m.email).sort();
  const rm = (m) => memberRow(page, m.email).locator('.coh-rm');
  await openSpace(page);
  await entry(page, 'Hiver').click();
  await expect(page.locator('#cohDetail .coh-row')).toHaveCount(2);

  await rm(a).click();
  await flashed(page, 'Re-clique 🗑 pour confirmer le retrait.');
  await ctx.clock.fastForward(3000);
  await rm(b).click(); // arms B only, with its own four seconds
  await ctx.clock.fastForward(2000);
  await rm(a).click(); // A's arm is gone: this arms A again
  expect(await members()).toEqual([a.email, b.email].sort());
  await ctx.clock.fastForward(4100);
  await rm(a).click(); // lapsed: arms again
  await rm(a).click(); // within the time: removed
  await expect(page.locator('#cohDetail .coh-row')).toHaveCount(1);
  expect(await members()).toEqual([b.email]);

  const del = page.locator('#cohDelBtn');
  const msg = page.locator('#cohDelMsg');
  await expect(del).toHaveText('Supprimer la cohorte');
  await del.click();
  await expect(del).toHaveText('Confirmer la suppression');
  await expect(msg).toHaveText('Confirmer ? Les comptes sont conservés');
  await ctx.clock.fastForward(4000);
  await expect(del).toHaveText('Confirmer la suppression');
  await ctx.clock.fastForward(1100);
  await expect(del).toHaveText('Supprimer la cohorte');
  await expect(msg).toHaveText('');
  expect((await call(svc, 'GET', `/sessions/${id}`, { token: t.token })).status).toBe(200);
  await del.click();
  await expect(del).toHaveText('Confirmer la suppression');
  await del.click();
  await expect(page.locator('#cohList')).toBeVisible();
  await flashed(page, 'Cohorte supprimée');
  await expect(page.locator('#cohList .coh-none')).toHaveText('Aucune cohorte pour l’instant.');
  expect((await call(svc, 'GET', `/sessions/${id}`, { token: t.token })).status).toBe(404);
  // The learners' accounts stay: the remaining one still signs in by her link.
  expect((await call(svc, 'POST', '/auth/verify', { body: { token: linkToken(svc, b.email, 'token') } })).status).toBe(200);
  await ctx.close();
});

test('the header button and the expiry are the administrator\'s; the expiry, once confirmed, ends the trainer\'s reading', async ({ browser, pageUrl, svc, admin }) => {
  const t = await trainer(svc);
  const author = await signUp(svc, freshEmail('auteur'));
  const id = await makeCohort(svc, t, 'Été');
  const [l] = await agreedLearners(svc, t, id, [freshEmail('eleve')]);
  // An author who is no administrator has no header button.
  const actx = await browser.newContext({ locale: 'fr-FR' });
  const ap = await openAs(actx, svc, author, pageUrl);
  await expect(ap.locator('#logoutBtn')).toBeVisible();
  await expect(ap.locator('#cohortBtn')).toBeHidden();
  await actx.close();

  const ctx = await browser.newContext({ locale: 'fr-FR' });
  await ctx.clock.install();
  const page = await openAs(ctx, svc, admin, pageUrl);
  const btn = page.locator('#cohortBtn');
  await expect(btn).toBeVisible();
  await expect(btn).toHaveAttribute('title', 'Cohortes (admin)');
  await btn.click();
  await entry(page, 'Été').click();
  await expect(memberRow(page, l.email)).toBeVisible();
  const exp = page.locator('#cohExpBtn');
  await expect(exp).toHaveText('Expirer la cohorte (admin)');
  const state = async () => (await call(svc, 'GET', `/sessions/${id}`, { token: t.token })).json.session.statut;
  await exp.click();
  await expect(exp).toHaveText('Confirmer l’expiration');
  await expect(page.locator('#cohExpMsg')).toHaveText('Confirmer ? L’accès aux projets des élèves prend fin.');
  await ctx.clock.fastForward(5100);
  await expect(exp).toHaveText('Expirer la cohorte (admin)');
  await expect(page.locator('#cohExpMsg')).toHaveText('');
  expect(await state()).toBe('active');
  await exp.click();
  await exp.click();
  await flashed(page, 'Cohorte expirée');
  await expect(page.locator('#cohDetail .muted').first()).toHaveText('Élèves : 0 · expirée');
  await expect(memberRow(page, l.email).locator('.coh-mail')).toHaveText(`${l.email} (clôturé)`);
  expect(await state()).toBe('expiree');
  const read = await call(svc, 'GET', `/sessions/${id}/projects/${l.project_id}`, { token: t.token });
  expect(read.status).toBe(403);
  // Signing out takes the button away with the flag.
  await page.locator('#cohortModal .pclose').click();
  await page.click('#logoutBtn');
  await expect(page.locator('body')).not.toHaveClass(/\bis-admin\b/);
  await expect(btn).toBeHidden();
  await ctx.close();
});

test('a learner\'s card shows only its text: nothing in it runs, line breaks kept, cut at 1400 characters', async ({ browser, pageUrl, svc }) => {
  const t = await trainer(svc);
  const id = await makeCohort(svc, t, 'Automne');
  const [m] = await agreedLearners(svc, t, id, [freshEmail('eleve')]);
  const me = m.session;
  const long = 'a'.repeat(1399) + '😀' + 'b'.repeat(50);
  const cards = [
    { id: 'c_x', p: 'I', t: '<img src=x onerror="window.__ran=1">Titre', s: '[ESQUISSÉ]', x: '', full:
      // A text holding a script or a frame is read as its characters (the hostile-text table
      // of the card text covers it); this one is markup, its harmful parts dropped.
      '<p>Première ligne<img src="x" onerror="window.__ran=2"></p>' +
      '<div onmouseover="window.__ran=4">Deuxième</div><p><b>Troisième</b></p>' },
    { id: 'c_long', p: 'I', t: 'Longue', s: '[ÉCRIT]', x: '', full: '<p>' + long + '</p>' },
    { id: 'c_vide', p: 'I', t: '', s: '[À AJOUTER]', x: '', full: '' },
  ];
  const put = await call(svc, 'PUT', `/projects/${m.project_id}`, { token: me.token, body: { json_data: cards, notes: [], montages: [], meta: {} } });
  expect(put.status).toBe(200);
  await call(svc, 'POST', `/sessions/${id}/projects/${m.project_id}/notes`, { token: t.token, body: { card_id: 'c_x', note: '<img src=x onerror="window.__ran=6">à revoir', lang: 'fr' } });

  const ctx = await browser.newContext({ locale: 'fr-FR' });
  const page = await openAs(ctx, svc, t, pageUrl);
  const loads = [];
  page.on('request', (r) => { if (/\/x$/.test(new URL(r.url()).pathname)) loads.push(r.url()); });
  await openSpace(page);
  await entry(page, 'Automne').click();
  await memberRow(page, m.email).locator('.coh-open').click();
  const boxes = page.locator('#cohProject .coh-card');
  await expect(boxes).toHaveCount(3);
  const [x, lg, vide] = [boxes.nth(0), boxes.nth(1), boxes.nth(2)];
  await expect(x.locator('.coh-card-h b')).toHaveText('<img src=x onerror="window.__ran=1">Titre');
  const text = await x.locator('.coh-text').innerText();
  expect(text.split('\n').filter(Boolean).slice(0, 1)).toEqual(['Première ligne']);
  expect(text).toContain('Deuxième');
  expect(text).toContain('Troisième');
  await expect(x.locator('.coh-note')).toHaveText('' + t.email + ' : <img src=x onerror="window.__ran=6">à revoir');
  await expect(page.locator('#cohProject img, #cohProject script, #cohProject iframe, #cohProject [onmouseover]')).toHaveCount(0);
  await x.locator('.coh-text').hover();
  expect(await lg.locator('.coh-text').textContent()).toBe('a'.repeat(1399) + '😀');
  await expect(lg.locator('.coh-st')).toHaveText('[ÉCRIT]');
  await expect(vide.locator('.coh-card-h b')).toHaveText('(sans titre)');
  await expect(vide.locator('.coh-text')).toHaveText('vide');
  expect(await page.evaluate(() => window.__ran)).toBeUndefined();
  expect(loads).toEqual([]);
  await ctx.close();
});

test('an account that existed and a new address wait alike; the learner agrees from the bell before the project is theirs', async ({ browser, pageUrl, svc }) => {
  const t = await trainer(svc);
  const writer = await signUp(svc, freshEmail('ecrivaine'));
  const newcomer = freshEmail('nouveau');
  const id = await makeCohort(svc, t, 'Printemps');
  await addLearners(svc, t, id, [writer.email, newcomer]);

  const ctx = await browser.newContext({ locale: 'fr-FR' });
  const page = await openAs(ctx, svc, t, pageUrl);
  await openSpace(page);
  await entry(page, 'Printemps').click();
  for (const e of [writer.email, newcomer]) {
    const row = memberRow(page, e);
    await expect(row.locator('.coh-pw-no')).toHaveAttribute('title', 'en attente de l’accord de l’élève');
    await expect(row.getByRole('button', { name: 'Relancer' })).toBeVisible();
    await expect(row.locator('.coh-open')).toHaveCount(0);
  }
  await expect(page.locator('#cohDetail .coh-pw-ok')).toHaveCount(0);

  // The writer's own window: the invitation waits in the bell, the project is not in the list yet.
  const wctx = await browser.newContext({ locale: 'fr-FR' });
  const wp = await openAs(wctx, svc, writer, pageUrl);
  expect((await call(svc, 'GET', '/projects', { token: writer.token })).json.projects.map((p) => p.nom)).not.toContain('Printemps');
  await learnerAgrees(wp, 'Printemps');
  await expect.poll(() => flashes(wp)).toContain('Formation rejointe ✓');
  await expect(wp.locator('#notifList .n-row', { hasText: 'Invitation à une formation' })).toHaveCount(0);
  const mine = (await call(svc, 'GET', '/projects', { token: writer.token })).json.projects;
  expect(mine.filter((p) => p.nom === 'Printemps').map((p) => p.role)).toEqual(['owner']);

  // The trainer's next read shows the agreement and the project to open.
  await page.locator('#cohDetail .coh-back').click();
  await entry(page, 'Printemps').click();
  const agreed = memberRow(page, writer.email);
  await expect(agreed.locator('.coh-pw-ok')).toHaveAttribute('title', 'Inscription acceptée');
  await expect(agreed.getByRole('button', { name: 'Relancer' })).toHaveCount(0);
  await expect(agreed.locator('.coh-open')).toBeVisible();
  await expect(memberRow(page, newcomer).locator('.coh-pw-no')).toBeVisible();
  await wctx.close();
  await ctx.close();
});
