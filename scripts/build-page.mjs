// Builds the one-file page: page/index.html with its styles, pre-paint script
// and module bundle inlined, written to dist/index.html (or --out FILE).
// Also writes the host's form of the same page beside it, in host/: the module
// bundle as its own file app.js, which the web view reads without the markup
// parser having to scan it (about 50 ms of the desktop start-up).
// What the page imports on first use (import() of a literal path) is split into
// chunks/NAME-HASH.js beside each form; the host also gets them packed in one file,
// chunks.pack (each: its path, a line feed, the length of its brotli bytes, a line
// feed, the bytes), which it embeds and serves from memory.
import { build } from 'esbuild';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { readFileSync, writeFileSync, mkdirSync, renameSync, rmSync } from 'node:fs';
import { brotliCompressSync, constants as zlibConstants } from 'node:zlib';
import { basename, dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const args = process.argv.slice(2);
const outArg = args.indexOf('--out');
const out = resolve(outArg >= 0 ? args[outArg + 1] : join(root, 'dist', 'index.html'));
const apiBase = process.env.VELLORA_API_BASE || 'http://127.0.0.1:8787/api';
// Host names of the reference sources, as a JSON record (keys wp, ws, wt, ol); the public hosts when unset.
const srcHosts = process.env.VELLORA_SRC_HOSTS ? JSON.parse(process.env.VELLORA_SRC_HOSTS) : null;
// Build stamp: the build date, " · ", then the version label "v" + the build number
// (VELLORA_BUILD_NUMBER, else the number of commits of the checkout, else 0).
function buildNumber() {
  if (process.env.VELLORA_BUILD_NUMBER) return process.env.VELLORA_BUILD_NUMBER;
  try {
    return execFileSync('git', ['rev-list', '--count', 'HEAD'], { cwd: root, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim() || '0';
  } catch (_) {
    return '0';
  }
}
const stamp = process.env.VELLORA_BUILD_STAMP || new Date().toISOString().slice(0, 10) + ' · v' + buildNumber();

const define = {
  __API_BASE__: JSON.stringify(apiBase),
  __BUILD_STAMP__: JSON.stringify(stamp),
  __SRC_HOSTS__: JSON.stringify(srcHosts),
};

// Minified for size and parse time, but the names are kept: an error's stack still
// names the page's own functions.
async function bundle(entry, opts = {}) {
  const r = await build({
    entryPoints: [join(root, 'page', entry)],
    bundle: true, write: false, minifyWhitespace: true, minifySyntax: true, minifyIdentifiers: false, legalComments: 'none',
    target: ['chrome110', 'safari16'], define, logLevel: 'warning', ...opts,
  });
  return r.outputFiles[0].text;
}

// An inline script ends at the first "</script": keep the bundle from closing it early.
const inlineSafe = (js) => js.replace(/<\/(script)/gi, '<\\/$1').replace(/<!--/g, '<\\!--');

const html = readFileSync(join(root, 'page', 'index.html'), 'utf8');
// The styles lose only their white space: custom properties keep their values as written.
const css = await bundle('styles/index.css', { loader: { '.css': 'css' }, minifySyntax: false });
const prepaint = await bundle('prepaint.js', { format: 'iife' });
// The entry and the chunks it imports, by their path relative to the entry ("chunks/…").
async function bundleSplit(entry) {
  const r = await build({
    entryPoints: [join(root, 'page', entry)],
    bundle: true, write: false, minifyWhitespace: true, minifySyntax: true, minifyIdentifiers: false, legalComments: 'none',
    target: ['chrome110', 'safari16'], define, logLevel: 'warning',
    format: 'esm', splitting: true, outdir: join(root, 'page-out'), chunkNames: 'chunks/[name]-[hash]', metafile: true,
  });
  // The chunks the entry imports at once: asked for beside it, not after it is parsed.
  const seen = new Set();
  const walk = (out) => {
    for (const i of r.metafile.outputs[out].imports) {
      if (i.kind !== 'import-statement' || seen.has(i.path)) continue;
      seen.add(i.path);
      walk(i.path);
    }
  };
  walk(relative(root, join(root, 'page-out', basename(entry))));
  const preload = [...seen].map((p) => relative(join(root, 'page-out'), join(root, p)));
  const entryOut = join(root, 'page-out', basename(entry));
  let text = null;
  const chunks = new Map();
  for (const f of r.outputFiles) {
    if (f.path === entryOut) text = f.text;
    else chunks.set(f.path.slice(join(root, 'page-out').length + 1), f.text);
  }
  return { text, chunks, preload };
}
const { text: main, chunks, preload } = await bundleSplit('main.js');

const moduleTag = /<script type="module" src="\.\/main\.js"><\/script>/;
const prepaintText = `\n${inlineSafe(prepaint)}`;
const mainText = `\n${inlineSafe(main)}`;
const preloads = preload.map((c) => `<link rel="modulepreload" href="./${c}">`).join('');
const shell = html
  .replace(/<link rel="stylesheet" href="\.\/styles\/index\.css">/, () => `<style>\n${css}</style>${preloads}`)
  .replace(/<script src="\.\/prepaint\.js"><\/script>/, () => `<script>${prepaintText}</script>`);
const page = shell.replace(moduleTag, () => `<script type="module">${mainText}</script>`);

// The content security policy of each form: only the page's own scripts run
// (the inline ones by their hash), and it reaches only what it loads: images
// it made or was given (data:, blob:), shop and reference pictures, the
// service (the built-in address or one the writer types: https, or this
// machine), the tracks it plays (blob:). Styles stay open: the page sets
// style attributes throughout.
const hash = (text) => `'sha256-${createHash('sha256').update(text, 'utf8').digest('base64')}'`;
// A bracketed IPv6 address is no valid source in a policy (the engines drop it).
const reach = 'https: http://127.0.0.1:* http://localhost:*';
const policy = (scripts) => [
  "default-src 'none'",
  `script-src 'self' ${scripts.map(hash).join(' ')}`,
  "style-src 'self' 'unsafe-inline'",
  `img-src 'self' data: blob: ${reach}`,
  "media-src 'self' blob: data:",
  "font-src 'self' data:",
  `connect-src 'self' ${reach}`,
  "object-src 'none'",
  "base-uri 'none'",
  "form-action 'none'",
].join('; ');
for (const tag of ['styles/index.css', 'prepaint.js', 'main.js'])
  if (page.includes(`./${tag}"`)) throw new Error(`page/index.html: could not inline ${tag}`);
const hostPage = shell.replace(moduleTag, () => '<script type="module" src="./app.js"></script>');

const write = (file, text) => {
  mkdirSync(dirname(file), { recursive: true });
  writeFileSync(file + '.tmp', text);
  renameSync(file + '.tmp', file);
};
const hostDir = join(dirname(out), 'host');
// Each form's chunks beside it; chunks of an earlier build go first.
for (const dir of [dirname(out), hostDir]) {
  rmSync(join(dir, 'chunks'), { recursive: true, force: true });
  for (const [name, text] of chunks) write(join(dir, name), text);
}
const pack = [];
for (const [name, text] of [...chunks].sort(([a], [b]) => (a < b ? -1 : 1))) {
  const br = brotliCompressSync(Buffer.from(text, 'utf8'), { params: { [zlibConstants.BROTLI_PARAM_QUALITY]: 11 } });
  pack.push(Buffer.from(`/${name}\n${br.length}\n`, 'utf8'), br);
}
write(join(hostDir, 'chunks.pack'), Buffer.concat(pack));
write(join(hostDir, 'app.js'), main);
write(join(hostDir, 'index.html'), hostPage);
write(join(hostDir, 'index.html.csp'), policy([prepaintText]) + '\n');
write(out, page);
write(out + '.csp', policy([prepaintText, mainText]) + '\n');
