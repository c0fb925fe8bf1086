// The planning views in the real host, with the real pointer (through the X server):
// a box of a screenplay's montage dragged to a new slot and pushed to the pile, and a
// draft project's mind map whose card is Shift-dragged onto another section, then
// deployed as the pile.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startHost } from './lib/host.mjs';
import { until, eventually } from './lib/wait.mjs';
import { reloadPage } from './lib/page.mjs';

const exec = promisify(execFile);

// Generous: the window may share the machine with busy builds.

// Seeds the stored projects; the page is reloaded after.
const setup = (entries) => `
  localStorage.clear();
  localStorage.setItem('zemq:lang', 'fr');
  localStorage.setItem('zemq:dsWelcomed', '1');
  const e = ${JSON.stringify(entries)};
  for (const k in e) localStorage.setItem(k, JSON.stringify(e[k]));
`;

// The page's point (x, y) in window coordinates: the web view fills the window.
const centre = (sel, dx = 0) => `(() => { const r = document.querySelector(${JSON.stringify(sel)}).getBoundingClientRect(); return [Math.round(r.left + r.width / 2 + ${dx}), Math.round(r.top + r.height / 2)]; })()`;

// The sign-in splash covers the workspace at every start without a session; it is set
// aside as "→ Entrer en local" does (without the project browser that follows it).
async function enterLocal(host) {
  assert.ok(await eventually(() => host.evaluate(`!!document.getElementById('splash')`)), 'the splash is there');
  await host.evaluate(`(document.getElementById('splash').classList.add('hide'), 1)`);
}

// The pointer as the page's window last saw it (position and buttons): each step of the
// pointer is waited for there before the next, so a busy page loses none of them.
const SEEN = `(() => {
  if (!globalThis.__e2ePtr) {
    globalThis.__e2ePtr = { x: null, y: null, buttons: 0 };
    for (const type of ['pointermove', 'pointerdown', 'pointerup']) {
      addEventListener(type, (e) => Object.assign(globalThis.__e2ePtr, { x: e.clientX, y: e.clientY, buttons: e.buttons }), true);
    }
  }
  return globalThis.__e2ePtr;
})()`;

async function pointer(host) {
  const xdo = (...args) => exec('xdotool', args, { env: { ...process.env, DISPLAY: host.display } });
  const { stdout } = await xdo('search', '--pid', String(host.proc.pid), '--name', '^Vellora$');
  const win = stdout.split('\n').filter(Boolean).at(-1);
  await xdo('windowfocus', '--sync', win);
  await host.evaluate(SEEN);
  // Off any target first: the X server's pointer stays where an earlier window left it.
  await xdo('mousemove', '--window', win, '1', '1');
  const seen = (test, what) => until(async () => test(await host.evaluate(SEEN)), what);
  let last = null;
  const at = async ([x, y]) => {
    await xdo('mousemove', '--window', win, String(x), String(y));
    // A move to where the pointer already is sends the page nothing.
    if (last && last[0] === x && last[1] === y) return;
    last = [x, y];
    await seen((p) => Math.abs(p.x - x) <= 1 && Math.abs(p.y - y) <= 1, `the pointer at ${x},${y}`);
  };
  return {
    xdo,
    at,
    // Presses at `from`, moves to `to` in steps, and waits for `ready` before releasing.
    async drag(from, to, ready, { shift = false } = {}) {
      await at(from);
      await xdo('mousedown', '1');
      await seen((p) => (p.buttons & 1) === 1, 'the button down');
      if (shift) await xdo('keydown', 'shift');
      for (let i = 1; i <= 8; i++) {
        await at([Math.round(from[0] + ((to[0] - from[0]) * i) / 8), Math.round(from[1] + ((to[1] - from[1]) * i) / 8)]);
      }
      const ok = await eventually(ready);
      await xdo('mouseup', '1');
      await seen((p) => (p.buttons & 1) === 0, 'the button up');
      if (shift) await xdo('keyup', 'shift');
      return ok;
    },
  };
}

function withHost(t, prefix) {
  const home = mkdtempSync(join(tmpdir(), prefix));
  const box = { host: null };
  t.after(async () => {
    if (box.host) { box.host.kill(); await box.host.exitCode(); }
    rmSync(home, { recursive: true, force: true });
  });
  return { home, box };
}

