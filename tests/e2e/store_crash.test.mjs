// The real host killed (SIGKILL, the host and the engine's processes at once) at random
// moments while real X key events type into a folder project; each restart opens the
// project from the folder browser and must show everything that was in the editor two
// seconds before the kill, and nothing that was never typed. A full folder disk and a
// read-only one (real tmpfs mounts) are told in the writer's words.
// The moments come from a seeded generator: the seed is printed, VELLORA_SEED replays it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { mkdirSync, writeFileSync, readFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { sleep, until, sandbox } from './lib/wait.mjs';

const exec = promisify(execFile);
const q = JSON.stringify;
const FILE = 'crash.vellora.json';

// mulberry32: a small seeded generator, enough for moments and counts.
function rng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const projectDoc = (full) => JSON.stringify({ schema: 1, id: null, nom: 'Crash', type: 'libre',
  json_data: [{ id: 'c1', p: 'I', t: 'Un', r: '', s: '[À DÉVELOPPER]', x: '', full, hist: [], notes: [], shared: false }],
  notes: [], montages: [], characters: [], objects: [], timeline: [], meta: {}, editor_access: [],
  updated_at: '2026-03-01T09:41:07.215Z' }, null, 2);

const EDITOR = `(document.getElementById('e_full') || {}).textContent`;
const plain = (s) => String(s == null ? '' : s).replace(/\u00a0/g, ' ');

// Leaves the splash, opens the folder project from "📂 Projets" and its card; answers
// the card's text as the editor shows it.
async function openProject(host) {
  await until(() => host.evaluate(`document.querySelectorAll('#list .card').length >= 1`), 'the local boot');
  await host.evaluate(`(document.getElementById('splash')?.classList.add('hide'), document.getElementById('localProjBtn').click(), true)`);
  await until(() => host.evaluate(`!!document.querySelector('#dsPicker .dsp-item')`), 'the browser');
  await host.evaluate(`(document.querySelector('#dsPicker .dsp-item').click(), true)`);
  await until(() => host.evaluate(`localStorage.getItem('zemq:cur') === ${q('disk:' + FILE)} && document.querySelectorAll('#list .card').length === 1`), 'the folder project');
  await host.evaluate(`(async () => {
    document.querySelector('#list .card').click();
    for (let i = 0; i < 100 && !document.getElementById('e_full'); i++) await new Promise((r) => setTimeout(r, 20));
    const ed = document.getElementById('e_full');
    ed.focus();
    const sel = getSelection(); sel.selectAllChildren(ed); sel.collapseToEnd();
    return true;
  })()`);
  return plain(await host.evaluate(EDITOR));
}

async function focusWindow(host) {
  const env = { ...process.env, DISPLAY: host.display };
  const win = await until(async () => (await host.windowInfo())?.mapped && (await host.windowInfo()).id, 'the window on screen');
  await exec('xdotool', ['windowfocus', '--sync', win], { env });
  return env;
}

test('killed at random moments while typing: every restart shows what was typed up to two seconds before', async (t) => {
  const seed = Number(process.env.VELLORA_SEED) || (Date.now() % 2147483647);
  console.log(`store_crash seed ${seed} (VELLORA_SEED=${seed} replays it)`);
  const rand = rng(seed);
  const { home, start } = sandbox(t, 'crash');
  const dir = join(home, 'Projets');
  mkdirSync(dir);
  writeFileSync(join(dir, FILE), projectDoc(''));
  const env = { VELLORA_TEST_PICK: dir };

  // The folder linked once, and the welcome answered, by a run that ends cleanly.
  let host = await start({ env });
  await until(() => host.evaluate(`!!document.getElementById('dsWelPick')`), 'the welcome');
  await host.evaluate(`(document.getElementById('dsWelPick').click(), true)`);
  await until(() => host.evaluate(`localStorage.getItem('zemq:dsWelcomed') === '1'`), 'the linked folder');
  await host.close();
  await host.exitCode();

  const kills = 5 + Math.floor(rand() * 3);
  let word = 0;
  let last = null; // what the last round sent, and what the editor held 2 s before its kill
  for (let round = 0; round <= kills; round++) {
    host = await start({ env });
    const shown = await openProject(host);
    if (last) {
      const { sent, due } = last;
      assert.ok(sent.startsWith(shown), `round ${round}: the restart shows what was never typed: ${q(shown)} / sent ${q(sent)}`);
      assert.ok(shown.startsWith(due), `round ${round} (seed ${seed}): lost what the editor held 2 s before the kill: ${q(due)} / shown ${q(shown)}`);
    }
    if (round === kills) break;

    // Type words with real key events while the editor's text is sampled, then kill.
    const xenv = await focusWindow(host);
    const killAfter = 1500 + Math.floor(rand() * 3500);
    const began = Date.now();
    let sent = shown;
    let stop = false;
    const samples = [];
    const typing = (async () => {
      while (!stop) {
        const w = `m${++word} `;
        sent += w;
        await exec('xdotool', ['type', '--delay', '35', w], { env: xenv }).catch(() => {});
      }
    })();
    const sampling = (async () => {
      while (!stop) {
        const s = await host.run(EDITOR, 5000).catch(() => null);
        // Taken once the answer is back: the editor held it at least from then.
        if (s != null) samples.push([Date.now(), plain(s)]);
        await sleep(100);
      }
    })();
    await sleep(killAfter - (Date.now() - began));
    const killedAt = Date.now();
    host.kill();
    stop = true;
    await Promise.all([typing, sampling]);
    await host.exitCode();
    const before = samples.filter(([at]) => at <= killedAt - 2000).at(-1);
    assert.ok(samples.length > 0 && sent.startsWith(samples.at(-1)[1]), `round ${round}: the keys did not reach the editor: ${q(samples.at(-1))}`);
    last = { sent, due: before ? before[1] : shown };
    console.log(`round ${round}: killed after ${killedAt - began} ms, ${last.due.length} characters due of ${sent.length} sent`);
  }
  // The file itself was never left torn.
  assert.doesNotThrow(() => JSON.parse(readFileSync(join(dir, FILE), 'utf8')));
});

