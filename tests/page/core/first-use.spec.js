// Features imported on first use: their code is not asked for while the page starts,
// and a click on their control in the page's first moments (from its `load` handler)
// still opens them once their module has come, each asked for once.
import { test, expect, skipWelcome } from '../lib/fixtures.js';

test.beforeEach(skipWelcome);

test('the export dialog and the shop come when first clicked, even at load', async ({ page, pageUrl, pageErrors }) => {
  const chunks = [];
  page.on('request', (r) => {
    const m = /\/chunks\/([a-z]+)-/.exec(new URL(r.url()).pathname);
    if (m) chunks.push(m[1]);
  });
  // Service requests (the shop's list) are refused at once: no service here.
  await page.route(/:8787\//, (route) => route.abort());
  await page.addInitScript(() => {
    window.addEventListener('load', () => {
      document.querySelector('button[data-act="formats.exportBook"]').click();
      document.getElementById('shopBtn').click();
    });
  });
  await page.goto(pageUrl);
  await expect(page.locator('#exportModal')).toHaveClass(/\bshow\b/);
  await expect(page.locator('#shopModal')).toHaveClass(/\bshow\b/);
  expect(chunks.filter((c) => c === 'exportdlg')).toEqual(['exportdlg']);
  expect(chunks.filter((c) => c === 'shop')).toEqual(['shop']);
  expect(pageErrors).toEqual([]);
});

test('a page left alone asks for none of them', async ({ page, pageUrl, pageErrors }) => {
  const chunks = [];
  page.on('request', (r) => {
    const m = /\/chunks\/([a-z]+)-/.exec(new URL(r.url()).pathname);
    if (m) chunks.push(m[1]);
  });
  await page.goto(pageUrl);
  await expect(page.locator('#list .card').first()).toBeVisible();
  // What the page asks for at start is there by the time its first tiles are drawn.
  expect(chunks.filter((c) => c !== 'chunk')).toEqual([]);
  await page.click('button[data-act="formats.exportBook"]');
  await expect(page.locator('#exportModal')).toHaveClass(/\bshow\b/);
  expect(chunks.filter((c) => c !== 'chunk')).toEqual(['exportdlg']);
  expect(pageErrors).toEqual([]);
});
