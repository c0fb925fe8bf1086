// Shared Playwright fixture: serves the built page over loopback HTTP, one server per
// worker, so each test gets a real origin with local storage and IndexedDB. The page
// is served as the desktop window serves it: the host form, its module at /app.js
// (which the markup parser never scans: a load costs a quarter less), the chunks it
// imports at /chunks/NAME.js, every other path answering the page.
import { test as base, expect } from '@playwright/test';
import { createServer } from 'node:http';
import { readFileSync, existsSync } from 'node:fs';
import { resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');
export const DIST = resolve(process.env.VELLORA_DIST || resolve(root, 'dist/index.html'));
const HOST_PAGE = resolve(dirname(DIST), 'host/index.html');
const HOST_SCRIPT = resolve(dirname(DIST), 'host/app.js');
const HOST_CHUNKS = resolve(dirname(DIST), 'host/chunks');

export const test = base.extend({
  // Base address of the page server; every path answers the page, as the host does.
  pageUrl: [async ({}, use) => {
    const server = createServer((req, res) => {
      const path = new URL(req.url, 'http://localhost').pathname;
      const chunk = /^\/chunks\/([A-Za-z0-9_-]+\.js)$/.exec(path);
      const file = path === '/app.js' ? HOST_SCRIPT : chunk && resolve(HOST_CHUNKS, chunk[1]);
      if (file && existsSync(file)) {
        res.writeHead(200, { 'Content-Type': 'text/javascript; charset=utf-8' });
        res.end(readFileSync(file));
        return;
      }
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(readFileSync(HOST_PAGE));
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    await use(`http://127.0.0.1:${server.address().port}/`);
    await new Promise((r) => server.close(r));
  }, { scope: 'worker' }],
  // The sign-in splash covers the workspace at every start without a session; tests of
  // the workspace leave it as "→ Entrer en local" would. `test.use({ splash: true })`
  // keeps it.
  splash: [false, { option: true }],
  page: async ({ page, splash }, use) => {
    if (!splash) {
      await page.addInitScript(() => {
        document.addEventListener('DOMContentLoaded', () => document.getElementById('splash')?.classList.add('hide'));
      });
    }
    await use(page);
  },
  // A context a test opens itself and leaves open would go on running its pages (polls,
  // event streams, timers) on the worker's core beside every later test: close it.
  contextsLeftOpen: [async ({ browser }, use) => {
    const before = new Set(browser.contexts());
    await use();
    await Promise.all(browser.contexts().filter((c) => !before.has(c)).map((c) => c.close().catch(() => {})));
  }, { auto: true }],
  // Collects console errors and uncaught exceptions so a test can assert none happened.
  pageErrors: async ({ page }, use) => {
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await use(errors);
  },
});

export { expect };

// Seeds local storage once, before the page's own scripts run (not again on reload).
export async function seed(page, entries) {
  await page.addInitScript((e) => {
    if (sessionStorage.getItem('seeded')) return;
    sessionStorage.setItem('seeded', '1');
    for (const [k, v] of Object.entries(e)) localStorage.setItem(k, typeof v === 'string' ? v : JSON.stringify(v));
  }, entries);
}

// The folder store's first-launch welcome would cover the page: mark it as seen.
export const skipWelcome = ({ page }) => page.addInitScript(() => {
  try { localStorage.setItem('zemq:dsWelcomed', '1'); } catch (_) { /* full */ }
});

// Picks an entry of the header's project menu.
export async function projMenu(page, entry) {
  await page.click('#projMenuBtn');
  await page.locator('#projMenuBtn + .mlist button', { hasText: entry }).click();
  // The creation dialog moves the focus to its title a moment after opening;
  // typing before that would land in the wrong field.
  if (/page blanche|carte mentale/.test(entry)) await expect(page.locator('#npName')).toBeFocused();
}

// The overlay of the open project is written after a short quiet spell; hiding the page
// writes it at once, as leaving the window does. Reads of what a save stored come after.
export const flushSaves = (page) => page.evaluate(() => { window.dispatchEvent(new PageTransitionEvent('pagehide')); });

// One task of the page has passed: every chain of promises begun before it has run up
// to its first wait on something outside (a request, storage, a timer).
export const aTask = (page) => page.evaluate(() => new Promise((r) => {
  const ch = new MessageChannel();
  ch.port1.onmessage = () => { ch.port1.close(); r(); };
  ch.port2.postMessage(0);
}));

// Stops the page's fake clock (installed before the page loaded) where it stands, a few
// ms on: a moment named may have passed before the clock hears of it, so it is named again.
export async function pauseClock(page) {
  for (;;) {
    try {
      return await page.clock.pauseAt(await page.evaluate(() => Date.now() + 50));
    } catch (e) {
      if (!/to the past/.test(String(e))) throw e;
    }
  }
}
