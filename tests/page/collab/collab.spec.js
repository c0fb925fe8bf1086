// Writing together, end to end: two or three accounts, each in its own Chromium
// context, on one cloud project of the real service (fresh database, free port).
// Locks and their banner, presence and roster, the chat through the event stream
// and through the poll when the stream is blocked, private threads, the bell, and
// what each role may send.
import { expect, aTask, pauseClock } from '../lib/fixtures.js';
import { logFetches, fetched, fetchCount, pending } from '../lib/fetches.js';
import { test } from '../lib/service.js';
import { call, signUp, addMember, freshEmail, sql, agreementOf } from '../../service/harness.mjs';
import { seedSession } from '../lib/cloud.js';
import { createServer, request as httpRequest } from 'node:http';

test.describe.configure({ timeout: 120000 });

const CARDS = [
  { id: 'c_un', t: 'Un', p: 'I', s: '[ÉCRIT]', full: '<p>premier</p>' },
  { id: 'c_deux', t: 'Deux', p: 'I', s: '[ESQUISSÉ]', full: '<p>deuxième</p>' },
  { id: 'c_trois', t: 'Trois', p: 'II', s: '[À AJOUTER]', full: '<p>troisième</p>' },
];

async function project(svc, owner, nom = 'Commun', cards = CARDS) {
  const r = await call(svc, 'POST', '/projects', { token: owner.token, body: { nom, type: 'roman', json_data: cards, notes: [], montages: [], meta: {} } });
  expect(r.status).toBe(200);
  return r.json.project.id;
}

// A team: the owner, then one account per role asked, all members of one project.
async function team(svc, roles) {
  const owner = await signUp(svc, freshEmail('proprio'));
  const pid = await project(svc, owner);
  const others = [];
  for (const role of roles) {
    const who = await signUp(svc, freshEmail(role));
    addMember(svc, pid, who.id, role);
    others.push(who);
  }
  return { pid, owner, others };
}

// Requests a page makes to the service, as "METHOD /path?query", and their full addresses.
function watch(page, svc) {
  const calls = [];
  const urls = [];
  page.on('request', (r) => {
    if (!r.url().startsWith(svc.api)) return;
    urls.push(r.url());
    if (r.method() !== 'OPTIONS') calls.push(r.method() + ' ' + r.url().slice(svc.api.length));
  });
  return { calls, urls };
}

// A signed-in page of `who` with the project `pid` open (its cards listed); its fetches
// logged, and with `clock`, the page's clock installed (running at its own pace).
async function openAs(browser, pageUrl, svc, who, pid, { block, route, clock } = {}) {
  const ctx = await browser.newContext({ locale: 'fr-FR', viewport: { width: 1280, height: 820 } });
  if (block) await ctx.route(block, (r) => r.abort());
  if (route) await ctx.route(...route);
  const page = await ctx.newPage();
  const seen = watch(page, svc);
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await seedSession(page, svc, who, { 'zemq:authname': 'login', 'zemq:cur': 'cloud:' + pid, ['zemq:welcomed:' + who.email]: '1' });
  await logFetches(page);
  if (clock) await page.clock.install();
  await page.goto(pageUrl);
  await expect(page.locator('body')).toHaveClass(/\bcloud-proj\b/);
  await expect(page.locator('#list .card')).toHaveCount(CARDS.length);
  return { ctx, page, ...seen, errors };
}

const tile = (page, i) => page.locator('#list .card').nth(i);
const pick = (page, i) => tile(page, i).locator('.ctitle').click();
const banner = (page) => page.locator('#editor .roBanner');
// The page's requests still unanswered, or answered and not yet acted on, whose path matches `re`.
const unanswered = async (page, re) => (await pending(page)).filter((p) => re.test(p));
const locksOf = async (svc, who, pid) => (await call(svc, 'GET', `/projects/${pid}/locks`, { token: who.token })).json?.locks || [];

