// The administration panel in Chromium against the real service: the figures and
// their formats, the accounts filter and deletion, the announcement that reaches
// another signed-in account's bell live, and what a non-administrator sees.
import { expect, skipWelcome } from '../lib/fixtures.js';
import { testWithAdmin } from '../lib/service.js';
import { call, signUp, freshEmail, sql } from '../../service/harness.mjs';
import { openAs, flashes, makeProject } from '../lib/cloud.js';
import { logFetches, fetched, pending } from '../lib/fetches.js';
import { EN } from '../../../page/core/dictionary.js';

const ADMIN = freshEmail('admin');
const test = testWithAdmin(ADMIN);
test.use({ locale: 'fr-FR' });
test.beforeEach(skipWelcome);
test.beforeEach(() => test.setTimeout(90000));

// The administrator of this worker's service, signed up once.
async function adminOf(svc) {
  if (!svc.adminWho) svc.adminWho = await signUp(svc, ADMIN);
  return svc.adminWho;
}
const stats = async (svc) => (await call(svc, 'GET', '/admin/stats', { token: (await adminOf(svc)).token })).json;
const daysAgo = (d) => new Date(Date.now() - d * 86400000).toISOString();

async function openPanel(page) {
  await expect(page.locator('#boardBtn')).toBeVisible();
  await page.click('#boardBtn');
  await expect(page.locator('#adminModal')).toHaveClass(/\bshow\b/);
  await expect(page.locator('#boardAdmin .adm-kpi')).toBeVisible();
}
const row = (page, email) => page.locator('.adm-tbl tbody tr', { has: page.locator('td.adm-mail', { hasText: email }) });
const confirmWith = async (page, ok) => {
  await expect(page.locator('#confirmModal')).toHaveClass(/\bshow\b/);
  const msg = await page.locator('#confirmMsg').textContent();
  await page.click(ok ? '#confirmOk' : '#confirmCancel');
  return msg;
};

