// The sync engine in Chromium with the service out of reach (the page's built-in
// address answers nothing): pushes wait for the last edit, a failed push stays
// owed and is kept on disk, the offline notice shows once per loss, skipped pushes
// owe nothing, a failed creation says so, and the first-project flight is shared.
import { test, expect, pauseClock } from '../lib/fixtures.js';
import { openWithModules } from '../lib/modules.js';

test.use({ locale: 'fr-FR' });
test.describe.configure({ timeout: 120000 });

async function openSync(page, pageUrl) {
  await openWithModules(page, pageUrl, {
    sync: ['page/cloud/sync.js', 'page/cloud/engine.js', 'page/cloud/connect.js', 'page/cloud/owed.js', 'page/cloud/notices.js', 'page/cloud/push.js', 'page/cloud/projects.js'], core: ['page/core/index.js', 'page/core/kit.js'], collab: 'page/collab/roles.js',
  });
  await page.evaluate(() => {
    const m = window.__mod;
    if (!document.getElementById('save')) {
      const s = document.createElement('span');
      s.id = 'save';
      document.body.prepend(s);
    }
    m.core.initKit();
    const S = m.core.S;
    S.CLOUD = true;
    S.PROJ_FILE = 'cloud:p_1';
    S.cloudReady = true;
    S.CLOUDPROJ = [{ id: 'p_1', nom: 'Un', role: 'owner', type: 'roman' }];
    S.beats = [m.core.normCard({ id: 'c_1', t: 'Chapitre 1', full: '<p>texte</p>' })];
    m.collab.setRole('owner');
    localStorage.setItem('zemq:user', 'a@b.test');
    window.__flashes = [];
    new MutationObserver(() => { const t = document.getElementById('save').textContent; if (t) window.__flashes.push(t); })
      .observe(document.getElementById('save'), { childList: true, characterData: true, subtree: true });
  });
}

// The pushes kept on disk for the signed-in address, by cloud id.
const owed = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('zemq:owed:a@b.test') || 'null'));

test('a push waits 1500 ms after the last change; when it fails it stays owed, kept on disk, with one offline notice', async ({ page, pageUrl }) => {
  // The page's delays run on its clock: 500 ms between changes however busy the machine.
  await page.clock.install();
  await openSync(page, pageUrl);
  await pauseClock(page);
  for (let i = 0; i < 3; i++) {
    await page.evaluate(() => window.__mod.sync.syncSchedule());
    await page.clock.runFor(500);
  }
  expect(await owed(page)).toBeNull();  // 500 ms after the last change: not yet
  await page.clock.runFor(1000);
  await page.clock.resume();
  await expect.poll(() => owed(page), { timeout: 5000 }).not.toBeNull();
  const all = await owed(page);
  expect(Object.keys(all)).toEqual(['p_1']);
  const kept = all.p_1;
  expect(kept.body.json_data.map((c) => c.id)).toEqual(['c_1']);
  expect(Object.keys(kept.body)).toEqual(['json_data', 'notes', 'montages', 'characters', 'objects', 'timeline', 'type', 'meta', 'editor_access']);
  expect(kept.body.type).toBe('roman');
  const st = await page.evaluate(async () => {
    const m = window.__mod.sync;
    const second = await m.syncPushCurrent();
    return { second, online: m.online, pending: m.syncPending, offline: window.__mod.core.S.offline };
  });
  expect(st).toEqual({ second: false, online: false, pending: true, offline: true });
  const notices = await page.evaluate(() => window.__flashes.filter((t) => t.startsWith('⚠ Hors-ligne')));
  expect(new Set(notices).size).toBe(1);
  // Back online: one notice, and the owed push is tried again (and fails again here).
  await page.evaluate(() => window.__mod.sync.goOnline());
  await expect.poll(() => page.evaluate(() => window.__flashes.includes('☁ reconnecté'))).toBe(true);
});

test('skipped pushes owe nothing: a viewer, a cloud project still loading, a publisher account, a local project', async ({ page, pageUrl }) => {
  await openSync(page, pageUrl);
  const cases = await page.evaluate(async () => {
    const { sync, core, collab } = window.__mod;
    const S = core.S;
    const out = {};
    const run = async (name, set, reset) => {
      set();
      out[name] = [await sync.syncPushCurrent(), localStorage.getItem('zemq:owed:a@b.test')];
      reset();
    };
    await run('viewer', () => collab.setRole('viewer'), () => collab.setRole('owner'));
    await run('loading', () => { S.cloudReady = false; }, () => { S.cloudReady = true; });
    await run('publisher', () => document.body.classList.add('editor-account'), () => document.body.classList.remove('editor-account'));
    await run('local', () => { S.PROJ_FILE = 'mon-projet.json'; }, () => { S.PROJ_FILE = 'cloud:p_1'; });
    await run('signed out', () => { S.CLOUD = false; }, () => { S.CLOUD = true; });
    return out;
  });
  for (const [name, [answer, kept]] of Object.entries(cases)) {
    expect(answer, name).toBe(true);
    expect(kept, name).toBeNull();
  }
});

test('a creation that fails answers false, says so, and leaves the open project open', async ({ page, pageUrl }) => {
  await openSync(page, pageUrl);
  const r = await page.evaluate(async () => {
    const { sync, core } = window.__mod;
    const ok = await sync.cloudNew('  ', '', true);
    return { ok, key: core.S.PROJ_FILE, ready: core.S.cloudReady, list: core.S.CLOUDPROJ.length };
  });
  expect(r).toEqual({ ok: false, key: 'cloud:p_1', ready: true, list: 1 });
  expect(await page.evaluate(() => window.__flashes)).toContain('création impossible (hors-ligne ?)');
});

