// What a crash of the window may cost a folder project, in Chromium through the built
// page with the double of the host's bridge: the folder write's longest wait while
// typing goes on, the overlay left by a crash taken back at opening only when newer
// than the file, the first-launch welcome up before the workspace takes any key, and
// a failed write told with its cause and what to do.
import { test, expect, aTask, pauseClock } from '../lib/fixtures.js';
import { withBridge as _withBridge, fsState } from '../lib/bridge.js';

test.use({ locale: 'fr-FR' });

const DIR = '/home/ecrivain/Projets';
const FILE = 'roman.vellora.json';
const KEY = 'disk:' + FILE;
const T = Date.parse('2026-03-01T09:41:07.215Z');
const card = (t, full = '') => ({ id: 'c_' + t, p: 'I', t, r: '', s: '[À DÉVELOPPER]', x: '', full, hist: [], notes: [], shared: false });
const doc = (o) => JSON.stringify({ schema: 1, id: null, nom: 'Roman', type: 'libre', json_data: [card('Un', '<p>du fichier</p>')],
  notes: [{ x: 'note du fichier', ts: 1 }], montages: [], characters: [{ id: 'chabc1234', name: 'Léa' }], objects: [], timeline: [],
  meta: {}, editor_access: [], updated_at: new Date(T).toISOString(), ...o }, null, 2);
const withBridge = (page, o = {}) => _withBridge(page, { dirs: [DIR], pick: DIR, ...o });
const linked = { 'zemq:folderpath': DIR, 'zemq:dsWelcomed': '1' };

// Every write of the double, with the page's clock and what it wrote; `fail` (a list
// of the host's error texts) makes the next writes fail with them, one each.
const timeWrites = (page) => page.addInitScript(() => {
  const fs = window.__BRIDGE__.fs;
  const write = fs.writeTextFile;
  window.__writes = [];
  window.__fail = [];
  fs.writeTextFile = async (p, text) => {
    if (window.__dead) return new Promise(() => {});
    if (window.__fail.length) throw window.__fail.shift();
    await write(p, text);
    window.__writes.push({ at: Date.now(), p, doc: JSON.parse(text) });
  };
});
const written = (page) => page.evaluate(() => window.__writes);

// The window goes at once: the write its leaving starts never reaches the folder.
async function crash(page) {
  await page.evaluate(() => { window.__dead = true; });
  await page.reload();
}

async function openFolderProject(page) {
  await page.locator('#localProjBtn').click();
  await page.locator('#dsPicker .dsp-item').first().click();
  await expect(page.locator('#list .card')).toHaveCount(1);
  await expect.poll(() => page.evaluate(() => localStorage.getItem('zemq:cur'))).toBe(KEY);
}

async function caretAtEnd(page) {
  await page.locator('#list .card').first().click();
  await page.locator('#e_full').click();
  await page.keyboard.press('End');
}

// The folder project open, the caret at the end of its card; from here the page's time
// moves only when the test says so.
async function openOnPausedClock(page, pageUrl) {
  await withBridge(page, { files: { [DIR + '/' + FILE]: doc({}) }, storage: linked });
  await timeWrites(page);
  await page.clock.install();
  await page.goto(pageUrl);
  await openFolderProject(page);
  await caretAtEnd(page);
  await pauseClock(page);
}

test('typing without a pause: the folder write comes at most 1.5 s after the first change it owes, then a second after the last key', async ({ page, pageUrl }) => {
  await openOnPausedClock(page, pageUrl);
  const now = () => page.evaluate(() => Date.now());
  // Four seconds of typing, a key every 200 ms on the page's clock, then three keys and a stop.
  const keys = [];
  for (let i = 0; i < 20; i++) {
    await page.keyboard.type(String.fromCharCode(97 + (i % 26)));
    keys.push(await now());
    await page.clock.runFor(200);
  }
  const during = await written(page);
  expect(during.length).toBeGreaterThanOrEqual(2);
  let prev = -Infinity;
  for (const w of during) {
    // The first key this write owed, and every key before it is in it.
    const owed = keys.find((k) => k > prev);
    expect(w.at - owed).toBeLessThanOrEqual(1500);
    const typed = 'abcdefghijklmnopqrst'.slice(0, keys.filter((k) => k <= w.at).length);
    expect(w.doc.json_data[0].full).toContain('du fichier' + typed);
    prev = w.at;
  }
  // A short burst after a write: one write a second after its last key.
  await page.clock.runFor(2000);
  const before = (await written(page)).length;
  const burst = [];
  for (const ch of 'XYZ') {
    await page.keyboard.type(ch);
    burst.push(await now());
    await page.clock.runFor(100);
  }
  await page.clock.runFor(1200);
  const after = (await written(page)).slice(before);
  expect(after).toHaveLength(1);
  expect(after[0].at - burst.at(-1)).toBe(1000);
  expect(after[0].doc.json_data[0].full).toContain('du fichierabcdefghijklmnopqrstXYZ');
});

