// The writer's pile in the real host: a fresh profile boots to the default project,
// cards are added, moved, filed into sections, deleted and brought back, and after a
// restart of the program the pile is as it was left; in a long pile, the tiles drawn
// late show all a tile shows once scrolled to or reached.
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

test('a long pile in the window: a tile scrolled to or reached by the search shows all a tile shows', async (t) => {
  const home = mkdtempSync(join(tmpdir(), 'vellora-long-'));
  let host = null;
  t.after(async () => {
    if (host) { host.kill(); await host.exitCode(); }
    rmSync(home, { recursive: true, force: true });
  });
  host = await startHost({ home });
  // Made in the page: the inspector's messages stay small.
  await reloadPage(host, `const cards = Array.from({ length: 600 }, (_, i) => ({
      id: 'c_' + i, p: i < 300 ? 'I' : 'II', t: 'K' + i, r: '', s: i % 2 ? '[ÉCRIT]' : '[ESQUISSÉ]', x: 'Résumé ' + i,
      full: '<p>un deux</p>', hist: [], notes: [], shared: false }));
    localStorage.setItem('zemq:lang', 'fr'); localStorage.setItem('zemq:idx', JSON.stringify([{ name: 'A', file: 'a.js' }]));
    localStorage.setItem('zemq:cur', 'a.js'); localStorage.setItem('zemq:ovr:a.js', JSON.stringify(cards))`);
  assert.ok(await eventually(() => host.evaluate(`document.querySelectorAll('#list .card').length === 600`)), 'the whole pile shows');
  const tile = (i) => host.evaluate(`(() => { const t = document.querySelector('#list .card[data-i="${i}"]');
    const s = t.querySelector('select.csec');
    return [t.querySelector('.ctitle').textContent, s ? s.value + ':' + s.options.length : null, (t.querySelector('.stag') || {}).textContent,
      (t.querySelector('.wcx') || {}).textContent, (t.querySelector('.csum') || {}).textContent, t.querySelectorAll('.grip, .cver, .cdel').length].join('|'); })()`);
  await host.evaluate(`(() => { const l = document.getElementById('list'); l.scrollTop = l.scrollHeight; })()`);
  assert.ok(await eventually(async () => (await tile(599)) === 'K599|II:3|[ÉCRIT]|2 mots|Résumé 599|3'), 'the last tile, scrolled to');
  await host.evaluate(`(() => { const b = document.getElementById('searchBox'); b.value = 'K450'; b.dispatchEvent(new Event('input', { bubbles: true })); })()`);
  assert.ok(await eventually(() => host.evaluate(`!!document.querySelector('#searchResults .sr-item')`)), 'the search finds the card');
  await host.evaluate(`document.querySelector('#searchResults .sr-item').dispatchEvent(new MouseEvent('mousedown', { bubbles: true }))`);
  assert.ok(await eventually(() => host.evaluate(`document.getElementById('e_t').value === 'K450'`)), 'the card opens');
  assert.equal(await tile(450), 'K450|II:3|[ESQUISSÉ]|2 mots|Résumé 450|3');
  assert.equal(await host.evaluate(`document.getElementById('gpct').textContent`), '300/600 écrits · 50 %');
});
