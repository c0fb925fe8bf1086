// The folder store in Chromium, through the built page, with a double of the host's
// bridge: an in-memory folder tree that survives reloads of the tab (session storage),
// a folder picker that answers what the test sets, and a log of every call.
import { test, expect, aTask } from '../lib/fixtures.js';
import { openWithModules } from '../lib/modules.js';
import { withBridge as _withBridge, fsState } from '../lib/bridge.js';

test.use({ locale: 'fr-FR' });

const HOME = '/home/ecrivain';
const DIR = HOME + '/Projets';
const at = (daysAgo) => new Date(Date.now() - daysAgo * 86400e3).toISOString();
const doc = (o) => JSON.stringify({ schema: 1, id: null, nom: 'X', type: 'libre', json_data: [], notes: [], montages: [],
  characters: [], objects: [], timeline: [], meta: {}, editor_access: [], updated_at: at(1), ...o }, null, 2);
const withBridge = (page, o = {}) => _withBridge(page, { dirs: [DIR], pick: DIR, ...o });
const card = (t) => ({ id: 'c_' + t, p: 'I', t, r: '', s: '[À DÉVELOPPER]', x: '', full: '', hist: [], notes: [], shared: false });

const writes = async (page) => (await fsState(page)).log.filter((l) => l[0] === 'write').map((l) => l[1]);
const fileDoc = async (page, name) => JSON.parse((await fsState(page)).files[DIR + '/' + name]);
const rows = (page) => page.locator('#dsPicker .dsp-item');

// Notices last two seconds and a later one replaces them: each one shown is kept here,
// however slow the machine.
const recordNotices = (page) => page.addInitScript(() => {
  window.__notices = [];
  document.addEventListener('DOMContentLoaded', () => {
    const s = document.getElementById('save');
    new MutationObserver(() => { if (s.textContent && window.__notices.at(-1) !== s.textContent) window.__notices.push(s.textContent); })
      .observe(s, { childList: true, characterData: true, subtree: true });
  });
});

// Types into the first card's text as a writer would.
async function typeInFirstCard(page, text) {
  await page.locator('#list .card').first().click();
  await page.locator('#e_full').click();
  await page.keyboard.type(text);
}

test('first launch: the welcome, its texts, "Plus tard" remembered; "📂 Projets" then asks for the folder', async ({ page, pageUrl, pageErrors }) => {
  const logs = [];
  page.on('console', (m) => logs.push(m.text()));
  await withBridge(page, { pick: null });
  await page.goto(pageUrl);
  const wel = page.locator('#dsWelcome');
  await expect(wel).toBeVisible();
  await expect(wel.locator('.ds-title')).toHaveText('Vellora — version bureau');
  await expect(wel.locator('p')).toHaveText('Tes textes sont stockés en local, chez toi — tu n’es prisonnier d’aucun cloud. '
    + 'Choisis le dossier où Vellora enregistrera tes projets (un fichier .vellora.json par projet, que tu peux sauvegarder ou déplacer librement).');
  await expect(wel.locator('p b')).toHaveText('en local, chez toi');
  await expect(wel.locator('p code')).toHaveText('.vellora.json');
  await expect(page.locator('#dsWelPick')).toHaveText('📁 Choisir mon dossier');
  await expect(page.locator('#dsWelLater')).toHaveText('Plus tard');
  expect(await wel.evaluate((el) => getComputedStyle(el).zIndex)).toBe('4000');
  await expect(page.locator('#dsTestBar')).toBeVisible();
  expect(await page.locator('#dsTestBar').evaluate((el) => getComputedStyle(el).zIndex)).toBe('3000');
  expect(logs).toContain('[store] moteur disque : pont natif de l’hôte (persistant)');

  // A cancelled pick keeps the welcome and the question open.
  await page.locator('#dsWelPick').click();
  await expect.poll(async () => (await fsState(page)).log.filter((l) => l[0] === 'open').length).toBe(1);
  await expect(wel).toBeVisible();
  expect(await page.evaluate(() => localStorage.getItem('zemq:dsWelcomed'))).toBeNull();

  await page.locator('#dsWelLater').click();
  await expect(wel).toHaveCount(0);
  expect(await page.evaluate(() => localStorage.getItem('zemq:dsWelcomed'))).toBe('1');

  // On the page's clock, the folder write's delay is run through rather than waited.
  await page.clock.install();
  await page.reload();
  await expect(page.locator('#list .card')).toHaveCount(1);
  // The store has started again (its engine line is its first step) and taken its decision.
  await expect.poll(() => logs.filter((l) => l.startsWith('[store] moteur disque')).length).toBe(2);
  await aTask(page);
  await expect(wel).toHaveCount(0);
  // No folder linked: editing writes nothing, and the browser asks for a folder first.
  await typeInFirstCard(page, 'abc');
  await page.clock.runFor(1300);
  await aTask(page);
  expect(await writes(page)).toEqual([]);
  await page.locator('#localProjBtn').click();
  await expect.poll(async () => (await fsState(page)).log.filter((l) => l[0] === 'open').map((l) => l[1]))
    .toEqual([{ directory: true, multiple: false, title: 'Dossier de mes projets Vellora' }, { directory: true, multiple: false, title: 'Dossier de mes projets Vellora' }]);
  await expect(page.locator('#dsPicker')).toHaveCount(0);
  expect(pageErrors).toEqual([]);
});