test('a crash before the folder write: reopening takes the overlay, says so and writes it; a file written later elsewhere wins over it', async ({ page, pageUrl }) => {
  await openOnPausedClock(page, pageUrl);
  await page.keyboard.type(' et du clavier');
  // The overlay is kept after its short pause; the folder write is still owed.
  await page.clock.runFor(600);
  expect(await written(page)).toEqual([]);
  expect(await page.evaluate((k) => localStorage.getItem('zemq:ovr:' + k), KEY)).toContain('du fichier et du clavier');
  await crash(page);
  expect((await fsState(page)).files[DIR + '/' + FILE]).toBe(doc({}));

  await openFolderProject(page);
  await expect(page.locator('#save')).toHaveText('📂 Roman chargé — modifs locales reprises, plus récentes que le fichier : écrites dans le dossier');
  await expect(page.locator('#list .card').first()).toContainText('Un');
  await page.locator('#list .card').first().click();
  await expect(page.locator('#e_full')).toHaveText('du fichier et du clavier');
  await expect.poll(async () => (await written(page)).length).toBe(1);
  const [w] = await written(page);
  expect(w.p).toBe(DIR + '/' + FILE);
  // The cards come from the overlay, everything else from the file.
  expect(w.doc.json_data[0].full).toContain('du fichier et du clavier');
  expect([w.doc.notes, w.doc.characters.map((c) => c.name)]).toEqual([[{ x: 'note du fichier', ts: 1 }], ['Léa']]);

  // Then the file is written elsewhere, later, and this computer crashes again with
  // an older typing in its overlay: the file opens as it is and nothing is written.
  await pauseClock(page);
  await page.keyboard.press('End');
  await page.keyboard.type(' perdu');
  await page.clock.runFor(600);
  const elsewhere = doc({ json_data: [card('Un', '<p>d’ailleurs</p>')], updated_at: await page.evaluate(() => new Date(Date.now() + 60000).toISOString()) });
  await page.evaluate(([p, t]) => { window.__fs.files[p] = t; window.__fsKeep(); }, [DIR + '/' + FILE, elsewhere]);
  await crash(page);
  await openFolderProject(page);
  await expect(page.locator('#save')).toHaveText('📂 Roman chargé');
  await page.locator('#list .card').first().click();
  await expect(page.locator('#e_full')).toHaveText('d’ailleurs');
  await page.clock.runFor(3000);
  expect(await written(page)).toEqual([]);
  expect((await fsState(page)).files[DIR + '/' + FILE]).toBe(elsewhere);
});

test('which copy opens: the overlay only when it differs and is strictly newer than a dated file', async ({ page, pageUrl }) => {
  const ovr = JSON.stringify([card('Un', '<p>de l’overlay</p>')]);
  const cases = [
    // [what, file's updated_at, overlay's time, overlay, cards that open, written]
    ['overlay newer', new Date(T).toISOString(), T + 1, ovr, 'de l’overlay', true],
    ['same time', new Date(T).toISOString(), T, ovr, 'du fichier', false],
    ['file newer', new Date(T).toISOString(), T - 1, ovr, 'du fichier', false],
    ['file without a time', undefined, T, ovr, 'du fichier', false],
    ['overlay without a time', new Date(T).toISOString(), null, ovr, 'du fichier', false],
    ['overlay equal to the file', new Date(T).toISOString(), T + 1, JSON.stringify([card('Un', '<p>du fichier</p>')]), 'du fichier', false],
  ];
  const files = Object.fromEntries(cases.map(([, at], i) => [`${DIR}/p${i}.vellora.json`, doc({ nom: 'P' + i, updated_at: at })]));
  const storage = { ...linked };
  cases.forEach(([, , uat, o], i) => {
    storage['zemq:ovr:disk:p' + i + '.vellora.json'] = o;
    if (uat != null) storage['zemq:uat:disk:p' + i + '.vellora.json'] = String(uat);
  });
  await withBridge(page, { files, storage });
  await timeWrites(page);
  await page.goto(pageUrl);
  await expect(page.locator('#list .card')).toHaveCount(1);
  const got = [];
  for (const [what, , , , , ] of cases) {
    const i = got.length;
    await page.locator('#localProjBtn').click();
    await page.locator('#dsPicker .dsp-item', { hasText: new RegExp('^P' + i + '$') }).click();
    await expect.poll(() => page.evaluate(() => localStorage.getItem('zemq:cur'))).toBe('disk:p' + i + '.vellora.json');
    await page.locator('#list .card').first().click();
    await expect(page.locator('#e_full')).toBeVisible();
    const text = await page.locator('#e_full').textContent();
    await aTask(page);
    const wrote = (await written(page)).some((w) => w.p.endsWith('/p' + i + '.vellora.json'));
    const kept = await page.evaluate((k) => localStorage.getItem(k) !== null, 'zemq:ovr:disk:p' + i + '.vellora.json');
    got.push([what, text, wrote, kept]);
  }
  expect(got).toEqual(cases.map(([what, , , , text, wrote]) => [what, text, wrote, what !== 'overlay equal to the file']));
});

