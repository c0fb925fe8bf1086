// Page modules inside a Playwright test, without any test hook in the shipped page.
//
//   import { openWithModules } from '../lib/modules.js';
//   const mod = await openWithModules(page, pageUrl, { text: 'page/core/text.js', S: 'page/core/state.js' });
//   await page.evaluate(() => window.__mod.text._sanitizeHTML('<b>x</b>'));
//
// `openWithModules(page, pageUrl, spec, { main })` opens the built page and adds one
// esbuild bundle of the given page modules as a classic script. `spec` is a path
// (its exports land on `window.__mod`) or a record of name → path (each module's
// exports land on `window.__mod.<name>`); a list of paths in place of one path puts
// the exports of them all under that one name. Modules of one bundle share one copy of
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
import { DIST } from './fixtures.js';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');
const cache = new Map();

// One namespace of several modules, each export read live from its module; two modules
// giving one name two values is a mistake of the test's (one re-exporting the other's is not).
const MERGE = `function merged(label, mods) {
  const o = {};
  for (const m of mods) for (const k of Object.keys(m)) {
    if (k in o) {
      if (o[k] !== m[k]) throw new Error(label + ': two modules give ' + k);
      continue;
    }
    Object.defineProperty(o, k, { get: () => m[k], enumerable: true });
  }
  return o;
}`;

export async function moduleScript(spec) {
  const key = JSON.stringify(spec);
  if (cache.has(key)) return cache.get(key);
  const record = typeof spec === 'string' || Array.isArray(spec) ? null : Object.entries(spec);
  const abs = (p) => JSON.stringify(resolve(root, p));
  const lines = [];
  // A name, or the whole namespace (null), given by one path or merged from several.
  const give = (name, p) => {
    if (!Array.isArray(p)) { lines.push(name ? `export * as ${name} from ${abs(p)};` : `export * from ${abs(p)};`); return; }
    const ids = p.map((x, i) => `m${lines.length}_${i}`);
    p.forEach((x, i) => lines.push(`import * as ${ids[i]} from ${abs(x)};`));
    const label = JSON.stringify(name || 'modules');
    if (name) lines.push(`export const ${name} = merged(${label}, [${ids.join(', ')}]);`);
    else lines.push(`globalThis.__mod = merged(${label}, [${ids.join(', ')}]);`);
  };
  if (record) for (const [name, p] of record) give(name, p);
  else give(null, spec);
  if (lines.some((l) => l.includes('merged('))) lines.unshift(MERGE);
  const contents = lines.join('\n');
  // The merged whole sets window.__mod itself: a global name would write over it.
  const globalName = Array.isArray(spec) ? undefined : '__mod';
  const r = await build({
    stdin: { contents, resolveDir: root, sourcefile: 'test-entry.js' },
    bundle: true, write: false, format: 'iife', globalName, logLevel: 'error',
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
