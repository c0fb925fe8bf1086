// The chronology panel in Chromium, through the built page: adding by double-click and
// by the add button, dragging points and periods, zooming around the pointer, the edit
// popup, the graduations as drawn (screenshots kept with the results), and the guards:
// colours from files, dates beyond 9999, viewers, the language sweep.
import { copyFileSync, mkdirSync } from 'node:fs';
import { test, expect, seed, skipWelcome } from '../lib/fixtures.js';
import { _tlNum } from '../../../page/sheets/dates.js';

test.use({ locale: 'fr-FR' });
// The popup is a dialog over the blurred page, slow to draw in a loaded headless browser.
test.beforeEach(() => test.slow());

const card = (id, t) => ({ id, p: 'I', t, r: '', s: '[À DÉVELOPPER]', x: '', full: '', hist: [], notes: [], shared: false });
const ev = (id, start, title, o = {}) => ({ id, start, end: '', title, desc: '', color: '', ...o });

async function open(page, pageUrl, timeline, extra = {}) {
  await skipWelcome({ page });
  await seed(page, {
    'zemq:idx': [{ name: 'Roman', file: 'roman.js' }, { name: 'Autre', file: 'autre.js' }], 'zemq:cur': 'roman.js',
    'zemq:ovr:roman.js': [card('c1', 'Un'), card('c2', 'Deux')], 'zemq:ovr:autre.js': [card('a1', 'Ailleurs')],
    'zemq:timeline:roman.js': timeline, ...extra,
  });
  await page.goto(pageUrl);
  await expect(page.locator('#list .card')).toHaveCount(2);
  await menu(page);
  await expect(page.locator('#tlPanel')).toBeVisible();
}

const menu = async (page) => {
  await page.click('#fichesBtn');
  await page.locator('#fichesBtn + .mlist [data-act="sheets.openTimeline"]').click();
};
const stored = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('zemq:timeline:roman.js') || '[]'));
const rows = (page) => page.locator('.tl-row');
const popup = (page) => page.locator('#tlEditModal');

// Client x of a fraction of the frieze's drawing area, and the centre of an element.
const atFrac = (page, f) => page.locator('#tlFrise .tl-frise').evaluate((el, fr) => {
  const r = el.getBoundingClientRect();
  return { x: r.left + 46 + fr * (r.width - 92), y: r.top + 190 };
}, f);
const centre = async (loc) => {
  const b = await loc.boundingBox();
  return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
};
const ratio = (page) => page.evaluate(() => {
  const f = document.getElementById('tlFrise');
  return f.querySelector('.tl-frise').getBoundingClientRect().width / (f.clientWidth - 4);
});

