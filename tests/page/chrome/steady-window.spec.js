// The window holds still and fits its smallest size: nothing in the header moves once
// drawn for a signed-in owner of a cloud project, a returning administrator or a
// screenplay's owner, the bar keeps one row at 1280 px in every role
// and both languages, the selected card's text is beside the pile at 960 × 640, and the
// desktop's folder test bar covers no tile nor dialog and stays out of the page the
// service serves at /app/.
import { expect, seed, DIST } from '../lib/fixtures.js';
import { test, testWithAdmin } from '../lib/service.js';
import { startService, stopService, signUp, signIn, freshEmail } from '../../service/harness.mjs';
import { openAs, makeProject, card } from '../lib/cloud.js';

test.describe.configure({ timeout: 120000 });

// Every layout shift after the first paint, with what moved.
const watchShifts = (page) => page.addInitScript(() => {
  window.__shifts = [];
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) {
      window.__shifts.push({
        value: e.value, input: e.hadRecentInput, at: Math.round(e.startTime),
        moved: (e.sources || []).map((s) => {
          const n = s.node;
          const name = !n ? '?' : n.nodeType === 1 ? (n.id ? '#' + n.id : n.className || n.tagName) : 'text:' + String(n.textContent).slice(0, 20);
          return `${name} ${s.previousRect.x},${s.previousRect.y},${s.previousRect.width}x${s.previousRect.height} → ${s.currentRect.x},${s.currentRect.y},${s.currentRect.width}x${s.currentRect.height} ${document.getElementById("projTitle").textContent}|${document.getElementById("userWho").textContent}`;
        }),
      });
    }
  }).observe({ type: 'layout-shift', buffered: true });
});

const ADMIN = freshEmail('steady-admin');
const adminTest = testWithAdmin(ADMIN);
// [who, the test it runs under, the project, what comes late, measured at the next start]
// A returning administrator's and a screenplay's late controls come back where the
// start before left them, from the first paint.
const WHO = [
  ['owner', test, 'libre', ['#aiBtn', '#inviteBtn', '#chatBtn', '#notifBtn', '#logoutBtn'], false],
  ['administrator', adminTest, 'libre', ['#aiBtn', '#inviteBtn', '#chatBtn', '#notifBtn', '#boardBtn', '#cohortBtn'], true],
  ['screenplay owner', test, 'scenario', ['#aiBtn', '#inviteBtn', '#chatBtn', '#notifBtn', '#montageBtn'], true],
];

for (const [role, t, type, late, again] of WHO) {
  for (const [width, height] of [[1280, 820], [1024, 768]]) {
    for (const lang of ['fr', 'en']) {
      t(`signed-in ${role} at ${width} × ${height} (${lang}): the late buttons take places already theirs`, async ({ browser, pageUrl, svc }, info) => {
        const who = role === 'administrator' ? await signIn(svc, svc.steadyAdmin || (svc.steadyAdmin = await signUp(svc, ADMIN)))
          : await signUp(svc, freshEmail('steady'));
        const nom = 'Le long roman de la côte';
        const pid = await makeProject(svc, who, nom, [card('s1', 'Un'), card('s2', 'Deux'), card('s3', 'Trois')], type);
        const ctx = await browser.newContext({ viewport: { width, height }, locale: lang === 'fr' ? 'fr-FR' : 'en-US' });
        const tab = await openAs(ctx, svc, who, pageUrl, {
          init: async (pg) => {
            await pg.addInitScript(([l, key]) => {
              if (sessionStorage.getItem('seededLang')) return;
              sessionStorage.setItem('seededLang', '1');
              localStorage.setItem('zemq:lang', l);
              localStorage.setItem('zemq:cur', key);
            }, [lang, 'cloud:' + pid]);
            await watchShifts(pg);
          },
        });
        const settled = async () => {
          // A start on a busy machine: the cloud project comes after the local boot's.
          await expect(tab.locator('#projTitle')).toHaveText(nom, { timeout: 30000 });
          await expect(tab.locator('#list .card')).toHaveCount(3);
          // Everything that comes late has come: the owner's audit and collaboration, the
          // chat, the bell after its first poll, the administrator's and the screenplay's
          // controls, the account's name.
          for (const sel of late) await expect(tab.locator(sel), sel).toBeVisible();
          await expect(tab.locator('#userWho')).not.toHaveText('');
          // The shifts observed up to a frame drawn after all of it.
          await tab.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        };
        await settled();
        if (again) {
          await tab.reload();
          await settled();
        }
        const shifts = await tab.evaluate(() => window.__shifts);
        await tab.screenshot({ path: info.outputPath(`header-${width}-${lang}.png`) });
        expect(shifts.filter((s) => !s.input)).toEqual([]);
        // At 1280 px the bar is one row in every role, its tools at the right edge.
        const rows = await tab.evaluate(() => {
          const top = (id) => document.getElementById(id).getBoundingClientRect();
          const sel = top('projSel'), logout = top('logoutBtn'), bar = document.querySelector('#top .hbar').getBoundingClientRect();
          const widths = [...document.querySelectorAll('#top .hbar > *, #top .htools > *')]
            .filter((e) => e.offsetWidth).map((e) => `${e.id || e.className} ${e.offsetWidth}`).join(', ');
          return { oneRow: Math.abs((sel.top + sel.bottom) / 2 - (logout.top + logout.bottom) / 2) < 4, rightGap: bar.right - logout.right, widths };
        });
        if (width === 1280) expect(rows.oneRow, rows.widths).toBe(true);
        expect(rows.rightGap).toBeLessThan(2);
        await ctx.close();
      });
    }
  }
}

