// The save funnel and local storage in Chromium: what one save writes for each kind of
// project, the migration of the older layout, a full storage, an unreadable overlay,
// and the IndexedDB key-value store.
import { test, expect, skipWelcome, seed, flushSaves, aTask } from '../lib/fixtures.js';
import { openWithModules } from '../lib/modules.js';
import { build } from 'esbuild';
import { resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

test.use({ locale: 'fr-FR' });
test.beforeEach(skipWelcome);

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');


const ls = async (page) => (await flushSaves(page), page.evaluate(() => ({ ...localStorage })));
const card = (t) => ({ id: 'c_' + t, p: 'I', t, r: '', s: '[À DÉVELOPPER]', x: '', full: '', hist: [], notes: [], shared: false });

// Fills local storage to the last character it accepts.
const fillStorage = (page) => page.evaluate(() => {
  let n = 0;
  for (let size = 1 << 20; size >= 1; size >>= 1) {
    const chunk = 'x'.repeat(size);
    for (;;) {
      try { localStorage.setItem('fill:' + n, chunk); n++; } catch (_) { break; }
    }
  }
  return n;
});

test('a save of a local project writes its overlay and time, marks it dirty and says so', async ({ page, pageUrl }) => {
  await page.goto(pageUrl);
  await expect(page.locator('#list .card')).toHaveCount(1);
  const before = Date.now();
  await page.locator('.addcard').click();
  await expect(page.locator('#save')).toHaveText('enregistré ✓');
  const s = await ls(page);
  expect(JSON.parse(s['zemq:ovr:nouveau-projet.js']).map((c) => c.t)).toEqual(['Chapitre 1', 'Nouvelle cartouche']);
  expect(Number(s['zemq:uat:nouveau-projet.js'])).toBeGreaterThanOrEqual(before);
  await expect(page.locator('#projMenuBtn')).toHaveClass(/dirty/);
  // Compact JSON: no indentation.
  expect(s['zemq:ovr:nouveau-projet.js']).not.toContain('\n');
});

test('save writes nothing where it must not, and claims nothing it did not do', async ({ page, pageUrl }) => {
  await openWithModules(page, pageUrl, { st: 'page/core/storage.js', S: 'page/core/state.js' });
  const rows = await page.evaluate(() => {
    const { st, S: { S } } = window.__mod;
    const cases = [
      ['cloud key', { PROJ_FILE: 'cloud:7' }],
      ['read-only view', { PROJ_FILE: 'a.js', RO: true }],
      ['viewer', { PROJ_FILE: 'a.js', curRole: 'viewer' }],
      ['no project', { PROJ_FILE: null }],
      ['folder project', { PROJ_FILE: 'disk:a.vellora.json' }],
    ];
    return cases.map(([name, set]) => {
      localStorage.clear();
      Object.assign(S, { RO: false, curRole: 'owner', projDirty: false, beats: [{ t: 'x' }] }, set);
      document.getElementById('save').textContent = '';
      st.save();
      // The overlay is owed, not written, until the quiet spell ends or a flush.
      const owed = Object.keys(localStorage).length;
      st.projFlush();
      return [name, owed, Object.keys(localStorage).sort(), document.getElementById('save').textContent];
    });
  });
  expect(rows).toEqual([
    ['cloud key', 0, [], 'enregistré ✓'],
    ['read-only view', 0, [], ''],
    ['viewer', 0, [], ''],
    ['no project', 0, [], ''],
    ['folder project', 0, ['zemq:ovr:disk:a.vellora.json', 'zemq:uat:disk:a.vellora.json'], 'enregistré ✓'],
  ]);
});

test('the older layout moves into overlays once and overwrites nothing', async ({ page, pageUrl }) => {
  const old = [{ t: 'ancien' }];
  await seed(page, {
    zemq: old,
    'zemq:meta': { list: [{ id: 'a', name: 'Été 1' }, { id: 'b', name: '?!' }, { id: 'c', name: 'Déjà' }, { id: 'd', name: 'Vide' }] },
    'zemq:p:a': [{ t: 'été' }], 'zemq:p:b': [{ t: 'ponctuation' }], 'zemq:p:c': [{ t: 'perdu' }], 'zemq:p:d': [],
    'zemq:ovr:deja.js': [{ t: 'gardé' }],
  });
  await page.goto(pageUrl);
  // The default project opens on the migrated pile.
  await expect(page.locator('#list .ctitle')).toHaveText(['ancien']);
  const s = await ls(page);
  expect(s['zemq:migrated2']).toBe('1');
  expect(JSON.parse(s['zemq:ovr:nouveau-projet.js'])).toEqual(old);
  expect(JSON.parse(s['zemq:ovr:ete-1.js'])).toEqual([{ t: 'été' }]);
  expect(JSON.parse(s['zemq:ovr:projet.js'])).toEqual([{ t: 'ponctuation' }]);
  expect(JSON.parse(s['zemq:ovr:deja.js'])).toEqual([{ t: 'gardé' }]);
  expect(s['zemq:ovr:vide.js']).toBeUndefined();
  expect(s['zemq:idx']).toBeUndefined();
  expect(s.zemq).toBeDefined();

  // Once the flag is set nothing is copied again.
  await page.evaluate(() => { localStorage.removeItem('zemq:ovr:ete-1.js'); });
  await page.reload();
  await expect(page.locator('#list .card')).toHaveCount(1);
  expect((await ls(page))['zemq:ovr:ete-1.js']).toBeUndefined();
});

// The storage double: the real folder store, installed as the page installs it, with
// dsSchedule recorded.
async function bundleWithStoreSpy() {
  const real = resolve(root, 'page/store/disk.js');
  const spy = {
    name: 'store-spy',
    setup(b) {
      // The store's own files take it as './disk.js'.
      b.onResolve({ filter: /(^|\/)disk\.js$/ }, (a) => (a.namespace === 'spy' ? { path: real } : { path: real, namespace: 'spy' }));
      b.onLoad({ filter: /.*/, namespace: 'spy' }, () => ({
        contents: `export * from ${JSON.stringify(real)};\nexport function dsSchedule() { (window.__calls ||= []).push('dsSchedule'); }`,
        resolveDir: root,
      }));
    },
  };
  const r = await build({
    stdin: { contents: "export * as st from './page/core/storage.js'; export * as S from './page/core/state.js'; import { install } from './page/store/install.js'; install();", resolveDir: root },
    bundle: true, write: false, format: 'iife', globalName: '__mod', logLevel: 'error', plugins: [spy],
    define: { __API_BASE__: '"http://127.0.0.1:9/api"', __BUILD_STAMP__: '"test"' },
  });
  return r.outputFiles[0].text;
}

test('a pile local storage refuses is kept in IndexedDB and read back after a reload', async ({ page, pageUrl }) => {
  test.slow(); // filling the storage takes a few seconds
  await page.goto(pageUrl);
  await expect(page.locator('#list .card')).toHaveCount(1);
  // The pile was stored once; then the storage fills up and the pile outgrows it.
  await page.locator('.addcard').click();
  await flushSaves(page);
  await fillStorage(page);
  await page.locator('#e_t').fill('gardée hors du stockage local');
  // The write lands in IndexedDB under the overlay's own key; no warning.
  const kept = () => page.evaluate(() => new Promise((res) => {
    const rq = indexedDB.open('zemq-db', 1);
    rq.onsuccess = () => {
      const g = rq.result.transaction('kv').objectStore('kv').get('zemq:ovr:nouveau-projet.js');
      g.onsuccess = () => res(g.result ? JSON.parse(g.result.lsv).map((c) => c.t) : null);
    };
  }));
  await expect.poll(kept).toEqual(['Chapitre 1', 'gardée hors du stockage local']);
  await expect(page.locator('#storeWarn')).toBeHidden();
  await page.reload();
  await expect(page.locator('#list .ctitle')).toHaveText(['Chapitre 1', 'gardée hors du stockage local']);
  // Still kept there, and still written there, while local storage stays full.
  await page.locator('#list .card').nth(1).click();
  await page.locator('#e_t').fill('modifiée');
  await expect.poll(kept).toEqual(['Chapitre 1', 'modifiée']);
  await page.reload();
  await expect(page.locator('#list .ctitle')).toHaveText(['Chapitre 1', 'modifiée']);
});

test('a full local storage and a refusing IndexedDB are never reported as saved', async ({ page, pageUrl }) => {
  test.slow();
  // The disk itself is full: IndexedDB refuses every write too.
  await page.addInitScript(() => {
    IDBObjectStore.prototype.put = function () { throw new DOMException('plein', 'QuotaExceededError'); };
  });
  // The notice's time is run through on the page's clock, not waited.
  await page.clock.install();
  await page.goto(pageUrl);
  await expect(page.locator('#list .card')).toHaveCount(1);
  await fillStorage(page);
  await page.locator('.addcard').click();
  await expect(page.locator('#storeWarn')).toBeVisible();
  await expect(page.locator('#storeWarn')).toContainText('Exporte-le');
  await expect(page.locator('#save')).not.toHaveText('enregistré ✓');
  await expect(page.locator('#list .card')).toHaveCount(2);
  // It lasts past the notice's 2.2 s and through later refused saves.
  await page.locator('.addcard').click();
  await page.clock.runFor(2500);
  await aTask(page);
  await expect(page.locator('#storeWarn')).toBeVisible();
  await expect(page.locator('#save')).not.toHaveText('enregistré ✓');
  // Room again: the next save stores the whole pile and the warning goes.
  await page.evaluate(() => { for (const k of Object.keys(localStorage)) if (k.startsWith('fill:')) localStorage.removeItem(k); });
  await page.locator('.addcard').click();
  await expect(page.locator('#save')).toHaveText('enregistré ✓');
  await expect(page.locator('#storeWarn')).toBeHidden();
  await expect.poll(async () => JSON.parse((await ls(page))['zemq:ovr:nouveau-projet.js'] || '[]').length).toBe(4);
});

test('a value waiting on IndexedDB is reported saved only once IndexedDB has kept it', async ({ page, pageUrl }) => {
  test.slow();
  // The overlay's quiet spell is run through on the page's clock, not waited.
  await page.clock.install();
  await page.goto(pageUrl);
  // A card asked for before the load ends waits for it: the overlay must hold it first.
  await expect(page.locator('#list .card')).toHaveCount(1);
  await page.locator('.addcard').click();
  await expect(page.locator('#list .card')).toHaveCount(2);
  await flushSaves(page);
  await fillStorage(page);
  // A transaction of our own on the store holds every later write back until released.
  await page.evaluate(() => new Promise((started) => {
    window.__hold = true;
    const rq = indexedDB.open('zemq-db', 1);
    rq.onupgradeneeded = () => rq.result.createObjectStore('kv');
    rq.onsuccess = () => {
      const st = rq.result.transaction('kv', 'readwrite').objectStore('kv');
      const spin = () => { if (window.__hold) st.get('x').onsuccess = spin; };
      spin();
      started();
    };
  }));
  // Every text the save state shows while IndexedDB has not answered.
  await page.evaluate(() => {
    const el = document.getElementById('save');
    window.__shown = [];
    new MutationObserver(() => window.__hold && window.__shown.push(el.textContent)).observe(el, { childList: true, characterData: true, subtree: true });
  });
  await page.locator('.addcard').click();
  // Past the quiet spell: the write is made by now, and waits on IndexedDB.
  await page.clock.runFor(1500);
  await aTask(page);
  expect(await page.evaluate(() => window.__shown)).not.toContain('enregistré ✓');
  await expect(page.locator('#storeWarn')).toBeHidden();
  await page.evaluate(() => { window.__hold = false; });
  await expect(page.locator('#save')).toHaveText('enregistré ✓');
  await page.reload();
  await expect(page.locator('#list .card')).toHaveCount(3);
});

test('when IndexedDB refuses too, the copy local storage held last is still there after a reload', async ({ page, pageUrl }) => {
  test.slow();
  await page.addInitScript(() => {
    IDBObjectStore.prototype.put = function () { throw new DOMException('plein', 'QuotaExceededError'); };
  });
  await page.goto(pageUrl);
  // A card asked for before the load ends waits for it: the overlay must hold it first.
  await expect(page.locator('#list .card')).toHaveCount(1);
  await page.locator('.addcard').click();
  await expect(page.locator('#list .card')).toHaveCount(2);
  await flushSaves(page);
  // Full to the last character: not even the IndexedDB mark fits.
  await fillStorage(page);
  await page.locator('#e_t').fill('un titre plus long que celui que le stockage garde');
  await expect(page.locator('#storeWarn')).toBeVisible();
  await page.reload();
  await expect(page.locator('#list .ctitle')).toHaveText(['Chapitre 1', 'Nouvelle cartouche']);
});

test('with storage full the folder write is still scheduled', async ({ page, pageUrl }) => {
  await openWithModules(page, pageUrl, {});
  await page.addScriptTag({ content: await bundleWithStoreSpy() });
  await page.evaluate(() => localStorage.setItem('zemq:ovr:a.js', '[]'));
  await fillStorage(page);
  const r = await page.evaluate(() => {
    const { st, S: { S } } = window.__mod;
    Object.assign(S, { PROJ_FILE: 'a.js', beats: [{ t: 'x'.repeat(1000) }] });
    st.save();
    st.projFlush();
    return { calls: window.__calls, back: JSON.parse(st.lsRaw('zemq:ovr:a.js'))[0].t.length, full: st.storeFull() };
  });
  expect(r).toEqual({ calls: ['dsSchedule'], back: 1000, full: false });
});

test('an unreadable overlay is moved aside, never overwritten, and the writer is told', async ({ page, pageUrl }) => {
  const broken = '[{"t":"Mon chapitre","full":"<p>beaucoup de texte';
  await seed(page, { 'zemq:idx': [{ name: 'Roman', file: 'roman.js' }], 'zemq:cur': 'roman.js', 'zemq:ovr:roman.js': broken });
  const alerts = [];
  page.on('dialog', (d) => { alerts.push(d.message()); d.dismiss(); });
  await page.goto(pageUrl);
  await expect(page.locator('#list .ctitle')).toHaveText(['Nouvelle cartouche']);
  await page.locator('.addcard').click();
  await expect(page.locator('#save')).toHaveText('enregistré ✓');
  const s = await ls(page);
  const aside = Object.keys(s).filter((k) => k.startsWith('zemq:aside:'));
  expect(aside).toHaveLength(1);
  expect(aside[0]).toMatch(/^zemq:aside:\d+:zemq:ovr:roman\.js$/);
  expect(s[aside[0]]).toBe(broken);
  expect(JSON.parse(s['zemq:ovr:roman.js']).map((c) => c.t)).toEqual(['Nouvelle cartouche', 'Nouvelle cartouche']);
  expect(alerts).toHaveLength(1);
  expect(alerts[0]).toContain(aside[0]);
});

test('lsGet, slug and the key-value store', async ({ page, pageUrl }) => {
  await openWithModules(page, pageUrl, { st: 'page/core/storage.js', lf: 'page/core/linkedfile.js', S: 'page/core/state.js' });
  const r = await page.evaluate(async () => {
    const { st, lf, S: { S } } = window.__mod;
    localStorage.setItem('k:bad', '{nope');
    localStorage.setItem('k:ok', '[1]');
    const slugs = ['Été 1', '?!', '', 'Mon  Roman — II', 'ﬁn', 'ÀÇÏ-ôü'].map(st.slug);
    const same = st.idb() === st.idb();
    const [a, b] = await Promise.all([st.idb(), st.idb()]);
    await st.idbSet('x', { n: 1 });
    const got = await st.idbGet('x');
    const none = await st.idbGet('never');
    S.fileHandle = {};
    await lf.unlink();
    return {
      ls: [st.lsGet('k:bad'), st.lsGet('k:ok'), st.lsGet('k:none')],
      slugs, same, sameDb: a === b, got, none, handle: await st.idbGet('handle'), fh: S.fileHandle,
      stores: [...a.objectStoreNames], version: a.version, name: a.name,
    };
  });
  expect(r).toEqual({
    ls: [null, [1], null],
    slugs: ['ete-1', 'projet', 'projet', 'mon-roman-ii', 'fin', 'aci-ou'],
    same: true, sameDb: true, got: { n: 1 }, none: undefined, handle: null, fh: null,
    stores: ['kv'], version: 1, name: 'zemq-db',
  });
});