test('a point by double-click, a period by the add button: frieze and list in date order, stored in order of creation', async ({ page, pageUrl }) => {
  await open(page, pageUrl, [ev('ta', '01/01/2050', 'Début'), ev('tb', '01/01/2052', 'Fin')]);
  const mid = await atFrac(page, 0.5);
  await page.mouse.dblclick(mid.x, mid.y);
  await expect(popup(page)).toBeVisible();
  await expect(page.locator('#tleTitleLbl')).toHaveText('Nouvel évènement');
  await expect(page.locator('#tleStart')).toHaveValue('01/01/2051');
  await expect(page.locator('#tleStart')).toBeFocused();
  await expect(page.locator('#tleColor')).toHaveValue('#7bb241');
  await expect(page.locator('#tleDel')).toBeHidden();
  await page.locator('#tleTitle').fill('Milieu');
  await page.locator('#tlEditModal [data-tle="save"]').click();
  await expect(popup(page)).toBeHidden();

  await page.locator('[data-tl="add"]').click();
  await expect(page.locator('#tleStart')).toHaveValue('');
  await page.locator('#tleStart').fill(' 2050-06 ');
  await page.locator('#tleEnd').fill('2051-06');
  await page.locator('#tleTitle').fill('Exil');
  await page.locator('#tlEditModal [data-tle="save"]').click();

  // Empty start and title: the popup closes and nothing is added; a title alone is enough.
  await page.locator('[data-tl="add"]').click();
  await page.locator('#tlEditModal [data-tle="save"]').click();
  await expect(popup(page)).toBeHidden();
  await page.locator('[data-tl="add"]').click();
  await page.locator('#tleTitle').fill('Sans date');
  await page.locator('#tlEditModal [data-tle="save"]').click();

  await expect(rows(page)).toHaveText(['01/01/2050Début', '2050-06 → 2051-06Exilpériode', '01/01/2051Milieu', '01/01/2052Fin', '?Sans date']);
  expect((await stored(page)).map((e) => [e.title, e.start, e.end, e.color])).toEqual([
    ['Début', '01/01/2050', '', ''], ['Fin', '01/01/2052', '', ''], ['Milieu', '01/01/2051', '', '#7bb241'],
    ['Exil', '2050-06', '2051-06', '#7bb241'], ['Sans date', '', '', '#7bb241'],
  ]);
  // Points alternate above and below the axis in date order; the period is a bar.
  await expect(page.locator('.tlh-lab b')).toHaveText(['Début', 'Milieu', 'Fin', 'Sans date']);
  expect(await page.locator('.tlh-lab').evaluateAll((l) => l.map((e) => e.classList.contains('up') ? 'up' : 'dn'))).toEqual(['up', 'dn', 'up', 'dn']);
  await expect(page.locator('.tlh-bar')).toHaveAttribute('title', '2050-06 → 2051-06');
  await expect(page.locator('.tlh-bar .tlh-barlab')).toHaveText('Exil');
});

test('drag: a point takes the date under the pointer, a period keeps its length; a short press opens the popup', async ({ page, pageUrl }) => {
  await open(page, pageUrl, [ev('ta', '01/01/2000', 'A'), ev('tb', '01/01/2010', 'B'),
    ev('tp', '01/01/2002', 'P', { end: '01/01/2004' }), ev('tj', '01/01/2001', 'J', { end: 'plus tard' })]);
  const dot = page.locator('.tlh-dot[data-id="ta"]');
  let c = await centre(dot);
  // 3 px sideways is still a click.
  await page.mouse.move(c.x, c.y);
  await page.mouse.down();
  await page.mouse.move(c.x + 3, c.y + 10);
  await page.mouse.up();
  await expect(page.locator('#tleTitleLbl')).toHaveText('Modifier l\'évènement');
  await expect(page.locator('#tleTitle')).toHaveValue('A');
  await page.locator('#tlEditModal .pclose').click();
  expect((await stored(page))[0].start).toBe('01/01/2000');

  // A point dragged to the middle of the range: tooltip and ghost follow, then go.
  const mid = await atFrac(page, 0.5);
  await page.mouse.move(c.x, c.y);
  await page.mouse.down();
  await page.mouse.move(c.x + 4, c.y);
  await page.mouse.move(mid.x, c.y, { steps: 4 });
  await expect(page.locator('#tlDragTip')).toContainText('A · ');
  await expect(page.locator('#tlGhost .tl-ghost-dot')).toHaveCount(1);
  const tip = await page.locator('#tlDragTip .tl-tip-date').textContent();
  await page.mouse.up();
  await expect(page.locator('#tlDragTip')).toHaveCount(0);
  await expect(page.locator('#tlGhost')).toHaveCount(0);
  let a = (await stored(page)).find((e) => e.id === 'ta');
  expect(a.start).toBe(tip);
  expect(Math.abs(_tlNum(a.start) - 2005)).toBeLessThan(0.05);

  // A period dragged keeps its two years; past the right end it stops at the last date.
  const bar = page.locator('.tlh-bar[data-id="tp"]');
  c = await centre(bar);
  await page.mouse.move(c.x, c.y);
  await page.mouse.down();
  await page.mouse.move(c.x + 60, c.y, { steps: 3 });
  await expect(page.locator('#tlGhost .tl-ghost-bar')).toHaveCount(1);
  await expect(page.locator('#tlGhost .tl-ghost-date')).toHaveCount(2);
  await page.mouse.up();
  const p = (await stored(page)).find((e) => e.id === 'tp');
  expect(Math.abs(_tlNum(p.end) - _tlNum(p.start) - 2)).toBeLessThan(2 / 372 + 1e-9);
  expect(_tlNum(p.start)).toBeGreaterThan(2002.2);

  c = await centre(page.locator('.tlh-dot[data-id="ta"]'));
  const end = await atFrac(page, 1);
  await page.mouse.move(c.x, c.y);
  await page.mouse.down();
  await page.mouse.move(end.x + 300, c.y, { steps: 4 });
  await page.mouse.up();
  a = (await stored(page)).find((e) => e.id === 'ta');
  expect(a.start).toBe('01/01/2010');

  // A period whose end is no date becomes a period of one date after a drop.
  c = await centre(page.locator('.tlh-bar[data-id="tj"]'));
  await page.mouse.move(c.x, c.y);
  await page.mouse.down();
  await page.mouse.move(c.x + 50, c.y, { steps: 3 });
  await page.mouse.up();
  const j = (await stored(page)).find((e) => e.id === 'tj');
  expect(j.end).toBe(j.start);
  expect(_tlNum(j.start)).toBeGreaterThan(2001);
});