test('choosing the folder in the welcome links it and the next start relinks it silently', async ({ page, pageUrl }) => {
  await withBridge(page, { files: { [DIR + '/a.vellora.json']: doc({ nom: 'Alpha' }) } });
  await recordNotices(page);
  await page.goto(pageUrl);
  // Picked once the load has ended: the project it opens is the one leaving mirrors.
  await expect(page.locator('#list .card')).toHaveCount(1);
  await page.locator('#dsWelPick').click();
  await expect(page.locator('#dsWelcome')).toHaveCount(0);
  await expect.poll(() => page.evaluate(() => window.__notices)).toContain('📁 dossier lié : ' + DIR);
  expect(await page.evaluate(() => [localStorage.getItem('zemq:folderpath'), localStorage.getItem('zemq:dsWelcomed')])).toEqual([DIR, '1']);

  await page.evaluate(() => { window.__fs.pick = '/ailleurs'; window.__fsKeep(); });
  // Leaving the page mirrored the open project into the folder it just linked.
  await page.reload();
  await page.locator('#localProjBtn').click();
  await expect(rows(page)).toHaveText(['Nouveau projet', 'Alpha']);
  expect((await fsState(page)).log.filter((l) => l[0] === 'open')).toHaveLength(1);
});

test('a remembered folder that is gone or refused is not linked, and its path stays', async ({ page, pageUrl }) => {
  const logs = [];
  page.on('console', (m) => logs.push(m.type() + ' ' + m.text()));
  await withBridge(page, { dirs: [], storage: { 'zemq:folderpath': '/media/cle/Projets', 'zemq:dsWelcomed': '1' } });
  await page.addInitScript(() => {
    const ex = window.__BRIDGE__.fs.exists;
    window.__BRIDGE__.fs.exists = (p) => (p.startsWith('/media/') ? Promise.reject('forbidden path: ' + p) : ex(p));
  });
  await page.goto(pageUrl);
  await expect.poll(() => logs.some((l) => l.startsWith('warning dsReconnect(natif)'))).toBe(true);
  await expect(page.locator('#dsWelcome')).toHaveCount(0);
  expect(await page.evaluate(() => localStorage.getItem('zemq:folderpath'))).toBe('/media/cle/Projets');
  await page.locator('#localProjBtn').click();
  await expect.poll(async () => (await fsState(page)).log.filter((l) => l[0] === 'open').length).toBe(1);
});

