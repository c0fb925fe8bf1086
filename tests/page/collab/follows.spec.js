// The author's side of publishers, in Chromium against the real service: follow
// requests answered in the collaboration modal, the share switch of owned projects,
// and the publishers' notes under the open card (live through the event stream).
import { expect, aTask } from '../lib/fixtures.js';
import { test } from '../lib/service.js';
import { call, signUp, freshEmail, agreementOf } from '../../service/harness.mjs';
import { seedSession, recordFlashes } from '../lib/cloud.js';
import { logFetches, fetched, fetchCount, pending } from '../lib/fetches.js';

test.describe.configure({ timeout: 120000 });

const CARDS = [
  { id: 'c_un', t: 'Un', p: 'I', s: '[ÉCRIT]', full: '<p>premier</p>' },
  { id: 'c_deux', t: 'Deux', p: 'I', s: '[ESQUISSÉ]', full: '<p>deuxième</p>' },
];
const publisher = async (svc, tag) => signUp(svc, freshEmail(tag), 'correct horse',
  { account_type: 'editor', agreement: await agreementOf(svc, 'Maison Plume') });

async function openAuthor(browser, pageUrl, svc, who, pid) {
  const ctx = await browser.newContext({ locale: 'fr-FR', viewport: { width: 1280, height: 820 } });
  const page = await ctx.newPage();
  page.on('dialog', (d) => d.accept().catch(() => {}));
  await recordFlashes(page);
  await seedSession(page, svc, who, { 'zemq:authname': 'login', 'zemq:cur': 'cloud:' + pid, ['zemq:welcomed:' + who.email]: '1' });
  await page.goto(pageUrl);
  await expect(page.locator('body')).toHaveClass(/\bcloud-proj\b/);
  await expect(page.locator('#list .card')).toHaveCount(CARDS.length);
  return { ctx, page };
}

