// The layer check, on small page trees: each fault it must find, and a tree it must pass.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, writeFileSync, rmSync } from 'node:fs';
import { join, dirname, resolve } from 'node:path';
import { tmpdir } from 'node:os';
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';

const script = resolve(dirname(fileURLToPath(import.meta.url)), '../../../scripts/check-layers.mjs');

// A page tree from { 'core/a.js': 'source', … }, checked; the check's exit status and its output.
function check(tree) {
  const dir = mkdtempSync(join(tmpdir(), 'layers-'));
  try {
    for (const [f, src] of Object.entries(tree)) {
      mkdirSync(dirname(join(dir, 'page', f)), { recursive: true });
      writeFileSync(join(dir, 'page', f), src);
    }
    const r = spawnSync(process.execPath, [script, join(dir, 'page')], { encoding: 'utf8' });
    return { status: r.status, out: r.stdout + r.stderr };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

const CLEAN = {
  'main.js': "import { install } from './tools/index.js';\nimport { startPage } from './core/lifecycle.js';\n",
  'core/lifecycle.js': "import { emit } from './hooks.js';\nimport { tr } from './lang.js';\n",
  'core/lang.js': "import { S } from './state.js';\n",
  'core/hooks.js': 'export const on = () => {};\n',
  'core/index.js': "export { on } from './hooks.js';\n",
  'chrome/theme.js': "import { tr } from '../core/lang.js';\n",
  'core/state.js': 'export const S = {};\n',
  'tools/index.js': "export { install } from './install.js';\n",
  'tools/install.js': "import { on } from '../core/index.js';\n// import { x } from '../cloud/sync.js';\n/* import { y } from '../cloud/index.js'; */\n",
  'cloud/index.js': "import { pomo } from '../tools/index.js';\n",
};

test('a tree in layers passes, comments that show an import included', () => {
  const r = check(CLEAN);
  assert.equal(r.status, 0, r.out);
  assert.match(r.out, /page layers hold: 10 files/);
});

test('each fault fails the check and is named', () => {
  for (const [what, extra, want] of [
    ['core imports a feature', { 'core/editor.js': "import { x } from '../tools/index.js';\n" },
      /page\/core\/editor\.js imports page\/tools\/index\.js: core and chrome import no feature/],
    ['the core imports the chrome', { 'core/kit.js': "import { initSettings } from '../chrome/theme.js';\n" },
      /page\/core\/kit\.js imports page\/chrome\/theme\.js: the core imports nothing above it/],
    ['chrome re-exports a feature', { 'chrome/prefs.js': "export { api } from '../cloud/index.js';\n" },
      /page\/chrome\/prefs\.js imports page\/cloud\/index\.js/],
    ['core loads a feature late', { 'core/late.js': "const m = await import('../tools/install.js');\n" },
      /page\/core\/late\.js imports page\/tools\/install\.js/],
    ['a circle across two features', { 'tools/index.js': "export { install } from './install.js';\nimport '../cloud/index.js';\n" },
      /import circle across (tools, cloud|cloud, tools): page\/cloud\/index\.js page\/tools\/index\.js/],
    ['a file takes its own front door', { 'tools/install.js': "import * as tools from './index.js';\n" },
      /page\/tools\/install\.js imports its own front door page\/tools\/index\.js/],
    ['a feature takes a file behind another folder\'s front door', { 'cloud/sync.js': "import { on } from '../core/hooks.js';\n" },
      /page\/cloud\/sync\.js imports page\/core\/hooks\.js: another folder only through its front door/],
    ['a circle inside one folder', { 'tools/a.js': "import './b.js';\n", 'tools/b.js': "import { a } from './a.js';\n" },
      /import circle inside tools\/: page\/tools\/a\.js page\/tools\/b\.js/],
    ['a front door gives a name no other folder takes', { 'tools/index.js': "export { install } from './install.js';\nexport { dockShow } from './dock.js';\n" },
      /page\/tools\/index\.js exports dockShow, which no other folder takes/],
    ['a front door hides what it gives', { 'tools/index.js': "export * from './install.js';\n" },
      /page\/tools\/index\.js exports everything of \.\/install\.js/],
    ['a front door taken whole', { 'cloud/sync.js': "import * as tools from '../tools/index.js';\nrun(tools);\n" },
      /page\/cloud\/sync\.js uses page\/tools\/index\.js whole as tools/],
    ['a front door taken by a computed name', { 'cloud/sync.js': "import * as tools from '../tools/index.js';\ntools[name]();\n" },
      /page\/cloud\/sync\.js uses page\/tools\/index\.js whole as tools/],
    ['a front door loaded late', { 'cloud/sync.js': "const t = await import('../tools/index.js');\n" },
      /page\/cloud\/sync\.js loads page\/tools\/index\.js whole/],
    ['the markup calls a command no install.js lists', { 'index.html': '<header><button data-act="tools.go">go</button></header>\n' },
      /page\/index\.html calls tools\.go, which no install\.js lists/],
    ['markup written in a script calls one', { 'tools/dock.js': 'export const bar = () => `<b data-act="tools.show">x</b>`;\n' },
      /page\/tools\/dock\.js calls tools\.show, which no install\.js lists/],
    ['a script calls one by name', { 'chrome/prefs.js': "import { action } from '../core/hooks.js';\naction('cloud.openSupport')();\n" },
      /page\/chrome\/prefs\.js calls cloud\.openSupport, which no install\.js lists/],
    ['a script builds the name of a command', { 'chrome/prefs.js': "import { action } from '../core/hooks.js';\naction('cloud.' + name)();\n" },
      /page\/chrome\/prefs\.js builds the name of a command/],
    ['an install.js lists a command nothing calls', { 'tools/install.js': "import { go } from './go.js';\nexport const commands = { 'tools.go': go };\n" },
      /page\/tools\/install\.js lists tools\.go, which nothing calls/],
    ['a feature lists a command of another area', {
      'tools/install.js': "import { go } from './go.js';\nexport const commands = { 'cloud.go': go };\n",
      'index.html': '<button data-act="cloud.go"></button>\n',
    }, /page\/tools\/install\.js lists cloud\.go: a feature lists the commands of its own area/],
  ]) {
    const r = check({ ...CLEAN, ...extra });
    assert.equal(r.status, 1, what + '\n' + r.out);
    assert.match(r.out, want, what);
  }
});

test('front doors taken by name, and every command called listed once, pass', () => {
  const r = check({
    ...CLEAN,
    'main.js': "import { commands } from './tools/install.js';\nimport { startPage } from './core/lifecycle.js';\n",
    'tools/index.js': "export { dockHide, dockShow } from './dock.js';\n",
    'tools/dock.js': "export function dockHide() {}\nexport function dockShow() {}\nexport const bar = () => `<b data-act=\"tools.show\">x</b><i data-act=\"close\"></i>`;\n",
    'tools/install.js': "import { on } from '../core/index.js';\nimport { go, show } from './go.js';\n"
      + "export const commands = { 'tools.go': go, 'tools.show': show };\n",
    'core/install.js': "import { newProject } from './projects.js';\nexport const commands = { 'projects.newProject': newProject };\n",
    'cloud/index.js': "import * as tools from '../tools/index.js';\nimport { dockShow } from '../tools/index.js';\ntools.dockHide();\n",
    'chrome/prefs.js': "import { action } from '../core/hooks.js';\n// action('tools.' + name) written in a comment builds nothing\naction('tools.go')();\n",
    'index.html': '<header><button data-act="projects.newProject">+</button><button data-act="#imp"></button></header>\n',
  });
  assert.equal(r.status, 0, r.out);
  assert.match(r.out, /3 commands/);
});