test('the browser: newest first, undated last, only project files; empty folder; its controls', async ({ page, pageUrl }) => {
  await withBridge(page, {
    dirs: [DIR, DIR + '/x.vellora.json', HOME + '/Vide'],
    files: {
      [DIR + '/a.vellora.json']: doc({ nom: 'Semaine dernière', updated_at: at(7) }),
      [DIR + '/b.vellora.json']: doc({ nom: 'Hier', updated_at: at(1) }),
      [DIR + '/c.vellora.json']: doc({ nom: 'Sans date', updated_at: undefined }),
      [DIR + '/Notes.VELLORA.JSON']: doc({ nom: '', updated_at: at(3) }),
      [DIR + '/x.json']: doc({ nom: 'Pas un projet' }),
      [DIR + '/casse.vellora.json']: '{ "nom": "Cassé", ',
    },
    storage: { 'zemq:folderpath': DIR, 'zemq:dsWelcomed': '1' },
  });
  await page.goto(pageUrl);
  await expect(page.locator('#list .card')).toHaveCount(1);
  await page.locator('#localProjBtn').click();
  await expect(page.locator('#dsPicker .ds-title')).toHaveText('📂 Mes projets (local)');
  await expect(rows(page)).toHaveText(['Hier', 'Notes.VELLORA.JSON', 'Semaine dernière', 'Sans date']);
  expect(await rows(page).evaluateAll((els) => els.map((e) => e.dataset.file)))
    .toEqual(['b.vellora.json', 'Notes.VELLORA.JSON', 'a.vellora.json', 'c.vellora.json']);
  await expect(page.locator('#dspNew')).toHaveText('＋ Nouveau projet');
  await expect(page.locator('#dspClose')).toHaveText('Fermer');
  expect(await page.locator('#dsPicker').evaluate((el) => getComputedStyle(el).zIndex)).toBe('4000');

  // Neither the backdrop nor Escape closes it; a cancelled name keeps it open.
  await page.mouse.click(5, 5);
  await page.keyboard.press('Escape');
  await expect(page.locator('#dsPicker')).toHaveCount(1);
  await page.locator('#dspNew').click();
  await expect(page.locator('#promptMsg')).toHaveText('Nom du projet :');
  await page.locator('#promptCancel').click();
  await expect(page.locator('#dsPicker')).toHaveCount(1);
  await page.locator('#dspClose').click();
  await expect(page.locator('#dsPicker')).toHaveCount(0);

  // A row opens its project.
  await page.locator('#localProjBtn').click();
  await rows(page).filter({ hasText: 'Hier' }).click();
  await expect(page.locator('#dsPicker')).toHaveCount(0);
  await expect(page.locator('#save')).toHaveText('📂 Hier chargé');
  await expect(page).toHaveTitle('Hier — Vellora');
  expect(await page.evaluate(() => localStorage.getItem('zemq:cur'))).toBe('disk:b.vellora.json');

  // An empty folder says so and still offers the creation.
  await page.evaluate(() => { localStorage.setItem('zemq:folderpath', '/home/ecrivain/Vide'); });
  await page.reload();
  await expect(page.locator('#list .card')).toHaveCount(1);
  await page.locator('#localProjBtn').click();
  await expect(page.locator('#dsPicker .ds-empty')).toHaveText('Aucun projet dans ce dossier.');
  await expect(page.locator('#dspNew')).toBeVisible();
});

test('creating projects in the folder never replaces a file: "Mon roman" twice, an empty name', async ({ page, pageUrl }) => {
  await withBridge(page, { storage: { 'zemq:folderpath': DIR, 'zemq:dsWelcomed': '1' } });
  await page.goto(pageUrl);
  await expect(page.locator('#list .card')).toHaveCount(1);
  for (const name of ['Mon roman', '  Mon roman ', '   ']) {
    await page.locator('#localProjBtn').click();
    await page.locator('#dspNew').click();
    await page.locator('#promptInput').fill(name);
    await page.locator('#promptOk').click();
    await expect(page.locator('#dsPicker')).toHaveCount(0);
    await expect(page.locator('#save')).toHaveText('projet créé : ' + (name.trim() || 'Nouveau projet'));
  }
  expect(await writes(page)).toEqual([DIR + '/mon-roman.vellora.json', DIR + '/mon-roman-2.vellora.json', DIR + '/nouveau-projet.vellora.json']);
  const d = await fileDoc(page, 'nouveau-projet.vellora.json');
  expect(d).toMatchObject({ schema: 1, id: null, nom: 'Nouveau projet', type: 'libre', json_data: [] });
  await expect(page.locator('#list .card')).toHaveCount(0);
  await expect(page.locator('#projTitle')).toHaveText('Nouveau projet');
  expect(await page.evaluate(() => localStorage.getItem('zemq:cur'))).toBe('disk:nouveau-projet.vellora.json');
  await page.locator('#localProjBtn').click();
  await expect(rows(page)).toHaveCount(3);
});

