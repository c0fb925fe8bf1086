// The writer's pile in the real host: a fresh profile boots to the default project,
// cards are added, moved, filed into sections, deleted and brought back, and after a
// restart of the program the pile is as it was left.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startHost } from './lib/host.mjs';
import { eventually } from './lib/wait.mjs';
import { reloadPage } from './lib/page.mjs';

const PILE = `[...document.querySelectorAll('#list .card')].map((t) => t.querySelector('.ctitle').textContent + '/' + t.querySelector('select').value)`;
const key = (k) => `document.dispatchEvent(new KeyboardEvent('keydown', { key: '${k}', ctrlKey: true, bubbles: true }))`;

test('the pile survives a restart as the writer left it', async (t) => {
  const home = mkdtempSync(join(tmpdir(), 'vellora-pile-'));
  let host = null;
  // The host goes first: it may still write into its profile while it runs.
  t.after(async () => {
    if (host) { host.kill(); await host.exitCode(); }
    rmSync(home, { recursive: true, force: true });
  });

  host = await startHost({ home });
  // The texts checked here are the French ones: choose French, as the switch does.
  await reloadPage(host, `localStorage.setItem('zemq:lang', 'fr')`);
  assert.ok(await eventually(() => host.evaluate(`document.documentElement.lang === 'fr'`)), 'French after reload');
  assert.ok(await eventually(async () => (await host.evaluate(PILE)).length === 1), 'the starter card shows');
  assert.deepEqual(await host.evaluate(PILE), ['Chapitre 1/I']);
  assert.equal(await host.evaluate('document.title'), 'Nouveau projet — Vellora');
  // The window has no projets/ beside its page: the built-in start is expected and not reported.
  assert.equal(await host.evaluate(`document.getElementById('save').textContent`), '');

  // Three more cards; the last one moves up, one goes to a new section, one is
  // deleted and restored, one deleted for good.
  await host.evaluate(`(() => { const add = document.querySelector('.addcard'); add.click(); add.click(); add.click(); })()`);
  await host.evaluate(`(() => { const f = document.getElementById('e_t'); f.value = 'Dernière'; f.dispatchEvent(new Event('input', { bubbles: true })); })()`);
  await host.evaluate(key('ArrowUp'));
  assert.deepEqual(await host.evaluate(PILE), ['Chapitre 1/I', 'Nouvelle cartouche/I', 'Dernière/I', 'Nouvelle cartouche/I']);
  await host.evaluate(`(() => { const s = document.querySelectorAll('#list .card select')[0]; s.value = '__new__'; s.dispatchEvent(new Event('change', { bubbles: true })); })()`);
  assert.ok(await eventually(() => host.evaluate(`document.getElementById('promptModal').classList.contains('show')`)), 'the prompt opens');
  await host.evaluate(`(() => { document.getElementById('promptInput').value = 'II'; document.getElementById('promptOk').click(); })()`);
  assert.ok(await eventually(async () => (await host.evaluate(PILE)).at(-1) === 'Chapitre 1/II'), 'moved to the new section');
  await host.evaluate(`document.querySelectorAll('#list .card .cdel')[0].click()`);
  await host.evaluate(`document.activeElement && document.activeElement.blur()`);
  await host.evaluate(key('z'));
  await host.evaluate(`document.querySelectorAll('#list .card .cdel')[2].click()`);
  const before = await host.evaluate(PILE);
  assert.deepEqual(before, ['Nouvelle cartouche/I', 'Dernière/I', 'Chapitre 1/II']);
  assert.equal(await host.evaluate(`document.getElementById('save').textContent`), 'cartouche supprimée · Ctrl+Z pour annuler');

  await host.close();
  assert.equal((await host.exitCode()).code, 0);

  host = await startHost({ home });
  assert.ok(await eventually(async () => (await host.evaluate(PILE)).length === 3), 'the stored pile shows again');
  assert.deepEqual(await host.evaluate(PILE), before);
  // Nor is the stored pile reported as missing from a served folder the window never has.
  assert.equal(await host.evaluate(`document.getElementById('save').textContent`), '');
  assert.deepEqual(await host.evaluate(`[...document.querySelectorAll('.sec-head .slab')].map((h) => h.textContent)`), ['Section I', 'Section II']);
  assert.equal(await host.evaluate(`document.getElementById('projMenuBtn').classList.contains('dirty')`), true);
});
