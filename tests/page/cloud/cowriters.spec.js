// Co-writers in real pages against the real service, every action through the
// interface: a reader clicking through the writer's card, two tabs of one account, an
// outage that outlasts the lock's lease while a co-writer takes the card, a long book
// kept on the machine while offline across a restart, and two writers typing in
// different paragraphs of one card. Each ends with what the service holds read
// directly, and what the pages show.
import { writeFileSync } from 'node:fs';
import { expect, skipWelcome } from '../lib/fixtures.js';
import { test } from '../lib/service.js';
import { signUp, signIn, freshEmail, call, sql } from '../../service/harness.mjs';
import { openAs, stored, makeProject, card, team } from '../lib/cloud.js';

test.use({ locale: 'fr-FR' });
test.describe.configure({ timeout: 180000 });
test.beforeEach(skipWelcome);

const locks = async (svc, who, pid) => (await call(svc, 'GET', `/projects/${pid}/locks`, { token: who.token })).json.locks
  .map((l) => [l.card_id, l.user_email]);
const storedCard = async (svc, who, pid, id) => (await stored(svc, who, pid)).json_data.find((c) => c.id === id);
const tile = (page, i) => page.locator('#list .card').nth(i);
// The editing engine types a space at the end of a paragraph as a no-break one.
const plain = (html) => String(html).replace(/&nbsp;|\u00a0/g, ' ');

// Types at the end of paragraph `n` of the open card.
async function typeAt(page, n, text) {
  await page.locator('#e_full p').nth(n).click();
  await page.keyboard.press('End');
  await page.keyboard.type(text);
}


test('a reader clicking through the writer\'s card diverts none of her words: they stay in the card after a reload', async ({ browser, pageUrl, svc }) => {
  const { owner, editor, pid, reader } = await team(svc, 'Lecture', [card('c_a', 'A', '<p>Début.</p>'), card('c_b', 'B', '<p>Bé.</p>')]);
  const ctxO = await browser.newContext({ locale: 'fr-FR' });
  const ctxE = await browser.newContext({ locale: 'fr-FR' });
  try {
    const o = await openAs(ctxO, svc, owner, pageUrl);
    const e = await openAs(ctxE, svc, editor, pageUrl);
    await tile(o, 0).click();
    await expect.poll(() => locks(svc, reader, pid)).toEqual([['c_a', owner.email]]);
    await typeAt(o, 0, ' Premier ajout.');
    await expect.poll(async () => (await storedCard(svc, reader, pid, 'c_a')).full).toContain('Premier ajout.');

    await tile(e, 0).click();
    await expect(e.locator('#editor .roBanner')).toContainText('édite cette cartouche');
    await tile(e, 1).click();
    await expect(e.locator('#e_t')).toHaveValue('B');

    await typeAt(o, 0, ' Second ajout.');
    await expect.poll(async () => (await storedCard(svc, reader, pid, 'c_a')).full).toContain('Second ajout.');
    // The reader's page follows the writer's words.
    await tile(e, 0).click();
    await expect(e.locator('#e_full')).toContainText('Début. Premier ajout. Second ajout.');
    await o.reload();
    await tile(o, 0).click();
    await expect(o.locator('#e_full')).toContainText('Début. Premier ajout. Second ajout.');
    const a = await storedCard(svc, reader, pid, 'c_a');
    expect(a.hist.filter((v) => v.conflict)).toEqual([]);
  } finally {
    await ctxO.close();
    await ctxE.close();
  }
});

test('two tabs of one account merge like two co-writers: the tab left open never puts its old copy back', async ({ browser, pageUrl, svc }) => {
  const who = await signUp(svc, freshEmail('onglets'));
  const reader = await signIn(svc, who);
  const pid = await makeProject(svc, who, 'Onglets', [card('c_a', 'A', '<p>Un.</p>'), card('c_b', 'B', '<p>Deux.</p>'), card('c_c', 'C', '<p>Trois.</p>')]);
  const ctx = await browser.newContext({ locale: 'fr-FR' });
  try {
    const t1 = await openAs(ctx, svc, who, pageUrl);
    const t2 = await openAs(ctx, svc, who, pageUrl);
    await expect(tile(t2, 2)).toContainText('C');
    await tile(t1, 1).click();
    await typeAt(t1, 0, ' Écrit dans le premier onglet.');
    await expect.poll(async () => (await storedCard(svc, reader, pid, 'c_b')).full).toContain('premier onglet');
    // The second tab, opened before that edit, writes in another card.
    await tile(t2, 2).click();
    await typeAt(t2, 0, ' Écrit dans le second.');
    await expect.poll(async () => (await storedCard(svc, reader, pid, 'c_c')).full).toContain('le second');
    const b = await storedCard(svc, reader, pid, 'c_b');
    expect(plain(b.full)).toBe('<p>Deux. Écrit dans le premier onglet.</p>');
    // And the second tab now shows what the first one wrote.
    await tile(t2, 1).click();
    await expect(t2.locator('#e_full')).toHaveText('Deux. Écrit dans le premier onglet.');
  } finally {
    await ctx.close();
  }
});