test('a folder project is written back to its own file with its work type and cloud id', async ({ page, pageUrl }) => {
  await withBridge(page, {
    files: { [DIR + '/scene.vellora.json']: doc({ nom: 'La Scène', id: 'c42', type: 'poesie', json_data: [card('INT. NUIT')],
      characters: [{ id: 'chabc1234', name: 'Léa' }], meta: { author: 'Moi' }, notes: [{ x: 'n', ts: 1 }] }) },
    storage: { 'zemq:folderpath': DIR, 'zemq:dsWelcomed': '1' },
  });
  await page.goto(pageUrl);
  await page.locator('#localProjBtn').click();
  await rows(page).first().click();
  await expect(page.locator('#list .card')).toHaveCount(1);
  await typeInFirstCard(page, 'Il pleut.');
  await expect.poll(() => writes(page), { timeout: 5000 }).toEqual([DIR + '/scene.vellora.json']);
  const d = await fileDoc(page, 'scene.vellora.json');
  expect(Object.keys(d)).toEqual(['schema', 'id', 'nom', 'type', 'json_data', 'notes', 'montages', 'characters', 'objects',
    'timeline', 'meta', 'editor_access', 'updated_at', 'cloud_updated_at']);
  expect(d).toMatchObject({ id: 'c42', nom: 'La Scène', type: 'poesie', meta: { author: 'Moi' }, notes: [{ x: 'n', ts: 1 }] });
  expect(d.characters[0]).toMatchObject({ id: 'chabc1234', name: 'Léa' });
  expect(d.json_data[0].full).toContain('Il pleut.');
});

test('a mirror never replaces another project\'s file, and keeps to the name it took', async ({ page, pageUrl }) => {
  const other = doc({ nom: 'Mon roman', updated_at: at(2), json_data: [card('Autre')] });
  await withBridge(page, {
    files: { [DIR + '/mon-roman.vellora.json']: other },
    storage: {
      'zemq:folderpath': DIR, 'zemq:dsWelcomed': '1', 'zemq:idx': [{ name: 'Mon roman', file: 'mon-roman.js' }],
      'zemq:cur': 'mon-roman.js', 'zemq:ovr:mon-roman.js': [card('Mien')],
    },
  });
  await page.goto(pageUrl);
  await typeInFirstCard(page, 'un');
  await expect.poll(() => writes(page), { timeout: 5000 }).toEqual([DIR + '/mon-roman-2.vellora.json']);
  await page.keyboard.type(' deux');
  await expect.poll(() => writes(page), { timeout: 5000 }).toHaveLength(2);
  expect((await writes(page))[1]).toBe(DIR + '/mon-roman-2.vellora.json');
  // Next start: the file it wrote is still its own; the other project's file is untouched.
  await page.reload();
  const before = (await writes(page)).length;
  await typeInFirstCard(page, ' trois');
  await expect.poll(async () => (await writes(page)).length, { timeout: 5000 }).toBe(before + 1);
  expect(new Set(await writes(page))).toEqual(new Set([DIR + '/mon-roman-2.vellora.json']));
  expect((await fsState(page)).files[DIR + '/mon-roman.vellora.json']).toBe(other);
  expect((await fileDoc(page, 'mon-roman-2.vellora.json')).json_data.map((c) => c.t)).toEqual(['Mien']);
});

test('a failed background write only warns, and the next save writes the whole project', async ({ page, pageUrl }) => {
  const warnings = [];
  page.on('console', (m) => { if (m.type() === 'warning') warnings.push(m.text()); });
  await withBridge(page, { storage: { 'zemq:folderpath': DIR, 'zemq:dsWelcomed': '1' } });
  await page.addInitScript(() => { window.__fs.failWrites = 1; window.__fsKeep(); });
  await page.goto(pageUrl);
  await typeInFirstCard(page, 'perdu ?');
  await expect.poll(() => warnings.filter((w) => w.startsWith('dsSaveCurrent')).length, { timeout: 5000 }).toBe(1);
  expect(await writes(page)).toEqual([]);
  await expect(page.locator('#save')).not.toHaveText(/Écriture échouée/);
  await page.keyboard.type(' non');
  await expect.poll(() => writes(page), { timeout: 5000 }).toEqual([DIR + '/nouveau-projet.vellora.json']);
  expect((await fileDoc(page, 'nouveau-projet.vellora.json')).json_data[0].full).toContain('perdu ? non');
});

test('an unreadable project file is reported and left alone; the open project stays', async ({ page, pageUrl }) => {
  const bad = doc({ nom: 'Texte', json_data: 'pas une liste' });
  await withBridge(page, {
    files: { [DIR + '/texte.vellora.json']: bad },
    storage: { 'zemq:folderpath': DIR, 'zemq:dsWelcomed': '1' },
  });
  const alerts = [];
  page.on('dialog', (d) => { alerts.push(d.message()); d.dismiss(); });
  await page.goto(pageUrl);
  await expect(page.locator('#list .card')).toHaveCount(1);
  await page.locator('#localProjBtn').click();
  await rows(page).first().click();
  await expect.poll(() => alerts).toEqual(['Lecture échouée : json_data n’est pas une liste']);
  await expect(page).toHaveTitle('Nouveau projet — Vellora');
  expect(await page.evaluate(() => localStorage.getItem('zemq:cur'))).toBe('nouveau-projet.js');
  await typeInFirstCard(page, 'x');
  await expect.poll(() => writes(page), { timeout: 5000 }).toEqual([DIR + '/nouveau-projet.vellora.json']);
  expect((await fsState(page)).files[DIR + '/texte.vellora.json']).toBe(bad);
});

