// The interface kit in Chromium: notices, the prompt, the confirmation and the menus.
import { test, expect } from '../lib/fixtures.js';
import { openWithModules } from '../lib/modules.js';

test.use({ locale: 'fr-FR' });

async function openKit(page, pageUrl) {
  await openWithModules(page, pageUrl, 'page/core/kit.js');
  await page.evaluate(() => {
    if (!document.getElementById('save')) {
      const s = document.createElement('span');
      s.id = 'save';
      s.className = 'save';
      document.body.prepend(s);
    }
    window.__mod.initKit();
    window.__answers = [];
    // Each call records its answer, in the order the answers arrive.
    window.__ask = (fn, ...args) => window.__mod[fn](...args).then((a) => window.__answers.push([fn, args[0], a]));
  });
}
const answers = (page) => page.evaluate(() => window.__answers);

test('a second notice replaces the first and restarts the 2200 ms', async ({ page, pageUrl }) => {
  await page.clock.install({ time: new Date('2030-01-01T00:00:00') });
  await openKit(page, pageUrl);
  await page.clock.pauseAt(new Date('2030-01-01T00:01:00')); // from here time moves only when told
  const toast = page.locator('#flashToast');
  const save = page.locator('#save');
  await expect(toast).toHaveCount(0);
  await page.evaluate(() => window.__mod.flash('premier'));
  await page.clock.runFor(1000);
  await page.evaluate(() => window.__mod.flash('second'));
  await expect(toast).toHaveText('second');
  await expect(toast).toHaveClass(/\bon\b/);
  await expect(save).toHaveText('second');
  await page.clock.runFor(2199);
  await expect(toast).toHaveClass(/\bon\b/);
  await expect(save).toHaveText('second');
  await page.clock.runFor(1);
  await expect(toast).not.toHaveClass(/\bon\b/);
  await expect(save).toHaveText('');
  await expect(page.locator('#flashToast')).toHaveCount(1);
});

test('prompt: default preselected, Enter, OK on empty, Escape, Annuler', async ({ page, pageUrl }) => {
  await openKit(page, pageUrl);
  const modal = page.locator('#promptModal');
  const input = page.locator('#promptInput');
  for (const [def, act, want] of [
    ['défaut', async () => { await page.keyboard.type('neuf'); await page.keyboard.press('Enter'); }, 'neuf'],
    [undefined, () => page.click('#promptOk'), ''],
    ['garde', () => page.click('#promptOk'), 'garde'],
    ['x', () => page.keyboard.press('Escape'), null],
    ['x', () => page.click('#promptCancel'), null],
  ]) {
    await page.evaluate(([d]) => { window.__answers = []; window.__ask('uiPrompt', 'Nom\ndu projet ?', d); }, [def]);
    await expect(modal).toHaveClass(/\bshow\b/);
    await expect(input).toBeFocused();
    await expect(input).toHaveValue(def ?? '');
    // the message's line break reads as a space
    expect(await page.locator('#promptMsg').evaluate((el) => el.innerText)).toBe('Nom du projet ?');
    expect(await input.evaluate((el) => [el.selectionStart, el.selectionEnd])).toEqual([0, (def ?? '').length]);
    await act();
    await expect(modal).not.toHaveClass(/\bshow\b/);
    expect(await answers(page)).toEqual([['uiPrompt', 'Nom\ndu projet ?', want]]);
  }
});

test('confirmation: Enter yes wherever the focus is, Escape no, backdrop inert', async ({ page, pageUrl }) => {
  await openKit(page, pageUrl);
  const modal = page.locator('#confirmModal');
  const ask = () => page.evaluate(() => { window.__answers = []; window.__ask('confirmT', 'Supprimer ?\n\nIrréversible.'); });
  for (const [act, want] of [
    [async () => { await page.focus('#confirmCancel'); await page.keyboard.press('Enter'); }, true],
    [() => page.keyboard.press('Escape'), false],
    [() => page.click('#confirmCancel'), false],
    [async () => { await page.mouse.click(5, 5); await expect(modal).toHaveClass(/\bshow\b/); await page.click('#confirmOk'); }, true],
  ]) {
    await ask();
    await expect(modal).toHaveClass(/\bshow\b/);
    await expect(page.locator('#confirmOk')).toBeFocused();
    expect(await page.locator('#confirmMsg').evaluate((el) => el.innerText)).toBe('Supprimer ?\n\nIrréversible.');
    await act();
    await expect(modal).not.toHaveClass(/\bshow\b/);
    expect(await answers(page)).toEqual([['confirmT', 'Supprimer ?\n\nIrréversible.', want]]);
  }
  // keys do nothing once no confirmation waits
  await page.keyboard.press('Enter');
  expect(await answers(page)).toHaveLength(1);
});

