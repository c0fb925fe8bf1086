// Start-up and project switching in Chromium, through the built page as the host serves
// it: every path answers the page itself, so the local boot always takes its
// missing-file paths and the local projects come from local storage.
import { test, expect, skipWelcome, seed, flushSaves, aTask } from '../lib/fixtures.js';
import { openWithModules } from '../lib/modules.js';

test.use({ locale: 'fr-FR' });
test.beforeEach(skipWelcome);


// Every text the status element shows, in order.
async function watchStatus(page) {
  await page.addInitScript(() => {
    window.__status = [];
    new MutationObserver(() => {
      const t = document.getElementById('save')?.textContent;
      if (t && window.__status[window.__status.length - 1] !== t) window.__status.push(t);
    }).observe(document, { subtree: true, childList: true, characterData: true });
  });
}

const card = (t, p = 'I') => ({ id: 'c_' + t, p, t, r: '', s: '[À DÉVELOPPER]', x: '', full: '', hist: [], notes: [], shared: false });
const titles = (page) => page.locator('#list .card .ctitle').allTextContents();

test('a fresh profile boots to the default project with its starter card', async ({ page, pageUrl, pageErrors }) => {
  await watchStatus(page);
  const logs = [];
  page.on('console', (m) => logs.push(m.text()));
  await page.goto(pageUrl);
  await expect(page.locator('#list .card')).toHaveCount(1);
  expect(await titles(page)).toEqual(['Chapitre 1']);
  await expect(page).toHaveTitle('Nouveau projet — Vellora');
  await expect(page.locator('#projSel option')).toHaveText(['Nouveau projet']);
  expect(await page.evaluate(() => window.__status)).toEqual(['⚠ projets/index.js introuvable', '⚠ projets/ introuvable — version embarquée']);
  expect(logs.some((l) => l.startsWith('%cTessara build '))).toBe(true);
  await flushSaves(page);
  const ls = await page.evaluate(() => ({ ...localStorage }));
  expect(ls['zemq:cur']).toBe('nouveau-projet.js');
  expect(Object.keys(ls).filter((k) => /^zemq:(idx|ovr:|uat:)/.test(k))).toEqual([]);
  await expect(page.locator('#projMenuBtn')).not.toHaveClass(/dirty/);
  // The page the host serves for projets/ is not a script: no error may surface from it.
  expect(pageErrors).toEqual([]);

  // The starter card carries every field once stored, so versions and notes work on it.
  await page.locator('.addcard').click();
  await flushSaves(page);
  const ovr = await page.evaluate(() => JSON.parse(localStorage.getItem('zemq:ovr:nouveau-projet.js')));
  expect(Object.keys(ovr[0])).toEqual(['id', 'p', 't', 'r', 's', 'x', 'full', 'hist', 'notes', 'shared']);
  expect(ovr.map((c) => c.t)).toEqual(['Chapitre 1', 'Nouvelle cartouche']);
  expect(Object.keys(ovr[1])).toEqual(Object.keys(ovr[0]));

  // The console reset command empties the storage and the next start is fresh again.
  const reloaded = page.waitForEvent('load');
  await page.evaluate(() => setTimeout(() => window.tessaraReset(), 0));
  await reloaded;
  await expect(page.locator('#list .card')).toHaveCount(1);
  expect(await page.evaluate(() => localStorage.getItem('zemq:ovr:nouveau-projet.js'))).toBeNull();
});

const TWO = [{ name: 'Alpha', file: 'alpha.js' }, { name: 'Bêta', file: 'beta.js' }];
for (const [cur, name, first] of [['beta.js', 'Bêta', 'B1'], ['cloud:42', 'Alpha', 'A1'], ['disk:x.vellora.json', 'Alpha', 'A1']]) {
  test(`a stored list of two with "${cur}" remembered opens ${name}`, async ({ page, pageUrl }) => {
    await seed(page, {
      'zemq:idx': TWO, 'zemq:cur': cur,
      'zemq:ovr:alpha.js': [card('A1'), card('A2')], 'zemq:ovr:beta.js': [card('B1')],
    });
    await page.goto(pageUrl);
    await expect(page).toHaveTitle(name + ' — Vellora');
    // The title shows as the load starts; the pile follows once the page has loaded.
    await expect.poll(async () => (await titles(page))[0]).toBe(first);
    await expect(page.locator('#projTitle')).toHaveText(name);
    await expect(page.locator('#projSel')).toHaveValue(name === 'Alpha' ? 'alpha.js' : 'beta.js');
    // Pile taken from the overlay: the list is marked as ahead of the served files.
    await expect(page.locator('#projMenuBtn')).toHaveClass(/dirty/);
  });
}

