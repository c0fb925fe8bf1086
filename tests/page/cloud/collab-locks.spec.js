// The lock client's hard cases, with the page's modules against the real service:
// which heartbeat answers lose a lock and which are only passing, whose lock a lock
// list calls mine, and quick selections that must not leave a lock behind. Faults
// the service would not produce on its own are put in the way with routes; the
// heartbeat period runs on the page's fake clock.
import { createServer } from 'node:http';
import { readFileSync } from 'node:fs';
import { expect, DIST } from '../lib/fixtures.js';
import { test as base } from '../lib/service.js';
import { moduleScript } from '../lib/modules.js';
import { call, signUp, addMember, freshEmail } from '../../service/harness.mjs';

const test = base.extend({
  // The page without its start-up script, served from loopback like the real page (a page
  // answered by a route may not reach the loopback service).
  bareUrl: [async ({}, use) => {
    const html = readFileSync(DIST, 'utf8').replace(/<script type="module">[\s\S]*?<\/script>/, '');
    const server = createServer((req, res) => { res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' }); res.end(html); });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    await use(`http://127.0.0.1:${server.address().port}/`);
    await new Promise((r) => server.close(r));
  }, { scope: 'worker' }],
});

test.use({ locale: 'fr-FR' });
test.describe.configure({ timeout: 90000 });

const CARDS = [{ id: 'c_un', t: 'Un', p: 'I' }, { id: 'c_deux', t: 'Deux', p: 'I' }, { id: 'c_trois', t: 'Trois', p: 'I' }];

async function setup(page, bareUrl, svc, { clock = false } = {}) {
  const me = await signUp(svc, freshEmail('moi'));
  const other = await signUp(svc, freshEmail('autre'));
  const r = await call(svc, 'POST', '/projects', { token: me.token, body: { nom: 'Verrous', type: 'roman', json_data: CARDS } });
  const pid = r.json.project.id;
  addMember(svc, pid, other.id, 'editor');
  if (clock) await page.clock.install();
  await page.goto(bareUrl);
  await page.addScriptTag({ content: await moduleScript({ cloud: 'page/cloud/locks.js', core: ['page/core/index.js', 'page/core/kit.js'], collab: 'page/collab/roles.js' }) });
  await page.evaluate(({ api, me, pid, cards }) => {
    localStorage.setItem('zemq:api', api);
    localStorage.setItem('zemq:user', me.email);
    const { core, collab } = window.__mod;
    const S = core.S;
    S.CLOUD = true;
    S.TOKEN = me.token;
    S.PROJ_FILE = 'cloud:' + pid;
    S.CLOUDPROJ = [{ id: pid, nom: 'Verrous', role: 'owner' }];
    S.beats = cards.map((c) => core.normCard(c));
    collab.setRole('owner');
    core.initKit();
  }, { api: svc.api, me, pid, cards: CARDS });
  return { me, other, pid };
}

// Selects card i as a click would: the editor is drawn, then the lock asked for (not awaited).
const select = (page, i) => page.evaluate((k) => {
  const { core, cloud } = window.__mod;
  const S = core.S;
  const prev = S.sel != null ? S.beats[S.sel].id : null;
  S.sel = k;
  core.editor();
  window.__lockP = cloud.lockOnOpen(prev, S.beats[k].id);
}, i);
const settled = (page) => page.evaluate(() => window.__lockP);
const state = (page) => page.evaluate(() => {
  const S = window.__mod.core.S;
  const ban = document.querySelector('#editor .roBanner');
  return { mine: S.myLockCard, locks: JSON.parse(JSON.stringify(S.LOCKS)), banner: ban ? ban.textContent : null };
});
const held = async (svc, who, pid) => (await call(svc, 'GET', `/projects/${pid}/locks`, { token: who.token })).json.locks
  .map((l) => [l.card_id, l.user_email]);

test('only 409 or 404 on a heartbeat loses the lock; a 5xx or no answer keeps it and the next beat renews it', async ({ page, bareUrl, svc }) => {
  const { me, pid } = await setup(page, bareUrl, svc, { clock: true });
  await select(page, 0);
  await settled(page);
  expect((await state(page)).mine).toBe('c_un');
  expect(await held(svc, me, pid)).toEqual([['c_un', me.email]]);

  const beats = [];
  let answer = null;
  await page.route('**/cards/c_un/heartbeat', (r) => {
    beats.push(answer);
    if (answer === 'down') return r.abort();
    if (answer == null) return r.continue();
    return r.fulfill({ status: answer, contentType: 'application/json', body: '{}' });
  });
  const beat = async (a) => {
    answer = a;
    const n = beats.length;
    await page.clock.runFor(15000);
    await expect.poll(() => beats.length).toBe(n + 1);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  };
  for (const passing of [503, 500, 502, 'down', 429]) {
    await beat(passing);
    await expect.poll(async () => (await state(page)).mine).toBe('c_un');
    expect((await state(page)).banner).toBeNull();
  }
  // A real beat still renews the lease after all that.
  await beat(null);
  expect(await held(svc, me, pid)).toEqual([['c_un', me.email]]);

  await beat(404);
  await expect.poll(async () => (await state(page)).mine).toBeNull();
  const s = await state(page);
  expect(s.locks.c_un).toEqual({ mine: false });
  expect(s.banner).toBe("✍ quelqu'un édite cette cartouche");
  // No beat runs once the lock is lost.
  const n = beats.length;
  await page.clock.runFor(31000);
  expect(beats.length).toBe(n);

  // Selected again: asked again, and this time a 409 beat loses it too.
  await select(page, 0);
  await settled(page);
  expect((await state(page)).mine).toBe('c_un');
  await beat(409);
  await expect.poll(async () => (await state(page)).mine).toBeNull();
});

test('a lock is mine only when the card and its holder are mine', async ({ page, bareUrl, svc }) => {
  const { me, other, pid } = await setup(page, bareUrl, svc);
  await select(page, 0);
  await settled(page);
  // A list that leaves my lock out keeps it mine.
  await page.route('**/projects/*/locks', (r) => r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ locks: [] }) }));
  await page.evaluate(() => window.__mod.cloud.pullLocks());
  expect((await state(page)).locks).toEqual({ c_un: { mine: true, user_email: me.email } });
  // A list where someone else holds the card this page thought its own: not mine, and the lock is gone.
  await page.unroute('**/projects/*/locks');
  await page.route('**/projects/*/locks', (r) => r.fulfill({
    status: 200, contentType: 'application/json',
    body: JSON.stringify({ locks: [{ card_id: 'c_un', user_email: other.email, expires_at: 'x' }, { card_id: 'c_deux', user_email: me.email }] }),
  }));
  await page.evaluate(() => window.__mod.cloud.pullLocks());
  const s = await state(page);
  expect(s.mine).toBeNull();
  expect(s.locks.c_un.mine).toBe(false);
  expect(s.locks.c_un.user_email).toBe(other.email);
  // My address on a card this page does not hold (another session of mine) is not mine here either.
  expect(s.locks.c_deux.mine).toBe(false);
  expect(s.banner).toBe('✍ ' + other.email + ' édite cette cartouche');
  await page.unroute('**/projects/*/locks');
  expect(pid).toBeTruthy();
});

