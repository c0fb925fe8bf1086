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
  ]) {
    const r = check({ ...CLEAN, ...extra });
    assert.equal(r.status, 1, what + '\n' + r.out);
    assert.match(r.out, want, what);
  }
});