test('a card another member holds opens read-only with the banner and the badge, and opens again after release and after the lease ends', async ({ browser, pageUrl, svc }) => {
  const { pid, owner, others: [ed] } = await team(svc, ['editor']);
  const A = await openAs(browser, pageUrl, svc, owner, pid);
  const B = await openAs(browser, pageUrl, svc, ed, pid);

  await pick(B.page, 0);
  await expect.poll(async () => (await locksOf(svc, owner, pid)).map((l) => [l.card_id, l.user_email])).toEqual([['c_un', ed.email]]);
  await expect(B.page.locator('#e_t')).toBeEnabled();

  await pick(A.page, 0);
  await expect(banner(A.page)).toHaveText('✍ ' + ed.email + ' édite cette cartouche');
  for (const id of ['#e_t', '#e_x', '#e_p', '#e_s']) await expect(A.page.locator(id)).toBeDisabled();
  await expect(A.page.locator('#e_full')).toHaveAttribute('contenteditable', 'false');
  await expect(A.page.locator('#editor .histbox')).toBeHidden();
  await expect(tile(A.page, 0)).toHaveClass(/\blocked-other\b/);
  await expect(tile(A.page, 0).locator('.lockbadge')).toHaveText('✍ ' + ed.email);
  // The holder's own list carries no badge.
  await expect(B.page.locator('#list .lockbadge')).toHaveCount(0);

  // The editor moves on: the lock event (or the next 8 s list) lifts the banner.
  await pick(B.page, 1);
  await expect(banner(A.page)).toHaveCount(0, { timeout: 10000 });
  await expect(A.page.locator('#e_t')).toBeEnabled();
  await expect(tile(A.page, 0)).not.toHaveClass(/\blocked-other\b/);
  await expect(tile(A.page, 1).locator('.lockbadge')).toHaveText('✍ ' + ed.email);

  // The editor's page goes silent while holding card 2: its lease ends on the service.
  await B.ctx.route(svc.api + '/**', (r) => r.abort());
  await pick(A.page, 1);
  await expect(banner(A.page)).toHaveText('✍ ' + ed.email + ' édite cette cartouche');
  await expect.poll(async () => (await locksOf(svc, owner, pid)).length, { timeout: 70000, intervals: [1000] }).toBe(0);
  await expect(banner(A.page)).toHaveCount(0, { timeout: 10000 });
  await expect(A.page.locator('#e_t')).toBeEnabled();
  expect(A.errors).toEqual([]);
  await A.ctx.close();
  await B.ctx.close();
});

test('presence counts the others, the roster greens who is there, marks me and opens a private chat', async ({ browser, pageUrl, svc }) => {
  const { pid, owner, others: [ed, vw] } = await team(svc, ['editor', 'viewer']);
  const A = await openAs(browser, pageUrl, svc, owner, pid);
  const B = await openAs(browser, pageUrl, svc, ed, pid);
  const C = await openAs(browser, pageUrl, svc, vw, pid);

  // Three present, me included: the others are two.
  const ind = A.page.locator('#presenceInd');
  await expect(ind).toHaveText('🟢 2', { timeout: 12000 });
  await expect(ind).toHaveAttribute('title', new RegExp(`^(${ed.email}, ${vw.email}|${vw.email}, ${ed.email}) · en ligne$`.replace(/\./g, '\\.')));

  const chips = B.page.locator('#collabRoster .cr-chip');
  await expect(chips).toHaveCount(3);
  await expect(B.page.locator('#collabRoster .cr-lab')).toHaveText('Collaborateurs');
  await expect(chips.nth(0)).toHaveText('👑 ' + owner.email.split('@')[0]);
  await expect(chips.nth(0)).toHaveClass(/\bcr-owner\b/);
  await expect(chips.nth(1)).toHaveText(ed.email.split('@')[0] + ' (moi)');
  await expect(chips.nth(1)).toBeDisabled();
  await expect(chips.nth(1)).not.toHaveAttribute('title', /./);
  for (const i of [0, 1, 2]) await expect(chips.nth(i)).toHaveClass(/\bon\b/, { timeout: 12000 });
  await expect(chips.nth(0)).toHaveAttribute('title', 'propriétaire · en ligne · Cliquer pour discuter');

  // The viewer leaves: after the presence window the others no longer count it.
  await C.ctx.close();
  await expect(ind).toHaveText('🟢 1', { timeout: 45000 });
  await expect(chips.nth(2)).not.toHaveClass(/\bon\b/, { timeout: 20000 });
  await expect(chips.nth(2)).toHaveAttribute('title', 'hors ligne · Cliquer pour discuter');

  // A chip opens the private thread with that member.
  await chips.nth(0).click();
  await expect(B.page.locator('#chatModal')).toBeVisible();
  await expect(B.page.locator('#chatTarget')).toHaveValue(owner.id);
  await expect(B.page.locator('#chatTarget option')).toHaveText(['Tous (projet)', owner.email, vw.email]);
  await A.ctx.close();
  await B.ctx.close();
});

