// The sync engine's side of the delta protocol in Chromium, with the service's answers
// scripted: what a push carries after an opening, what the page adopts from an answer
// (a co-writer's card at once, the open card without taking its writer's caret), a
// refused push told once and lastingly instead of the offline loop, and a conflict told
// with a way to the card's history, where the copy is marked.
import { test, expect } from './fixtures.js';
import { openWithModules } from './lib/modules.js';

test.use({ locale: 'fr-FR' });
test.describe.configure({ timeout: 60000 });

const API = 'http://127.0.0.1:9/api';
const CORS = { 'Access-Control-Allow-Origin': '*', 'Access-Control-Allow-Headers': '*', 'Access-Control-Allow-Methods': '*' };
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
  await openWithModules(page, pageUrl, { sync: 'page/cloud/sync.js', core: 'page/core/index.js', collab: 'page/collab/index.js' });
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

test('after an opening a push carries only what changed, with the base values of its edited fields, from this page', async ({ page, pageUrl }) => {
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

test('the answer\'s changes reach a card not being typed in at once, and the open card without moving its writer\'s caret', async ({ page, pageUrl }) => {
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

test('a refused push says why once, lastingly, keeps the work, and never loops offline and back', async ({ page, pageUrl }) => {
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

test('a conflict is told lastingly with the card\'s name; its history shows the copy with its writer', async ({ page, pageUrl }) => {
  const project = { id: 'p_1', rev: 1, type: 'livre', json_data: [card('c_1', 'Scène', '<p>Il pleut.</p>')], notes: [] };
  const at = '2026-12-16T10:05:00.000Z';
  await open(page, pageUrl, project, {
    put: (b) => [200, {
      ok: true, rev: 3,
      changes: { json_data: { put: [card('c_1', 'Scène', '<p>Le soleil.</p>', {
        hist: [{ ts: 1765879500000, full: b.changes.json_data.put[0].full, notes: [], t: 'Scène', conflict: { by: 'Ana', user_id: 'u_1', at } }],
      })] } },
      conflicts: [{ part: 'json_data', id: 'c_1', title: 'Scène', field: 'full', outcome: 'kept_stored', other: { by: 'Bea', at }, version_ts: 1765879500000 }],
    }],
  });
  await page.locator('#list .card').nth(0).click();
  await page.locator('#e_full').click();
  await page.keyboard.press('End');
  await page.keyboard.type(' Elle écrit.');
  await push(page);
  await expect(page.locator('#syncConflict')).toContainText('« Scène » avec Bea');
  await expect(page.locator('#syncConflict')).toContainText('le tien est dans l’historique');
  // The card shows what the service holds.
  await expect(page.locator('#e_full')).toHaveText('Le soleil.');
  await page.locator('#syncConflict .sync-hist').click();
  await expect(page.locator('.vcard.conflict .vc-conf')).toContainText('copie en conflit — Ana');
  await page.locator('.vcard.conflict').click();
  await expect(page.locator('#histRo')).toContainText('Il pleut. Elle écrit.');
  await expect(page.locator('.hv-conf')).toContainText('Ana');
  await page.locator('#syncConflict .sync-close').click();
  await expect(page.locator('#syncConflict')).toBeHidden();
});
