import { chromium } from '@playwright/test';
import { createServer } from 'node:http';
import { readFileSync } from 'node:fs';
const server = createServer((req, res) => { res.writeHead(200, {'Content-Type':'text/html; charset=utf-8'}); res.end(readFileSync('/tmp/projects/index.html')); });
await new Promise(r => server.listen(0, '127.0.0.1', r));
const url = `http://127.0.0.1:${server.address().port}/`;
const b = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
for (const loc of ['fr-FR', 'en-US']) {
  const page = await b.newPage({ locale: loc, viewport: { width: 1280, height: 820 } });
  await page.goto(url);
  await page.waitForFunction(() => localStorage.getItem('zemq:cur'));
  await page.click('#projMenuBtn');
  await page.locator('#projMenuBtn + .mlist button').first().click();
  await page.fill('#npName', 'Mon roman'); await page.fill('#npSummary', ' ');
  await page.locator('#newProjModal .primary').click();
  await page.screenshot({ path: `/tmp/projects/new-${loc}.png` });
  await page.fill('#npSummary', 'Un pitch'); await page.locator('#newProjModal .primary').click();
  await page.waitForTimeout(300);
  await page.click('#fichesBtn'); await page.locator('#fichesBtn + .mlist button').first().click();
  await page.screenshot({ path: `/tmp/projects/sheet-${loc}.png` });
}
await b.close(); server.close();
