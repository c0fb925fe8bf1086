// The page's code split into chunks in the real window: each chunk the build wrote is
// served by the host as written, a chunk path it does not hold answers the page as
// every unknown path does, and the features imported on first use (the export dialog,
// the resources shop) open when clicked the moment the page has loaded.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startHost } from './lib/host.mjs';
import { until } from './lib/wait.mjs';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const chunksDir = join(dirname(process.env.VELLORA_DIST || join(repo, 'dist', 'index.html')), 'host', 'chunks');

test('chunks come from the host, and a feature clicked at once after start opens', async (t) => {
  const host = await startHost();
  t.after(async () => { host.kill(); await host.exitCode(); });

  // Both clicks as soon as `load` has run: their modules are still to come.
  const clicked = await host.evaluate(`(() => {
    document.getElementById('splash')?.classList.add('hide');
    document.querySelector('button[data-act="formats.exportBook"]').click();
    document.getElementById('shopBtn').click();
    return document.getElementById('exportModal').classList.contains('show');
  })()`);
  assert.equal(clicked, false, 'the export dialog waits for its module');
  await until(() => host.evaluate(`document.getElementById('exportModal').classList.contains('show')`), 'the export dialog');
  await until(() => host.evaluate(`document.getElementById('shopModal').classList.contains('show')`), 'the shop');

  const names = readdirSync(chunksDir);
  assert.ok(names.length > 0, 'the build wrote chunks');
  for (const name of names) {
    const got = await host.evaluate(`fetch('./chunks/${name}').then(async (r) => [r.status, r.headers.get('content-type'), await r.text()])`);
    assert.deepEqual(got.slice(0, 2), [200, 'text/javascript'], name);
    assert.ok(got[2] === readFileSync(join(chunksDir, name), 'utf8'), `${name} as built`);
  }
  const unknown = await host.evaluate(`fetch('./chunks/nope-00000000.js').then(async (r) => [r.headers.get('content-type'), (await r.text()).slice(0, 15)])`);
  assert.deepEqual(unknown, ['text/html', '<!DOCTYPE html>']);
  // The shop asks the service for its items: with none running, those requests fail.
  const errors = (await host.consoleMessages()).filter((m) => m.level === 'error' && !m.text.includes('127.0.0.1'));
  assert.deepEqual(errors, []);
});
