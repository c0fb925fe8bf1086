// The header bar: its buttons' names and tooltips, notices that never move it, and the
// palette names, which read the same in every language.
import { test, expect, seed, skipWelcome } from '../lib/fixtures.js';

test.use({ locale: 'fr-FR' });
test.describe.configure({ timeout: 60000 });
test.beforeEach(skipWelcome);

test('the header buttons carry their ids and tooltips', async ({ page, pageUrl }) => {
  await page.goto(pageUrl);
  await expect(page.locator('#list .card')).toHaveCount(1);
  for (const [sel, title, text] of [
    ['#fichesBtn', 'Fiches du projet : fiche projet, personnages, univers', '📋 Fiches ▾'],
    ['#montageBtn', 'Montage', '🎞️ Montage'],
    ['#shopBtn', "Ressources : méthodes d'écriture sélectionnées", '🛒 Ressources'],
    ['#inviteBtn', 'Collaboration : inviter, voir les membres, révoquer — tous tes projets', '👥 Collaboration'],
  ]) {
    await expect(page.locator(sel), sel).toHaveAttribute('title', title);
    await expect(page.locator(sel), sel).toHaveText(text);
  }
  // The sheets menu: its entries by id, in order, each opening its sheet.
  const entries = page.locator('#fichesBtn + .mlist > button');
  await expect(entries).toHaveText(['ℹ️ Fiche projet', '🎭 Personnages', '🎒 Objets', '🗓 Chronologie', '🌍 Univers']);
  expect(await entries.evaluateAll((els) => els.map((e) => e.id))).toEqual(['projInfoBtn', 'charsBtn', 'objectsBtn', 'timelineBtn', 'worldBtn']);
  for (const [id, modal] of [['#charsBtn', '#charsModal'], ['#objectsBtn', '#objectsModal'], ['#worldBtn', '#worldModal']]) {
    await page.click('#fichesBtn');
    await page.click(id);
    await expect(page.locator(modal), id).toHaveClass(/\bshow\b/);
    await page.locator(modal + ' .pclose').click();
    await expect(page.locator(modal), id).not.toHaveClass(/\bshow\b/);
  }
  await page.click('#fichesBtn');
  await page.click('#timelineBtn');
  await expect(page.locator('#editor #tlPanel')).toBeVisible();

  // The English interface translates the tooltips too.
  await page.click('#langBtn');
  await expect(page.locator('html')).toHaveAttribute('lang', 'en');
  await expect(page.locator('#fichesBtn')).toHaveAttribute('title', 'Project sheets: project sheet, characters, world');
  await expect(page.locator('#shopBtn')).toHaveAttribute('title', 'Resources: selected writing methods');
  await expect(page.locator('#inviteBtn')).toHaveAttribute('title', 'Collaboration: invite, see members, revoke — all your projects');
});

// The header's height, and where the list's first card sits, at every frame.
const watchLayout = (page) => page.addInitScript(() => {
  window.__layout = [];
  const look = () => {
    const top = document.getElementById('top');
    const card = document.querySelector('#list .card');
    const save = document.getElementById('save');
    if (top && card && top.offsetHeight) {
      window.__layout.push({ h: top.getBoundingClientRect().height, y: card.getBoundingClientRect().top, notice: save ? save.textContent : '' });
    }
    requestAnimationFrame(look);
  };
  requestAnimationFrame(look);
});

test('notices in the header never change its height nor move the workspace', async ({ page, pageUrl }, info) => {
  // A long notice at start (the local copy of a project without a served file), then
  // longer ones, at the window's default size and at its narrowest.
  await seed(page, {
    'zemq:idx': [{ name: 'Roman', file: 'roman.js' }], 'zemq:cur': 'roman.js',
    'zemq:ovr:roman.js': [{ id: 'c1', p: 'I', t: 'Un', s: '[ÉCRIT]', full: '<p>un</p>' }], 'zemq:lang': 'fr',
  });
  await watchLayout(page);
  await page.goto(pageUrl);
  await expect(page.locator('#save')).toHaveText('version locale (fichier absent de projets/)');
  await page.screenshot({ path: info.outputPath('header-with-notice.png'), clip: { x: 0, y: 0, width: 1280, height: 200 } });
  await expect(page.locator('#save')).toHaveText('', { timeout: 10000 });
  const settled = await page.evaluate(() => window.__layout.at(-1));
  const seen = await page.evaluate(() => window.__layout);
  expect(seen.some((s) => s.notice)).toBe(true);
  expect(seen.filter((s) => s.h !== settled.h || s.y !== settled.y)).toEqual([]);

  for (const width of [1280, 960]) {
    await page.setViewportSize({ width, height: 820 });
    const before = await page.evaluate(() => [document.getElementById('top').getBoundingClientRect().height,
      document.querySelector('#pileCol .addcard').getBoundingClientRect().top]);
    // The page's own notice line, written as the page writes it.
    await page.evaluate(() => { document.getElementById('save').textContent = 'une notice très longue '.repeat(20); });
    const after = await page.evaluate(() => [document.getElementById('top').getBoundingClientRect().height,
      document.querySelector('#pileCol .addcard').getBoundingClientRect().top]);
    expect(after, 'width ' + width).toEqual(before);
    // The line is cut, not hidden: what shows ends in an ellipsis inside the bar.
    const cut = await page.locator('#save').evaluate((e) => [getComputedStyle(e).textOverflow, e.scrollWidth > e.clientWidth]);
    expect(cut).toEqual(['ellipsis', true]);
    await page.evaluate(() => { document.getElementById('save').textContent = ''; });
  }
});

test('the palette names read the same in French and in English', async ({ page, pageUrl }, info) => {
  await seed(page, { 'zemq:lang': 'en' });
  await page.goto(pageUrl);
  await expect(page.locator('html')).toHaveAttribute('lang', 'en');
  await page.click('[data-act="chrome.openPrefs"]');
  await expect(page.locator('#themeSelName')).toHaveText('Papier — crème');
  await page.click('#themeSelBtn');
  const names = ['Papier — crème', 'Encre — sombre', 'Brume — clair', 'Améthyste — violet', 'Ondine — En Ondine'];
  await expect(page.locator('#themeSelMenu .thsel-item .thsel-name')).toHaveText(names);
  await page.locator('#prefs').screenshot({ path: info.outputPath('palettes-en.png') });
  await page.locator('#themeSelMenu .thsel-item', { hasText: 'Encre — sombre' }).click();
  await expect(page.locator('#themeSelName')).toHaveText('Encre — sombre');
  // A language switch leaves them as they are; the group title follows the language.
  await page.evaluate(() => document.getElementById('langBtn').click());
  await expect(page.locator('html')).toHaveAttribute('lang', 'fr');
  await page.evaluate(() => document.getElementById('langBtn').click());
  await expect(page.locator('html')).toHaveAttribute('lang', 'en');
  await expect(page.locator('#themeSelName')).toHaveText('Encre — sombre');
  await page.click('#themeSelBtn');
  await expect(page.locator('#themeSelMenu .thsel-item .thsel-name')).toHaveText(names);
});