test('zoom: the date under the pointer stays, bounds hold, Shift scrolls, the panel keeps zoom and offset', async ({ page, pageUrl }) => {
  await open(page, pageUrl, [ev('ta', '2000', 'Début'), ev('tm', '2003', 'Repère'), ev('tz', '2010', 'Fin')]);
  const dot = page.locator('.tlh-dot[data-id="tm"]');
  let c = await centre(dot);
  await page.mouse.move(c.x, c.y - 40);
  for (let i = 1; i <= 6; i++) {
    await page.mouse.wheel(0, -100);
    await expect.poll(() => ratio(page)).toBeCloseTo(Math.pow(1.15, i), 2);
    expect(Math.abs((await centre(dot)).x - c.x), 'zoom in ' + i).toBeLessThan(1.5);
  }
  for (let i = 1; i <= 3; i++) {
    const before = await ratio(page);
    await page.mouse.wheel(0, 100);
    await expect.poll(() => ratio(page)).toBeCloseTo(before * 0.87, 2);
    expect(Math.abs((await centre(dot)).x - c.x), 'zoom out ' + i).toBeLessThan(1.5);
  }
  // Shift with the wheel scrolls sideways and never zooms; Ctrl zooms like the plain wheel.
  const r0 = await ratio(page);
  const s0 = await page.locator('#tlFrise').evaluate((f) => f.scrollLeft);
  await page.keyboard.down('Shift');
  await page.mouse.wheel(0, 120);
  await page.keyboard.up('Shift');
  await expect.poll(() => page.locator('#tlFrise').evaluate((f) => f.scrollLeft)).not.toBe(s0);
  expect(await ratio(page)).toBeCloseTo(r0, 3);
  await page.keyboard.down('Control');
  await page.mouse.wheel(0, -100);
  await page.keyboard.up('Control');
  await expect.poll(() => ratio(page)).toBeCloseTo(r0 * 1.15, 2);
  expect(await page.evaluate(() => window.visualViewport.scale)).toBe(1);

  // Buttons: reset gives 1, "＋" 1.3; the zoom stops at 40 and at 0.5.
  await page.locator('[data-tl="reset"]').click();
  expect(await ratio(page)).toBeCloseTo(1, 3);
  await page.locator('[data-tl="in"]').click();
  expect(await ratio(page)).toBeCloseTo(1.3, 3);
  await page.mouse.move(c.x, c.y - 40);
  for (let i = 0; i < 30; i++) await page.mouse.wheel(0, -100);
  await expect.poll(() => ratio(page)).toBeCloseTo(40, 2);
  for (let i = 0; i < 40; i++) await page.mouse.wheel(0, 100);
  await expect.poll(() => ratio(page)).toBeCloseTo(1, 3);
  // At 0.5 the frieze keeps the frame's width; one step up from there is 0.575, still under 1.
  await page.mouse.wheel(0, -100);
  await page.locator('[data-tl="in"]').click();
  expect(await ratio(page)).toBeCloseTo(1, 3);
  await page.locator('[data-tl="in"]').click();
  await page.locator('[data-tl="in"]').click();
  expect(await ratio(page)).toBeCloseTo(0.5 * 1.15 * 1.3 * 1.3 * 1.3, 2);

  // The zoom survives closing the panel and opening another project; an edit keeps the offset.
  await page.locator('[data-tl="in"]').click();
  await page.locator('[data-tl="in"]').click();
  const z = await ratio(page);
  await page.locator('#tlFrise').evaluate((f) => { f.scrollLeft = 120; });
  await page.locator('.tl-row').first().click();
  await page.locator('#tleDesc').fill('daté');
  await page.locator('#tlEditModal [data-tle="save"]').click();
  expect(await page.locator('#tlFrise').evaluate((f) => f.scrollLeft)).toBe(120);
  await menu(page);
  await expect(page.locator('#tlPanel')).toHaveCount(0);
  await page.locator('#projSel').selectOption('autre.js');
  await expect(page.locator('#list .card')).toHaveCount(1);
  await menu(page);
  await expect(page.locator('.tl-none')).toHaveText('La frise apparaîtra ici (ajoute des évènements).');
  await page.locator('#projSel').selectOption('roman.js');
  await expect(page.locator('#list .card')).toHaveCount(2);
  await expect(page.locator('#tlPanel')).toBeVisible();
  expect(await ratio(page)).toBeCloseTo(z, 3);
  // Selecting a card leaves the panel in place.
  await page.locator('#list .card').first().click();
  await expect(page.locator('#tlPanel')).toBeVisible();
});

