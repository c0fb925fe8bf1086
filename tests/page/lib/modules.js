// Page modules inside a Playwright test, without any test hook in the shipped page.
//
//   import { openWithModules } from './lib/modules.js';
//   const mod = await openWithModules(page, pageUrl, { text: 'page/core/text.js', S: 'page/core/state.js' });
//   await page.evaluate(() => window.__mod.text._sanitizeHTML('<b>x</b>'));
//
// `openWithModules(page, pageUrl, spec, { main })` opens the built page and adds one
// esbuild bundle of the given page modules as a classic script. `spec` is a path
// (its exports land on `window.__mod`) or a record of name → path (each module's
// exports land on `window.__mod.<name>`). Modules of one bundle share one copy of
// their imports (one `S`, one kit): keep everything a test drives in one bundle.
// That copy is not the page's own: its state, timers and listeners are separate.
// With `main: false` (the default) the page is served without its start-up script,
// so the markup and the styles are there but nothing of the page runs beside the
// bundle; `main: true` keeps the page's own start-up.
// `moduleScript(spec)` gives the bundle's text alone (cached per worker).
import { build } from 'esbuild';
import { readFileSync } from 'node:fs';
import { resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { DIST } from '../fixtures.js';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');
const cache = new Map();

export async function moduleScript(spec) {
  const key = JSON.stringify(spec);
  if (cache.has(key)) return cache.get(key);
  const entries = typeof spec === 'string' ? null : Object.entries(spec);
  const abs = (p) => JSON.stringify(resolve(root, p));
  const contents = entries
    ? entries.map(([name, p]) => `export * as ${name} from ${abs(p)};`).join('\n')
    : `export * from ${abs(spec)};`;
  const r = await build({
    stdin: { contents, resolveDir: root, sourcefile: 'test-entry.js' },
    bundle: true, write: false, format: 'iife', globalName: '__mod', logLevel: 'error',
    target: ['chrome110'],
    define: { __API_BASE__: '"http://127.0.0.1:9/api"', __BUILD_STAMP__: '"test"' },
  });
  const js = r.outputFiles[0].text;
  cache.set(key, js);
  return js;
}

export async function openWithModules(page, pageUrl, spec, { main = false } = {}) {
  if (!main) {
    const html = readFileSync(DIST, 'utf8').replace(/<script type="module">[\s\S]*?<\/script>/, '');
    await page.route(pageUrl, (route) => route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: html }));
  }
  await page.goto(pageUrl);
  await page.addScriptTag({ content: await moduleScript(spec) });
}
