// A cloud project reopened by a reload comes from the copy this machine kept of what the
// service last served the page, brought up to date by the service's change list instead
// of the whole document: co-writers' edits, deletions and new cards made meanwhile show,
// what was owed when the page went is laid over it and pushed, a second tab reads the
// project whole, and whatever the page holds afterwards is what the service holds.
import { expect, skipWelcome } from '../lib/fixtures.js';
import { test } from '../lib/service.js';
import { call } from '../../service/harness.mjs';
import { openAs, stored, team, card, projectReads as reads, heldKept as kept, pushElsewhere as elsewhere } from '../lib/cloud.js';

test.use({ locale: 'fr-FR' });
test.describe.configure({ timeout: 120000 });
test.beforeEach(skipWelcome);

const tile = (page, i) => page.locator('#list .card').nth(i);
const titles = (page) => page.locator('#list .card .ctitle').allTextContents();

test('a reload opens from the kept copy and its change list: what co-writers did meanwhile shows, nothing is read whole', async ({ browser, pageUrl, svc }) => {
  const { owner, pid, reader } = await team(svc, 'Relu', [card('c_a', 'A', '<p>Un.</p>'), card('c_b', 'B', '<p>Deux.</p>'), card('c_c', 'C', '<p>Trois.</p>')]);
  const ctx = await browser.newContext({ locale: 'fr-FR' });
  try {
    const first = await openAs(ctx, svc, owner, pageUrl);
    await expect(first.locator('#list .card')).toHaveCount(3, { timeout: 30000 });
    await kept(first, pid);
    // The writer quits; meanwhile the project changes elsewhere; she comes back.
    await first.close();
    await elsewhere(svc, owner, pid, (cards) => {
      cards[1].full = '<p>Deux, réécrit ailleurs.</p>';
      cards.splice(2, 1);
      cards.push(card('c_d', 'D', '<p>Quatre.</p>'));
    });
    let got = null;
    const o = await openAs(ctx, svc, owner, pageUrl, { init: (p) => { got = reads(p); } });
    // A page's start on a loaded machine takes seconds.
    await expect(o.locator('#list .card')).toHaveCount(3, { timeout: 30000 });
    await expect.poll(() => titles(o)).toEqual(['A', 'B', 'D']);
    expect(got).toEqual(['changes']);
    await tile(o, 1).click();
    await expect(o.locator('#e_full')).toContainText('Deux, réécrit ailleurs.');

    // Written after the reload: pushed as a change list and stored.
    await o.locator('#e_full p').first().click();
    await o.keyboard.press('End');
    await o.keyboard.type(' Et ici.');
    await expect.poll(async () => (await stored(svc, reader, pid)).json_data.map((c) => c.full))
      .toEqual(['<p>Un.</p>', expect.stringContaining('Et ici.'), '<p>Quatre.</p>']);
    const push = o.pushes.at(-1);
    expect(push.body.delta).toBe(1);
    expect(push.body.changes.json_data.put.map((c) => c.id)).toEqual(['c_b']);

    // A second tab of the same profile holds no copy: it reads the project whole.
    let got2 = null;
    const t2 = await openAs(ctx, svc, owner, pageUrl, { init: (p) => { got2 = reads(p); } });
    await expect(t2.locator('#list .card')).toHaveCount(3, { timeout: 30000 });
    expect(got2).toEqual(['whole']);
    await tile(t2, 1).click();
    await expect(t2.locator('#e_full')).toContainText('Et ici.');
  } finally {
    await ctx.close();
  }
});