test('the test bar: explicit write, listing count, no-folder message', async ({ page, pageUrl }) => {
  await withBridge(page, { files: { [DIR + '/a.vellora.json']: doc({}), [DIR + '/b.vellora.json']: doc({}) },
    storage: { 'zemq:dsWelcomed': '1' } });
  await page.goto(pageUrl);
  await expect(page.locator('#list .card')).toHaveCount(1);
  const bar = page.locator('#dsTestBar button');
  await expect(bar).toHaveText(['📁 Dossier', '💾 Enregistrer', '📂 Liste']);
  await bar.nth(1).click();
  await expect(page.locator('#save')).toHaveText('aucun dossier lié');
  await bar.nth(0).click();
  await expect(page.locator('#save')).toHaveText('📁 dossier lié : ' + DIR);
  await bar.nth(1).click();
  await expect(page.locator('#save')).toHaveText('💾 nouveau-projet.vellora.json ✓');
  await bar.nth(2).click();
  await expect(page.locator('#save')).toHaveText('3 fichier(s) .vellora.json');
});

test('outside the host: no welcome, and the browser\'s directory picker serves the folder', async ({ page, pageUrl }) => {
  const logs = [];
  page.on('console', (m) => logs.push(m.text()));
  // A directory handle double: granted read-write, files held as texts.
  await page.addInitScript(() => {
    const files = new Map([['ancien.vellora.json', JSON.stringify({ nom: 'Ancien', updated_at: '2026-01-02T00:00:00.000Z' })], ['note.txt', 'x']]);
    window.__dirFiles = files;
    const fileHandle = (name) => ({
      kind: 'file', name,
      getFile: async () => ({ text: async () => files.get(name), lastModified: 42 }),
      createWritable: async () => { let buf = ''; return { write: async (t) => { buf += t; }, close: async () => { files.set(name, buf); } }; },
    });
    const dir = {
      kind: 'directory', name: 'MesProjets',
      requestPermission: async () => 'granted', queryPermission: async () => 'granted',
      async *entries() { for (const n of files.keys()) yield [n, fileHandle(n)]; },
      getFileHandle: async (name, o) => {
        if (!files.has(name)) { if (!(o && o.create)) throw new DOMException('absent', 'NotFoundError'); files.set(name, ''); }
        return fileHandle(name);
      },
    };
    window.showDirectoryPicker = async () => dir;
  });
  await page.goto(pageUrl);
  await expect(page.locator('#list .card')).toHaveCount(1);
  await expect.poll(() => logs).toContain('[store] moteur disque : File System Access API (repli)');
  await expect(page.locator('#dsWelcome')).toHaveCount(0);
  await page.locator('#localProjBtn').click();
  await expect(page.locator('#save')).toHaveText('📁 dossier lié : MesProjets');
  await expect(rows(page)).toHaveText(['Ancien']);
  await page.locator('#dspNew').click();
  await page.locator('#promptInput').fill('Ancien');
  await page.locator('#promptOk').click();
  await expect(page.locator('#save')).toHaveText('projet créé : Ancien');
  const made = await page.evaluate(() => JSON.parse(window.__dirFiles.get('ancien-2.vellora.json')));
  expect(made).toMatchObject({ schema: 1, nom: 'Ancien', json_data: [] });
});

