// Story sheets in the real host under Xvfb: a character, the world and a chronology
// event typed into the open project reach its folder file, and come back from that
// file in the next run.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { sleep, until as waitUntil, sandbox } from './lib/wait.mjs';

const until = (fn, what, ms = 30000) => waitUntil(fn, what, ms, 150);

// Clicks the element `sel` in the page; true when there was one.
const click = (host, sel) => host.evaluate(`(() => { const e = document.querySelector(${JSON.stringify(sel)}); if (e) e.click(); return !!e; })()`);
// Types `value` into the field `sel` as an input event delivers it.
const type = (host, sel, value) => host.evaluate(`(() => {
  const e = document.querySelector(${JSON.stringify(sel)});
  e.value = ${JSON.stringify(value)};
  e.dispatchEvent(new Event('input', { bubbles: true }));
  return true;
})()`);

test('a character, the world and an event reach the folder file and come back from it', async (t) => {
  const { home, start } = sandbox(t, 'sheets');
  const dir = join(home, 'Projets');
  mkdirSync(dir);
  const file = join(dir, 'nouveau-projet.vellora.json');
  const doc = () => (existsSync(file) ? JSON.parse(readFileSync(file, 'utf8')) : null);

  const host = await start({ env: { VELLORA_TEST_PICK: dir } });
  await until(() => host.evaluate(`!!document.getElementById('dsWelPick')`), 'the welcome');
  await click(host, '#dsWelPick');
  await until(() => host.evaluate(`localStorage.getItem('zemq:folderpath')`), 'the linked folder');

  await click(host, '[data-act="sheets.openChars"]');
  await until(() => click(host, '#charsBody .ch-add'), 'the character dialog');
  await until(() => host.evaluate(`!!document.querySelector('#charsBody .ch-name')`), 'a character');
  await type(host, '#charsBody .ch-name', 'Léa');
  await click(host, '#charsModal .pclose');
  await click(host, '[data-act="sheets.openWorld"]');
  await until(() => host.evaluate(`!!document.querySelector('#worldBody [data-w="era"]')`), 'the world dialog');
  await type(host, '#worldBody [data-w="era"]', '1920');
  await click(host, '#worldModal .pclose');
  await click(host, '[data-act="sheets.openTimeline"]');
  await until(() => click(host, '[data-tl="add"]'), 'the chronology');
  await type(host, '#tleStart', '12/03/1921');
  await type(host, '#tleTitle', 'Départ');
  await click(host, '#tlEditModal [data-tle="save"]');

  const d = await until(() => { const x = doc(); return x && x.timeline.length ? x : null; }, 'the file with the sheets');
  assert.deepEqual(d.characters.map((c) => c.name), ['Léa']);
  assert.equal(d.meta.world.era, '1920');
  assert.deepEqual(d.timeline.map((e) => [e.start, e.title]), [['12/03/1921', 'Départ']]);
  await host.close();
  await Promise.race([host.exitCode(), sleep(60000)]);

  // Next run: the folder project opened from the browser shows the file's sheets.
  const again = await start({ env: { VELLORA_TEST_PICK: 'cancel' } });
  await until(() => again.evaluate(`document.querySelectorAll('#list .card').length === 1`), 'the local boot');
  await click(again, '#localProjBtn');
  await until(() => click(again, '#dsPicker .dsp-item'), 'the browser');
  await until(() => again.evaluate(`localStorage.getItem('zemq:cur') === 'disk:nouveau-projet.vellora.json'`), 'the folder project');
  await click(again, '[data-act="sheets.openChars"]');
  assert.equal(await until(() => again.evaluate(`(document.querySelector('#charsBody .ch-name') || {}).value`), 'the character'), 'Léa');
  await click(again, '#charsModal .pclose');
  await click(again, '[data-act="sheets.openTimeline"]');
  assert.match(await until(() => again.evaluate(`(document.querySelector('.tl-row') || {}).textContent`), 'the event'), /12\/03\/1921.*Départ/);
});
