// The sync engine's side of the delta protocol in Chromium, with the service's answers
// scripted: what a push carries after an opening, what the page adopts from an answer
// (a co-writer's card at once, the open card without taking its writer's caret), a
// refused push told once and lastingly instead of the offline loop, and a conflict told
// with a way to the card's history, where the copy is marked.
import { createServer } from 'node:http';
import { readFileSync } from 'node:fs';
import { test as base, expect, DIST } from '../lib/fixtures.js';
import { moduleScript } from '../lib/modules.js';

const test = base.extend({
  // The page without its start-up script, served from loopback like the real page: a
  // page answered by a route may not reach a loopback server.
  bareUrl: [async ({}, use) => {
    const html = readFileSync(DIST, 'utf8').replace(/<script type="module">[\s\S]*?<\/script>/, '');
    const server = createServer((req, res) => { res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' }); res.end(html); });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    await use(`http://127.0.0.1:${server.address().port}/`);
    await new Promise((r) => server.close(r));
  }, { scope: 'worker' }],
});
const MODS = {
  sync: ['page/cloud/sync.js', 'page/cloud/engine.js', 'page/cloud/connect.js', 'page/cloud/owed.js', 'page/cloud/notices.js', 'page/cloud/push.js', 'page/cloud/projects.js'],
  core: ['page/core/index.js', 'page/core/kit.js', 'page/core/pile.js'], collab: 'page/collab/roles.js',
};
async function openWithModules(page, url) {
  await page.goto(url);
  await page.addScriptTag({ content: await moduleScript(MODS) });
}

test.use({ locale: 'fr-FR' });
test.describe.configure({ timeout: 60000 });

const API = 'http://127.0.0.1:9/api';
const CORS = { 'Access-Control-Allow-Origin': '*', 'Access-Control-Allow-Headers': 'Authorization, Content-Type, X-Vellora-Page', 'Access-Control-Allow-Methods': 'GET, PUT, POST, DELETE' };
const card = (id, t, full, o = {}) => ({ id, p: 'I', t, r: '', s: '[À DÉVELOPPER]', x: '', full, hist: [], notes: [], shared: false, ...o });

// A scripted service: `answers.put(body)` gives the PUT's [status, answer]; every request is recorded.
async function fake(page, project, answers) {
  const seen = [];
  await page.route((u) => u.href.startsWith(API + '/projects/p_1'), async (route) => {
    const rq = route.request();
    if (rq.method() === 'OPTIONS') return route.fulfill({ status: 204, headers: CORS });
    const path = new URL(rq.url()).pathname.replace(/^\/api/, '');
    const rec = { method: rq.method(), path, project: /^\/projects\/p_1(\/changes)?$/.test(path), page: (await rq.allHeaders())['x-vellora-page'], body: rq.postData() ? JSON.parse(rq.postData()) : null };
    seen.push(rec);
    let status = 200, json;
    if (rec.method === 'GET' && path === '/projects/p_1') json = { project };
    else if (rec.method === 'GET' && path === '/projects/p_1/changes') [status, json] = answers.changes ? answers.changes() : [200, { rev: 1, changes: {} }];
    else if (rec.method === 'PUT') [status, json] = answers.put(rec.body);
    // Locks, presence, members: not part of this script.
    else return route.fulfill({ status: 404, headers: CORS, contentType: 'application/json', body: '{"error":"absent"}' });
    return route.fulfill({ status, headers: CORS, contentType: 'application/json', body: JSON.stringify(json) });
  });
  await page.route((u) => u.href.startsWith(API) && !u.href.startsWith(API + '/projects/p_1'), (route) => route.abort());
  return seen;
}

async function open(page, pageUrl, project, answers) {
  await openWithModules(page, pageUrl);
  const seen = await fake(page, project, answers);
  await page.evaluate(async () => {
    const m = window.__mod;
    if (!document.getElementById('save')) document.body.prepend(Object.assign(document.createElement('span'), { id: 'save' }));
    m.core.initKit();
    m.core.pileInit();
    const S = m.core.S;
    S.CLOUD = true;
    S.TOKEN = 't';
    S.CLOUDPROJ = [{ id: 'p_1', nom: 'Roman', role: 'owner', type: 'livre' }];
    localStorage.setItem('zemq:user', 'a@b.test');
    window.__flashes = [];
    new MutationObserver(() => { const t = document.getElementById('save').textContent; if (t) window.__flashes.push(t); })
      .observe(document.getElementById('save'), { childList: true, characterData: true, subtree: true });
    await m.sync.cloudOpen('p_1');
  });
  await expect(page.locator('#list .card')).toHaveCount(project.json_data.length);
  return seen;
}

const edit = (page, i, field, value) => page.evaluate(([k, f, v]) => {
  const { core } = window.__mod;
  core.S.beats[k][f] = v;
  core.save();
}, [i, field, value]);
const push = (page) => page.evaluate(() => window.__mod.sync.syncPushCurrent());

test('after an opening a push carries only what changed, with the base values of its edited fields, from this page', async ({ page, bareUrl: pageUrl }) => {
  const project = { id: 'p_1', rev: 7, type: 'livre', json_data: [card('c_1', 'Un', '<p>un</p>'), card('c_2', 'Deux', '<p>deux</p>')], notes: [], meta: { author: 'A' } };
  const seen = await open(page, pageUrl, project, { put: () => [200, { ok: true, rev: 8, changes: {}, conflicts: [] }] });
  await edit(page, 1, 'full', '<p>deux et plus</p>');
  expect(await push(page)).toBe(true);
  const puts = seen.filter((r) => r.method === 'PUT');
  expect(puts.map((r) => r.body)).toEqual([{
    delta: 1, base: 7,
    changes: { json_data: { put: [{ ...card('c_2', 'Deux', '<p>deux et plus</p>'), _was: { full: '<p>deux</p>' } }] } },
  }]);
  // The page names itself the same way on every project request.
  expect(new Set(seen.filter((r) => r.project).map((r) => r.page)).size).toBe(1);
  expect(seen[0].page).toMatch(/^[0-9a-f-]{36}$/);
  // Acknowledged: nothing is sent again; a version taken alone goes as a version, not an edit.
  expect(await push(page)).toBe(true);
  await page.evaluate(() => { const { core } = window.__mod; core.S.sel = 0; core.histSnap(true); });
  await push(page);
  const last = seen.filter((r) => r.method === 'PUT').map((r) => r.body);
  expect(last).toHaveLength(2);
  expect(last[1].base).toBe(8);
  expect(last[1].changes.json_data.put.map((r) => [r.id, r._was, r.hist.length])).toEqual([['c_1', {}, 1]]);
});

test('the answer\'s changes reach a card not being typed in at once, and the open card without moving its writer\'s caret', async ({ page, bareUrl: pageUrl }) => {
  const project = { id: 'p_1', rev: 1, type: 'livre', json_data: [card('c_1', 'Un', '<p>Alpha.</p><p>Beta.</p>'), card('c_2', 'Deux', '<p>deux</p>')], notes: [] };
  let stored = null;
  await open(page, pageUrl, project, { put: () => [200, { ok: true, rev: 2, changes: stored, conflicts: [] }] });
  await page.locator('#list .card').nth(0).click();
  await page.locator('#e_full p').nth(1).click();
  await page.keyboard.press('End');
  await page.keyboard.type(' Gamma');
  // The service merged a co-writer's first paragraph, and holds their edit of the other card.
  stored = { json_data: { put: [
    card('c_1', 'Un', '<p>Alpha, revu.</p><p>Beta. Gamma</p>'), card('c_2', 'Deux', '<p>deux, par Bea</p>'),
  ] } };
  await push(page);
  await expect(page.locator('#e_full')).toHaveText('Alpha, revu.Beta. Gamma');
  await page.keyboard.type('!');
  await expect(page.locator('#e_full p').nth(1)).toHaveText('Beta. Gamma!');
  await expect(page.locator('#list .card').nth(1)).toContainText('3 mots');
});

test('a refused push says why once, lastingly, keeps the work, and never loops offline and back', async ({ page, bareUrl: pageUrl }) => {
  const project = { id: 'p_1', rev: 1, type: 'livre', json_data: [card('c_1', 'Un', '<p>un</p>')], notes: [] };
  let refuse = true;
  await open(page, pageUrl, project, {
    put: () => (refuse ? [413, { error: 'trop volumineux', code: 'too_large', detail: '64 Mio au plus' }] : [200, { ok: true, rev: 2, changes: {} }]),
  });
  await edit(page, 0, 't', 'Un gros');
  expect(await push(page)).toBe(false);
  expect(await push(page)).toBe(false);
  await expect(page.locator('#syncWarn')).toBeVisible();
  await expect(page.locator('#syncWarn')).toHaveText(/trop volumineux.*64 Mio au plus.*conservé sur cet ordinateur/);
  const st = await page.evaluate(() => ({
    online: window.__mod.sync.online, flashes: window.__flashes,
    owed: Object.keys(JSON.parse(localStorage.getItem('zemq:owed:a@b.test') || '{}')),
  }));
  expect(st.online).toBe(true);
  expect(st.flashes.filter((t) => /Hors-ligne|reconnecté/.test(t))).toEqual([]);
  expect(st.owed).toEqual(['p_1']);
  refuse = false;
  expect(await push(page)).toBe(true);
  await expect(page.locator('#syncWarn')).toBeHidden();
  expect(await page.evaluate(() => localStorage.getItem('zemq:owed:a@b.test'))).toBeNull();
});

test('a conflict is told lastingly with the card\'s name; its history shows the copy with its writer', async ({ page, bareUrl: pageUrl }) => {
  const project = { id: 'p_1', rev: 1, type: 'livre', json_data: [card('c_1', 'Scène', '<p>Il pleut.</p>')], notes: [] };
  const at = '2026-12-16T10:05:00.000Z';
  let told = false;
  await open(page, pageUrl, project, {
    // One push meets the conflict; any later one lands as sent.
    put: (b) => (told ? [200, { ok: true, rev: 4, changes: {} }] : (told = true) && [200, {
      ok: true, rev: 3,
      changes: { json_data: { put: [card('c_1', 'Scène', '<p>Le soleil.</p>', {
        hist: [{ ts: 1765879500000, full: b.changes.json_data.put[0].full, notes: [], t: 'Scène', x: 'Son résumé à elle', s: '[ÉCRIT]', conflict: { by: 'Ana', user_id: 'u_1', at } }],
      })] } },
      conflicts: [{ part: 'json_data', id: 'c_1', title: 'Scène', field: 'full', outcome: 'kept_stored', other: { by: 'Bea', at }, version_ts: 1765879500000 }],
    }]),
  });
  await page.locator('#list .card').nth(0).click();
  await page.locator('#e_full').click();
  await page.keyboard.press('End');
  await page.keyboard.type(' Elle écrit.');
  await push(page);
  await expect.poll(() => told).toBe(true);
  await expect(page.locator('#syncConflict')).toContainText('« Scène » avec Bea');
  await expect(page.locator('#syncConflict')).toContainText('le tien est dans l’historique');
  // The card shows what the service holds.
  await expect(page.locator('#e_full')).toHaveText('Le soleil.');
  await page.locator('#syncConflict .sync-hist').click();
  await expect(page.locator('.vcard.conflict .vc-conf')).toContainText('copie en conflit — Ana');
  await page.locator('.vcard.conflict').click();
  await expect(page.locator('#histRo')).toContainText('Il pleut. Elle');
  await expect(page.locator('.hv-conf')).toContainText('Ana');
  // The copy's summary and status are shown with it.
  await expect(page.locator('.hv-field')).toContainText(['Scène', '[ÉCRIT]', 'Son résumé à elle']);
  await page.locator('#syncConflict .sync-close').click();
  await expect(page.locator('#syncConflict')).toBeHidden();
});

test('another page\'s push is fetched on its event and adopted; this page\'s own event and an old revision fetch nothing', async ({ page, bareUrl: pageUrl }) => {
  const project = { id: 'p_1', rev: 4, type: 'livre', json_data: [card('c_1', 'Un', '<p>un</p>'), card('c_2', 'Deux', '<p>deux</p>')], notes: [] };
  let fetched = 0;
  const seen = await open(page, pageUrl, project, {
    put: () => [200, { ok: true, rev: 5, changes: {} }],
    changes: () => { fetched += 1; return [200, { rev: 6, changes: { json_data: { put: [card('c_3', 'Trois', '<p>trois</p>')], order: ['c_3', 'c_1', 'c_2'] }, meta: { put: { genre: 'Polar' } } } }]; },
  });
  const ev = (o) => page.evaluate((e) => window.__mod.sync.syncChanged(e), o);
  const me = await page.evaluate(() => window.__mod.sync.PAGE_ID);
  await ev({ project_id: 'p_1', rev: 9, page: me });
  await ev({ project_id: 'p_1', rev: 3, page: 'other' });
  await ev({ project_id: 'p_2', rev: 9, page: 'other' });
  await ev({ project_id: 'p_1', rev: 6, page: 'other' });
  await expect(page.locator('#list .card').first()).toContainText('Trois');
  await expect(page.locator('#list .card')).toHaveCount(3);
  expect(fetched).toBe(1);
  expect(seen.find((r) => r.path === '/projects/p_1/changes').page).toBe(me);
  expect(await page.evaluate(() => [window.__mod.core.S.PROJ_META.genre, window.__mod.sync.syncBaseRev()])).toEqual(['Polar', 6]);
  // Adopted into the base as well: nothing of it goes back.
  await edit(page, 2, 't', 'Deux bis');
  await push(page);
  const body = seen.filter((r) => r.method === 'PUT').at(-1).body;
  expect(body.changes).toEqual({ json_data: { put: [{ ...card('c_2', 'Deux bis', '<p>deux</p>'), _was: { t: 'Deux' } }] } });
});

test('an owed push too large for local storage is kept in IndexedDB instead', async ({ page, bareUrl: pageUrl }) => {
  test.setTimeout(120000);
  const project = { id: 'p_1', rev: 1, type: 'livre', json_data: [card('c_1', 'Un', '<p>un</p>')], notes: [] };
  await open(page, pageUrl, project, { put: () => [200, { ok: true, rev: 2, changes: {} }] });
  // The service out of reach (nothing listens at its address); a route would crawl through a body this large.
  await page.unrouteAll();
  // 600 cards of 25 versions, about 14 MB of text.
  await page.evaluate(() => {
    const { core } = window.__mod;
    const text = (k) => '<p>' + ('mot' + k + ' ').repeat(120) + '</p>';
    for (let k = 0; k < 600; k++) {
      core.S.beats.push(core.normCard({ id: 'n_' + k, t: 'N' + k, full: text(k), hist: Array.from({ length: 25 }, (_, v) => ({ ts: 1e12 + k * 100 + v, full: text(k + v), notes: [] })) }));
    }
    core.save();
  });
  expect(await push(page)).toBe(false);
  // Local storage refused it; the page's own answer for the write says once IndexedDB holds it.
  expect(await page.evaluate(() => window.__mod.core.lsOutcome('zemq:owed:a@b.test'))).toBe(true);
  expect(await page.evaluate(() => localStorage.getItem('zemq:owed:a@b.test'))).toBeNull();
});
