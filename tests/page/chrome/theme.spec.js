// Custom theme, named themes and the picker, through the preferences panel of
// the built page; the account record's checks through the chrome modules.
import { test, expect, skipWelcome, seed } from '../lib/fixtures.js';
import { openWithModules } from '../lib/modules.js';
import { tok, setWell, localValue as stored } from '../lib/theme.js';

async function openPrefs(page) {
  await page.click('[data-act="chrome.openPrefs"]');
  await expect(page.locator('#prefs')).toHaveClass(/show/);
}
async function answerPrompt(page, text) {
  await expect(page.locator('#promptModal')).toHaveClass(/show/);
  await page.fill('#promptInput', text);
  await page.click('#promptOk');
}
async function pick(page, name) {
  await page.click('#themeSelBtn');
  await page.locator('#themeSelMenu .thsel-item', { hasText: name }).click();
  await expect(page.locator('#themeSel')).not.toHaveClass(/open/);
}

// One seed per test (it runs once, before the page's scripts); French interface.
async function go(page, pageUrl, entries = {}) {
  test.setTimeout(90000); // many steps, each a real click
  await skipWelcome({ page });
  await seed(page, { 'zemq:lang': 'fr', ...entries });
  await page.goto(pageUrl);
}

test('two colours and relief, saved as a named theme, survive a palette switch and a reload', async ({ page, pageUrl, pageErrors }) => {
  await go(page, pageUrl);
  await openPrefs(page);
  await expect(page.locator('#tlabGrid input[type=color]')).toHaveCount(6);
  // The wells start from the palette's own colours.
  await expect(page.locator('#tlabGrid input[data-key="bg"]')).toHaveValue(await tok(page, '--bg'));
  const flatOut = await tok(page, '--nm-out');

  await setWell(page, 'bg', '#203040');
  await setWell(page, 'accent', '#ff8800');
  await page.check('#tlabRelief');
  for (const t of ['--bg']) expect(await tok(page, t)).toBe('#203040');
  for (const t of ['--lime', '--lime2', '--limehi']) expect(await tok(page, t)).toBe('#ff8800');
  expect(await tok(page, '--ink')).toBe('#4b3528'); // untouched keys keep the palette's
  await expect(page.locator('body')).toHaveClass(/relief-soft/);
  expect(await tok(page, '--nm-out')).not.toBe(flatOut);

  await page.click('#tlabSaveBtn');
  await answerPrompt(page, 'Nuit bleue');
  await expect(page.locator('#flashToast')).toHaveText('thème « Nuit bleue » enregistré');
  await expect(page.locator('#themeSelName')).toHaveText('Nuit bleue');
  await expect(page.locator('#themeDelBtn')).toBeVisible();

  // A palette drops every custom colour and the relief.
  await pick(page, 'Encre — sombre');
  await expect(page.locator('body')).toHaveClass(/pal-encre/);
  expect(await tok(page, '--bg')).toBe('#0b0d0c');
  await expect(page.locator('body')).not.toHaveClass(/relief-soft/);
  await expect(page.locator('#themeSelName')).toHaveText('Encre — sombre');
  await expect(page.locator('#themeDelBtn')).toBeHidden();

  // The named theme brings back its colours, its relief and its palette.
  await pick(page, 'Nuit bleue');
  await expect(page.locator('body')).toHaveClass(/pal-papier/);
  expect(await tok(page, '--bg')).toBe('#203040');
  await expect(page.locator('body')).toHaveClass(/relief-soft/);
  await expect(page.locator('#flashToast')).toHaveText('thème « Nuit bleue » chargé');

  await page.reload();
  await expect(page.locator('body')).toHaveClass(/relief-soft/);
  expect(await tok(page, '--bg')).toBe('#203040');
  expect(await tok(page, '--lime')).toBe('#ff8800');
  await openPrefs(page);
  await expect(page.locator('#themeSelName')).toHaveText('Nuit bleue');
  await expect(page.locator('#tlabGrid input[data-key="accent"]')).toHaveValue('#ff8800');
  await expect(page.locator('#tlabRelief')).toBeChecked();
  expect(pageErrors).toEqual([]);
});

