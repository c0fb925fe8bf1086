// The core and the chrome stand without any feature: copied alone into an empty page
// folder, every one of their modules loads, and the core's moments still reach a listener.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, cpSync, readdirSync, rmSync } from 'node:fs';
import { join, dirname, resolve } from 'node:path';
import { tmpdir } from 'node:os';
import { fileURLToPath, pathToFileURL } from 'node:url';

globalThis.__BUILD_STAMP__ = 'test';
globalThis.__API_BASE__ = 'http://127.0.0.1:9/api';

const page = resolve(dirname(fileURLToPath(import.meta.url)), '../../../page');
const dir = mkdtempSync(join(tmpdir(), 'core-alone-'));
test.after(() => rmSync(dir, { recursive: true, force: true }));
for (const d of ['core', 'chrome']) cpSync(join(page, d), join(dir, 'page', d), { recursive: true });

test('every module of the core and the chrome loads with no feature folder beside them', async () => {
  for (const d of ['core', 'chrome']) {
    const files = readdirSync(join(dir, 'page', d)).filter((f) => f.endsWith('.js'));
    assert.ok(files.length > 3, d);
    for (const f of files) await import(pathToFileURL(join(dir, 'page', d, f)).href);
  }
});

test('alone, a role change is told to a listener and the questions give their defaults', async () => {
  const url = (f) => pathToFileURL(join(dir, 'page', 'core', f)).href;
  const { on, ask } = await import(url('hooks.js'));
  const { setRole, canStructure } = await import(url('roles.js'));
  const seen = [];
  const off = on('role:changed', (r) => seen.push(r));
  setRole('editor');
  setRole('nobody');
  off();
  assert.deepEqual(seen, ['editor', 'owner']);
  assert.equal(canStructure(), true);
  for (const q of ['card.body', 'card.reading', 'project.source', 'cloud.launch']) assert.equal(ask(q, ''), null, q);
});