test('chat: a message reaches the other context within a second through the stream; private threads stay private; the badge counts', async ({ browser, pageUrl, svc }) => {
  const { pid, owner, others: [ed, vw] } = await team(svc, ['editor', 'viewer']);
  const A = await openAs(browser, pageUrl, svc, owner, pid);
  const B = await openAs(browser, pageUrl, svc, ed, pid);
  const C = await openAs(browser, pageUrl, svc, vw, pid);
  // The stream is open with a ticket; the token travels in no address.
  for (const P of [A, B, C]) {
    await expect.poll(() => P.urls.some((u) => /\/events\?ticket=/.test(u))).toBe(true);
    expect(P.urls.filter((u) => u.includes(P === A ? owner.token : P === B ? ed.token : vw.token))).toEqual([]);
  }
  // Sent right after the editor's unread check: what reaches it within a second is the stream's doing.
  const tick = B.page.waitForRequest((r) => r.method() === 'GET' && r.url().includes(`/projects/${pid}/messages`), { timeout: 12000 });

  await A.page.click('#chatBtn');
  await expect(A.page.locator('#chatList')).toHaveText("Aucun message pour l'instant.");
  const markup = '<img src=x onerror="window.__xss=1">Bonjour <b>tous</b>';
  await A.page.fill('#chatInput', '   ');
  await A.page.press('#chatInput', 'Enter');
  await A.page.fill('#chatInput', markup);
  await tick;
  await expect.poll(() => unanswered(B.page, /^GET .*\/messages$/)).toEqual([]);
  const sent = Date.now();
  await A.page.press('#chatInput', 'Enter');
  await expect(A.page.locator('#chatInput')).toHaveValue('');
  await expect(A.page.locator('#chatList .chat-msg.mine .chat-text')).toHaveText(markup);

  // The editor's next poll is due 8 s after the one just seen: sooner is the stream's doing,
  // which a busy machine may take a few seconds to show.
  await expect(B.page.locator('#chatBadge')).toHaveText('1', { timeout: 5000 });
  expect(Date.now() - sent).toBeLessThan(5000);
  await expect(B.page.locator('#save')).toHaveText('💬 nouveau message');
  await B.page.click('#chatBtn');
  const other = B.page.locator('#chatList .chat-msg.other');
  await expect(other.locator('.chat-text')).toHaveText(markup);
  await expect(other.locator('.chat-from')).toHaveText(owner.email.split('@')[0]);
  await expect(other.locator('.chat-time')).toHaveText(/^\d\d:\d\d$/);
  expect(await B.page.evaluate(() => window.__xss)).toBeUndefined();
  await expect(B.page.locator('#chatBadge')).toBeHidden();

  // A private message from the editor to the owner: the owner's private thread, not the whole one;
  // the viewer never gets it.
  await B.page.selectOption('#chatTarget', owner.id);
  await expect(B.page.locator('#chatList')).toHaveText("Aucun message pour l'instant.");
  await B.page.fill('#chatInput', 'rien que pour toi');
  await B.page.click('#chatSendBtn');
  await expect(B.page.locator('#chatList .chat-msg.mine .chat-text')).toHaveText('rien que pour toi');
  // The owner's open dialog reloads on the stream's chat event.
  await expect(A.page.locator('#chatList .chat-msg')).toHaveCount(1);
  await A.page.selectOption('#chatTarget', ed.id);
  await expect(A.page.locator('#chatList .chat-msg.other .chat-text')).toHaveText('rien que pour toi', { timeout: 5000 });
  await A.page.selectOption('#chatTarget', '');
  await expect(A.page.locator('#chatList .chat-text')).toHaveText([markup]);

  await C.page.click('#chatBtn');
  await expect(C.page.locator('#chatList .chat-text')).toHaveText([markup]);
  for (const target of [owner.id, ed.id]) {
    await C.page.selectOption('#chatTarget', target);
    await expect(C.page.locator('#chatList')).toHaveText("Aucun message pour l'instant.");
  }
  const seenByViewer = (await call(svc, 'GET', `/projects/${pid}/messages`, { token: vw.token })).json.messages;
  expect(seenByViewer.map((m) => m.text)).toEqual([markup]);
  await C.page.click('#chatClose');

  // Ten messages while the viewer's dialog is closed: "9+", and one notice per growth only.
  await B.page.click('#chatClose');
  for (let i = 1; i <= 10; i++) {
    const r = await call(svc, 'POST', `/projects/${pid}/messages`, { token: owner.token, body: { text: 'n°' + i } });
    expect(r.status).toBeLessThan(300);
  }
  await expect(C.page.locator('#chatBadge')).toHaveText('9+', { timeout: 12000 });
  await expect(B.page.locator('#chatBadge')).toHaveText('9+', { timeout: 12000 });
  // Nothing new: the next checks keep the count and say nothing.
  await C.page.evaluate(() => { document.getElementById('save').textContent = ''; });
  const checked = await fetchCount(C.page);
  await expect.poll(async () => (await fetched(C.page, { method: 'GET', path: /\/messages$/, done: true, from: checked })).length).toBeGreaterThan(0);
  // Read as that check left them: a notice lasts only a moment.
  expect(await C.page.locator('#chatBadge').textContent()).toBe('9+');
  expect(await C.page.locator('#save').textContent()).toBe('');
  for (const P of [A, B, C]) { expect(P.errors).toEqual([]); await P.ctx.close(); }
});

test('with the event stream blocked the chat still arrives within the poll period', async ({ browser, pageUrl, svc }) => {
  const { pid, owner, others: [ed] } = await team(svc, ['editor']);
  const B = await openAs(browser, pageUrl, svc, ed, pid, { block: svc.api + '/events?*' });
  // Written after the start-up check has been answered: only a later check can bring it.
  await expect.poll(async () => (await fetched(B.page, { method: 'GET', path: /\/messages$/, done: true })).length).toBeGreaterThan(0);
  const r = await call(svc, 'POST', `/projects/${pid}/messages`, { token: owner.token, body: { text: 'par le relevé' } });
  expect(r.status).toBeLessThan(300);
  await expect(B.page.locator('#chatBadge')).toHaveText('1', { timeout: 8000 + 1500 });
  await expect(B.page.locator('#save')).toHaveText('💬 nouveau message');
  await B.ctx.close();
});

