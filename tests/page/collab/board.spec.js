// The collaboration board, joining by an e-mailed invitation, and the account
// services (support, data export, deletion): the page in Chromium against the real
// service on a free port; invitation links are read from the service's outbox.
import { readFileSync } from 'node:fs';
import { expect, seed, skipWelcome } from '../lib/fixtures.js';
import { test } from '../lib/service.js';
import { call, signUp, freshEmail, mails, linkOf, waitForLink, sql } from '../../service/harness.mjs';
import { openAs, flashes, makeProject, card, listed } from '../lib/cloud.js';
import { logFetches, fetched } from '../lib/fetches.js';

test.use({ locale: 'fr-FR' });
test.beforeEach(skipWelcome);
// Each test drives several accounts, each in a page of its own.
test.describe.configure({ timeout: 120000 });

const flashed = (page, text) => expect.poll(() => flashes(page)).toContain(text);
// The notices of a page not opened through openAs.
const recordFlashes = (page) => page.addInitScript(() => {
  window.__flashes = [];
  document.addEventListener('DOMContentLoaded', () => {
    const s = document.getElementById('save');
    new MutationObserver(() => { if (s.textContent) window.__flashes.push(s.textContent); })
      .observe(s, { childList: true, characterData: true, subtree: true });
  });
});
const row = (page, nom) => page.locator('#boardCollab tr', { has: page.locator('.cc-nom', { hasText: nom }) });

async function openBoard(page) {
  await expect(page.locator('#inviteBtn')).toBeVisible();
  await page.click('#inviteBtn');
  await expect(page.locator('#boardCollab table.cc-table')).toBeVisible();
}

async function inviteFromBoard(page, nom, email, role = 'editor') {
  await row(page, nom).locator('.cc-add').click();
  await expect(page.locator('#bcInvitePop')).toBeVisible();
  await expect(page.locator('#bcipEmail')).toBeFocused();
  await page.selectOption('#bcipRole', role);
  await page.fill('#bcipEmail', email);
  await page.press('#bcipEmail', 'Enter');
}