test('a montage box dragged with the pointer and pushed reorders the pile', async (t) => {
  const { home, box } = withHost(t, 'vellora-montage-');
  const cards = Array.from({ length: 8 }, (_, i) => ({ id: 's' + (i + 1), p: i < 4 ? 'I' : 'II', t: 'Scène ' + (i + 1), s: '[ESQUISSÉ]', full: '<p>' + 'mot '.repeat(40 + i * 10) + '</p>' }));
  const host = box.host = await startHost({ home });
  await reloadPage(host, setup({ 'zemq:idx': [{ name: 'Film', file: 'film.js', type: 'scenario' }], 'zemq:cur': 'film.js', 'zemq:ovr:film.js': cards }));
  const TRACK = `[...document.querySelectorAll('#mtTrack .mt-card')].map((b) => b.getAttribute('title').match(/^\\d+\\. Scène (\\d+)/)[1]).join(' ')`;
  assert.ok(await eventually(async () => (await host.evaluate(TRACK)) === '1 2 3 4 5 6 7 8'), 'the montage opens on the screenplay: ' + await host.evaluate(`document.title`));
  await enterLocal(host);
  assert.deepEqual(await host.evaluate(`[...document.querySelectorAll('#mtTrack .mt-sec')].map((b) => b.textContent)`), ['section I', 'section II']);

  const p = await pointer(host);
  const from = await host.evaluate(centre('#mtTrack .mt-card[data-k="0"]'));
  const slot = await host.evaluate(`(() => { const r = document.querySelector('#mtTrack .mt-card[data-k="5"]').getBoundingClientRect(); return [Math.round(r.left + 3), Math.round(r.top + r.height / 2)]; })()`);
  const caret = await p.drag(from, slot, () => host.evaluate(`getComputedStyle(document.getElementById('mtCaret')).display === 'block'`));
  assert.ok(caret, 'the drop caret shows during the drag');
  assert.ok(await eventually(async () => (await host.evaluate(TRACK)) === '2 3 4 5 1 6 7 8'), 'dropped before the sixth box: ' + await host.evaluate(TRACK));
  assert.equal(await host.evaluate(`document.getElementById('mtDirty').style.display`), 'inline');

  await host.evaluate(`document.getElementById('mtPushBtn').click()`);
  assert.ok(await eventually(() => host.evaluate(`document.getElementById('confirmModal').classList.contains('show')`)), 'the push asks first');
  await host.evaluate(`document.getElementById('confirmOk').click()`);
  const STORED = `window.dispatchEvent(new PageTransitionEvent('pagehide')), JSON.parse(localStorage.getItem('zemq:ovr:film.js')).map((c) => c.id).join(' ')`;
  assert.ok(await eventually(async () => (await host.evaluate(STORED)) === 's2 s3 s4 s5 s1 s6 s7 s8'), 'the pile takes the order: ' + await host.evaluate(STORED));
  assert.deepEqual(await host.evaluate(`[...document.querySelectorAll('#list .card .ctitle')].map((e) => e.textContent.slice(6)).join(' ')`), '2 3 4 5 1 6 7 8');
});

test('a mind map edited with the pointer and deployed as the pile', async (t) => {
  const { home, box } = withHost(t, 'vellora-mindmap-');
  const nodes = [
    { id: 'root', type: 'root', title: 'Roman', status: null, x: 70, y: 200, parentId: null },
    { id: 'sa', type: 'section', title: 'Aube', status: null, x: 360, y: 200, parentId: 'root' },
    { id: 'sb', type: 'section', title: 'Brume', status: null, x: 360, y: 420, parentId: 'root' },
    { id: 'c1', type: 'card', title: 'Départ', status: '[ÉCRIT]', x: 670, y: 200, parentId: 'sa' },
    { id: 'c2', type: 'card', title: 'Rencontre', status: null, x: 670, y: 420, parentId: 'sb' },
  ];
  const host = box.host = await startHost({ home });
  await reloadPage(host, setup({
    'zemq:idx': [{ name: 'Roman', file: 'roman.js', type: 'livre', meta: { summary: 'Un roman.', mindmap: { nodes, deployed: false } } }],
    'zemq:cur': 'roman.js', 'zemq:ovr:roman.js': [],
  }));
  const PREVIEW = `[...document.querySelectorAll('#mmList > .mm-sh, #mmList > .mm-row')].map((e) => e.classList.contains('mm-sh') ? '#' + e.textContent.slice(2) : e.querySelector('.t').textContent).join(' | ')`;
  assert.ok(await eventually(() => host.evaluate(`document.getElementById('mapModal').classList.contains('mm-on')`)), 'the draft reopens its map');
  await enterLocal(host);
  assert.equal(await host.evaluate(PREVIEW), '#Partie Aube | Départ | #Partie Brume | Rencontre');

  const p = await pointer(host);
  // Renamed in place: a double click, the text typed, Enter.
  const title = await host.evaluate(centre(`#mmStage .mm-node[data-id="c1"] .tt`));
  await p.at(title);
  await p.xdo('click', '--repeat', '2', '--delay', '80', '1');
  assert.ok(await eventually(() => host.evaluate(`!!document.querySelector('#mmStage .tt.editing') && getSelection().toString() === 'Départ'`)), 'the title is edited, all selected: ' + JSON.stringify(title));
  await p.xdo('type', '--delay', '40', 'Aurore');
  await p.xdo('key', 'Return');
  assert.ok(await eventually(async () => (await host.evaluate(PREVIEW)) === '#Partie Aube | Aurore | #Partie Brume | Rencontre'), 'renamed: ' + await host.evaluate(PREVIEW));

  // "Rencontre" dragged by its label onto "Aube" with Shift is attached there.
  const label = `#mmStage .mm-node[data-id="c2"] .k`;
  const from = await host.evaluate(centre(label));
  const stage = await host.evaluate(`(() => { const r = document.getElementById('mmStage').getBoundingClientRect(); return [r.left, r.top]; })()`);
  const nodeAt = await host.evaluate(`(() => { const r = document.querySelector('#mmStage .mm-node[data-id="c2"]').getBoundingClientRect(); return [r.left, r.top]; })()`);
  // The box's corner goes to (380, 230) on the stage: its centre lies over "Aube".
  const to = [Math.round(stage[0] + 380 + (from[0] - nodeAt[0])), Math.round(stage[1] + 230 + (from[1] - nodeAt[1]))];
  const target = await p.drag(from, to, () => host.evaluate(`document.querySelector('#mmStage .mm-node[data-id="sa"]').classList.contains('drop')`), { shift: true });
  assert.ok(target, 'the section under the card is shown as the target');
  assert.ok(await eventually(async () => (await host.evaluate(PREVIEW)) === '#Partie Aube | Aurore | Rencontre | #Partie Brume'), 'attached to Aube: ' + await host.evaluate(PREVIEW));
  assert.equal(await host.evaluate(`document.getElementById('flashToast').textContent`), '« Rencontre » rattachée à Partie Aube');

  await host.evaluate(`document.getElementById('mmDeploy').click()`);
  assert.ok(await eventually(() => host.evaluate(`document.getElementById('confirmModal').classList.contains('show')`)), 'the deployment asks first');
  await host.evaluate(`document.getElementById('confirmOk').click()`);
  const STORED = `window.dispatchEvent(new PageTransitionEvent('pagehide')), JSON.parse(localStorage.getItem('zemq:ovr:roman.js')).map((c) => c.p + '/' + c.t + '/' + c.s).join(' ')`;
  assert.ok(await eventually(async () => (await host.evaluate(STORED)) === 'Aube/Aurore/[ÉCRIT] Aube/Rencontre/[À DÉVELOPPER]'), 'the pile: ' + await host.evaluate(STORED));
  assert.equal(await host.evaluate(`document.getElementById('mapModal').classList.contains('mm-on')`), false);
  assert.equal(await host.evaluate(`JSON.parse(localStorage.getItem('zemq:idx'))[0].meta.mindmap.deployed`), true);
});