test('the administrator sees the figures, filters with the focus kept, and deletes an account after confirmation', async ({ browser, pageUrl, svc, pageErrors }) => {
  const admin = await adminOf(svc);
  // An address full of quotes and markup: shown as text, sent back exactly.
  const victim = await signUp(svc, `o'"<i>x</i>.${Date.now()}@example.test`);
  await makeProject(svc, victim, 'Premier', []);
  await makeProject(svc, victim, 'Second', []);
  const old = await signUp(svc, freshEmail('old'));
  const recent = await signUp(svc, freshEmail('recent'));
  const never = await signUp(svc, freshEmail('never'));
  sql(svc, `UPDATE users SET last_seen_at = '${daysAgo(15.2)}' WHERE id = '${old.id}'`);
  sql(svc, `UPDATE users SET last_seen_at = '${daysAgo(14.5)}' WHERE id = '${recent.id}'`);

  const context = await browser.newContext({ locale: 'fr-FR' });
  try {
    const page = await openAs(context, svc, admin, pageUrl);
    await expect(page.locator('body')).toHaveClass(/\bis-admin\b/);
    await expect(page.locator('#boardBtn')).toHaveAttribute('title', 'Mon espace : projets & collaboration');
    const before = await stats(svc);
    await openPanel(page);
    await expect(page.locator('#boardTitle')).toHaveText('🗂 Board');
    await expect(page.locator('.adm-head')).toHaveText('🛠 Administration');
    const figs = page.locator('.adm-kpi .adm-k');
    await expect(figs.nth(0)).toHaveText(String(before.users) + 'comptes');
    await expect(figs.nth(1).locator('.adm-fig')).toHaveText(/^(\d+ Ko|\d+\.\d Mo)$/);
    await expect(figs.nth(1).locator('.adm-lab')).toHaveText('données');
    await expect(page.locator('#admCredit')).toHaveText('💳 Crédit OpenRouter : indisponible (aucun fournisseur payant configuré)');

    // The table: every account in the service's order, with its dates and actions.
    await expect(page.locator('.adm-count')).toHaveText(`${before.users} compte(s)`);
    await expect(page.locator('.adm-tbl thead th')).toHaveText(['Compte', 'Proj.', 'Créé', 'Vu', 'Actions']);
    await expect(page.locator('.adm-tbl td.adm-mail')).toHaveText(before.list.map((e) => e.email));
    const v = row(page, victim.email);
    await expect(v.locator('td').nth(1)).toHaveText('2');
    await expect(v.locator('td').nth(2)).toHaveText(/^\d\d\/\d\d\/\d{4}$/);
    await expect(row(page, admin.email).locator('td').nth(4)).toHaveText('—');
    await expect(v.locator('.adm-del')).toHaveAttribute('title', 'Supprimer définitivement ce compte et ses données');
    const seen = [[old, 'il y a 15 j', true], [recent, 'il y a 14 j', false]];
    for (const [who, title, dim] of seen) {
      const cell = row(page, who.email).locator('td.adm-vu');
      await expect(cell).toHaveAttribute('title', title);
      await expect(cell).toHaveText(/^\d\d\/\d\d\/\d{4}$/);
      if (dim) await expect(cell).toHaveClass(/\badm-old\b/);
      else await expect(cell).not.toHaveClass(/\badm-old\b/);
    }
    await expect(row(page, never.email).locator('td.adm-vu')).toHaveText('—');
    await expect(row(page, never.email).locator('td.adm-vu')).toHaveAttribute('title', 'pas encore vu');
    await expect(row(page, admin.email).locator('td.adm-vu')).toHaveAttribute('title', 'il y a 0 j');

    // The filter matches anywhere, in any case, and keeps the field's focus at each key.
    const q = page.locator('#admQ');
    await expect(q).toHaveAttribute('placeholder', '🔎 filtrer par e-mail');
    await q.click();
    await page.keyboard.type('<I>X</I>');
    await expect(q).toBeFocused();
    await expect(page.locator('.adm-tbl tbody tr')).toHaveCount(1);
    await expect(page.locator('.adm-count')).toHaveText('1 compte(s)');
    await page.screenshot({ path: test.info().outputPath('admin-filter.png') });

    // A typed announcement survives the deletion's redraw of the whole panel.
    await page.click('#admTabN');
    await page.fill('#nlSubject', 'Brouillon');
    await page.fill('#nlBody', 'Ligne 1\nLigne 2');
    await page.click('#admTabC');

    // Declined: nothing happens; accepted: the account is gone and the panel redrawn.
    await v.locator('.adm-del').click();
    expect(await confirmWith(page, false)).toBe(
      `Supprimer DÉFINITIVEMENT le compte ${victim.email} et toutes ses données (projets, adhésions) ? Irréversible.`);
    await expect(v).toHaveCount(1);
    expect((await stats(svc)).list.some((e) => e.email === victim.email)).toBe(true);
    await v.locator('.adm-del').click();
    await confirmWith(page, true);
    await expect.poll(() => flashes(page)).toContain('compte supprimé : ' + victim.email);
    await expect(page.locator('.adm-tbl tbody tr')).toHaveCount(0);
    const after = await stats(svc);
    expect(after.list.some((e) => e.email === victim.email)).toBe(false);
    await expect(figs.nth(0)).toHaveText(String(after.users) + 'comptes');
    // The redraw kept the filter (and its focus), and the typed announcement.
    await expect(q).toHaveValue('<i>x</i>');
    await expect(page.locator('#admQ')).toBeFocused();
    await page.click('#admTabN');
    await expect(page.locator('#nlSubject')).toHaveValue('Brouillon');
    await expect(page.locator('#nlBody')).toHaveValue('Ligne 1\nLigne 2');
    await expect(page.locator('.adm-expl')).toHaveText(
      `Annonce de mise à jour poussée en notification in-app (cloche) à tous les ${after.users} comptes. Texte simple, sauts de ligne conservés.`);

    // Closing and reopening keeps the tab and the filter.
    await page.locator('#adminModal .kit-btns [data-adm="close"]').click();
    await expect(page.locator('#adminModal')).not.toHaveClass(/\bshow\b/);
    await openPanel(page);
    await expect(page.locator('#admNews')).toBeVisible();
    await expect(page.locator('#admComptes')).toBeHidden();
    await expect(page.locator('#admTabN')).toHaveClass(/\bon\b/);
    await page.click('#admTabC');
    await expect(page.locator('#admQ')).toHaveValue('<i>x</i>');
    await page.fill('#admQ', '');
    await expect(page.locator('.adm-tbl tbody tr')).toHaveCount(after.users);
    await page.screenshot({ path: test.info().outputPath('admin-panel.png') });
    await page.locator('#adminModal .pclose').click();
    await expect(page.locator('#adminModal')).not.toHaveClass(/\bshow\b/);
    // The refused deletions never reach the table: administrators have no control.
    await expect(page.locator('.adm-tbl tbody tr', { has: page.locator('td.adm-mail', { hasText: ADMIN }) }).locator('.adm-del')).toHaveCount(0);
  } finally {
    await context.close();
  }
  expect(pageErrors).toEqual([]);
});