test('the selector switches projects; a project without overlay opens as one new card', async ({ page, pageUrl }) => {
  await seed(page, { 'zemq:idx': [...TWO, { name: 'Vide', file: 'vide.js' }], 'zemq:cur': 'alpha.js', 'zemq:ovr:alpha.js': [card('A1')], 'zemq:ovr:beta.js': [card('B1'), card('B2')] });
  await page.goto(pageUrl);
  await expect(page.locator('#list .card')).toHaveCount(1);
  await page.locator('#projSel').selectOption('beta.js');
  await expect.poll(() => titles(page)).toEqual(['B1', 'B2']);
  await expect(page).toHaveTitle('Bêta — Vellora');
  expect(await page.evaluate(() => localStorage.getItem('zemq:cur'))).toBe('beta.js');
  await page.locator('#projSel').selectOption('vide.js');
  await expect.poll(() => titles(page)).toEqual(['Nouvelle cartouche']);
  // Nothing is written for it until the first save.
  expect(await page.evaluate(() => localStorage.getItem('zemq:ovr:vide.js'))).toBeNull();
});

test('a late boot answer for a project no longer open changes nothing', async ({ page, pageUrl }) => {
  await seed(page, { 'zemq:idx': TWO, 'zemq:cur': 'alpha.js', 'zemq:ovr:alpha.js': [card('A1')], 'zemq:ovr:beta.js': [card('B1')] });
  let release;
  let asked;
  const held = new Promise((r) => { release = r; });
  const askedFor = new Promise((r) => { asked = r; });
  await page.route('**/projets/alpha.js', async (route) => { asked(); await held; await route.fulfill({ status: 404, body: '' }); });
  // The held script keeps the load event back.
  await page.goto(pageUrl, { waitUntil: 'domcontentloaded' });
  await expect(page.locator('#projSel option')).toHaveCount(2);
  await page.locator('#projSel').selectOption('beta.js');
  await expect.poll(() => titles(page)).toEqual(['B1']);
  // The page drops the script element as it takes its answer: a task after that it has
  // done all it does with the answer.
  await askedFor;
  release();
  await expect.poll(() => page.evaluate(() => !!document.querySelector('script[src$="projets/alpha.js"]'))).toBe(false);
  await aTask(page);
  expect(await titles(page)).toEqual(['B1']);
  await expect(page).toHaveTitle('Bêta — Vellora');
  expect(await page.evaluate(() => localStorage.getItem('zemq:cur'))).toBe('beta.js');
});

test('the served project files are asked for only once the page has loaded', async ({ page, pageUrl }) => {
  await seed(page, { 'zemq:idx': TWO, 'zemq:cur': 'beta.js', 'zemq:ovr:beta.js': [card('B1')] });
  // Each served answer is the whole page: asked for before the load event, they hold it back.
  await page.addInitScript(() => {
    window.__served = [];
    // Notices last two seconds: each one shown is kept here, however slow the machine.
    window.__notices = [];
    new MutationObserver((muts) => {
      for (const m of muts) for (const n of m.addedNodes)
        if (n.tagName === 'SCRIPT' && n.src.includes('/projets/')) window.__served.push([n.src.split('/projets/')[1], document.readyState]);
      const s = document.getElementById('save');
      if (s && s.textContent && window.__notices.at(-1) !== s.textContent) window.__notices.push(s.textContent);
    }).observe(document, { subtree: true, childList: true, characterData: true });
  });
  await page.goto(pageUrl);
  await expect.poll(() => titles(page)).toEqual(['B1']);
  await expect.poll(() => page.evaluate(() => window.__notices)).toContain('version locale (fichier absent de projets/)');
  expect(await page.evaluate(() => window.__served)).toEqual([['index.js', 'complete'], ['beta.js', 'complete']]);
  // A switch after the start asks at once.
  await page.locator('#projSel').selectOption('alpha.js');
  await expect.poll(() => titles(page)).toEqual(['Nouvelle cartouche']);
  expect((await page.evaluate(() => window.__served)).map(([f]) => f)).toEqual(['index.js', 'beta.js', 'alpha.js']);
});

