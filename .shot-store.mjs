import { chromium } from '@playwright/test';
import { createServer } from 'node:http';
import { readFileSync } from 'node:fs';
const srv = createServer((q, r) => { r.writeHead(200, {'Content-Type':'text/html; charset=utf-8'}); r.end(readFileSync('/tmp/store/page.html')); });
await new Promise((r) => srv.listen(0, '127.0.0.1', r));
const url = `http://127.0.0.1:${srv.address().port}/`;
const b = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
const page = await b.newPage({ viewport: { width: 1280, height: 820 }, locale: 'fr-FR' });
await page.addInitScript(() => {
  const files = { '/p/a.vellora.json': JSON.stringify({ nom: 'Mémoires d’Été', updated_at: new Date().toISOString() }), '/p/b.vellora.json': JSON.stringify({ nom: 'Mon roman' }) };
  window.__BRIDGE__ = { dialog: { open: async () => '/p' }, fs: {
    exists: async (p) => p === '/p' || p in files,
    readDir: async () => Object.keys(files).map((f) => ({ name: f.slice(3), isDirectory: false })),
    readTextFile: async (p) => files[p], writeTextFile: async (p, t) => { files[p] = t; } } };
});
await page.goto(url);
await page.waitForSelector('#dsWelcome');
await page.screenshot({ path: '/tmp/store/welcome.png' });
await page.click('#dsWelPick');
await page.click('#localProjBtn');
await page.waitForSelector('#dsPicker .dsp-item');
await page.screenshot({ path: '/tmp/store/browser.png' });
await b.close(); srv.close();