test('the owner invites by e-mail; a new account joins through the link, then is removed', async ({ browser, pageUrl, svc }) => {
  const owner = await signUp(svc, freshEmail('owner'));
  const nom = 'Roman <b>à deux</b>';
  const id = await makeProject(svc, owner, nom, [card('c_1', 'Un')]);
  const ctxA = await browser.newContext({ locale: 'fr-FR' });
  const page = await openAs(ctxA, svc, owner, pageUrl);
  await openBoard(page);
  // The name is text, never markup; only the owner's row carries ＋.
  await expect(row(page, nom).locator('.cc-nom')).toHaveText(nom);
  await expect(page.locator('#boardCollab thead th')).toHaveText(['', 'Projet', 'Collab. 1']);

  // The address check refuses before anything goes out.
  await row(page, nom).locator('.cc-add').click();
  await page.fill('#bcipEmail', 'pas une adresse@x');
  await page.click('#bcipSend');
  await expect(page.locator('#bcipMsg')).toHaveText('e-mail invalide');
  await page.click('#bcInvitePop .x');

  const guest = freshEmail('guest');
  await inviteFromBoard(page, nom, '  ' + guest.toUpperCase() + ' ');
  await expect(page.locator('#bcipMsg')).toHaveText('invitation envoyée ✓');
  await expect(page.locator('#bcInvitePop')).toBeHidden();
  const chip = row(page, nom).locator('.cc-chip.cc-pending');
  await expect(chip).toContainText(guest.split('@')[0]);
  await expect(chip).toHaveAttribute('title', guest + ' — En attente (éditeur)');
  const link = await waitForLink(svc, guest, 'invite');
  expect(link.startsWith(pageUrl + '?invite=')).toBe(true);

  // The invitee opens the link signed out, in another browser.
  const ctxB = await browser.newContext({ locale: 'fr-FR' });
  const pb = await ctxB.newPage();
  await seed(pb, { 'zemq:api': svc.api, 'zemq:dsWelcomed': '1' });
  await recordFlashes(pb);
  const seen = [];
  pb.on('request', (r) => { if (r.url().startsWith(svc.api)) seen.push(r.url()); });
  pb.on('dialog', (d) => d.accept().catch(() => {}));
  await pb.goto(link);
  await expect(pb.locator('#spInviteBox')).toContainText('📨 Invitation à ' + nom + ' — rôle editor.');
  await expect(pb.locator('#spInviteBox b')).toHaveText(nom);
  expect(pb.url()).toBe(pageUrl);
  await expect(pb.locator('#spEmail')).toHaveValue(guest);
  await pb.click('#spLoginBox .sp-link');
  await pb.fill('#spPass', 'long enough pw');
  await pb.click('#spRegBox .sp-main');
  await expect(pb.locator('#welcomeInvite')).toBeVisible();
  await expect(pb.locator('#wiMsg')).toHaveText('Tu rejoins ' + nom + " en tant qu'éditeur.");
  await pb.click('#wiJoin');
  await expect(pb.locator('#welcomeInvite')).toBeHidden();
  await flashed(pb, 'projet rejoint ✓');
  await expect.poll(() => pb.evaluate(() => localStorage.getItem('zemq:cur'))).toBe('cloud:' + id);
  await expect(pb.locator('#list .card')).toHaveCount(1);
  await expect(pb.locator('#projSel option:checked')).toHaveText(new RegExp(nom.replace(/[<>/]/g, '.')));
  const guestToken = await pb.evaluate(() => localStorage.getItem('zemq:token'));
  const mine = await listed(svc, { token: guestToken });
  expect(mine.find((p) => p.id === id).role).toBe('editor');
  // The token went out to the service only inside request paths, never the page's address.
  expect(seen.some((u) => u.includes('/invites/'))).toBe(true);

  // The owner's board shows the member (online once the page beats); removing asks first.
  await page.click('#collabModal .x');
  await openBoard(page);
  const member = row(page, nom).locator('.cc-chip:not(.cc-pending)');
  await expect(member).toContainText(guest.split('@')[0]);
  await expect(member).toHaveAttribute('title', guest + ' — éditeur · en ligne');
  await expect(row(page, nom).locator('.cc-chip.cc-pending')).toHaveCount(0);
  await member.locator('.cc-ctl').click();
  await expect(page.locator('#confirmModal')).toBeVisible();
  await expect(page.locator('#confirmMsg')).toHaveText("Retirer ce membre du projet ? Il perd l'accès immédiatement.");
  await page.click('#confirmOk');
  await flashed(page, 'membre retiré');
  await expect(row(page, nom).locator('.cc-chip')).toHaveCount(0);
  expect((await call(svc, 'GET', '/projects/' + id, { token: guestToken })).status).toBe(403);
  const token = link.split('invite=')[1];
  const again = await call(svc, 'POST', `/invites/${token}/accept`, { token: guestToken });
  expect(again.status).toBe(404);
  await ctxA.close();
  await ctxB.close();
});

test('resend writes a new mail, cancel revokes the link; a non-owner sees chips without controls', async ({ browser, pageUrl, svc }) => {
  const owner = await signUp(svc, freshEmail('own2'));
  const editor = await signUp(svc, freshEmail('ed2'));
  const id = await makeProject(svc, owner, 'Partagé', [card('c_1', 'Un')]);
  const other = await makeProject(svc, editor, 'Le sien', [card('c_2', 'Deux')]);
  await call(svc, 'POST', `/projects/${other}/invites`, { token: editor.token, body: { email: owner.email, role: 'viewer' } });
  await call(svc, 'POST', `/invites/${(await waitForLink(svc, owner.email, 'invite')).split('invite=')[1]}/accept`, { token: owner.token });

  const ctx = await browser.newContext({ locale: 'fr-FR' });
  const page = await openAs(ctx, svc, owner, pageUrl);
  await openBoard(page);
  await expect(row(page, 'Le sien').locator('.cc-role')).toHaveText('observateur');
  await expect(row(page, 'Le sien').locator('.cc-add')).toHaveCount(0);
  await expect(row(page, 'Le sien').locator('.cc-ctl')).toHaveCount(0);

  const guest = freshEmail('later');
  await inviteFromBoard(page, 'Partagé', guest, 'viewer');
  await expect(page.locator('#bcInvitePop')).toBeHidden();
  const pending = row(page, 'Partagé').locator('.cc-chip.cc-pending');
  await expect(pending).toHaveAttribute('title', guest + ' — En attente (observateur)');
  const count = () => mails(svc).filter((m) => m.to === guest).length;
  expect(count()).toBe(1);
  await pending.locator('.cc-ctl[title="Relancer l\'invitation"]').click();
  await flashed(page, 'Invitation renvoyée ✓');
  expect(count()).toBe(2);

  // The copied link is the mailed one.
  await ctx.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: pageUrl });
  await row(page, 'Partagé').locator('.cc-link').click();
  await flashed(page, 'lien copié');
  expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(linkOf(svc, guest, 'invite'));

  await row(page, 'Partagé').locator('.cc-ctl[title="Annuler l\'invitation"]').click();
  await flashed(page, 'invitation annulée');
  await expect(row(page, 'Partagé').locator('.cc-chip')).toHaveCount(0);
  const token = linkOf(svc, guest, 'invite').split('invite=')[1];
  const look = await call(svc, 'GET', `/invites/${token}`);
  expect(look.status).toBe(404);
  expect(look.json.error).toBe('invitation introuvable');
  // Opened anyway, the cancelled link shows no invitation.
  const pb = await (await browser.newContext({ locale: 'fr-FR' })).newPage();
  await seed(pb, { 'zemq:api': svc.api });
  await logFetches(pb);
  await pb.goto(pageUrl + '?invite=' + token);
  await expect(pb.locator('#splash')).toBeVisible();
  await expect.poll(() => pb.url()).toBe(pageUrl);
  // The look-up of the link has been answered and read: whatever it shows is shown.
  await expect.poll(async () => (await fetched(pb, { method: 'GET', path: new RegExp('/invites/' + token + '$'), done: true })).map((f) => f.status))
    .toEqual([404]);
  await expect(pb.locator('#spInviteBox')).toHaveCount(0);
  await ctx.close();
});