test('a full folder disk and a read-only one are told with what to do; the next change after space is freed writes', async (t) => {
  const { home, start } = sandbox(t, 'fulldisk', { after: () => exec('umount', ['-l', join(home, 'Petit')]).catch(() => {}) });
  const dir = join(home, 'Petit');
  mkdirSync(dir);
  await exec('mount', ['-t', 'tmpfs', '-o', 'size=64k', 'tmpfs', dir]);
  writeFileSync(join(dir, FILE), projectDoc(''));
  // The rest of the disk taken by a file of the writer's own.
  const filler = join(dir, 'plein.bin');
  await exec('dd', ['if=/dev/zero', `of=${filler}`, 'bs=4k', 'count=64']).catch(() => {});
  const record = join(home, 'record.jsonl');
  const host = await start({ env: { VELLORA_TEST_PICK: dir, VELLORA_TEST_RECORD: record } });
  await until(() => host.evaluate(`!!document.getElementById('dsWelPick')`), 'the welcome');
  await host.evaluate(`(document.getElementById('dsWelPick').click(), true)`);
  await until(() => host.evaluate(`localStorage.getItem('zemq:folderpath')`), 'the linked folder');
  await openProject(host);

  const typeInCard = (s) => host.evaluate(`(() => { const ed = document.getElementById('e_full'); ed.focus(); document.execCommand('insertText', false, ${q(s)}); return true; })()`);
  const warning = () => host.evaluate(`(() => { const el = document.getElementById('folderWarn'); return el && !el.hidden ? [el.firstChild.textContent, (el.querySelector('details code') || {}).textContent || null] : null; })()`);
  await typeInCard('Un texte bien plus long que la place qui reste sur ce petit disque. '.repeat(40));
  const full = await until(warning, 'the warning of the full disk');
  assert.deepEqual(full, ['⚠ 📁 Écriture échouée : le disque du dossier est plein. Libère de la place sur ce disque ou choisis un autre dossier (📁 Dossier, en bas à gauche) : l’écriture reprend à la prochaine modification.',
    `failed to write ${join(dir, FILE)}: No space left on device`]);
  assert.equal(JSON.parse(readFileSync(join(dir, FILE), 'utf8')).json_data[0].full, '');

  // Space freed: the next change writes the whole project and the warning goes.
  await exec('rm', ['-f', filler]);
  await typeInCard('Fin.');
  await until(async () => (await warning()) === null, 'the warning gone');
  assert.match(JSON.parse(readFileSync(join(dir, FILE), 'utf8')).json_data[0].full, /petit disque\. .*Fin\./s);

  // The same folder remounted read-only.
  await exec('mount', ['-o', 'remount,ro', dir]);
  await typeInCard(' Encore.');
  const ro = await until(warning, 'the warning of the read-only folder');
  assert.equal(ro[0], '⚠ 📁 Écriture échouée : le dossier est en lecture seule (disque protégé ou monté en lecture seule). Choisis un autre dossier (📁 Dossier, en bas à gauche) : l’écriture reprend à la prochaine modification.');
  assert.match(ro[1], /: Read-only file system$/);
  // The explicit write says it in its alert too.
  await host.evaluate(`(document.querySelectorAll('#dsTestBar button')[1].click(), true)`);
  const alerts = () => (existsSync(record) ? readFileSync(record, 'utf8').split('\n').filter(Boolean).map(JSON.parse).filter((r) => r.command === 'message').map((r) => r.message) : []);
  await until(() => alerts().length, 'the alert');
  assert.match(alerts()[0], /^Écriture échouée : le dossier est en lecture seule .*\n\nfailed to write .*: Read-only file system$/s);
});