test('an announcement reaches another signed-in account\'s bell once, live; a double press sends one', async ({ browser, pageUrl, svc }) => {
  const admin = await adminOf(svc);
  const writer = await signUp(svc, freshEmail('writer'));
  const ca = await browser.newContext({ locale: 'fr-FR' });
  const cw = await browser.newContext({ locale: 'fr-FR' });
  try {
    const reader = await openAs(cw, svc, writer, pageUrl);
    await expect(reader.locator('#notifBtn')).toBeVisible();
    const page = await openAs(ca, svc, admin, pageUrl);
    const sent = [];
    // The service's answer is held until the presses below are made, so that they
    // meet the request in flight.
    let release;
    const held = new Promise((r) => { release = r; });
    await page.route('**/api/admin/broadcast', async (route) => {
      sent.push(JSON.parse(route.request().postData()));
      await held;
      await route.continue();
    });
    await openPanel(page);
    await page.click('#admTabN');
    await expect(page.locator('#nlBody')).toHaveAttribute('placeholder', 'Ton message / changelog…');

    // A title without a text is refused before anything is sent.
    await page.fill('#nlSubject', 'Seul un titre');
    await page.click('#nlSend');
    await expect(page.locator('#nlResult')).toHaveText('message requis');
    expect(await page.locator('#nlResult').evaluate((r) => r.style.color)).toBe('var(--warn)');
    expect(sent).toEqual([]);

    await page.fill('#nlSubject', '  Nouveautés  ');
    await page.fill('#nlBody', 'Première ligne\n<b>deuxième</b> ligne\n');
    await page.screenshot({ path: test.info().outputPath('admin-news.png') });
    await page.click('#nlSend');
    expect(await confirmWith(page, true)).toBe('Envoyer cette annonce en notification à TOUS les utilisateurs ?');
    await expect(page.locator('#nlResult')).toHaveText('envoi…');
    await expect(page.locator('#nlSend')).toBeDisabled();
    await page.locator('#nlSend').click({ force: true });
    await page.locator('#nlSend').click({ force: true });
    release();
    const users = (await stats(svc)).users;
    await expect(page.locator('#nlResult')).toHaveText(`notifié à ${users} compte(s) ✓`);
    await expect(page.locator('#nlSend')).toBeEnabled();
    await expect(page.locator('#nlSubject')).toHaveValue('');
    await expect(page.locator('#nlBody')).toHaveValue('');
    expect(sent).toEqual([{ title: 'Nouveautés', body: 'Première ligne\n<b>deuxième</b> ligne' }]);

    // The other account hears of it on its stream (the 20 s poll has not come round), once.
    await expect.poll(() => flashes(reader), { timeout: 8000 }).toContain('📣 Nouvelle mise à jour de Vellora');
    await expect(reader.locator('#notifBadge')).toHaveText('1');
    await reader.click('#notifBtn');
    const rows = reader.locator('#notifList .n-row');
    await expect(rows).toHaveCount(1);
    await expect(rows.locator('.n-lab')).toHaveText('📣 Mise à jour');
    await expect(rows.locator('.n-pre')).toHaveText('Nouveautés\n\nPremière ligne\n<b>deuxième</b> ligne');
    await reader.screenshot({ path: test.info().outputPath('bell.png') });
    const notifs = (await call(svc, 'GET', '/follows/notifs', { token: writer.token })).json.notifs;
    expect(notifs.filter((n) => n.type === 'update')).toHaveLength(1);
  } finally {
    await ca.close();
    await cw.close();
  }
});