test('named themes: same name in other case overwrites, blank saves nothing, delete keeps the colours', async ({ page, pageUrl }) => {
  await go(page, pageUrl);
  await openPrefs(page);
  await setWell(page, 'text', '#111111');
  await page.click('#tlabSaveBtn');
  await answerPrompt(page, 'Atelier');
  const [first] = JSON.parse(await stored(page, 'zemq:themepresets'));

  await setWell(page, 'text', '#222222');
  // Editing a colour keeps the named theme shown as current.
  await expect(page.locator('#themeSelName')).toHaveText('Atelier');
  await page.click('#tlabSaveBtn');
  await answerPrompt(page, '  ATELIER ');
  await expect(page.locator('#flashToast')).toHaveText('thème «   ATELIER  » enregistré');
  let list = JSON.parse(await stored(page, 'zemq:themepresets'));
  expect(list).toEqual([{ id: first.id, name: 'Atelier', theme: { tokens: { text: '#222222' }, relief: false, base: 'papier' } }]);

  for (const blank of ['   ', '']) {
    await page.click('#tlabSaveBtn');
    await answerPrompt(page, blank);
  }
  await page.click('#tlabSaveBtn');
  await expect(page.locator('#promptModal')).toHaveClass(/show/);
  await page.click('#promptCancel');
  expect(JSON.parse(await stored(page, 'zemq:themepresets'))).toHaveLength(1);

  await page.click('#themeDelBtn');
  await expect(page.locator('#confirmMsg')).toHaveText('Supprimer le thème « Atelier » ?');
  await page.click('#confirmOk');
  expect(JSON.parse(await stored(page, 'zemq:themepresets'))).toEqual([]);
  expect(await stored(page, 'zemq:activetheme')).toBe('');
  expect(await tok(page, '--ink')).toBe('#222222');
  await expect(page.locator('#themeSelName')).toHaveText('Papier — crème');
  await expect(page.locator('#themeDelBtn')).toBeHidden();

  // Reset empties the colours and the relief.
  await page.check('#tlabRelief');
  await page.click('#tlabResetBtn');
  await expect(page.locator('#flashToast')).toHaveText('thème réinitialisé');
  expect(await tok(page, '--ink')).toBe('#4b3528');
  await expect(page.locator('body')).not.toHaveClass(/relief-soft/);
  expect(JSON.parse(await stored(page, 'zemq:customtheme'))).toEqual({ tokens: {}, relief: false, bg: null });
});

test('a full storage refuses the named theme with its message and marks nothing', async ({ page, pageUrl }) => {
  await page.addInitScript(() => {
    const set = Storage.prototype.setItem;
    Storage.prototype.setItem = function (k, v) {
      if (k === 'zemq:themepresets') throw new DOMException('full', 'QuotaExceededError');
      return set.call(this, k, v);
    };
  });
  await go(page, pageUrl);
  await openPrefs(page);
  await setWell(page, 'bg', '#101010');
  await page.click('#tlabSaveBtn');
  await answerPrompt(page, 'Lourd');
  await expect(page.locator('#flashToast')).toHaveText('stockage plein (image de fond trop lourde ?)');
  await expect(page.locator('#themeSelName')).toHaveText('Papier — crème');
  expect(await stored(page, 'zemq:activetheme')).toBeNull();
});

test('the picker lists palettes and named themes, each swatch in its own palette, and closes outside', async ({ page, pageUrl }) => {
  await go(page, pageUrl, {
    'zemq:palette': 'ardoise', // no control offers it; still applied
    'zemq:themepresets': [{ id: 'th1', name: '<b>Gras</b>', theme: { tokens: { accent: '#00ff00' }, relief: true, base: 'encre' } }],
  });
  await expect(page.locator('body')).toHaveClass(/pal-ardoise/);
  await openPrefs(page);
  // A palette the list does not offer shows Papier's name, and no palette item is current.
  await expect(page.locator('#themeSelName')).toHaveText('Papier — crème');
  await page.click('#themeSelBtn');
  await expect(page.locator('#themeSel')).toHaveClass(/open/);
  await expect(page.locator('.thsel-group')).toHaveText(['Palettes', 'Mes thèmes']);
  await expect(page.locator('#themeSelMenu .thsel-item')).toHaveCount(6);
  await expect(page.locator('#themeSelMenu .thsel-item.cur')).toHaveCount(0);
  const named = page.locator('#themeSelMenu .thsel-item').last();
  await expect(named).toHaveText('<b>Gras</b>'); // a name is text, never markup
  const sw = named.locator('.thsw');
  await expect(sw).toHaveClass(/pal-encre/);
  expect(await sw.evaluate((el) => getComputedStyle(el).getPropertyValue('--lime').trim())).toBe('#00ff00');
  expect(await sw.evaluate((el) => getComputedStyle(el).getPropertyValue('--bg').trim())).toBe('#0b0d0c');
  await page.mouse.click(200, 400); // outside the picker
  await expect(page.locator('#themeSel')).not.toHaveClass(/open/);
});

