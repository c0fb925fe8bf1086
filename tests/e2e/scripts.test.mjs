// A screenplay written in the real host with real key presses (through the X server):
// Tab and Enter choose the block types, Ctrl+Enter splits the card at the caret, the
// preview shows the card at a trim size, and after a restart the blocks keep their types.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startHost } from './lib/host.mjs';
import { eventually } from './lib/wait.mjs';
import { reloadPage } from './lib/page.mjs';

const exec = promisify(execFile);

// Generous: the window may share the machine with busy builds.

const FILE = 'film.js';
// Seeds the stored project; the page is reloaded after.
const SETUP = `
  localStorage.clear();
  localStorage.setItem('zemq:lang', 'fr');
  localStorage.setItem('zemq:dsWelcomed', '1');
  localStorage.setItem('zemq:idx', JSON.stringify([{ name: 'Film', file: '${FILE}', type: 'scenario' }]));
  localStorage.setItem('zemq:cur', '${FILE}');
  localStorage.setItem('zemq:ovr:${FILE}', JSON.stringify([{ id: 'c_1', p: 'I', t: 'Gare', s: '[ESQUISSÉ]', full: '' }]));
  localStorage.setItem('zemq:mtprimary:${FILE}', '0');
`;
const BLOCKS = `[...document.querySelectorAll('#e_full > *')].map((b) => b.className.replace(/^el-/, '') + ':' + b.textContent)`;
const STORED = `window.dispatchEvent(new PageTransitionEvent('pagehide')), JSON.parse(localStorage.getItem('zemq:ovr:${FILE}')).map((c) => [...new DOMParser().parseFromString(c.full, 'text/html').body.children].map((b) => b.className.replace(/^el-/, '') + ':' + b.textContent))`;
const CARDS = `document.querySelectorAll('#list .card').length`;

test('a screenplay typed with the keys of the trade in the real window', async (t) => {
  const home = mkdtempSync(join(tmpdir(), 'vellora-scripts-'));
  let host = null;
  t.after(async () => {
    if (host) { host.kill(); await host.exitCode(); }
    rmSync(home, { recursive: true, force: true });
  });
  host = await startHost({ home });
  const xdo = (...args) => exec('xdotool', args, { env: { ...process.env, DISPLAY: host.display } });

  await reloadPage(host, SETUP);
  assert.ok(await eventually(async () => (await host.evaluate(CARDS)) === 1), 'the screenplay card shows: ' + await host.evaluate(`document.getElementById('list').innerHTML.slice(0, 300) + ' / ' + localStorage.getItem('zemq:cur') + ' / ' + document.title`));
  // The sign-in splash covers the workspace at every start without a session: leave it
  // as "→ Entrer en local" would, so the keys reach the editor beneath.
  await host.evaluate(`(document.getElementById('splash').classList.add('hide'), 1)`);
  await host.evaluate(`document.querySelector('#list .card').click()`);
  assert.ok(await eventually(() => host.evaluate(`!!document.querySelector('#e_full.scripted.is-sp')`)), 'the card opens as typed blocks');
  assert.deepEqual(await host.evaluate(BLOCKS), ['action:']);

  const { stdout } = await xdo('search', '--pid', String(host.proc.pid), '--name', '^Vellora$');
  const win = stdout.split('\n').filter(Boolean).at(-1);
  await xdo('windowfocus', '--sync', win);
  await host.evaluate(`(() => { const ed = document.getElementById('e_full'); ed.focus(); getSelection().collapse(ed.firstChild, 0); })()`);
  const type = (s) => xdo('type', '--delay', '30', s);
  const key = (...k) => xdo('key', '--delay', '60', ...k);
  await key('shift+Tab');
  await type('INT. GARE - NUIT');
  await key('Return');
  await type('Jean court.');
  await key('Return', 'Tab');
  await type('JEAN');
  await key('Return');
  await type('Attends-moi. Je viens.');
  const want = ['scene:INT. GARE - NUIT', 'action:Jean court.', 'character:JEAN', 'dialog:Attends-moi. Je viens.'];
  assert.ok(await eventually(async () => JSON.stringify(await host.evaluate(BLOCKS)) === JSON.stringify(want)), 'typed blocks: ' + JSON.stringify(await host.evaluate(BLOCKS)));
  assert.equal(await host.evaluate(`document.querySelector('#e_scriptbar .elbtn.on').textContent`), 'Dialogue');

  // The split cuts at the caret, right after "Attends-moi. ".
  await host.evaluate(`(() => { const t = document.querySelector('#e_full .el-dialog').firstChild; getSelection().collapse(t, 13); })()`);
  await key('ctrl+Return');
  assert.ok(await eventually(async () => (await host.evaluate(CARDS)) === 2), 'the card is split');
  assert.deepEqual(await host.evaluate(STORED), [
    ['scene:INT. GARE - NUIT', 'action:Jean court.', 'character:JEAN', 'dialog:Attends-moi. '],
    ['dialog:Je viens.'],
  ]);

  await host.evaluate(`document.querySelector('#e_fmtbar [data-act="preview"]').click()`);
  assert.ok(await eventually(() => host.evaluate(`document.getElementById('previewModal').classList.contains('show')`)), 'the preview opens');
  assert.equal(await host.evaluate(`document.getElementById('prevPages').textContent`), '≈ 1 page(s) · 5×8″');
  assert.deepEqual(await host.evaluate(`[...document.querySelectorAll('#previewBody > *')].map((e) => e.tagName + '.' + e.className + ':' + e.textContent)`),
    ['H1.:Gare', 'P.el-scene:INT. GARE - NUIT', 'P.el-action:Jean court.', 'P.el-character:JEAN', 'P.el-dialog:Attends-moi.']);
  assert.match(await host.evaluate(`getComputedStyle(document.getElementById('previewBody')).fontFamily`), /Courier/);

  await host.close();
  assert.equal((await host.exitCode()).code, 0);
  host = await startHost({ home });
  assert.ok(await eventually(async () => (await host.evaluate(CARDS)) === 2), 'the pile shows again');
  await host.evaluate(`document.querySelector('#list .card').click()`);
  assert.ok(await eventually(() => host.evaluate(`!!document.querySelector('#e_full.scripted')`)), 'the card opens again');
  assert.deepEqual(await host.evaluate(BLOCKS), ['scene:INT. GARE - NUIT', 'action:Jean court.', 'character:JEAN', 'dialog:Attends-moi. ']);
});