// The administrator's panel with its figures and credit answers set by the test:
// `served.size` the data size in the figures (none when undefined), `served.credit`
// the credit answer ('down': no answer at all).
async function displayPanel(browser, pageUrl, svc) {
  const admin = await adminOf(svc);
  const context = await browser.newContext({ locale: 'fr-FR' });
  const page = await openAs(context, svc, admin, pageUrl, { init: logFetches });
  const served = { size: undefined, credit: undefined };
  await page.route('**/api/admin/stats', async (route) => {
    const r = await route.fetch();
    const j = await r.json();
    if (served.size === undefined) delete j.db.dataSize; else j.db.dataSize = served.size;
    await route.fulfill({ response: r, json: j });
  });
  await page.route('**/api/admin/ai-credit', (route) => (served.credit === 'down' ? route.abort() : route.fulfill({ json: served.credit })));
  const open = async () => {
    await page.evaluate(() => document.getElementById('adminModal').classList.remove('show'));
    await openPanel(page);
  };
  return { context, page, served, open };
}

const HEAD = '💳 Crédit OpenRouter : ';

test('the display formats: data sizes', async ({ browser, pageUrl, svc }) => {
  const { context, page, served, open } = await displayPanel(browser, pageUrl, svc);
  try {
    for (const [bytes, text] of [[1048575, '1024 Ko'], [1048576, '1.0 Mo'], [undefined, '0 Ko'], [1536, '2 Ko'], [3 * 1048576 + 1, '3.0 Mo']]) {
      served.size = bytes;
      served.credit = { ok: true, remaining: 20, total: 20, used: 0 };
      await open();
      await expect(page.locator('.adm-kpi .adm-k').nth(1).locator('.adm-fig'), String(bytes)).toHaveText(text);
    }
  } finally {
    await context.close();
  }
});

test('the display formats: the credit line in each state', async ({ browser, pageUrl, svc }) => {
  const { context, page, served, open } = await displayPanel(browser, pageUrl, svc);
  try {
    served.size = 2048;
    const cases = [
      [{ ok: true, remaining: 10, total: 25, used: 15 }, '$10.00 / $25.00', 'ok'],
      [{ ok: true, remaining: 9.999, total: 25, used: 15.001 }, '$10.00 / $25.00 — ⚠ sous les 10 $, pense à recharger', 'low'],
      [{ ok: true, remaining: 4.5 }, '$4.50 — ⚠ sous les 10 $, pense à recharger', 'low'],
      [{ ok: true, remaining: null, total: null, used: 0 }, 'sans plafond · utilisé $0.00', null],
      [{ ok: true, remaining: null }, 'sans plafond', null],
      [{ ok: false, error: 'fournisseur injoignable' }, 'indisponible (fournisseur injoignable)', null],
      [{ ok: false }, 'indisponible', null],
      ['down', 'indisponible', null],
    ];
    for (const [answer, text, kind] of cases) {
      served.credit = answer;
      await open();
      const box = page.locator('#admCredit');
      await expect(box, JSON.stringify(answer)).toHaveText(HEAD + text);
      if (kind) {
        const amount = box.locator('.adm-amount');
        await expect(amount).toHaveClass(new RegExp('\\badm-' + kind + '\\b'));
        const style = await box.evaluate((b) => [b.style.borderColor, b.style.background]);
        expect(style, JSON.stringify(answer)).toEqual(kind === 'low'
          ? ['var(--warn)', 'rgba(230, 120, 60, 0.1)'] : ['var(--line2)', 'var(--box-bg)']);
      }
      if (kind === 'low') await page.screenshot({ path: test.info().outputPath('admin-low-credit.png') });
    }
  } finally {
    await context.close();
  }
});

