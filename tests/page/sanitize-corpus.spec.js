// Hostile markup from outside the project: once sanitised and put into a live page it
// runs nothing, fires nothing and fetches nothing, and sanitising again changes nothing.
import { test, expect } from './fixtures.js';
import { openWithModules } from './lib/modules.js';
import { readFileSync } from 'node:fs';

const { payloads } = JSON.parse(readFileSync(new URL('../fixtures/xss-payloads.json', import.meta.url)));

test('hostile markup comes out inert and stable', async ({ page, pageUrl }) => {
  await openWithModules(page, pageUrl, 'page/core/text.js');
  const fetched = [];
  page.on('request', (r) => { if (!r.url().startsWith(pageUrl) || new URL(r.url()).pathname !== '/') fetched.push(r.url()); });
  const dialogs = [];
  page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });

  const res = await page.evaluate(async (payloads) => {
    window.__hits = 0;
    for (const f of ['alert', 'confirm', 'prompt', 'print']) window[f] = () => { window.__hits++; };
    const { _sanitizeHTML } = window.__mod;
    const unstable = [];
    const box = document.createElement('div');
    document.body.append(box);
    for (const p of payloads) {
      const once = _sanitizeHTML(p);
      if (_sanitizeHTML(once) !== once) unstable.push([p, once]);
      const d = document.createElement('div');
      d.innerHTML = once;
      box.append(d);
    }
    await new Promise((r) => setTimeout(r, 400));
    const allowed = { class: 1, title: 1, style: 1 };
    const onA = { href: 1, target: 1, rel: 1 };
    const badAttrs = [];
    for (const el of box.querySelectorAll('*')) {
      for (const a of el.attributes) {
        if (!allowed[a.name] && !(el.tagName === 'A' && onA[a.name])) badAttrs.push(el.tagName + ' ' + a.name);
      }
    }
    return { unstable, badAttrs, hits: window.__hits, count: box.children.length };
  }, payloads);

  expect(res.count).toBe(payloads.length);
  expect(res.unstable).toEqual([]);
  expect(res.badAttrs).toEqual([]);
  expect(res.hits).toBe(0);
  expect(dialogs).toEqual([]);
  expect(fetched).toEqual([]);
});