test('the popup edits, declines and confirms a delete, takes a calendar pick, and an empty save changes nothing', async ({ page, pageUrl }) => {
  await open(page, pageUrl, [ev('ta', '01/01/2050', 'Naissance', { desc: 'à Lyon' }), ev('tb', '01/01/2060', 'Exil')]);
  await rows(page).nth(1).click();
  await expect(page.locator('#tleTitleLbl')).toHaveText('Modifier l\'évènement');
  await expect(page.locator('#tleDel')).toBeVisible();
  await page.locator('#tleTitle').fill('Exil forcé');
  await page.locator('#tlEditModal [data-tle="save"]').click();
  await expect(rows(page).nth(1)).toHaveText('01/01/2060Exil forcé');

  // An existing event emptied of start and title keeps its values.
  await rows(page).nth(1).click();
  await page.locator('#tleStart').fill('');
  await page.locator('#tleTitle').fill('');
  await page.locator('#tlEditModal [data-tle="save"]').click();
  await expect(popup(page)).toBeHidden();
  expect((await stored(page))[1]).toMatchObject({ start: '01/01/2060', title: 'Exil forcé' });

  // A calendar pick of the 5th of March 2050 writes 05/03/2050.
  await page.locator('.tlh-lab', { hasText: 'Naissance' }).click();
  await expect(page.locator('#tleDesc')).toHaveValue('à Lyon');
  await page.locator('[data-pick="tleEnd"]').fill('2050-03-05');
  await expect(page.locator('#tleEnd')).toHaveValue('05/03/2050');

  await page.locator('#tleDel').click();
  await expect(page.locator('#confirmMsg')).toHaveText('Supprimer cet évènement ?');
  await page.locator('#confirmCancel').click();
  await expect(popup(page)).toBeVisible();
  await expect(page.locator('#tleEnd')).toHaveValue('05/03/2050');
  await page.locator('#tleDel').click();
  await page.locator('#confirmOk').click();
  await expect(popup(page)).toBeHidden();
  await expect(rows(page)).toHaveText(['01/01/2060Exil forcé']);
  await rows(page).first().click();
  await page.locator('#tleDel').click();
  await page.locator('#confirmOk').click();
  await expect(page.locator('.tl-none')).toHaveText('La frise apparaîtra ici (ajoute des évènements).');
  await expect(page.locator('.tl-empty')).toHaveText('Aucun évènement — double-clique sur la frise ou « ＋ Évènement ».');
  expect(await stored(page)).toEqual([]);
  // Without a date scale a double-click opens the popup with an empty start.
  await page.locator('#tlFrise').dblclick();
  await expect(page.locator('#tleStart')).toHaveValue('');
});