test('offline past the lease while a co-writer takes the card: both texts kept, the card shows what the service holds, both are told', async ({ browser, pageUrl, svc }) => {
  const { owner, editor, pid, reader } = await team(svc, 'Panne', [card('c_a', 'Scène', '<p>Il pleut.</p>'), card('c_b', 'Autre')]);
  const ctxO = await browser.newContext({ locale: 'fr-FR' });
  const ctxE = await browser.newContext({ locale: 'fr-FR' });
  try {
    const o = await openAs(ctxO, svc, owner, pageUrl);
    const e = await openAs(ctxE, svc, editor, pageUrl);
    await tile(o, 0).click();
    await expect.poll(() => locks(svc, reader, pid)).toEqual([['c_a', owner.email]]);
    // The service drops out of reach while the machine still has its network, as in an
    // outage: she writes on until her page finds the service gone (a machine that reports
    // no network at all turns a shared project read-only at once).
    const cut = (r) => r.abort('internetdisconnected');
    await ctxO.route('**/api/**', cut);
    await typeAt(o, 0, ' Elle écrit hors ligne, longtemps.');
    await expect(o.locator('#e_full')).toContainText('longtemps');
    // The lease lapses on the service as it would after 40 s without a heartbeat.
    sql(svc, "UPDATE card_locks SET expires_at = '2000-01-01T00:00:00.000Z'");
    await tile(e, 0).click();
    await expect.poll(() => locks(svc, reader, pid)).toEqual([['c_a', editor.email]]);
    await e.locator('#e_full').click();
    await e.keyboard.press('Control+A');
    await e.keyboard.type('Le soleil revient.');
    await expect.poll(async () => (await storedCard(svc, reader, pid, 'c_a')).full).toContain('Le soleil revient.');

    await ctxO.unroute('**/api/**', cut);
    // The writer's page reconnects at its next ping and sends what it owes.
    await expect(o.locator('#syncConflict')).toBeVisible({ timeout: 40000 });
    await expect(o.locator('#syncConflict')).toContainText('« Scène »');
    // Told from her side: her text is the one moved into the history.
    await expect(o.locator('#syncConflict')).toContainText('son texte est gardé ; le tien est dans l’historique');
    const a = await storedCard(svc, reader, pid, 'c_a');
    expect(a.full).toContain('Le soleil revient.');
    const copy = a.hist.find((v) => v.conflict && String(v.full).includes('Elle écrit hors ligne, longtemps.'));
    expect(copy, JSON.stringify(a.hist)).toBeTruthy();
    expect(copy.conflict.by).toBeTruthy();
    // The card on the writer's screen is the stored one; her text is in its history, marked.
    await expect(o.locator('#e_full')).toContainText('Le soleil revient.');
    await o.locator('#syncConflict .sync-hist').first().click();
    await expect(o.locator('.vcard.conflict')).toHaveCount(1);
    await expect(o.locator('.vcard.conflict .vc-conf')).toContainText('copie en conflit');
    // The co-writer is told too, and the bell keeps it.
    await expect(e.locator('#syncConflict')).toContainText('« Scène »', { timeout: 30000 });
    // And from his: his text stayed in the card.
    await expect(e.locator('#syncConflict')).toContainText('ton texte est gardé ; le sien est dans l’historique');
  } finally {
    await ctxO.close();
    await ctxE.close();
  }
});