const PILE = Array.from({ length: 40 }, (_, i) => ({
  id: 'c' + (i + 1), p: i < 20 ? 'I' : 'II', t: 'Carte ' + (i + 1), s: '[ÉCRIT]', full: '<p>Texte de la carte ' + (i + 1) + '.</p>',
}));
const localPile = (page) => seed(page, {
  'zemq:idx': [{ name: 'Roman', file: 'roman.js' }], 'zemq:cur': 'roman.js', 'zemq:ovr:roman.js': PILE,
  'zemq:lang': 'fr', 'zemq:dsWelcomed': '1',
});
// Its first line (of text, for the editor) is in the window, below the header.
const onScreen = (page, sel) => page.locator(sel).evaluate((el) => {
  const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  let t = walker.nextNode();
  while (t && !t.nodeValue.trim()) t = walker.nextNode();
  const range = document.createRange();
  if (t) range.selectNodeContents(t);
  const r = t ? range.getClientRects()[0] : el.getBoundingClientRect();
  const head = document.getElementById('top').getBoundingClientRect().bottom;
  return !!r && r.width > 0 && r.top >= head && r.bottom <= innerHeight && r.left >= 0 && r.right <= innerWidth;
});

test('at 960 × 640 a click on a card brings its text beside the pile, and another card back', async ({ browser, pageUrl }) => {
  const context = await browser.newContext({ viewport: { width: 960, height: 640 }, locale: 'fr-FR' });
  const page = await context.newPage();
  await page.addInitScript(() => document.addEventListener('DOMContentLoaded', () => document.getElementById('splash')?.classList.add('hide')));
  await localPile(page);
  await page.goto(pageUrl);
  await expect(page.locator('#list .card')).toHaveCount(40);
  await page.screenshot({ path: test.info().outputPath('pile-960.png') });
  for (const n of [4, 12, 2]) {
    await page.locator('#list .card').nth(n - 1).click();
    await expect(page.locator('#e_t')).toHaveValue('Carte ' + n);
    await expect.poll(() => onScreen(page, '#e_full'), { message: 'card ' + n }).toBe(true);
    await expect.poll(() => onScreen(page, '#list .card.sel'), { message: 'card ' + n }).toBe(true);
    await expect(page.locator('#e_full')).toContainText('Texte de la carte ' + n + '.');
    if (n === 4) await page.screenshot({ path: test.info().outputPath('card-4-960.png') });
  }
  // The pile scrolls in its own column: a card far down is one scroll and one click away.
  const last = page.locator('#list .card').nth(39);
  const box = await page.locator('#list').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  // Tiles out of sight take their real height once drawn: the wheel goes on until the end.
  await expect.poll(async () => {
    await page.mouse.wheel(0, 3000);
    return page.locator('#list').evaluate((l) => l.scrollTop + l.clientHeight >= l.scrollHeight - 2);
  }).toBe(true);
  await last.click();
  await expect(page.locator('#e_t')).toHaveValue('Carte 40');
  await page.screenshot({ path: test.info().outputPath('card-40-960.png') });
  await expect.poll(() => onScreen(page, '#e_full')).toBe(true);
  await context.close();
});