test('graduations in years, months and days, as drawn', async ({ page, pageUrl }, info) => {
  const shots = [
    ['year', [ev('a', '1990', 'Avant'), ev('b', '2003', 'Guerre', { end: '2011' }), ev('c', '2020', 'Après'), ev('d', '2008', 'Crise')], /^\d{4}$/],
    ['month', [ev('a', '01/01/2050', 'Naissance', { desc: 'à Lyon' }), ev('b', '2050-06', 'Exil', { end: '2050-11' }),
      ev('c', '01/09/2050', 'Retour'), ev('d', '2050-08', 'Guerre', { end: '2051-02', color: '#b478e6' }), ev('e', '15/01/2051', 'Fin')], /^(jan \d{4}|fév|mar|avr|mai|juin|juil|août|sep|oct|nov|déc)$/],
    ['day', [ev('a', '01/03/2050', 'Arrivée'), ev('b', '03/03/2050', 'Bal', { end: '06/03/2050' }), ev('c', '12/03/2050', 'Duel'),
      ev('d', '20/03/2050', 'Départ')], /^\d{1,2}\/3$/],
  ];
  mkdirSync('/tmp/i19', { recursive: true });
  await open(page, pageUrl, []);
  for (const [unit, timeline, label] of shots) {
    await page.evaluate((t) => localStorage.setItem('zemq:timeline:roman.js', JSON.stringify(t)), timeline);
    await page.reload();
    // The menu answers "open a project first" until the project has loaded.
    await expect(page.locator('#list .card')).toHaveCount(2);
    await menu(page);
    await expect(page.locator('#tlPanel')).toBeVisible();
    const ticks = page.locator('.tl-tickh');
    await expect.poll(() => ticks.count()).toBeGreaterThan(4);
    const labels = await ticks.allTextContents();
    for (const l of labels) expect(l, unit).toMatch(label);
    // Ticks are drawn inside the frieze, left to right.
    const xs = await ticks.evaluateAll((t) => t.map((e) => e.getBoundingClientRect().x));
    expect([...xs].sort((p, q) => p - q)).toEqual(xs);
    const file = info.outputPath(`frise-${unit}.png`);
    await page.locator('#tlFrise').screenshot({ path: file });
    copyFileSync(file, `/tmp/i19/frise-${unit}.png`);
  }
});

test('colours from a file go into style only as colours; event texts stay text', async ({ page, pageUrl }) => {
  const requests = [];
  page.on('request', (r) => { if (!r.url().startsWith(pageUrl)) requests.push(r.url()); });
  await open(page, pageUrl, [
    ev('t1', '2000', 'Injecté', { color: 'red;background-image:url(http://127.0.0.1:9/pisteur.png)' }),
    ev('t2', '2001', 'RGB', { color: 'rgb(10, 20, 30)' }),
    ev('t3', '2002', '<img src=x onerror="window.__hit=1">', { color: '#abc' }),
    ev('t4', '2003', 'Faux', { color: 'url(http://127.0.0.1:9/x.png)', end: '2004' }),
  ]);
  const bg = (id) => page.locator(`[data-id="${id}"].tlh-dot, [data-id="${id}"].tlh-bar`).evaluate((e) => getComputedStyle(e).backgroundColor);
  expect(await bg('t1')).toBe('rgb(196, 245, 66)'); // the palette's first colour
  expect(await bg('t2')).toBe('rgb(10, 20, 30)');
  expect(await bg('t3')).toBe('rgb(170, 187, 204)');
  expect(await bg('t4')).toBe('rgb(196, 245, 66)');
  await expect(page.locator('.tlh-lab b').nth(2)).toHaveText('<img src=x onerror="window.__hit=1">');
  expect(await page.evaluate(() => window.__hit)).toBeUndefined();
  expect(requests).toEqual([]);
  // A field taken before the popup's own focus lands keeps the focus and what is typed.
  const kept = await page.evaluate(async () => {
    document.querySelector('.tlh-lab[data-id="t2"]').click();
    document.getElementById('tleDesc').focus();
    await new Promise((r) => setTimeout(r, 200));
    return document.activeElement.id;
  });
  expect(kept).toBe('tleDesc');
  // A colour the chooser cannot show is kept when the writer does not pick another.
  await expect(page.locator('#tleTitle')).toHaveValue('RGB');
  await page.locator('#tleDesc').fill('retouché');
  await page.locator('#tlEditModal [data-tle="save"]').click();
  expect((await stored(page)).find((e) => e.id === 't2')).toMatchObject({ color: 'rgb(10, 20, 30)', desc: 'retouché' });
});