test('support, data export and account deletion from the preferences and the help', async ({ browser, pageUrl, svc }) => {
  const me = await signUp(svc, freshEmail('leaving'));
  const friend = await signUp(svc, freshEmail('friend'));
  const id = await makeProject(svc, me, 'À moi', [card('c_1', 'Un')]);
  await call(svc, 'POST', `/projects/${id}/invites`, { token: me.token, body: { email: friend.email, role: 'editor' } });
  const invToken = (await waitForLink(svc, friend.email, 'invite')).split('invite=')[1];
  await call(svc, 'POST', `/invites/${invToken}/accept`, { token: friend.token });

  const ctx = await browser.newContext({ locale: 'fr-FR', acceptDownloads: true });
  // A local project of this browser, which belongs to no account.
  const local = [card('l_1', 'Carnet')];
  const page = await openAs(ctx, svc, me, pageUrl, {
    init: (p) => p.addInitScript((cards) => {
      if (localStorage.getItem('zemq:idx')) return;
      localStorage.setItem('zemq:idx', JSON.stringify([{ name: 'Carnet local', file: 'carnet.js' }]));
      localStorage.setItem('zemq:ovr:carnet.js', JSON.stringify(cards));
    }, local),
  });

  // Support: sent without a bearer; the message empties, the dialog closes.
  await page.click('[data-act="chrome.openHelp"]');
  await page.click('#helpSupportBtn');
  await expect(page.locator('#supportModal')).toBeVisible();
  await expect(page.locator('#supEmail')).toHaveValue(me.email);
  await page.fill('#supMsg', '   ');
  await page.click('#supBtn');
  await expect(page.locator('#supResult')).toHaveText('Écris un message.');
  const sent = page.waitForRequest((r) => r.url().endsWith('/auth/support'));
  await page.fill('#supSubject', 'Question');
  await page.fill('#supMsg', 'Bonjour <script>x</script>');
  await page.click('#supBtn');
  const req = await sent;
  expect(req.headers().authorization).toBeUndefined();
  expect(JSON.parse(req.postData())).toMatchObject({ email: me.email, subject: 'Question', message: 'Bonjour <script>x</script>', lang: 'fr' });
  await expect(page.locator('#supResult')).toHaveText('Message envoyé, merci ✓');
  await expect(page.locator('#supportModal')).toBeHidden();
  expect(mails(svc).at(-1).subject).toBe('[support] Question');

  // Export: a download that parses and holds the owned project, no secret.
  await page.click('[data-act="chrome.openPrefs"]');
  const dl = page.waitForEvent('download');
  await page.click('#exportDataBtn');
  const file = await dl;
  expect(file.suggestedFilename()).toBe('tessara-mes-donnees.json');
  const text = readFileSync(await file.path(), 'utf8');
  const data = JSON.parse(text);
  expect(JSON.stringify(data.projects)).toContain('À moi');
  expect(text).not.toContain(me.token);
  expect(text).not.toContain(invToken);
  expect(text).not.toMatch(/pass_hash|token_hash|argon2/);
  await flashed(page, 'données exportées ✓');


  // Deletion: the retyped address, then the password; a wrong one is refused.
  const answer = async (text) => {
    await expect(page.locator('#promptModal')).toBeVisible();
    await page.fill('#promptInput', text);
    await page.click('#promptOk');
  };
  await page.click('#deleteAccountBtn');
  await page.click('#confirmOk');
  await answer('  ' + me.email.toUpperCase() + ' ');
  await expect(page.locator('#promptInput')).toHaveAttribute('type', 'password');
  await answer('wrong password');
  await expect.poll(() => flashes(page)).toContainEqual(expect.stringMatching(/^suppression impossible : mot de passe incorrect/));
  expect((await call(svc, 'GET', '/auth/me', { token: me.token })).status).toBe(200);
  expect(await page.evaluate(() => localStorage.getItem('zemq:token'))).toBe(me.token);

  await page.click('#deleteAccountBtn');
  await page.click('#confirmOk');
  await answer(me.email);
  await answer(me.password);
  await expect.poll(() => page.alerts).toContain('Compte supprimé. À bientôt.');
  await expect(page.locator('#splash')).toBeVisible();
  const left = await page.evaluate(() => ({
    token: localStorage.getItem('zemq:token'), user: localStorage.getItem('zemq:user'),
    ovr: localStorage.getItem('zemq:ovr:carnet.js'), api: localStorage.getItem('zemq:api'),
  }));
  // The service the account was made on goes with it; the local projects stay.
  expect(left).toMatchObject({ token: null, user: null, api: null });
  expect(JSON.parse(left.ovr)).toEqual(local);
  await expect(page.locator('#projSel option', { hasText: 'Carnet local' })).toHaveCount(1);
  expect((await call(svc, 'POST', '/auth/login', { body: { email: me.email, password: me.password } })).status).toBe(401);
  expect((await call(svc, 'GET', '/projects/' + id, { token: friend.token })).status).toBe(403);
  await ctx.close();
});