test('the display formats in English, back in French, and a refused panel', async ({ browser, pageUrl, svc }) => {
  const { context, page, served } = await displayPanel(browser, pageUrl, svc);
  try {
    served.size = 2048;
    // In English, the service's reason too.
    served.credit = { ok: false, error: 'aucun fournisseur payant configuré' };
    await page.evaluate(() => document.getElementById('adminModal').classList.remove('show'));
    await page.click('#langBtn');
    await openPanel(page);
    await expect(page.locator('#admCredit')).toHaveText('💳 OpenRouter credit: unavailable (no paid provider configured)');
    // Texts built from pieces read in English order.
    await expect(row(page, ADMIN).locator('td.adm-vu')).toHaveAttribute('title', '0 d ago');
    await expect(page.locator('#admQ')).toHaveAttribute('placeholder', '🔎 filter by e-mail');
    await expect(page.locator('.adm-kpi .adm-k').nth(1)).toHaveText('2 KBdata');
    await expect(page.locator('.adm-tbl thead th')).toHaveText(['Account', 'Proj.', 'Created', 'Seen', 'Actions']);
    // No French text is left in either tab (addresses and amounts aside).
    await page.click('#admTabN');
    const shown = await page.locator('#adminModal').evaluate((m) => {
      const out = [];
      const w = document.createTreeWalker(m, NodeFilter.SHOW_TEXT);
      for (let n = w.nextNode(); n; n = w.nextNode()) {
        if (!n.parentElement.closest('[translate="no"]') && n.nodeValue.trim()) out.push(n.nodeValue.trim());
      }
      for (const el of m.querySelectorAll('[placeholder], [title]')) out.push(el.getAttribute('placeholder') || el.getAttribute('title'));
      return out;
    });
    const french = new Map(EN.filter(([fr, en]) => fr !== en));
    expect(shown.filter((t) => french.has(t.trim()))).toEqual([]);
    expect(shown).toContain('📣 Notify all users');
    await expect(page.locator('.adm-expl')).toHaveText(/ as an in-app notification \(bell\) to all of the \d+ accounts\. Plain text/);
    await page.click('#admTabC');
    // Back to French with the panel open: the pieces swept, the built ones drawn again.
    await page.evaluate(() => document.getElementById('langBtn').click());
    await expect(row(page, ADMIN).locator('td.adm-vu')).toHaveAttribute('title', 'il y a 0 j');
    await expect(page.locator('#admQ')).toHaveAttribute('placeholder', '🔎 filtrer par e-mail');
    await expect(page.locator('#admCredit')).toHaveText(HEAD + 'indisponible (aucun fournisseur payant configuré)');
    await page.evaluate(() => document.getElementById('adminModal').classList.remove('show'));

    // Refused figures: the reason alone, and the credit is not asked.
    let asked = 0;
    await page.unroute('**/api/admin/stats');
    await page.route('**/api/admin/stats', (route) => route.fulfill({ status: 403, json: { error: 'réservé aux administrateurs' } }));
    await page.unroute('**/api/admin/ai-credit');
    await page.route('**/api/admin/ai-credit', (route) => { asked++; return route.fulfill({ json: { ok: false } }); });
    await page.evaluate(() => document.getElementById('adminModal').classList.remove('show'));
    const creditAsks = async () => (await fetched(page, { path: /\/admin\/ai-credit$/ })).length;
    const credits = await creditAsks();
    await page.click('#boardBtn');
    await expect(page.locator('#boardAdmin')).toHaveText('réservé aux administrateurs');
    await expect(page.locator('#boardAdmin .cloudbox')).toHaveCount(1);
    // The refusal drawn and every answer acted on: a credit asked with the figures, or
    // after them, would be asked by now.
    await expect.poll(() => pending(page)).toEqual([]);
    expect(await creditAsks()).toBe(credits);
    expect(asked).toBe(0);
  } finally {
    await context.close();
  }
});

test('a non-administrator sees no Board and no administrators\' controls, and gets 403 from the service', async ({ browser, pageUrl, svc }) => {
  const admin = await adminOf(svc);
  const writer = await signUp(svc, freshEmail('plain'));
  const context = await browser.newContext({ locale: 'fr-FR' });
  try {
    const page = await openAs(context, svc, writer, pageUrl);
    await expect(page.locator('#notifBtn')).toBeVisible(); // the profile has been applied
    await expect(page.locator('body')).not.toHaveClass(/\bis-admin\b/);
    await expect(page.locator('#boardBtn')).toBeHidden();
    await page.click('#shopBtn');
    await expect(page.locator('#shopModal')).toHaveClass(/\bshow\b/);
    await expect(page.locator('#shopModal .admin-only')).toBeHidden();
    expect((await call(svc, 'GET', '/admin/stats', { token: writer.token })).status).toBe(403);

    // The administrator's page shows them until signing out.
    const boss = await openAs(context, svc, admin, pageUrl);
    await expect(boss.locator('#boardBtn')).toBeVisible();
    await boss.click('#shopBtn');
    await expect(boss.locator('#shopModal .admin-only')).toBeVisible();
    await boss.locator('#shopModal [data-sh="close"]').first().click();
    await boss.click('#logoutBtn');
    await expect(boss.locator('body')).not.toHaveClass(/\bis-admin\b/);
    await expect(boss.locator('#boardBtn')).toBeHidden();
  } finally {
    await context.close();
  }
});