test('the author accepts a publisher, shares a project, sees its note live and deletes it', async ({ browser, pageUrl, svc }) => {
  const author = await signUp(svc, freshEmail('auteur'));
  const pub = await publisher(svc, 'maison');
  const pub2 = await publisher(svc, 'autre');
  const made = await call(svc, 'POST', '/projects', { token: author.token, body: { nom: 'Roman <i>noir</i>', type: 'roman', json_data: CARDS, meta: {} } });
  const pid = made.json.project.id;
  const fid = (await call(svc, 'POST', '/follows', { token: pub.token, body: { author_id: author.id, lang: 'fr' } })).json.follow.id;
  await call(svc, 'POST', '/follows', { token: pub2.token, body: { author_id: author.id, lang: 'fr' } });

  const { ctx, page } = await openAuthor(browser, pageUrl, svc, author, pid);
  await page.click('#inviteBtn');
  await page.click('#ctabEditors');
  const rows = page.locator('#edFollowers .ed-row');
  await expect(rows).toHaveCount(2);
  await expect(rows.nth(0)).toContainText(pub.email);
  await expect(rows.nth(0)).toContainText('🔒 confidentialité signée ' + (await agreementOf(svc, '')).version + ' · ');
  await rows.nth(0).getByRole('button', { name: 'Accepter' }).click();
  await expect(rows.nth(0)).toContainText('accepté');
  await expect(rows.nth(0).getByRole('button', { name: 'Accepter' })).toHaveCount(0);
  await expect(rows.nth(1).getByRole('button', { name: 'Refuser' })).toBeVisible();

  // The share switch: one row per owned project, off at first.
  const prow = page.locator(`#edMyProjects .ed-prow[data-id="${pid}"]`);
  await expect(prow).toContainText('Roman <i>noir</i>');
  const sw = prow.locator('.swpill input');
  await expect(sw).not.toBeChecked();
  await prow.locator('.swpill').click();
  await expect.poll(async () => (await call(svc, 'GET', '/follows/catalog', { token: pub.token })).json.projects.map((p) => p.id)).toEqual([pid]);
  await expect(sw).toBeChecked();
  const entry = (await call(svc, 'GET', '/follows/catalog', { token: pub.token })).json.projects[0];
  expect(entry.shared_count).toBe(2);
  expect(JSON.stringify((await call(svc, 'GET', '/follows/catalog', { token: pub2.token })).json)).not.toContain('premier');
  await page.screenshot({ path: test.info().outputPath('editors-tab.png') });
  await page.evaluate(() => document.getElementById('collabModal').classList.remove('show'));

  // A note on the open card arrives live and shows as text.
  await page.locator('#list .card').nth(0).locator('.ctitle').click();
  await expect(page.locator('#e_t')).toHaveValue('Un');
  await expect(page.locator('#edNotesForCard')).toBeEmpty();
  const sent = await call(svc, 'POST', '/follows/notes', { token: pub.token, body: { project_id: pid, card_id: 'c_un', note: '<img src=x onerror=alert(1)> À revoir' } });
  expect(sent.status).toBe(200);
  const box = page.locator('#edNotesForCard');
  await expect(box.locator('.ednote-h')).toHaveText("🖋 Notes de l'éditeur (1)", { timeout: 10000 });
  await expect(box.locator('.ednote-t')).toHaveText('<img src=x onerror=alert(1)> À revoir');
  await expect(box.locator('img')).toHaveCount(0);
  await expect(box.locator('.ednote-m')).toContainText(pub.email + ' · ');
  await page.screenshot({ path: test.info().outputPath('note.png') });
  // The other card has none.
  await page.locator('#list .card').nth(1).locator('.ctitle').click();
  await expect(page.locator('#e_t')).toHaveValue('Deux');
  await expect(box).toBeEmpty();
  await page.locator('#list .card').nth(0).locator('.ctitle').click();
  await expect(box.locator('.ednote')).toHaveCount(1);
  await box.locator('.ednote-x').click();
  await expect(page.locator('#confirmMsg')).toHaveText("Supprimer cette note de l'éditeur ?");
  await page.click('#confirmOk');
  await expect(box).toBeEmpty();
  await expect.poll(() => page.evaluate(() => window.__flashes)).toContain('note supprimée');
  await expect.poll(async () => (await call(svc, 'GET', `/follows/notes?project_id=${pid}`, { token: author.token })).json.notes).toEqual([]);

  // Turning sharing off takes the project out of the catalogue at once.
  await page.click('#inviteBtn');
  await page.click('#ctabEditors');
  await prow.locator('.swpill').click();
  await expect.poll(async () => (await call(svc, 'GET', '/follows/catalog', { token: pub.token })).json.projects).toEqual([]);
  await expect(sw).not.toBeChecked();
  expect(fid).toBeTruthy();
  await ctx.close();
});