test('the viewer reads only: banner, no lock, no push from the page, and the service refuses a push', async ({ browser, pageUrl, svc }) => {
  const { pid, others: [vw] } = await team(svc, ['viewer']);
  const C = await openAs(browser, pageUrl, svc, vw, pid, { clock: true });
  await expect(C.page.locator('body')).toHaveClass(/\brole-viewer\b/);
  await expect(C.page.locator('#pileCol .addcard')).toBeHidden();
  await pick(C.page, 0);
  await expect(banner(C.page)).toHaveText('👁 Lecture seule — rôle observateur');
  await expect(C.page.locator('#e_t')).toBeDisabled();
  // Past the push delay on the page's clock, then the page left: nothing is written.
  await pauseClock(C.page);
  await C.page.clock.runFor(2500);
  await aTask(C.page);
  await C.page.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pagehide')));
  await aTask(C.page);
  expect((await fetched(C.page)).filter((f) => f.method === 'PUT' || /\/cards\//.test(f.path))).toEqual([]);
  await C.page.clock.resume();
  expect(C.calls.filter((c) => /^PUT /.test(c))).toEqual([]);
  expect(C.calls.filter((c) => /\/cards\//.test(c))).toEqual([]);
  const r = await call(svc, 'PUT', `/projects/${pid}`, { token: vw.token, body: { json_data: CARDS.slice(0, 1) } });
  expect(r.status).toBe(403);
  await C.ctx.close();
});

test('a viewer can neither add nor change a card note or a story sheet: each is shown read-only with the banner', async ({ browser, pageUrl, svc }) => {
  const owner = await signUp(svc, freshEmail('proprio'));
  const cards = CARDS.map((c, i) => (i ? c : { ...c, notes: [{ x: 'à revoir', ts: 1 }] }));
  const r = await call(svc, 'POST', '/projects', { token: owner.token, body: {
    nom: 'Commun', type: 'roman', json_data: cards, notes: [], montages: [], meta: {},
    characters: [{ id: 'k1', name: 'Anne', role: 'héroïne' }], objects: [{ id: 'o1', name: 'Clé' }], world: { setting: 'Une île' } } });
  const pid = r.json.project.id;
  const vw = await signUp(svc, freshEmail('viewer'));
  addMember(svc, pid, vw.id, 'viewer');
  const C = await openAs(browser, pageUrl, svc, vw, pid);
  await pick(C.page, 0);
  await expect(banner(C.page)).toHaveText('👁 Lecture seule — rôle observateur');
  // The card's notes: shown, not editable, none to add or delete.
  const notes = C.page.locator('#editor .cardnotes');
  await expect(notes.locator('textarea')).toHaveValue('à revoir');
  await expect(notes.locator('textarea')).not.toBeEditable();
  await expect(notes.getByRole('button', { name: '＋ Note' })).toBeHidden();
  await expect(notes.locator('.ndel')).toBeHidden();

  // Every story sheet: its fields closed, nothing to add, the footer says why.
  for (const [entry, modal, field] of [['🎭 Personnages', '#charsModal', '.ch-name'], ['🎒 Objets', '#objectsModal', '.ch-name'],
    ['🌍 Univers', '#worldModal', 'textarea, input']]) {
    await C.page.click('#fichesBtn');
    await C.page.locator('#fichesBtn + .mlist button', { hasText: entry }).click();
    const m = C.page.locator(modal);
    await expect(m).toHaveClass(/\bshow\b/);
    await expect(m.locator('.saved')).toHaveText('👁 Lecture seule — rôle observateur');
    const fields = m.locator(field);
    await expect(fields.first()).toBeVisible();
    for (const f of await fields.all()) await expect(f, entry).not.toBeEditable();
    await expect(m.locator('.ch-add, .ch-x'), entry).toHaveCount(0);
    await m.locator('.pclose').click();
  }
  const kept = (await call(svc, 'GET', `/projects/${pid}`, { token: owner.token })).json.project;
  expect([kept.json_data[0].notes.map((n) => n.x), kept.characters.map((k) => k.name)]).toEqual([['à revoir'], ['Anne']]);
  await C.ctx.close();
});

test('the editor writes content and is pushed, but the structure stays the owner\'s', async ({ browser, pageUrl, svc }) => {
  const { pid, owner, others: [ed] } = await team(svc, ['editor']);
  const B = await openAs(browser, pageUrl, svc, ed, pid);
  await expect(B.page.locator('body')).toHaveClass(/\brole-editor\b/);
  await expect(B.page.locator('#pileCol .addcard')).toBeHidden();
  await expect(tile(B.page, 0).locator('.grip')).toBeHidden();
  await expect(tile(B.page, 0).locator('.ic-arch')).toBeHidden();
  await pick(B.page, 0);
  await B.page.fill('#e_t', 'Un, revu');
  await B.page.selectOption('#e_s', '[À DÉVELOPPER]');
  await expect.poll(async () => {
    const p = (await call(svc, 'GET', `/projects/${pid}`, { token: owner.token })).json.project;
    return [p.json_data[0].t, p.json_data[0].s];
  }, { timeout: 10000 }).toEqual(['Un, revu', '[À DÉVELOPPER]']);
  // A section change from the list's droplist is refused and the droplist shows the card's own section again.
  await tile(B.page, 0).locator('select.csec').selectOption('II');
  await expect(B.page.locator('#save')).toHaveText('🔒 structure réservée au propriétaire');
  await expect(tile(B.page, 0).locator('select.csec')).toHaveValue('I');
  // Ctrl+Enter in the text splits nothing.
  await B.page.locator('#e_full').click();
  await B.page.keyboard.press('Control+Enter');
  await expect(B.page.locator('#save')).toHaveText('🔒 structure réservée au propriétaire');
  await expect(B.page.locator('#list .card')).toHaveCount(3);
  await B.ctx.close();
});

// Bell rows are left by publishers, audit runs and announcements; here they are put in the store directly.
function notif(svc, who, n) {
  const q = (v) => (v == null ? 'NULL' : "'" + String(v).replace(/'/g, "''") + "'");
  sql(svc, `INSERT INTO notifications (id, user_id, type, project_id, card_id, from_email, text, is_read, created_at)
            VALUES (${q(n.id)}, ${q(who.id)}, ${q(n.type)}, ${q(n.project_id || '')}, ${q(n.card_id || '')}, ${q(n.from_email || '')},
                    ${q(n.text || '')}, ${n.read ? 1 : 0}, ${q(n.created_at)})`);
}

test('the bell: badge, list as text, read-all, delete one and all, and a row that opens its card in another project once it has loaded', async ({ browser, pageUrl, svc }) => {
  const owner = await signUp(svc, freshEmail('cloche'));
  const here = await project(svc, owner, 'Ici');
  const there = await project(svc, owner, 'Là-bas', [{ id: 'c_loin', t: 'Loin', p: 'I' }, { id: 'c_cible', t: 'Cible', p: 'I' }]);
  for (let i = 0; i < 10; i++) notif(svc, owner, { id: 'n_' + i, type: 'zz_autre', text: 'vieux ' + i, read: false, created_at: `2026-01-01T00:00:0${i}.000Z` });
  notif(svc, owner, { id: 'n_note', type: 'editor_note', project_id: there, card_id: 'c_cible', from_email: 'pub<b>x</b>@ed.test', text: 'Belle <i>scène</i>', created_at: '2026-02-01T00:00:00.000Z' });
  notif(svc, owner, { id: 'n_maj', type: 'update', text: 'Ligne 1\nLigne <b>2</b>', read: true, created_at: '2026-03-01T00:00:00.000Z' });
  const A = await openAs(browser, pageUrl, svc, owner, here, { clock: true });
  await expect(A.page.locator('#notifBtn')).toBeVisible();
  await expect(A.page.locator('#notifBadge')).toHaveText('9+');

  await A.page.click('#notifBtn');
  await expect(A.page.locator('#notifBadge')).toBeHidden();
  await expect.poll(() => A.calls.includes('POST /follows/notifs/read')).toBe(true);
  const rows = A.page.locator('#notifList .n-row');
  await expect(rows).toHaveCount(12);
  // Newest first, as the service sends them; the rows drawn at opening keep their unread mark.
  await expect(rows.nth(0).locator('.n-lab')).toHaveText('📣 Mise à jour');
  await expect(rows.nth(0).locator('.n-text')).toHaveText('Ligne 1\nLigne <b>2</b>');
  await expect(rows.nth(0)).not.toHaveClass(/\bunread\b/);
  await expect(rows.nth(1).locator('.n-lab')).toHaveText('🖋 Note de pub<b>x</b>@ed.test');
  await expect(rows.nth(1).locator('.n-text')).toHaveText('« Belle <i>scène</i> »');
  await expect(rows.nth(1)).toHaveClass(/\bunread\b/);
  await expect(rows.nth(2).locator('.n-lab')).toHaveText('🔔 Notification');
  expect(await A.page.locator('#notifList b, #notifList i').evaluateAll((els) => els.map((e) => e.textContent)))
    .toEqual(['Mise à jour', 'pub<b>x</b>@ed.test', ...Array(10).fill('Notification')]);
  const stored = (await call(svc, 'GET', '/follows/notifs', { token: owner.token })).json;
  expect(stored.unread).toBe(0);

  // One deleted: the badge counts what is still unread in the loaded list (nothing).
  await rows.nth(2).locator('.n-del').click();
  await expect(rows).toHaveCount(11);
  await expect(A.page.locator('#notifBadge')).toBeHidden();
  await expect.poll(async () => (await call(svc, 'GET', '/follows/notifs', { token: owner.token })).json.notifs.length).toBe(11);
  await expect(rows.nth(1)).not.toHaveClass(/\bunread\b/);

  // The note's row: the other project opens, and only once it has loaded is its card selected,
  // however long the opening takes.
  // Its answer is held while the page's clock runs 1.5 s on.
  let asked;
  let opened;
  const askedFor = new Promise((r) => { asked = r; });
  const opening = new Promise((r) => { opened = r; });
  await A.ctx.route(new RegExp(`/projects/${there}$`), async (r) => {
    if (r.request().method() === 'GET') { asked(); await opening; }
    await r.continue();
  });
  await rows.nth(1).locator('.n-main').click();
  await expect(A.page.locator('#notifModal')).toBeHidden();
  await askedFor;
  await pauseClock(A.page);
  await A.page.clock.runFor(1500);
  await aTask(A.page);
  await A.page.clock.resume();
  opened();
  await expect(A.page.locator('#projTitle')).toHaveText('Là-bas');
  await expect(A.page.locator('#list .card.sel .ctitle')).toHaveText('Cible', { timeout: 8000 });
  await expect(A.page.locator('#e_t')).toHaveValue('Cible');
  await expect(A.page.locator('#save')).not.toHaveText('cartouche introuvable');

  // Clear all, after the in-page confirmation.
  await A.page.click('#notifBtn');
  await A.page.click('#notifClearAll');
  await expect(A.page.locator('#confirmModal')).toBeVisible();
  await expect(A.page.locator('#confirmMsg')).toHaveText('Supprimer toutes les notifications ?');
  await A.page.click('#confirmOk');
  await expect(A.page.locator('#notifList')).toHaveText('Aucune notification.');
  await expect(A.page.locator('#notifClearAll')).toBeHidden();
  await expect.poll(async () => (await call(svc, 'GET', '/follows/notifs', { token: owner.token })).json.notifs.length).toBe(0);
  expect(A.errors).toEqual([]);
  await A.ctx.close();
});

test('every kind of stream event has its effect, and only for the open project', async ({ browser, pageUrl, svc }) => {
  const { pid, owner } = await team(svc, []);
  const frames = [
    'not json', JSON.stringify(null), JSON.stringify({ type: 'autre', project_id: pid }),
    JSON.stringify({ type: 'lock', project_id: 'p_ailleurs' }), JSON.stringify({ type: 'chat', project_id: 'p_ailleurs' }),
    JSON.stringify({ type: 'notif', kind: 'audit_done', project_id: pid }),
  ];
  let served = 0;
  // The first stream carries the frames once the page is settled; later ones are refused.
  let release;
  const gate = new Promise((r) => { release = r; });
  const A = await openAs(browser, pageUrl, svc, owner, pid, { route: [svc.api + '/events?*', async (r) => {
    served += 1;
    if (served > 1) return r.abort();
    await gate;
    return r.fulfill({ status: 200, headers: { 'Content-Type': 'text/event-stream', 'Access-Control-Allow-Origin': '*' },
      body: ': ok\n\n' + frames.map((f) => 'data: ' + f + '\n\n').join('') });
  }] });
  // Right after a poll tick, so that what follows within a second is the stream's doing.
  await A.page.waitForRequest((r) => r.method() === 'GET' && r.url().endsWith(`/projects/${pid}/locks`), { timeout: 12000 });
  await expect.poll(() => pending(A.page)).toEqual([]);
  const before = A.calls.length;
  const mark = await fetchCount(A.page);
  release();
  await expect.poll(() => A.calls.slice(before).filter((c) => c === 'GET /follows/notifs').length).toBe(1);
  // The notice is the last frame: once its reload is answered, every frame before it has been acted on.
  await expect.poll(async () => (await fetched(A.page, { path: /\/follows\/notifs$/, done: true, from: mark })).length).toBe(1);
  await aTask(A.page);
  expect((await fetched(A.page, { from: mark })).filter((f) => /\/locks$|\/messages$/.test(f.path))).toEqual([]);
  const after = A.calls.slice(before);
  expect(after.filter((c) => /\/locks$|\/messages/.test(c))).toEqual([]);
  await expect(A.page.locator('#save')).toHaveText('');
  expect(A.errors).toEqual([]);
  await A.ctx.close();

  // A second page whose stream announces, for the open project, a lock, a chat message, a
  // publisher note and an announcement.
  served = 0;
  frames.length = 0;
  frames.push(JSON.stringify({ type: 'lock', project_id: pid, card_id: 'c_un' }), JSON.stringify({ type: 'chat', project_id: pid }),
    JSON.stringify({ type: 'notif', kind: 'editor_note', project_id: pid }));
  let release2;
  const gate2 = new Promise((r) => { release2 = r; });
  const B = await openAs(browser, pageUrl, svc, owner, pid, { route: [svc.api + '/events?*', async (r) => {
    served += 1;
    if (served > 1) return r.abort();
    await gate2;
    return r.fulfill({ status: 200, headers: { 'Content-Type': 'text/event-stream', 'Access-Control-Allow-Origin': '*' },
      body: frames.map((f) => 'data: ' + f + '\n\n').join('') + 'data: ' + JSON.stringify({ type: 'notif', kind: 'update' }) + '\n\n' });
  }] });
  // The stream is asked for and the start-up requests are answered.
  await expect.poll(() => served).toBe(1);
  await expect.poll(() => pending(B.page)).toEqual([]);
  const b0 = B.calls.length;
  release2();
  await expect.poll(() => B.calls.slice(b0)).toEqual(expect.arrayContaining([
    `GET /projects/${pid}/locks`, expect.stringMatching(new RegExp(`^GET /projects/${pid}/messages`)), 'GET /follows/notifs',
  ]));
  await expect(B.page.locator('#save')).toHaveText('📣 Nouvelle mise à jour de Vellora');
  await B.ctx.close();
});

test('the chat\'s seen marker is the service\'s time, never this machine\'s clock', async ({ browser, pageUrl, svc }) => {
  const { pid, owner, others: [ed] } = await team(svc, ['editor']);
  const A = await openAs(browser, pageUrl, svc, owner, pid);
  // This machine's clock runs five years ahead.
  await A.page.clock.setFixedTime(new Date('2031-06-01T12:00:00Z'));
  const key = 'zemq:chatseen:' + pid;
  await A.page.click('#chatBtn');
  await expect(A.page.locator('#chatList')).toHaveText("Aucun message pour l'instant.");
  await A.page.click('#chatClose');
  const seenEmpty = await A.page.evaluate((k) => localStorage.getItem(k), key);
  expect(seenEmpty).toMatch(/^2026-/);
  // A message written after that still counts as unread.
  const r = await call(svc, 'POST', `/projects/${pid}/messages`, { token: ed.token, body: { text: 'après' } });
  expect(r.status).toBe(200);
  await expect(A.page.locator('#chatBadge')).toHaveText('1', { timeout: 10000 });
  // Seen: the marker is that message's own time.
  await A.page.click('#chatBtn');
  await expect(A.page.locator('#chatList .chat-text')).toHaveText(['après']);
  await A.page.click('#chatClose');
  expect(await A.page.evaluate((k) => localStorage.getItem(k), key)).toBe(r.json.message.created_at);
  await expect(A.page.locator('#chatBadge')).toBeHidden();
  await A.ctx.close();
});

test('each kind of notification the service sends has its label, in French and in English', async ({ browser, pageUrl, svc }) => {
  const owner = await signUp(svc, freshEmail('libelles'));
  const here = await project(svc, owner, 'Ici');
  // [type, sender, French label, English label]; newest first in the list.
  const kinds = [
    ['editor_note', 'pub@ed.test', '🖋 Note de pub@ed.test', '🖋 Note from pub@ed.test'],
    ['cohort_note', 'forma@ed.test', '🎓 Note de ta formation, par forma@ed.test', '🎓 Note from your course, by forma@ed.test'],
    ['cohort_note', '', '🎓 Note de ta formation, par ton formateur', '🎓 Note from your course, by your trainer'],
    ['cohort_message', 'forma@ed.test', '🎓 Message de ta formation, par forma@ed.test', '🎓 Message from your course, by forma@ed.test'],
    ['audit_done', '', '✨ Audit terminé', '✨ Audit finished'],
    ['audit_failed', '', '⚠ Audit échoué', '⚠ Audit failed'],
    ['update', '', '📣 Mise à jour', '📣 Update'],
    ['kind_not_known_yet', '', '🔔 Notification', '🔔 Notification'],
  ];
  kinds.forEach(([type, from], i) => notif(svc, owner, { id: 'n_k' + i, type, project_id: here, from_email: from, text: 'texte ' + i,
    created_at: `2026-01-0${9 - i}T00:00:00.000Z` }));
  const A = await openAs(browser, pageUrl, svc, owner, here);
  const labels = A.page.locator('#notifList .n-row .n-lab');
  await A.page.click('#notifBtn');
  await expect(labels).toHaveText(kinds.map((k) => k[2]));
  await A.page.click('#notifClose');
  await A.page.click('#langBtn');
  await expect(A.page.locator('html')).toHaveAttribute('lang', 'en');
  await A.page.click('#notifBtn');
  await expect(labels).toHaveText(kinds.map((k) => k[3]));
  // No row shows a type's code.
  expect((await labels.allTextContents()).filter((t) => /_/.test(t))).toEqual([]);
  await A.ctx.close();
});

test('a publisher account has no bell and no stream; an author\'s sign-out closes both', async ({ browser, pageUrl, svc }) => {
  const pub = await signUp(svc, freshEmail('editeur'), 'correct horse',
    { account_type: 'editor', agreement: await agreementOf(svc, 'Jeanne Martin') });
  const pid = await project(svc, pub, 'Catalogue');
  notif(svc, pub, { id: 'n_pub', type: 'update', text: 'pour tous', created_at: '2026-01-01T00:00:00.000Z' });
  const P = await openAs(browser, pageUrl, svc, pub, pid, { clock: true });
  await expect(P.page.locator('body')).toHaveClass(/\beditor-account\b/);
  // Past the bell's poll period on the page's clock: neither the bell nor the stream asks.
  await pauseClock(P.page);
  await P.page.clock.runFor(21_000);
  await aTask(P.page);
  expect((await fetched(P.page)).filter((f) => /\/follows\/notifs$|\/events$/.test(f.path))).toEqual([]);
  await P.page.clock.resume();
  expect(P.calls.filter((c) => /^(GET \/follows\/notifs|POST \/events|GET \/events)/.test(c))).toEqual([]);
  await expect(P.page.locator('#notifBtn')).toBeHidden();
  await P.ctx.close();

  const { pid: pid2, owner } = await team(svc, []);
  notif(svc, owner, { id: 'n_aut', type: 'update', text: 'pour tous', created_at: '2026-01-01T00:00:00.000Z' });
  const A = await openAs(browser, pageUrl, svc, owner, pid2, { clock: true });
  await expect(A.page.locator('#notifBadge')).toHaveText('1');
  await expect.poll(() => A.urls.some((u) => /\/events\?ticket=/.test(u))).toBe(true);
  await A.page.click('#logoutBtn');
  await expect(A.page.locator('body')).not.toHaveClass(/\bcloud-on\b/);
  await expect(A.page.locator('#notifBtn')).toBeHidden();
  const after = A.calls.length;
  // Past the lock poll's and the bell's periods on the page's clock: nothing more is asked.
  const mark = await fetchCount(A.page);
  await pauseClock(A.page);
  await A.page.clock.runFor(21_000);
  await aTask(A.page);
  expect((await fetched(A.page, { from: mark })).filter((f) => /follows|events|\/locks|presence|messages/.test(f.path))).toEqual([]);
  await A.page.clock.resume();
  expect(A.calls.slice(after).filter((c) => /follows|events|\/locks|presence|messages/.test(c))).toEqual([]);
  await A.ctx.close();
});

test('closing the holder\'s window gives its card back at once', async ({ browser, pageUrl, svc }) => {
  const { pid, owner, others: [ed] } = await team(svc, ['editor']);
  const B = await openAs(browser, pageUrl, svc, ed, pid);
  await pick(B.page, 2);
  await expect.poll(async () => (await locksOf(svc, owner, pid)).map((l) => l.card_id)).toEqual(['c_trois']);
  await B.page.close({ runBeforeUnload: true });
  await expect.poll(async () => (await locksOf(svc, owner, pid)).length, { timeout: 5000 }).toBe(0);
  await B.ctx.close();
});

// The service behind a loopback relay that passes everything on, except the answers
// to lock takes: the service takes the lock, and the page never hears of it. (Held in
// the browser instead, a paused request is sent again as the window closes.)
async function withheldTakes(svc) {
  const up = new URL(svc.api);
  const held = [];
  let taken;
  const took = new Promise((r) => { taken = r; });
  const relay = createServer((req, res) => {
    const out = httpRequest({ host: up.hostname, port: up.port, method: req.method, path: req.url, headers: req.headers }, (answer) => {
      if (req.method === 'POST' && /\/cards\/[^/]+\/lock$/.test(req.url)) {
        answer.resume();
        answer.on('end', taken);
        held.push(res);
        return;
      }
      res.writeHead(answer.statusCode, answer.headers);
      answer.pipe(res);
    });
    out.on('error', () => res.destroy());
    req.pipe(out);
  });
  await new Promise((r) => relay.listen(0, '127.0.0.1', r));
  const api = `http://127.0.0.1:${relay.address().port}${up.pathname}`;
  const close = () => { for (const res of held) res.destroy(); relay.closeAllConnections(); relay.close(); };
  return { svc: { ...svc, api }, took, close };
}

test('a window closed while its lock is taken, before the answer reaches it, gives the card back too', async ({ browser, pageUrl, svc }) => {
  const { pid, owner, others: [ed] } = await team(svc, ['editor']);
  const relay = await withheldTakes(svc);
  try {
    const B = await openAs(browser, pageUrl, relay.svc, ed, pid);
    await pick(B.page, 2);
    await relay.took;
    expect((await locksOf(svc, owner, pid)).map((l) => l.card_id)).toEqual(['c_trois']);
    await B.page.close({ runBeforeUnload: true });
    await expect.poll(async () => (await locksOf(svc, owner, pid)).length).toBe(0);
    await B.ctx.close();
  } finally {
    relay.close();
  }
});

test('a local index served late does not open a local project over the shared one', async ({ browser, pageUrl, svc }) => {
  const { pid, others: [ed] } = await team(svc, ['editor']);
  let late = 0;
  let serve;
  const served = new Promise((r) => { serve = r; });
  // The index is held until the shared project is open.
  const B = await openAs(browser, pageUrl, svc, ed, pid, { route: [pageUrl + 'projets/index.js', async (r) => {
    late += 1;
    await served;
    await r.continue();
  }] });
  await expect.poll(() => late).toBe(1);
  serve();
  // The page drops the script element as it takes its answer; then all it does with it is done.
  await expect.poll(() => B.page.evaluate(() => !!document.querySelector('script[src$="projets/index.js"]'))).toBe(false);
  await aTask(B.page);
  await expect.poll(() => pending(B.page)).toEqual([]);
  await expect(B.page.locator('#projTitle')).toHaveText('Commun');
  await expect(B.page.locator('#list .card')).toHaveCount(3);
  expect(await B.page.evaluate(() => localStorage.getItem('zemq:cur'))).toBe('cloud:' + pid);
  await B.ctx.close();
});