test('a date after the year 9999 survives a drag', async ({ page, pageUrl }) => {
  await open(page, pageUrl, [ev('ta', '12000', 'Lointain'), ev('tb', '12010', 'Plus loin')]);
  const c = await centre(page.locator('.tlh-dot[data-id="ta"]'));
  const mid = await atFrac(page, 0.5);
  await page.mouse.move(c.x, c.y);
  await page.mouse.down();
  await page.mouse.move(mid.x, c.y, { steps: 4 });
  await page.mouse.up();
  const a = (await stored(page)).find((e) => e.id === 'ta');
  expect(Math.abs(_tlNum(a.start) - 12005)).toBeLessThan(0.05);
  await page.reload();
  await expect(page.locator('#list .card')).toHaveCount(2);
  await menu(page);
  // Read back as that date: the earliest event now, at the left end of a scale of years.
  await expect(rows(page)).toHaveText([a.start + 'Lointain', '12010Plus loin']);
  const xa = (await centre(page.locator('.tlh-dot[data-id="ta"]'))).x;
  expect(Math.abs(xa - (await atFrac(page, 0)).x)).toBeLessThan(1.5);
  await expect(page.locator('.tl-tickh', { hasText: /^jan 1200[5-9]$/ }).first()).toBeVisible();
});

test('a viewer sees the chronology but cannot add, move or change an event', async ({ page, pageUrl }) => {
  await open(page, pageUrl, [ev('ta', '2000', 'A'), ev('tb', '2010', 'B')], { 'zemq:roles': { 'roman.js': 'viewer' } });
  const before = await stored(page);
  await expect(page.locator('[data-tl="add"]')).toHaveCount(0);
  await page.mouse.dblclick(...Object.values(await atFrac(page, 0.5)));
  await expect(popup(page)).toBeHidden();
  const c = await centre(page.locator('.tlh-dot[data-id="ta"]'));
  await page.mouse.move(c.x, c.y);
  await page.mouse.down();
  await page.mouse.move(c.x + 200, c.y, { steps: 3 });
  await expect(page.locator('#tlDragTip')).toHaveCount(0);
  await page.mouse.up();
  // The list still opens an event, read-only.
  await rows(page).first().click();
  await expect(page.locator('#tleTitle')).toHaveValue('A');
  await expect(page.locator('#tleTitle')).not.toBeEditable();
  await expect(page.locator('#tlEditModal [data-tle="save"]')).toBeDisabled();
  await expect(page.locator('#tleDel')).toBeHidden();
  await page.locator('#tlEditModal .pclose').click();
  expect(await stored(page)).toEqual(before);
});

test.describe('in English', () => {
  test.use({ locale: 'en-GB' });
  test('the writer\'s titles and dates are never translated', async ({ page, pageUrl }) => {
    await open(page, pageUrl, [ev('ta', '2000', 'Chronologie'), ev('tb', 'Montage', 'Fermer', { end: 'Fermer' })], { 'zemq:lang': 'en' });
    await expect(page.locator('.tl-titles b')).toHaveText('🗓 Timeline');
    await expect(page.locator('.tlh-lab b')).toHaveText(['Chronologie']);
    await expect(rows(page)).toHaveText(['2000Chronologie', 'Montage → FermerFermer' + (await page.locator('.tl-tag').textContent())]);
    await expect(page.locator('.tlh-bar')).toHaveAttribute('title', 'Montage → Fermer');
    await expect(page.locator('.tlh-barlab')).toHaveText('Fermer');
  });
});