test('the desktop test bar covers no tile and no dialog, and the page starts without a console error', async ({ page, pageUrl }) => {
  const errors = [];
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.setViewportSize({ width: 1280, height: 820 });
  await localPile(page);
  await page.addInitScript(() => document.addEventListener('DOMContentLoaded', () => document.getElementById('splash')?.classList.add('hide')));
  await page.goto(pageUrl);
  const bar = page.locator('#dsTestBar');
  await expect(bar).toBeVisible();
  await expect(page.locator('#list .card')).toHaveCount(40);
  // Scrolled to its end, the pile's last tile and its word count sit above the bar.
  await page.locator('#list').evaluate((l) => { l.scrollTop = l.scrollHeight; });
  const [b, wc] = await Promise.all([bar.boundingBox(), page.locator('#list .card').last().locator('.wcx').boundingBox()]);
  expect(wc.y + wc.height).toBeLessThanOrEqual(b.y);
  // A dialog covers it.
  await page.click('[data-act="chrome.openHelp"]');
  await expect(page.locator('#helpModal')).toHaveClass(/\bshow\b/);
  await expect(bar).toBeHidden();
  await page.locator('#helpModal .pclose').click();
  await expect(bar).toBeVisible();
  expect(errors).toEqual([]);
});

const appTest = test.extend({
  appSvc: [async ({}, use) => {
    const svc = await startService({ page: DIST, appUrl: null });
    await use(svc);
    await stopService(svc);
  }, { scope: 'worker' }],
});

appTest('the page at /app/ has no folder store: no test bar, no probe of projets/, no error at start', async ({ browser, appSvc }) => {
  for (const signedIn of [false, true]) {
    const context = await browser.newContext({ locale: 'fr-FR' });
    const page = await context.newPage();
    const errors = [];
    const asked = [];
    page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
    page.on('pageerror', (e) => errors.push(String(e)));
    page.on('request', (r) => { if (/\/projets\//.test(r.url())) asked.push(r.url()); });
    await page.addInitScript(({ flag }) => {
      window.__flashes = [];
      document.addEventListener('DOMContentLoaded', () => {
        const s = document.getElementById('save');
        new MutationObserver(() => { if (s.textContent) window.__flashes.push(s.textContent); })
          .observe(s, { childList: true, characterData: true, subtree: true });
      });
      void flag;
    }, { flag: signedIn });
    if (signedIn) {
      const who = await signUp(appSvc, freshEmail('app'));
      await makeProject(appSvc, who, 'Au navigateur', [card('w1', 'Un')]);
      await page.addInitScript((w) => {
        if (sessionStorage.getItem('seeded')) return;
        sessionStorage.setItem('seeded', '1');
        localStorage.setItem('zemq:token', w.token);
        localStorage.setItem('zemq:user', w.email);
        localStorage.setItem('zemq:authprefix', '/auth');
      }, who);
    }
    await page.goto(appSvc.base + '/app/');
    if (signedIn) {
      await expect(page.locator('#projTitle')).toHaveText('Au navigateur', { timeout: 30000 });
    } else {
      await expect(page.locator('#splash')).toBeVisible();
      await page.locator('#splash').evaluate((s) => s.classList.add('hide'));
      await expect(page.locator('#list .card')).toHaveCount(1);
      await expect(page.locator('#loginBtn')).toBeVisible();
      await expect(page.locator('#localProjBtn')).toBeHidden();
    }
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await expect(page.locator('#dsTestBar')).toHaveCount(0);
    expect(asked).toEqual([]);
    expect((await page.evaluate(() => window.__flashes)).filter((f) => /projets\//.test(f))).toEqual([]);
    expect(errors, signedIn ? 'signed in' : 'signed out').toEqual([]);
    await context.close();
  }
});