// A scripted service for the launch rule, answering as the real one does: a project's
// GET gives it whole and remembers what this page was served; a PUT merges and says so.
const API = 'http://127.0.0.1:9/api';
const CORS = { 'Access-Control-Allow-Origin': '*', 'Access-Control-Allow-Headers': 'Authorization, Content-Type, X-Vellora-Page', 'Access-Control-Allow-Methods': 'GET, PUT, POST, DELETE' };
async function cloudScript(page, projects) {
  const seen = [];
  await page.route((u) => u.href.startsWith(API + '/'), async (route) => {
    const rq = route.request();
    if (rq.method() === 'OPTIONS') return route.fulfill({ status: 204, headers: CORS });
    const path = new URL(rq.url()).pathname.replace(/^\/api/, '');
    const id = (path.match(/^\/projects\/([^/]+)$/) || [])[1];
    // Locks, presence, notifications: not part of this script.
    if (!id || !projects[id]) return route.fulfill({ status: 404, headers: CORS, contentType: 'application/json', body: '{"error":"absent"}' });
    const p = projects[id];
    seen.push({ method: rq.method(), id, page: (await rq.allHeaders())['x-vellora-page'], body: rq.postData() ? JSON.parse(rq.postData()) : null });
    const json = rq.method() === 'GET'
      ? { project: { id, type: 'libre', notes: [], montages: [], characters: [], objects: [], timeline: [], meta: {}, editor_access: [],
        share_all: false, catalogue: true, owner_id: 'u_1', role: 'owner', created_at: p.updated_at, rev: 3, ...p } }
      : { ok: true, id, updated_at: '2026-03-02T10:00:00.000Z', rev: 4, changes: {}, conflicts: [] };
    return route.fulfill({ status: 200, headers: CORS, contentType: 'application/json', body: JSON.stringify(json) });
  });
  return seen;
}

test('launch: a strictly newer folder copy opens under the cloud key with its content; otherwise the cloud copy', async ({ page, pageUrl }) => {
  const T = '2026-03-01T09:41:07.215Z';
  await withBridge(page, { files: {
    // Written from the cloud copy of time T, then edited in the folder.
    [DIR + '/roman.vellora.json']: doc({ nom: 'Roman', id: 'c1', updated_at: '2026-03-01T09:41:07.216Z', cloud_updated_at: T, json_data: [card('Du dossier')],
      objects: [{ id: 'ob1234567', name: 'Clé' }], notes: [{ x: 'note', ts: 1 }] }),
    [DIR + '/essai.vellora.json']: doc({ nom: 'Essai', id: 'c2', updated_at: T, json_data: [card('Vieux')] }),
  }, storage: { 'zemq:api': API } });
  await openWithModules(page, pageUrl, { store: 'page/store/browser.js', core: 'page/core/index.js' });
  const seen = await cloudScript(page, {
    c1: { nom: 'Roman', updated_at: T, json_data: [card('Avant')] },
    c2: { nom: 'Essai', updated_at: T, json_data: [card('Du nuage')] },
  });
  const r = await page.evaluate(async (T) => {
    const { store, core: { S } } = window.__mod;
    S.CLOUD = true;
    S.TOKEN = 't';
    S._dsPath = '/home/ecrivain/Projets';
    S.CLOUDPROJ = [{ id: 'c1', nom: 'Roman', role: 'owner', updated_at: T }, { id: 'c2', nom: 'Essai', role: 'owner', updated_at: T }];
    S.PROJ_FILE = 'a.js';
    S.beats = [];
    await store.dsLaunchOpen('c1');
    const newer = { key: S.PROJ_FILE, cur: localStorage.getItem('zemq:cur'), cards: S.beats.map((c) => c.t), ready: S.cloudReady,
      objects: S.PROJ_OBJECTS.map((o) => o.name), notes: S.NOTES.length };
    S.PROJ_FILE = 'b.js';
    S.beats = [];
    await store.dsLaunchOpen('c2');
    return { newer, equal: { key: S.PROJ_FILE, cards: S.beats.map((c) => c.t) } };
  }, T);
  expect(r.newer).toEqual({ key: 'cloud:c1', cur: 'cloud:c1', cards: ['Du dossier'], ready: true, objects: ['Clé'], notes: 1 });
  // The folder copy goes up whole, after a GET that had the service record what this page
  // was served: the difference is then this page's edit, not a stranger's copy.
  await expect.poll(() => seen.filter((q) => q.id === 'c1').map((q) => q.method)).toEqual(['GET', 'PUT']);
  const [get, put] = seen.filter((q) => q.id === 'c1');
  expect(put.page).toBe(get.page);
  expect(put.body.delta).toBeUndefined();
  expect([put.body.json_data.map((c) => c.t), put.body.objects.map((o) => o.name), put.body.notes.length]).toEqual([['Du dossier'], ['Clé'], 1]);
  // Equal times: the cloud copy opens, not the folder's.
  expect(r.equal).toEqual({ key: 'cloud:c2', cards: ['Du nuage'] });
  expect(seen.filter((q) => q.id === 'c2').map((q) => q.method)).toEqual(['GET']);
});