test('a second question of the same kind answers the first before taking over', async ({ page, pageUrl }) => {
  await openKit(page, pageUrl);
  await page.evaluate(() => { window.__ask('uiPrompt', 'un', 'a'); window.__ask('uiPrompt', 'deux', 'b'); });
  await expect(page.locator('#promptMsg')).toHaveText('deux');
  await expect(page.locator('#promptInput')).toHaveValue('b');
  await page.evaluate(() => { window.__ask('confirmT', 'un'); window.__ask('confirmT', 'deux'); });
  await expect(page.locator('#confirmMsg')).toHaveText('deux');
  expect(await answers(page)).toEqual([['uiPrompt', 'un', null], ['confirmT', 'un', false]]);
  await page.keyboard.press('Enter'); // the confirmation lies above the prompt and takes the key
  await page.click('#promptOk');
  expect(await answers(page)).toEqual([['uiPrompt', 'un', null], ['confirmT', 'un', false], ['confirmT', 'deux', true], ['uiPrompt', 'deux', 'b']]);
});

test('the Enter that answers a prompt does not also answer the confirmation asked next', async ({ page, pageUrl }) => {
  await openKit(page, pageUrl);
  await page.evaluate(() => {
    window.__mod.uiPrompt('Nom ?', 'x').then((a) => { window.__answers.push(['uiPrompt', a]); return window.__ask('confirmT', 'Sûr ?'); });
  });
  await expect(page.locator('#promptInput')).toBeFocused();
  await page.keyboard.press('Enter');
  await expect(page.locator('#confirmModal')).toHaveClass(/\bshow\b/);
  expect(await answers(page)).toEqual([['uiPrompt', 'x']]);
  await page.keyboard.press('Escape');
  expect(await answers(page)).toEqual([['uiPrompt', 'x'], ['confirmT', 'Sûr ?', false]]);
});

test('the confirmation shows above an open dialog and answers to the mouse', async ({ page, pageUrl }) => {
  await openKit(page, pageUrl);
  await page.evaluate(() => {
    const m = document.createElement('div');
    m.className = 'modal show';
    m.id = 'otherModal';
    m.innerHTML = '<div class="panel"><h2>Autre</h2><p style="height:400px">contenu</p></div>';
    document.body.append(m);
    window.__ask('confirmT', 'Sûr ?');
  });
  await page.click('#confirmOk'); // fails if anything covers the button
  expect(await answers(page)).toEqual([['confirmT', 'Sûr ?', true]]);
});

test('menus: one open at a time, entries close, dividers and padding do not', async ({ page, pageUrl }) => {
  await openKit(page, pageUrl);
  await page.evaluate(() => {
    const bar = document.createElement('div');
    bar.style.cssText = 'position:fixed;top:200px;left:20px;z-index:1';
    for (const id of ['projMenu', 'fichesMenu']) {
      const m = document.createElement('div');
      m.className = 'menu';
      m.id = id;
      m.innerHTML = `<button class="mbtn">${id} ▾</button><div class="mlist">`
        + '<button class="e1">Un</button><div class="mdiv"></div><button class="e2"><span>Deux</span><span class="n">3</span></button></div>';
      m.querySelector('.mbtn').addEventListener('click', (e) => window.__mod.toggleMenu(e.currentTarget));
      m.querySelector('.e2').addEventListener('click', () => { window.__ran = id; });
      bar.append(m);
    }
    document.body.append(bar);
  });
  const open = () => page.evaluate(() => [...document.querySelectorAll('.menu.open')].map((m) => m.id));
  const btn = (id) => page.locator(`#${id} > .mbtn`);
  for (const [act, want] of [
    [() => btn('projMenu').click(), ['projMenu']],
    [() => btn('fichesMenu').click(), ['fichesMenu']],
    [() => btn('fichesMenu').click(), []],
    [() => btn('projMenu').click(), ['projMenu']],
    [() => page.locator('#projMenu .mdiv').click({ force: true }), ['projMenu']],
    [() => page.locator('#projMenu .mlist').click({ position: { x: 2, y: 2 } }), ['projMenu']],
    [() => page.locator('#projMenu .e2 .n').click(), []],
    [() => btn('projMenu').click(), ['projMenu']],
    [() => page.mouse.click(900, 700), []],
  ]) {
    await act();
    expect(await open()).toEqual(want);
  }
  expect(await page.evaluate(() => window.__ran)).toBe('projMenu');
});