test('quick selections never leave a lock on a card nobody edits', async ({ page, bareUrl, svc }) => {
  const { me, pid } = await setup(page, bareUrl, svc);
  // The first lock request is slow: its answer comes after the next selections were made.
  let first = true;
  await page.route('**/cards/*/lock', async (r) => {
    if (first) { first = false; await new Promise((f) => setTimeout(f, 700)); }
    await r.continue();
  });
  await select(page, 0);
  await select(page, 1);
  await select(page, 2);
  await page.evaluate(() => Promise.all([window.__lockP]));
  expect((await state(page)).mine).toBe('c_trois');
  expect(await held(svc, me, pid)).toEqual([['c_trois', me.email]]);

  // An answer that comes once the project is no longer open is given back at once.
  first = true;
  await select(page, 0);
  await page.evaluate(() => { window.__mod.core.S.PROJ_FILE = 'cloud:p_autre'; });
  await settled(page);
  expect((await state(page)).mine).toBeNull();
  await expect.poll(() => held(svc, me, pid)).toEqual([]);
});

test('a viewer asks for no lock and renews none; re-selecting a card asks again without a release', async ({ page, bareUrl, svc }) => {
  await setup(page, bareUrl, svc);
  const sent = [];
  page.on('request', (r) => { if (/\/cards\//.test(r.url())) sent.push(r.url().replace(/^.*\/cards\//, '')); });
  await select(page, 0);
  await settled(page);
  await select(page, 0);
  await settled(page);
  expect(sent).toEqual(['c_un/lock', 'c_un/lock']);
  await page.evaluate(() => window.__mod.collab.setRole('viewer'));
  sent.length = 0;
  await select(page, 1);
  await settled(page);
  // Leaving card 1 gives it back; card 2 is not asked for.
  expect(sent).toEqual(['c_un/release']);
  expect((await state(page)).banner).toBe('👁 Lecture seule — rôle observateur');
});