test('the first-launch welcome is up before the workspace takes a key, and the keys typed after its answer all land', async ({ page, pageUrl }) => {
  // A remembered folder whose relink answers late; the welcome was never answered.
  await withBridge(page, { dirs: [], storage: { 'zemq:folderpath': '/media/cle/Projets' } });
  await page.addInitScript(() => {
    const exists = window.__BRIDGE__.fs.exists;
    window.__relink = null;
    window.__BRIDGE__.fs.exists = (p) => (p === '/media/cle/Projets' ? new Promise((r) => { window.__relink = () => r(exists(p)); }) : exists(p));
    // When each thing first showed: the welcome, the first card, the first key the page took.
    window.__seen = {};
    const note = (k) => { if (!(k in window.__seen)) window.__seen[k] = performance.now(); };
    document.addEventListener('keydown', () => note('key'), true);
    new MutationObserver(() => {
      if (document.getElementById('dsWelcome')) note('welcome');
      if (document.querySelector('#list .card')) note('card');
    }).observe(document, { childList: true, subtree: true });
  });
  await page.goto(pageUrl);
  await expect(page.locator('#list .card')).toHaveCount(1);
  await expect(page.locator('#dsWelcome')).toBeVisible();
  const seen = await page.evaluate(() => window.__seen);
  expect(seen.welcome).toBeLessThanOrEqual(seen.card);
  // The writer cannot reach the card beneath it: its keys do not go to a hidden editor.
  await page.keyboard.type('perdu');
  expect(await page.evaluate(() => document.activeElement === document.body || !!document.activeElement.closest('#dsWelcome'))).toBe(true);
  // The remembered folder is gone: the welcome stays; "Plus tard", then every key lands.
  await page.evaluate(() => window.__relink());
  await aTask(page);
  await expect(page.locator('#dsWelcome')).toBeVisible();
  await page.locator('#dsWelLater').click();
  await expect(page.locator('#dsWelcome')).toHaveCount(0);
  await page.locator('#list .card').first().click();
  await page.locator('#e_full').click();
  await page.keyboard.press('End');
  await page.keyboard.type(' — trois mots ici');
  await expect(page.locator('#e_full')).toContainText('— trois mots ici');
});

test('a remembered folder relinked late takes the welcome down, and keys typed right then reach the folder file', async ({ page, pageUrl }) => {
  await withBridge(page, { storage: { 'zemq:folderpath': DIR } });
  await timeWrites(page);
  await page.addInitScript((DIR) => {
    const exists = window.__BRIDGE__.fs.exists;
    window.__BRIDGE__.fs.exists = (p) => (p === DIR ? new Promise((r) => { window.__relink = () => r(exists(p)); }) : exists(p));
  }, DIR);
  await page.goto(pageUrl);
  await expect(page.locator('#list .card')).toHaveCount(1);
  await expect(page.locator('#dsWelcome')).toBeVisible();
  await page.evaluate(() => window.__relink());
  await expect(page.locator('#dsWelcome')).toHaveCount(0);
  await page.locator('#list .card').first().click();
  await page.locator('#e_full').click();
  await page.keyboard.press('End');
  await page.keyboard.type(' au clavier');
  await expect.poll(async () => (await written(page)).map((w) => w.doc.json_data[0].full).at(-1) || '', { timeout: 5000 }).toContain('au clavier');
  // The question was not answered: it comes back only if the folder is ever missing.
  expect(await page.evaluate(() => localStorage.getItem('zemq:dsWelcomed'))).toBeNull();
});