test('a 2,000-card book with 25 versions per card, imported while offline, is kept on the machine across a restart and sent', async ({ browser, pageUrl, svc }, info) => {
  const who = await signUp(svc, freshEmail('livre'));
  const reader = await signIn(svc, who);
  const pid = await makeProject(svc, who, 'Livre', [card('c_0', 'Seul')]);
  const words = (k) => Array.from({ length: 60 }, (_, i) => 'mot' + ((k * 7 + i) % 997)).join(' ');
  const book = Array.from({ length: 2000 }, (_, k) => ({
    ...card('c_' + (k + 1), 'Chapitre ' + (k + 1), '<p>' + words(k) + ' fin ' + (k + 1) + '.</p>'),
    hist: Array.from({ length: 25 }, (_, v) => ({ ts: 1_700_000_000_000 + k * 100 + v, full: '<p>' + words(k + v) + '</p>', notes: [] })),
  }));
  const file = info.outputPath('livre.json');
  writeFileSync(file, JSON.stringify(book));
  const ctx = await browser.newContext({ locale: 'fr-FR' });
  try {
    const page = await openAs(ctx, svc, who, pageUrl);
    await expect(tile(page, 0)).toContainText('Seul');
    await ctx.setOffline(true);
    await page.setInputFiles('#imp', file);
    // The count first: a one-tile expectation that finds no tile yet takes a snapshot of
    // the whole page at each try, which would starve the drawing of the last tiles.
    await expect(page.locator('#list .card')).toHaveCount(2000, { timeout: 30000 });
    await expect(tile(page, 1999)).toContainText('Chapitre 2000');
    // Far beyond what local storage takes: kept in IndexedDB (read on the page given).
    const kept = (pg) => () => pg.evaluate((key) => new Promise((resolve) => {
      const rq = indexedDB.open('zemq-db', 1);
      // Opened first here, the store is made as the page makes it.
      rq.onupgradeneeded = () => rq.result.createObjectStore('kv');
      rq.onsuccess = () => {
        const g = rq.result.transaction('kv', 'readonly').objectStore('kv').get(key);
        g.onsuccess = () => { const v = g.result; rq.result.close(); resolve(v && typeof v.lsv === 'string' ? v.lsv.length : 0); };
        g.onerror = () => resolve(0);
      };
      rq.onerror = () => resolve(0);
    }), 'zemq:owed:' + who.email);
    await expect.poll(kept(page), { timeout: 30000 }).toBeGreaterThan(10_000_000);
    await page.close();
    await ctx.setOffline(false);
    const again = await openAs(ctx, svc, who, pageUrl);
    await expect(again.locator('#list .card')).toHaveCount(2000, { timeout: 60000 });
    await expect(tile(again, 1999)).toContainText('Chapitre 2000');
    const p = await stored(svc, reader, pid);
    expect(p.json_data).toHaveLength(2000);
    expect(p.json_data[1999].full).toContain('fin 2000.');
    expect(p.json_data.every((c) => c.hist.length === 25)).toBe(true);
    // Cleared on the restarted page, once the service has the book.
    await expect.poll(kept(again)).toBe(0);
  } finally {
    await ctx.close();
  }
});

test('two co-writers typing in different paragraphs of one card, no lock held: both paragraphs end in the card', async ({ browser, pageUrl, svc }) => {
  const { owner, editor, pid, reader } = await team(svc, 'Paragraphes', [card('c_a', 'Deux voix', '<p>Premier.</p><p>Second.</p>')]);
  const ctxO = await browser.newContext({ locale: 'fr-FR' });
  const ctxE = await browser.newContext({ locale: 'fr-FR' });
  try {
    // Lock requests never reach the service: each page writes without a lock.
    for (const c of [ctxO, ctxE]) await c.route(/\/locks?(\/|$)|\/lock$|\/heartbeat$/, (r) => r.abort());
    const o = await openAs(ctxO, svc, owner, pageUrl);
    const e = await openAs(ctxE, svc, editor, pageUrl);
    await tile(o, 0).click();
    await tile(e, 0).click();
    await expect(e.locator('#e_full')).toHaveAttribute('contenteditable', 'true');
    await Promise.all([typeAt(o, 0, ' Ajout de l’autrice.'), typeAt(e, 1, ' Ajout de l’éditeur.')]);
    const both = '<p>Premier. Ajout de l’autrice.</p><p>Second. Ajout de l’éditeur.</p>';
    await expect.poll(async () => plain((await storedCard(svc, reader, pid, 'c_a')).full), { timeout: 20000 }).toBe(both);
    await expect(o.locator('#e_full')).toHaveText('Premier. Ajout de l’autrice.Second. Ajout de l’éditeur.', { timeout: 15000 });
    await expect(e.locator('#e_full')).toHaveText('Premier. Ajout de l’autrice.Second. Ajout de l’éditeur.', { timeout: 15000 });
    const a = await storedCard(svc, reader, pid, 'c_a');
    expect(a.hist.filter((v) => v.conflict)).toEqual([]);
  } finally {
    await ctxO.close();
    await ctxE.close();
  }
});