test('a link opened with a stored session: the welcome, its refusals in the service\'s words, expiry and "Plus tard"', async ({ browser, pageUrl, svc }) => {
  const owner = await signUp(svc, freshEmail('own3'));
  const id = await makeProject(svc, owner, 'Trois', [card('c_1', 'Un')]);
  const invitee = await signUp(svc, freshEmail('inv3'));
  const stranger = await signUp(svc, freshEmail('str3'));
  const make = async (email, role) => {
    const r = await call(svc, 'POST', `/projects/${id}/invites`, { token: owner.token, body: { email, role } });
    expect(r.status).toBe(200);
    return r.json.invite.link;
  };
  const ctx = await browser.newContext({ locale: 'fr-FR' });

  // Another account than the invited address: the service's refusal, nothing joined.
  const link = await make(invitee.email, 'viewer');
  const ps = await openAs(ctx, svc, stranger, link);
  expect(ps.url()).toBe(pageUrl);
  await expect(ps.locator('#wiMsg')).toHaveText("Tu rejoins Trois en tant qu'observateur.");
  await ps.click('#wiJoin');
  await flashed(ps, 'cette invitation est destinée à une autre adresse e-mail');
  await expect(ps.locator('#welcomeInvite')).toBeHidden();
  expect((await listed(svc, stranger)).some((p) => p.id === id)).toBe(false);

  // "Plus tard" only closes; the invited account joins as viewer when it answers yes.
  const pi = await openAs(ctx, svc, invitee, link);
  await expect(pi.locator('#welcomeInvite')).toBeVisible();
  await pi.click('#wiLater');
  await expect(pi.locator('#welcomeInvite')).toBeHidden();
  expect((await listed(svc, invitee)).some((p) => p.id === id)).toBe(false);
  const pj = await openAs(await browser.newContext({ locale: 'fr-FR' }), svc, invitee, link);
  await pj.click('#wiJoin');
  await flashed(pj, 'projet rejoint ✓');
  await expect.poll(async () => (await listed(svc, invitee)).find((p) => p.id === id)?.role).toBe('viewer');
  await expect(pj.locator('body')).toHaveClass(/\bcloud-proj\b/);
  await pj.context().close();

  // Expired and never accepted: only the notice.
  const late = await signUp(svc, freshEmail('late3'));
  const lateLink = await make(late.email, 'editor');
  sql(svc, `UPDATE invites SET expires_at = '2000-01-01T00:00:00.000Z' WHERE email = '${late.email}'`);
  const pl = await openAs(await browser.newContext({ locale: 'fr-FR' }), svc, late, lateLink);
  await flashed(pl, 'invitation expirée');
  await expect(pl.locator('#welcomeInvite')).toBeHidden();
  await ctx.close();
});