test('a failed folder write says its cause and what to do, in the interface\'s language, with the host\'s words under "détail"', async ({ page, pageUrl }) => {
  const alerts = [];
  page.on('dialog', (d) => { alerts.push(d.message()); d.dismiss(); });
  await withBridge(page, { files: { [DIR + '/' + FILE]: doc({}) }, storage: linked });
  await timeWrites(page);
  await page.goto(pageUrl);
  await openFolderProject(page);
  await caretAtEnd(page);
  const warn = page.locator('#folderWarn');
  const host = (cause) => `failed to write ${DIR}/${FILE}: ${cause}`;
  const cases = [
    ['No space left on device', '⚠ 📁 Écriture échouée : le disque du dossier est plein. Libère de la place sur ce disque ou choisis un autre dossier (📁 Dossier, en bas à gauche) : l’écriture reprend à la prochaine modification.'],
    ['Disk quota exceeded', '⚠ 📁 Écriture échouée : le disque du dossier est plein. Libère de la place sur ce disque ou choisis un autre dossier (📁 Dossier, en bas à gauche) : l’écriture reprend à la prochaine modification.'],
    ['Read-only file system', '⚠ 📁 Écriture échouée : le dossier est en lecture seule (disque protégé ou monté en lecture seule). Choisis un autre dossier (📁 Dossier, en bas à gauche) : l’écriture reprend à la prochaine modification.'],
    ['Permission denied', '⚠ 📁 Écriture échouée : Vellora n’a pas le droit d’écrire dans ce dossier. Vérifie ses droits ou choisis un autre dossier (📁 Dossier, en bas à gauche) : l’écriture reprend à la prochaine modification.'],
    ['No such file or directory', '⚠ 📁 Écriture échouée : le dossier lié est introuvable (disque débranché, dossier déplacé ?). Rebranche-le ou choisis un autre dossier (📁 Dossier, en bas à gauche) : l’écriture reprend à la prochaine modification.'],
  ];
  for (const [cause, said] of cases) {
    await page.evaluate((e) => { window.__fail.push(e); }, host(cause));
    await page.keyboard.type('x');
    await expect(warn).toBeVisible({ timeout: 5000 });
    await expect.poll(() => warn.evaluate((el) => el.firstChild.textContent), { timeout: 5000 }).toBe(said);
    await expect(warn.locator('details code')).toHaveText(host(cause));
    await warn.locator('details summary').click();
    await expect(warn.locator('details code')).toBeVisible();
    // The next change writes again, and the warning goes once it went through.
    await caretAtEnd(page);
    await page.keyboard.type('y');
    await expect(warn).toBeHidden({ timeout: 5000 });
  }
  // A cause it does not know is shown as the host said it, with no detail to open.
  await page.evaluate((e) => { window.__fail.push(e); }, 'plugin:fs|write_text_file failed');
  await page.keyboard.type('z');
  await expect(warn).toHaveText('⚠ 📁 Écriture échouée : plugin:fs|write_text_file failed', { timeout: 5000 });
  await expect(warn.locator('details')).toHaveCount(0);

  // The explicit write's alert says the same, then the host's words.
  await page.evaluate((e) => { window.__fail.push(e); }, host('No space left on device'));
  await page.locator('#dsTestBar button').nth(1).click();
  await expect.poll(() => alerts).toEqual(['Écriture échouée : le disque du dossier est plein. Libère de la place sur ce disque ou choisis un autre dossier (📁 Dossier, en bas à gauche) : l’écriture reprend à la prochaine modification.\n\n' + host('No space left on device')]);

  // In English, the lasting warning is told again in English.
  await expect(warn).toContainText('le disque du dossier est plein');
  await page.locator('#langBtn').click();
  await expect.poll(() => warn.evaluate((el) => el.firstChild.textContent)).toBe('⚠ 📁 Write failed: the folder\'s disk is full. Free some space on that disk or choose another folder (📁 Folder, bottom left): writing resumes with the next change.');
  await expect(warn.locator('details summary')).toHaveText('details');
  await expect(warn.locator('details code')).toHaveText(host('No space left on device'));
});