test('callers during a first-project flight share it; the welcome mark is written before the creation is tried', async ({ page, pageUrl }) => {
  await openSync(page, pageUrl);
  const r = await page.evaluate(async () => {
    const { sync, core } = window.__mod;
    core.S.CLOUDPROJ = [];
    const a = sync.ensureFirstProject();
    const b = sync.ensureFirstProject();
    const same = a === b;
    await a;
    const c = sync.ensureFirstProject();
    const fresh = c !== a;
    await c;
    return { same, fresh, mark: localStorage.getItem('zemq:welcomed:a@b.test'), other: localStorage.getItem('zemq:welcomed:A@b.test') };
  });
  expect(r).toEqual({ same: true, fresh: true, mark: '1', other: null });
  expect(await page.evaluate(() => window.__flashes)).toContain('création impossible (hors-ligne ?)');
});

test('a project created but not opened answers false; a save on a project not loaded keeps nothing and says so', async ({ page, pageUrl }) => {
  await openSync(page, pageUrl);
  // The service takes the creation; the opening that follows finds no answer.
  await page.route('http://127.0.0.1:9/api/projects', (route) => (route.request().method() === 'POST'
    ? route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ project: { id: 'p_new' } }) })
    : route.abort()));
  await page.route('http://127.0.0.1:9/api/projects/p_new', (route) => route.abort());
  const r = await page.evaluate(async () => {
    const { sync, core } = window.__mod;
    const S = core.S;
    const ok = await sync.cloudNew('Importé', 'libre', true);
    const after = { ok, key: S.PROJ_FILE, ready: S.cloudReady, unloaded: document.body.classList.contains('cloud-unloaded') };
    window.__flashes.length = 0;
    const pending = sync.syncPending;
    core.save();
    return { ...after, owedBefore: pending, owedAfter: sync.syncPending };
  });
  expect(r).toEqual({ ok: false, key: 'cloud:p_new', ready: false, unloaded: true, owedBefore: false, owedAfter: false });
  await expect.poll(() => page.evaluate(() => window.__flashes)).toContain('⚠ projet non chargé — rien n’est enregistré');
});

test('connectivity: one failed ping is silent, the second goes offline with one notice; any answer, a 401 too, reconnects and sends what is owed', async ({ page, pageUrl }) => {
  await openSync(page, pageUrl);
  let answer = 'abort';
  const pings = [];
  // The ping asks the profile route under the remembered prefix ("/api/auth" when none).
  await page.route('http://127.0.0.1:9/api/api/auth/me', (route) => {
    pings.push(answer);
    return answer === 'abort' ? route.abort() : route.fulfill({
      status: 401, contentType: 'application/json', body: '{"error":"session expirée"}',
      headers: { 'Access-Control-Allow-Origin': '*', 'Access-Control-Allow-Headers': '*' },
    });
  });
  const puts = [];
  await page.route('http://127.0.0.1:9/api/projects/p_1', (route) => {
    puts.push(route.request().method());
    return route.fulfill({ status: 200, contentType: 'application/json', body: '{"ok":true,"updated_at":"2026-03-01T00:00:00.000Z"}' });
  });
  const step = () => page.evaluate(async () => {
    const { sync, core } = window.__mod;
    await sync.checkConnectivity();
    return { online: sync.online, ind: document.getElementById('cloudInd')?.className || '', signedIn: core.S.CLOUD };
  });
  await page.evaluate(() => {
    const ind = document.getElementById('cloudInd') || document.body.appendChild(Object.assign(document.createElement('span'), { id: 'cloudInd' }));
    ind.className = 'on';
    window.__mod.sync.syncSchedule(); // a push owed, sent on reconnection
  });
  expect(await step()).toEqual({ online: true, ind: 'warn', signedIn: true });
  expect(await page.evaluate(() => window.__flashes.filter((t) => t.startsWith('⚠ Hors-ligne')))).toEqual([]);
  expect(await step()).toEqual({ online: false, ind: 'off', signedIn: true });
  expect(await step()).toEqual({ online: false, ind: 'off', signedIn: true });
  expect(await page.evaluate(() => window.__flashes.filter((t) => t.startsWith('⚠ Hors-ligne')))).toHaveLength(1);
  answer = '401';
  expect(await step()).toEqual({ online: true, ind: 'on', signedIn: true });
  expect(await page.evaluate(() => window.__flashes)).toContain('☁ reconnecté');
  await expect.poll(() => puts).toEqual(['PUT']);
  // Landed, not only sent: an answer that comes after the offline event below reconnects.
  await expect.poll(() => page.evaluate(() => window.__mod.sync.syncPending)).toBe(false);
  expect(pings).toEqual(['abort', 'abort', 'abort', '401']);

  // The system's own report of no network: offline at once, without a ping.
  await page.evaluate(() => window.__mod.sync.installSyncHandlers());
  await page.evaluate(() => window.dispatchEvent(new Event('offline')));
  expect(await page.evaluate(() => window.__mod.sync.online)).toBe(false);
  expect(pings).toHaveLength(4);
  // A new sign-in starts connected with a fresh count: its first failed ping is silent again.
  answer = 'abort';
  await page.evaluate(() => { window.__mod.sync.syncStop(); });
  expect(await page.evaluate(() => window.__mod.sync.online)).toBe(true);
  expect(await step()).toEqual({ online: true, ind: 'warn', signedIn: true });
});