test('the header blurs what scrolls beneath it; at the top of the page nothing lies there', async ({ page, pageUrl }) => {
  const long = Array.from({ length: 120 }, (_, i) => '<p>Paragraphe ' + (i + 1) + ' d\'un long chapitre.</p>').join('');
  await seed(page, { 'zemq:idx': TWO, 'zemq:cur': 'alpha.js', 'zemq:ovr:alpha.js': [{ ...card('A1'), full: long }] });
  await page.goto(pageUrl);
  const blur = () => page.locator('#top').evaluate((el) => getComputedStyle(el).backdropFilter);
  await page.locator('#list .card').first().click();
  await expect(page.locator('#e_full')).toContainText('Paragraphe 120');
  expect(await page.evaluate(() => document.documentElement.scrollHeight > innerHeight)).toBe(true);
  expect(await blur()).toBe('none');
  await page.mouse.move(800, 500);
  await page.mouse.wheel(0, 900);
  await expect.poll(blur).toBe('blur(8px)');
  // The header stays at the top, over the text, and keeps its blur back at the top.
  expect(await page.locator('#top').evaluate((el) => Math.round(el.getBoundingClientRect().top))).toBe(0);
  // Back at the top: the scroll's event has been handled and a frame drawn after it.
  await page.evaluate(() => new Promise((done) => {
    window.addEventListener('scroll', () => requestAnimationFrame(() => done()), { once: true });
    window.scrollTo(0, 0);
  }));
  expect(await page.evaluate(() => window.scrollY)).toBe(0);
  expect(await blur()).toBe('blur(8px)');
});

test.describe('beneath the sign-in splash', () => {
  test.use({ splash: true });
  test('the header and the workspace are laid out from the frame after the splash, and the header height follows', async ({ page, pageUrl }) => {
    await seed(page, { 'zemq:idx': TWO, 'zemq:cur': 'alpha.js', 'zemq:ovr:alpha.js': [card('A1'), card('A2')] });
    await page.addInitScript(() => {
      const boxes = () => ['top', 'layout'].map((id) => document.getElementById(id).getClientRects().length);
      window.__boxes = {};
      document.addEventListener('DOMContentLoaded', () => { window.__boxes.parsed = boxes(); });
      window.addEventListener('load', () => { window.__boxes.loaded = boxes(); });
    });
    await page.goto(pageUrl);
    await expect(page.locator('#splash')).toBeVisible();
    await expect.poll(() => page.evaluate(() => window.__boxes.loaded)).toEqual([0, 0]);
    expect(await page.evaluate(() => window.__boxes.parsed)).toEqual([0, 0]);
    // Then laid out beneath the splash, which still covers them, with the pile filled in.
    const boxes = () => page.evaluate(() => ['top', 'layout'].map((id) => document.getElementById(id).getClientRects().length));
    await expect.poll(boxes).toEqual([1, 1]);
    await expect(page.locator('#splash')).toBeVisible();
    await expect(page.locator('#list .card')).toHaveCount(2);
    await page.selectOption('#spMode', 'local');
    await page.click('#spLocal .sp-main');
    await expect(page.locator('#splash')).toBeHidden();
    await expect(page.locator('#list .card').first()).toBeVisible();
    // --htop, measured by the header's observer, is the header's real height.
    const heights = () => page.evaluate(() => [Math.round(document.getElementById('top').getBoundingClientRect().height),
      parseInt(getComputedStyle(document.documentElement).getPropertyValue('--htop'), 10)]);
    await expect.poll(async () => { const [h, v] = await heights(); return h > 0 && h === v; }).toBe(true);
  });
});

test('switchProject to the open key does nothing; afterLoad resets the view state', async ({ page, pageUrl }) => {
  await openWithModules(page, pageUrl, { life: 'page/core/lifecycle.js', S: 'page/core/state.js' });
  const r = await page.evaluate(() => {
    const { life, S } = window.__mod;
    const { S: st } = S;
    st.PROJ_FILE = 'alpha.js';
    st.beats = [{ id: 'x', p: 'I', t: 'X', s: '[ÉCRIT]', x: '', full: '', r: '', hist: [], notes: [], shared: false }];
    st.sel = 0;
    const scripts = document.scripts.length;
    life.switchProject('alpha.js');
    const same = { sel: st.sel, scripts: document.scripts.length - scripts, save: document.getElementById('save').textContent };
    st.delUndo = [{ card: st.beats[0], index: 0 }];
    st.histCard = 0;
    st.secFold = { I: true };
    life.afterLoad();
    return { same, after: { sel: st.sel, delUndo: st.delUndo.length, histCard: st.histCard, secFold: st.secFold, role: document.body.className } };
  });
  expect(r.same).toEqual({ sel: 0, scripts: 0, save: '' });
  expect(r.after).toMatchObject({ sel: null, delUndo: 0, histCard: null, secFold: {} });
  expect(r.after.role).toContain('role-owner');
});