test('the preferences panel leaves the application usable; English labels', async ({ page, pageUrl }) => {
  await go(page, pageUrl);
  await openPrefs(page);
  // No veil: the pile answers clicks while the panel is open.
  await page.locator('#list .card').first().click();
  await expect(page.locator('#e_t')).toBeVisible();
  await expect(page.locator('#prefs')).toHaveClass(/show/);
  await expect(page.locator('#tlabGrid .tlab-cell span')).toHaveText(['Fond', 'Surfaces', 'Texte', 'Texte doux', 'Accent', 'Bordures']);
  // On a bar of one row the switch lies under the open panel: clicked in the page.
  await page.evaluate(() => document.getElementById('langBtn').click()); // the open panel is swept with the rest
  await expect(page.locator('#tlabGrid .tlab-cell span')).toHaveText(['Background', 'Surfaces', 'Text', 'Soft text', 'Accent', 'Borders']);
  await expect(page.locator('#prefs h2')).toHaveText('⚙ Preferences');
  await expect(page.locator('#themeSelName')).toHaveText('Papier — crème'); // a palette's name is not translated
  await page.locator('#prefs .pclose').click();
  await openPrefs(page); // rebuilt in the language in force
  await expect(page.locator('#tlabGrid .tlab-cell span').first()).toHaveText('Background');
  await expect(page.locator('#themeSelName')).toHaveText('Papier — crème'); // a palette's name is not translated
  await page.locator('#prefs .pclose').click();
  await expect(page.locator('#prefs')).not.toHaveClass(/show/);
});

test('an account theme record is checked: anything unexpected changes nothing, a sound one applies', async ({ page, pageUrl }) => {
  await openWithModules(page, pageUrl, { chrome: ['page/chrome/prefs.js', 'page/chrome/theme.js'], core: 'page/core/index.js' });
  await page.evaluate(() => {
    localStorage.setItem('zemq:palette', 'brume');
    localStorage.setItem('zemq:customtheme', JSON.stringify({ tokens: { text: '#123456' }, relief: false }));
    window.__mod.chrome.initSettings();
  });
  const state = () => page.evaluate(() => ({
    style: document.body.getAttribute('style'),
    cls: document.body.className,
    keys: ['zemq:palette', 'zemq:customtheme', 'zemq:themepresets', 'zemq:activetheme'].map((k) => localStorage.getItem(k)),
    imgs: document.querySelectorAll('img').length,
  }));
  const before = await state();
  const good = { tokens: { bg: '#101010' }, relief: false };
  const hostile = [
    { palette: 'brume" onmouseover="x', custom: good },
    { palette: 'encre', custom: { tokens: { bg: 'red;background:url(http://evil.test/x)' } } },
    { palette: 'encre', custom: { tokens: { bg: '#10101' } } },
    { palette: 'encre', custom: { tokens: { '--bg': '#101010' } } },
    { palette: 'encre', custom: good, presets: [{ id: 'x"><img src=x>', name: 'A', theme: good }] },
    { palette: 'encre', custom: good, presets: [{ id: 'a1', name: { toString: 1 }, theme: good }] },
    { palette: 'encre', custom: good, presets: [{ id: 'a1', name: '   ', theme: good }] },
    { palette: 'encre', custom: good, presets: [{ id: 'a1', name: 'A', theme: { tokens: { accent: 'url(x)' } } }] },
    { palette: 'encre', custom: good, presets: [{ id: 'a1', name: 'A', theme: { ...good, base: 'nope' } }] },
    { palette: 'encre', custom: good, presets: Array.from({ length: 101 }, (_, i) => ({ id: 'p' + i, name: 'n' + i, theme: good })) },
    { palette: 'encre', custom: good, presets: 'many' },
    { palette: 'encre', custom: [1, 2] },
  ];
  for (const rec of hostile) {
    await page.evaluate((r) => window.__mod.chrome._applyThemeFromCloud(r), rec);
    expect(await state(), JSON.stringify(rec).slice(0, 80)).toEqual(before);
  }
  // A sound record replaces the local theme entirely.
  await page.evaluate(() => window.__mod.chrome._applyThemeFromCloud({
    palette: 'encre', custom: { tokens: { accent: '#AABBCC' }, relief: true, bg: 'kept?' },
    presets: [{ id: 'th9', name: 'Compte', theme: { tokens: {}, relief: false, base: 'papier' } }], active: 'th9',
  }));
  const after = await state();
  expect(after.cls).toContain('pal-encre');
  expect(after.cls).toContain('relief-soft');
  expect(JSON.parse(after.keys[1])).toEqual({ tokens: { accent: '#aabbcc' }, relief: true, bg: null });
  expect(after.keys[3]).toBe('th9');
  expect(await page.evaluate(() => getComputedStyle(document.body).getPropertyValue('--lime').trim())).toBe('#aabbcc');
});