test('a map box\'s ＋ and ✕, beside its edge, answer the real pointer', async (t) => {
  const { home, box } = withHost(t, 'vellora-mmtools-');
  const nodes = [
    { id: 'root', type: 'root', title: 'Roman', status: null, x: 70, y: 200, parentId: null },
    { id: 'sa', type: 'section', title: 'Aube', status: null, x: 360, y: 200, parentId: 'root' },
    { id: 'c1', type: 'card', title: 'Départ', status: null, x: 670, y: 200, parentId: 'sa' },
  ];
  const host = box.host = await startHost({ home });
  await reloadPage(host, setup({
    'zemq:idx': [{ name: 'Roman', file: 'roman.js', type: 'livre', meta: { mindmap: { nodes, deployed: false } } }],
    'zemq:cur': 'roman.js', 'zemq:ovr:roman.js': [],
  }));
  assert.ok(await eventually(() => host.evaluate(`document.getElementById('mapModal').classList.contains('mm-on')`)), 'the draft reopens its map');
  await enterLocal(host);
  const TITLES = `[...document.querySelectorAll('#mmStage .mm-node .tt')].map((e) => e.textContent).join(' | ')`;
  const p = await pointer(host);
  // Over the box first (the tools are its own), then onto the tool, where the engine
  // must find the tool itself and not the stage under it.
  const pressTool = async (id, act) => {
    await p.at(await host.evaluate(centre(`#mmStage .mm-node[data-id="${id}"] .k`)));
    const tool = `#mmStage .mm-node[data-id="${id}"] [data-a="${act}"]`;
    const at = await host.evaluate(centre(tool));
    await p.at(at);
    assert.equal(await host.evaluate(`document.elementFromPoint(${at[0]}, ${at[1]})?.closest('[data-a]')?.dataset.a`), act, `${act} of ${id} is under the pointer`);
    await p.xdo('click', '1');
  };
  await pressTool('sa', 'add');
  assert.ok(await eventually(async () => (await host.evaluate(TITLES)) === 'Roman | Aube | Départ | Chapitre (à nommer)'), 'a card added: ' + await host.evaluate(TITLES));
  await pressTool('c1', 'del');
  assert.ok(await eventually(async () => (await host.evaluate(TITLES)) === 'Roman | Aube | Chapitre (à nommer)'), 'the card removed: ' + await host.evaluate(TITLES));
  assert.ok(await eventually(() => host.evaluate(`JSON.parse(localStorage.getItem('zemq:idx'))[0].meta.mindmap.nodes.length === 3`)), 'the map stored');
});