test('a failed load of the notes is asked again at the next card, not kept as "no notes"', async ({ browser, pageUrl, svc }) => {
  const author = await signUp(svc, freshEmail('auteur'));
  const pub = await publisher(svc, 'maison');
  const pid = (await call(svc, 'POST', '/projects', { token: author.token, body: { nom: 'Essai', type: 'roman', json_data: CARDS, meta: { share_all: true } } })).json.project.id;
  const fid = (await call(svc, 'POST', '/follows', { token: pub.token, body: { author_id: author.id } })).json.follow.id;
  await call(svc, 'POST', `/follows/${fid}/accept`, { token: author.token, body: {} });
  await call(svc, 'POST', '/follows/notes', { token: pub.token, body: { project_id: pid, card_id: 'c_un', note: 'Bien' } });

  let fail = true;
  const { ctx: c2, page } = await openAuthor(browser, pageUrl, svc, author, pid);
  await c2.route('**/follows/notes?*', (r) => (fail ? r.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"panne"}' }) : r.continue()));
  await page.locator('#list .card').nth(0).locator('.ctitle').click();
  await expect(page.locator('#e_t')).toHaveValue('Un');
  await expect(page.locator('#edNotesForCard')).toBeEmpty();
  fail = false;
  await page.locator('#list .card').nth(1).locator('.ctitle').click();
  await page.locator('#list .card').nth(0).locator('.ctitle').click();
  await expect(page.locator('#edNotesForCard .ednote-t')).toHaveText('Bien');
  await c2.close();
});

// The publisher's page, on a fake clock (a delay is run through, not waited) and noting
// its fetches (lib/fetches.js).
async function openPublisher(browser, pageUrl, svc, who) {
  const ctx = await browser.newContext({ locale: 'fr-FR', viewport: { width: 1280, height: 820 } });
  await ctx.clock.install();
  const page = await ctx.newPage();
  await recordFlashes(page);
  await logFetches(page);
  await seedSession(page, svc, who, { 'zemq:authname': 'login', ['zemq:welcomed:' + who.email]: '1' });
  const puts = [];
  page.on('request', (r) => { if (r.method() === 'PUT' || /\/lock$/.test(r.url())) puts.push(r.method() + ' ' + r.url()); });
  await page.goto(pageUrl);
  await expect(page.locator('#editorConsole')).toBeVisible();
  return { ctx, page, puts };
}

// Past the push delay, then a task: a push or a lock of `pid` owed would have been asked.
async function nothingSent(page, pid) {
  await page.clock.runFor(2500);
  await aTask(page);
  const sent = (await fetched(page)).filter((f) => f.path.includes(pid) && (f.method === 'PUT' || /\/lock$/.test(f.path)));
  expect(sent).toEqual([]);
}

test('the publisher follows from the catalogue, reads a shared project read-only and leaves a note; nothing is saved', async ({ browser, pageUrl, svc }) => {
  const author = await signUp(svc, freshEmail('auteur'));
  const pub = await publisher(svc, 'maison');
  const pid = (await call(svc, 'POST', '/projects', { token: author.token, body: {
    nom: 'Le <b>phare</b>', type: 'roman', json_data: CARDS,
    characters: [{ id: 'k1', name: 'Anne' }], meta: { share_all: true, genre: 'polar', summary: 'Une île' } } })).json.project.id;
  await call(svc, 'POST', '/projects', { token: author.token, body: { nom: 'Caché', type: 'roman', json_data: CARDS, meta: {} } });

  const { ctx, page, puts } = await openPublisher(browser, pageUrl, svc, pub);
  await expect(page.locator('#ecMail')).toHaveText(pub.email);
  const row = page.locator(`.ed-catrow[data-id="${pid}"]`);
  await expect(row).toContainText('Le <b>phare</b>');
  await expect(page.locator('#ecCatList')).not.toContainText('Caché');
  await expect(page.locator('#editorConsole')).not.toContainText(author.email);
  await expect(page.locator('#ecFollowing')).toContainText('Aucune demande de suivi.');
  await row.getByRole('button', { name: "➕ Suivre l'auteur" }).click();
  await expect(page.locator('#ecFollowMsg')).toContainText('Demande envoyée à');
  await expect(row).toContainText('demande en attente');
  await expect(page.locator('#ecFollowing')).toContainText('(en attente)');
  // Filters: a search that matches nothing, then one that matches.
  await page.fill('#ecFilterQ', 'zzz');
  await expect(page.locator('#ecCatList')).toHaveText('Aucun résultat.');
  await page.fill('#ecFilterQ', 'ÎLE');
  await expect(page.locator('.ed-catrow')).toHaveCount(1);

  const fid = (await call(svc, 'GET', '/follows', { token: author.token })).json.followers[0].id;
  await call(svc, 'POST', `/follows/${fid}/accept`, { token: author.token, body: {} });
  await page.getByRole('button', { name: '⟳' }).click();
  await expect(row).toContainText('📖 2 cartouches');
  await expect(page.locator('#ecFollowing')).toContainText(author.email + ' (accepté)');
  await page.screenshot({ path: test.info().outputPath('console.png') });

  await row.locator('.ed-cathead').click();
  await expect(page.locator('body')).toHaveClass(/\bed-viewing\b/);
  await expect(page.locator('#editorConsole')).toBeHidden();
  await expect(page.locator('#projTitle')).toHaveText('Le <b>phare</b>');
  await expect(page.locator('#list .card')).toHaveCount(2);
  await expect(page.locator('#e_t')).toHaveValue('Un');
  await expect(page.locator('#e_t')).toBeDisabled();
  await expect(page.locator('#e_full')).toHaveAttribute('contenteditable', 'false');
  await expect(page.locator('#roBanner')).toBeVisible();
  await page.fill('#ront', '  Joli début  ');
  await page.getByRole('button', { name: '＋ Note' }).click();
  await expect(page.locator('#edNotesForCard .ednote-t')).toHaveText('Joli début');
  await expect(page.locator('#edNotesForCard .ednote-h')).toHaveText("🖋 Notes de l'éditeur (1)");
  await expect(page.locator('#ront')).toHaveValue('');
  const notes = (await call(svc, 'GET', `/follows/notes?project_id=${pid}`, { token: author.token })).json.notes;
  expect(notes.map((n) => [n.card_id, n.note, n.editor_email])).toEqual([['c_un', 'Joli début', pub.email]]);
  await page.screenshot({ path: test.info().outputPath('readonly.png') });
  // The tools dock offers the player alone: no images to add to a card of the author's.
  await page.click('#edToolsBtn');
  await expect(page.locator('#tp_player')).toBeVisible();
  const tabs = await page.locator('.tpb').evaluateAll((bs) => bs.filter((b) => b.offsetParent !== null).map((b) => b.textContent));
  expect(tabs).toEqual(['🎵 Player']);
  await expect(page.getByText('＋ Ajouter ici')).toBeHidden();
  await page.click('#edToolsBtn');
  // Another card, then back to the catalogue: nothing was pushed or locked.
  await page.locator('#list .card').nth(1).locator('.ctitle').click();
  await expect(page.locator('#e_t')).toHaveValue('Deux');
  await page.click('#edBackBtn');
  await expect(page.locator('#editorConsole')).toBeVisible();
  await expect(page.locator('#list .card')).toHaveCount(0);
  await nothingSent(page, pid);
  expect(puts.filter((p) => p.includes(pid))).toEqual([]);
  expect((await call(svc, 'GET', `/projects/${pid}`, { token: author.token })).json.project.json_data.map((c) => c.t)).toEqual(['Un', 'Deux']);
  await ctx.close();
});

test('signing out inside the read-only view ends it: a local project edited afterwards is kept', async ({ browser, pageUrl, svc }) => {
  const author = await signUp(svc, freshEmail('auteur'));
  const pub = await publisher(svc, 'maison');
  const pid = (await call(svc, 'POST', '/projects', { token: author.token, body: { nom: 'Ombre', type: 'roman', json_data: CARDS, meta: { share_all: true } } })).json.project.id;
  const fid = (await call(svc, 'POST', '/follows', { token: pub.token, body: { author_id: author.id } })).json.follow.id;
  await call(svc, 'POST', `/follows/${fid}/accept`, { token: author.token, body: {} });
  const { ctx, page } = await openPublisher(browser, pageUrl, svc, pub);
  await page.locator(`.ed-catrow[data-id="${pid}"] .ed-cathead`).click();
  await expect(page.locator('body')).toHaveClass(/\bed-viewing\b/);
  await page.evaluate(() => document.getElementById('ecLogout').click());
  await expect(page.locator('body')).not.toHaveClass(/\bed-viewing\b/);
  // The author's cards leave with the view: the pile shows nothing, or the local project
  // if it has loaded already (a busy machine may take that long to read the class).
  expect([[], ['Chapitre 1']]).toContainEqual(await page.locator('#list .card .ctitle').allTextContents());
  await expect(page.locator('body')).not.toHaveClass(/\bcloud-on\b/);
  await expect(page.locator('#list .card .ctitle')).toHaveText(['Chapitre 1']);
  await page.selectOption('#spMode', 'local');
  await page.getByRole('button', { name: '→ Entrer en local' }).click();
  await expect(page.locator('#splash')).toBeHidden();
  const firstTitle = page.locator('#list .card').nth(0).locator('.ctitle');
  await firstTitle.click();
  await expect(page.locator('#e_t')).toBeEnabled();
  await page.fill('#e_t', 'Titre local gardé');
  await page.locator('#e_t').blur();
  await expect.poll(() => page.evaluate(() => localStorage.getItem('zemq:ovr:nouveau-projet.js') || '')).toContain('Titre local gardé');
  await page.reload();
  await expect(page.locator('#list .card').nth(0)).toContainText('Titre local gardé');
  await ctx.close();
});

test("a background open of the publisher's own project leaves the read-only view's pile alone", async ({ browser, pageUrl, svc }) => {
  const author = await signUp(svc, freshEmail('auteur'));
  const pub = await publisher(svc, 'maison');
  const pid = (await call(svc, 'POST', '/projects', { token: author.token, body: { nom: 'Vue', type: 'roman', json_data: CARDS, meta: { share_all: true } } })).json.project.id;
  const fid = (await call(svc, 'POST', '/follows', { token: pub.token, body: { author_id: author.id } })).json.follow.id;
  await call(svc, 'POST', `/follows/${fid}/accept`, { token: author.token, body: {} });
  const { ctx, page, puts } = await openPublisher(browser, pageUrl, svc, pub);
  const own = async () => (await call(svc, 'GET', '/projects', { token: pub.token })).json.projects.map((p) => p.id);
  await expect.poll(own).toHaveLength(1);
  const first = (await own())[0];
  await page.locator(`.ed-catrow[data-id="${pid}"] .ed-cathead`).click();
  await expect(page.locator('body')).toHaveClass(/\bed-viewing\b/);
  await expect(page.locator('#list .card')).toHaveCount(2);
  // A plain focus pull (the own project still listed) keeps the view's title.
  const lists = async () => (await fetched(page, { method: 'GET', path: /\/api\/projects$/, done: true })).length;
  const pulled = await lists();
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await expect.poll(lists).toBeGreaterThan(pulled);
  await expect.poll(() => pending(page)).toEqual([]);
  await expect(page.locator('#projTitle')).toHaveText('Vue');
  // The publisher's own project goes away elsewhere; the focus pull then makes and opens a new one.
  await call(svc, 'DELETE', '/projects/' + first, { token: pub.token });
  const mark = await fetchCount(page);
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  // Its length checked: an empty list passes for `[expect.not.stringMatching(first)]`.
  await expect.poll(async () => { const l = await own(); return l.length === 1 && l[0] !== first; }).toBe(true);
  // The page's creation and the opening that follows it have been answered: both done
  // with, under the view.
  await expect.poll(async () => (await fetched(page, { method: 'POST', path: /\/api\/projects$/, done: true, from: mark })).length).toBe(1);
  await expect.poll(() => pending(page)).toEqual([]);
  expect((await fetched(page, { method: 'GET', from: mark })).map((f) => f.path)).toContain('/api/projects/' + (await own())[0]);
  await expect(page.locator('body')).toHaveClass(/\bed-viewing\b/);
  await expect(page.locator('#list .card .ctitle')).toHaveText(['Un', 'Deux']);
  await expect(page.locator('#projTitle')).toHaveText('Vue');
  await page.locator('#list .card').nth(1).locator('.ctitle').click();
  await expect(page.locator('#e_t')).toHaveValue('Deux');
  await expect(page.locator('#e_t')).toBeDisabled();
  await page.click('#edBackBtn');
  await expect(page.locator('#editorConsole')).toBeVisible();
  await nothingSent(page, pid);
  expect(puts.filter((p) => p.includes(pid))).toEqual([]);
  await ctx.close();
});

test("the project sheet's catalogue box shares and unshares through the sharing route", async ({ browser, pageUrl, svc }) => {
  const author = await signUp(svc, freshEmail('auteur'));
  const pid = (await call(svc, 'POST', '/projects', { token: author.token, body: { nom: 'Fiche', type: 'roman', json_data: CARDS, meta: { summary: 'Pitch' } } })).json.project.id;
  const { ctx, page } = await openAuthor(browser, pageUrl, svc, author, pid);
  const shared = async () => (await call(svc, 'GET', '/projects/' + pid, { token: author.token })).json.project;
  for (const on of [true, false]) {
    await page.click('#fichesBtn');
    await page.locator('#fichesBtn + .mlist button', { hasText: 'Fiche projet' }).click();
    await expect(page.locator('#projInfoModal')).toHaveClass(/show/);
    await page.locator('#piCatalogue').setChecked(on);
    await page.locator('#projInfoModal button', { hasText: 'Enregistrer' }).click();
    await expect(page.locator('#projInfoModal')).not.toHaveClass(/show/);
    await expect.poll(async () => { const p = await shared(); return [p.share_all, p.meta.share_all]; }).toEqual([on, on]);
  }
  await ctx.close();
});