test('what was owed when the page went is laid over the kept copy after the reload, pushed, and merged with a co-writer\'s edit', async ({ browser, pageUrl, svc }) => {
  const { owner, pid, reader } = await team(svc, 'Dû', [card('c_a', 'A', '<p>Un.</p>'), card('c_b', 'B', '<p>Deux.</p>')]);
  const ctx = await browser.newContext({ locale: 'fr-FR' });
  try {
    // The service refuses this page's pushes for a while: the edit stays owed, kept on disk.
    const busy = { status: 503, headers: { 'Access-Control-Allow-Origin': '*' }, contentType: 'application/json', body: '{"error":"occupé"}' };
    const projectUrl = (u) => /\/api\/projects\/[^/]+$/.test(new URL(u).pathname);
    const refuse = (p) => p.route(projectUrl, (r) => (r.request().method() === 'PUT' ? r.fulfill(busy) : r.fallback()));
    const first = await openAs(ctx, svc, owner, pageUrl);
    await expect(first.locator('#list .card')).toHaveCount(2, { timeout: 30000 });
    await kept(first, pid);
    await refuse(first);
    await tile(first, 0).click();
    await first.locator('#e_full p').first().click();
    await first.keyboard.press('End');
    await first.keyboard.type(' Hors ligne.');
    await first.waitForFunction((u) => (localStorage.getItem('zemq:owed:' + u) || '').includes('Hors ligne.'), owner.email);
    await first.close();
    await elsewhere(svc, owner, pid, (cards) => { cards[1].full = '<p>Deux, ailleurs.</p>'; });

    // Back while the service still refuses: the page opens from its copy with what it owed.
    let got = null;
    const o = await openAs(ctx, svc, owner, pageUrl, { init: async (p) => { got = reads(p); await refuse(p); } });
    await expect(o.locator('#list .card')).toHaveCount(2, { timeout: 30000 });
    await tile(o, 0).click();
    await expect(o.locator('#e_full')).toContainText('Un. Hors ligne.');
    await tile(o, 1).click();
    await expect(o.locator('#e_full')).toContainText('Deux, ailleurs.');
    expect(got).toEqual(['changes']);

    // The service takes pushes again: the next edit sends what was owed with it.
    await o.unroute(projectUrl);
    await tile(o, 0).click();
    await o.locator('#e_full p').first().click();
    await o.keyboard.press('End');
    await o.keyboard.type(' Revenu.');
    await expect.poll(async () => (await stored(svc, reader, pid)).json_data.map((c) => c.full))
      .toEqual([expect.stringContaining('Un. Hors ligne. Revenu.'), '<p>Deux, ailleurs.</p>']);
    await o.waitForFunction((u) => !(localStorage.getItem('zemq:owed:' + u) || '').includes('Hors ligne.'), owner.email);
    // Nothing was set aside: the page pushed against the copy it had been served.
    expect((await stored(svc, reader, pid)).json_data.flatMap((c) => c.hist.filter((v) => v.conflict))).toEqual([]);
  } finally {
    await ctx.close();
  }
});

test('an open page whose view the service let go for newer ones reads the project whole at the next change, and shows it', async ({ browser, pageUrl, svc }) => {
  const { owner, pid } = await team(svc, 'Oublié', [card('c_a', 'A', '<p>Un.</p>'), card('c_b', 'B', '<p>Deux.</p>'), card('c_c', 'C', '<p>Trois.</p>')]);
  const ctx = await browser.newContext({ locale: 'fr-FR' });
  try {
    const o = await openAs(ctx, svc, owner, pageUrl);
    await expect(o.locator('#list .card')).toHaveCount(3, { timeout: 30000 });
    // The same session opens the project in many other pages: its oldest view goes.
    const token = await o.evaluate(() => localStorage.getItem('zemq:token'));
    for (let i = 0; i < 12; i++) {
      const r = await call(svc, 'GET', '/projects/' + pid, { token, headers: { 'X-Vellora-Page': 'autre-page-' + i } });
      expect(r.status).toBe(200);
    }
    const got = reads(o);
    await elsewhere(svc, owner, pid, (cards) => {
      cards[0].full = '<p>Un, réécrit ailleurs.</p>';
      cards.splice(2, 1);
    });
    // The deletion shows too, which a change list to a page the service forgot could not say.
    await expect.poll(() => titles(o), { timeout: 30000 }).toEqual(['A', 'B']);
    expect(got).toContain('whole');
    await tile(o, 0).click();
    await expect(o.locator('#e_full')).toContainText('Un, réécrit ailleurs.');
  } finally {
    await ctx.close();
  }
});
