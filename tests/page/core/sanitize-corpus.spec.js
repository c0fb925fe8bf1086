// Hostile markup from outside the project: once sanitised and put into a live page it
// runs nothing, fires nothing and fetches nothing, and sanitising again changes nothing.
import { test, expect } from '../lib/fixtures.js';
import { openWithModules } from '../lib/modules.js';
import { readFileSync } from 'node:fs';

const { payloads } = JSON.parse(readFileSync(new URL('../../fixtures/xss-payloads.json', import.meta.url)));

test('hostile markup comes out inert and stable', async ({ page, pageUrl }) => {
  await openWithModules(page, pageUrl, 'page/core/text.js');
  const fetched = [];
  page.on('request', (r) => { if (!r.url().startsWith(pageUrl) || new URL(r.url()).pathname !== '/') fetched.push(r.url()); });
  const dialogs = [];
  page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });

  // Inserted, the markup could still run script late: through a handler on something it
  // loads (at its load or failure), or on an event of the next frames (an autofocus, an
  // animation's start). Each load or failure is noted as it passes the box.
  const unstable = await page.evaluate((payloads) => {
    window.__hits = 0;
    for (const f of ['alert', 'confirm', 'prompt', 'print']) window[f] = () => { window.__hits++; };
    const { _sanitizeHTML } = window.__mod;
    const out = [];
    const box = document.createElement('div');
    window.__box = box;
    window.__settled = new Set();
    for (const ev of ['load', 'error', 'loadedmetadata']) box.addEventListener(ev, (e) => window.__settled.add(e.target), true);
    document.body.append(box);
    for (const p of payloads) {
      const once = _sanitizeHTML(p);
      if (_sanitizeHTML(once) !== once) out.push([p, once]);
      const d = document.createElement('div');
      box.append(d); // in the box before it is filled: an image failing at once still passes it
      d.innerHTML = once;
    }
    return out;
  }, payloads);
  // Every element in it that loads something has loaded or failed...
  const LOADERS = 'img[src], img[srcset], image[*|href], iframe, frame, embed[src], object[data], link[href], script[src], '
    + 'input[type=image][src], video[src], audio[src], video > source[src], audio > source[src]';
  await expect.poll(() => page.evaluate((sel) => [...window.__box.querySelectorAll(sel)]
    .filter((el) => !window.__settled.has(el)).map((el) => el.outerHTML.slice(0, 100)), LOADERS),
  { message: 'every loader left in the markup has loaded or failed' }).toEqual([]);
  // ...then two frames are drawn, and a task runs what they queued.
  const res = await page.evaluate(async () => {
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    await new Promise((r) => {
      const ch = new MessageChannel();
      ch.port1.onmessage = () => { ch.port1.close(); r(); };
      ch.port2.postMessage(0);
    });
    const box = window.__box;
    const allowed = { class: 1, title: 1, style: 1 };
    const onA = { href: 1, target: 1, rel: 1 };
    const badAttrs = [];
    for (const el of box.querySelectorAll('*')) {
      for (const a of el.attributes) {
        if (!allowed[a.name] && !(el.tagName === 'A' && onA[a.name])) badAttrs.push(el.tagName + ' ' + a.name);
      }
    }
    return { badAttrs, hits: window.__hits, count: box.children.length };
  });

  expect(res.count).toBe(payloads.length);
  expect(unstable).toEqual([]);
  expect(res.badAttrs).toEqual([]);
  expect(res.hits).toBe(0);
  expect(dialogs).toEqual([]);
  expect(fetched).toEqual([]);
});
