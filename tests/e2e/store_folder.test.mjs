// The folder store in the real host under Xvfb, with the folder picker's test double:
// the write while typing goes on and after the last keystroke, the file as written, the listing rules,
// an unreadable file, and the close that writes the open project before the process ends.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync, readFileSync, readdirSync, statSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { sleep, until, sandbox } from './lib/wait.mjs';

const q = JSON.stringify;

// Each write replaces the file through a rename, so every write gives a new inode.
function watchWrites(file) {
  const seen = [];
  let last = null;
  const timer = setInterval(() => {
    let ino = null;
    try { ino = statSync(file).ino; } catch (_) { /* not there yet */ }
    if (ino !== null && ino !== last) { seen.push(Date.now()); last = ino; }
  }, 20);
  return { seen, stop: () => clearInterval(timer) };
}

// Leaves the sign-in splash as "→ Entrer en local" does, selects the first card and types
// into its text, one key every `gap` ms, as the editor receives typing; answers the time
// of each key.
const typeSlowly = (host, text, gap) => host.evaluate(`(async () => {
  document.getElementById('splash')?.classList.add('hide');
  document.querySelector('#list .card').click();
  await new Promise((r) => setTimeout(r, 100));
  const ed = document.getElementById('e_full');
  ed.focus();
  const sel = getSelection(); sel.selectAllChildren(ed); sel.collapseToEnd();
  const keys = [];
  for (const ch of ${q(text)}) {
    document.execCommand('insertText', false, ch);
    keys.push(Date.now());
    await new Promise((r) => setTimeout(r, ${gap}));
  }
  return keys;
})()`, 60000);

const recorded = (file) => (existsSync(file) ? readFileSync(file, 'utf8').split('\n').filter(Boolean).map(JSON.parse) : []);

test('pick the folder, type: one write a second after the last key; the file as written; close writes the last edit', async (t) => {
  const { home, start } = sandbox(t, 'store');
  const dir = join(home, 'Projets');
  mkdirSync(dir);
  const file = join(dir, 'nouveau-projet.vellora.json');
  const env = { VELLORA_TEST_PICK: dir };

  const host = await start({ env });
  await until(() => host.evaluate(`!!document.getElementById('dsWelPick')`), 'the welcome');
  await host.evaluate(`(document.getElementById('dsWelPick').click(), true)`);
  await until(() => host.evaluate(`localStorage.getItem('zemq:folderpath')`), 'the linked folder');
  assert.equal(await host.evaluate(`localStorage.getItem('zemq:folderpath')`), dir);
  assert.equal(await host.evaluate(`!!document.getElementById('dsWelcome')`), false);

  // Three seconds of typing, a key every 180 ms: the typing is not waited out, a write
  // comes while it goes on, and one after the last key.
  const w = watchWrites(file);
  const keys = await typeSlowly(host, 'Il était une fois', 180);
  await until(() => w.seen.some((at) => at > keys.at(-1)), 'the write after the last key');
  w.stop();
  assert.ok(w.seen.some((at) => at < keys.at(-1)), `no write while typing went on: ${w.seen.map((at) => at - keys[0])}`);
  const delay = w.seen.at(-1) - keys.at(-1);
  assert.ok(delay < 5000, `written ${delay} ms after the last key`);

  const text = readFileSync(file, 'utf8');
  const lines = text.split('\n');
  assert.deepEqual([lines[0], lines[1], lines.at(-1)], ['{', '  "schema": 1,', '}']);
  assert.ok(!text.endsWith('\n'));
  const d = JSON.parse(text);
  assert.deepEqual(Object.keys(d), ['schema', 'id', 'nom', 'type', 'json_data', 'notes', 'montages', 'characters',
    'objects', 'timeline', 'meta', 'editor_access', 'updated_at']);
  assert.match(d.updated_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  assert.deepEqual([d.id, d.nom, d.type], [null, 'Nouveau projet', 'libre']);
  assert.match(d.json_data[0].full, /Il était une fois/);
  assert.equal(await host.evaluate(`localStorage.getItem('zemq:uat:nouveau-projet.js')`), String(Date.parse(d.updated_at)));

  // An edit, then the window closed at once: the file holds the edit when the process ends.
  await host.evaluate(`(() => { document.getElementById('e_full').focus(); document.execCommand('insertText', false, ' — FIN'); return true; })()`);
  await host.close();
  const end = await Promise.race([host.exitCode(), sleep(60000).then(() => null)]);
  assert.ok(end, 'the host quit');
  assert.equal(end.code, 0, end.stderr);
  assert.match(JSON.parse(readFileSync(file, 'utf8')).json_data[0].full, /Il était une fois — FIN/);

  // Next start: the folder is relinked without a welcome, and the browser reopens the file.
  const again = await start({ env: { VELLORA_TEST_PICK: 'cancel' } });
  await until(() => again.evaluate(`document.querySelectorAll('#list .card').length === 1`), 'the local boot');
  await again.evaluate(`(document.getElementById('localProjBtn').click(), true)`);
  await until(() => again.evaluate(`document.querySelectorAll('#dsPicker .dsp-item').length === 1`), 'the browser');
  // The browser lists the folder once it is relinked, and the welcome is decided then.
  assert.equal(await again.evaluate(`!!document.getElementById('dsWelcome')`), false);
  await again.evaluate(`(document.querySelector('#dsPicker .dsp-item').click(), true)`);
  await until(() => again.evaluate(`localStorage.getItem('zemq:cur') === 'disk:nouveau-projet.vellora.json'`), 'the folder project');
  assert.match(await again.evaluate(`document.querySelector('#list .card').textContent`), /Chapitre 1/);
});

test('listing rules, an accented project name, and an unreadable file left alone', async (t) => {
  const { home, start } = sandbox(t, 'store');
  const dir = join(home, 'Projets');
  const record = join(home, 'record.jsonl');
  mkdirSync(join(dir, 'x.vellora.json'), { recursive: true });
  const doc = (o) => JSON.stringify({ schema: 1, id: null, nom: 'X', type: 'libre', json_data: [], updated_at: '2026-03-01T09:41:07.215Z', ...o }, null, 2);
  const bad = doc({ nom: 'Texte', json_data: 'du texte' });
  writeFileSync(join(dir, 'Notes.VELLORA.JSON'), doc({ nom: 'Notes' }));
  writeFileSync(join(dir, 'x.json'), doc({ nom: 'Pas un projet' }));
  writeFileSync(join(dir, 'casse.vellora.json'), '{ "nom": ');
  writeFileSync(join(dir, 'texte.vellora.json'), bad);

  // A local project named like a cloud project, with accents; the folder already linked.
  let host = await start({ env: { VELLORA_TEST_PICK: dir, VELLORA_TEST_RECORD: record } });
  await host.evaluate(`(() => {
    localStorage.setItem('zemq:idx', ${q(JSON.stringify([{ name: "Mémoires d'Été", file: 'memoires-d-ete.js' }]))});
    localStorage.setItem('zemq:cur', 'memoires-d-ete.js');
    localStorage.setItem('zemq:folderpath', ${q(dir)});
    localStorage.setItem('zemq:dsWelcomed', '1');
    return true;
  })()`);
  await host.close();
  await host.exitCode();
  host = await start({ env: { VELLORA_TEST_PICK: dir, VELLORA_TEST_RECORD: record } });
  await until(() => host.evaluate(`document.title === "Mémoires d'Été — Vellora"`), 'the local project');

  await host.evaluate(`(document.getElementById('localProjBtn').click(), true)`);
  await until(() => host.evaluate(`!!document.getElementById('dsPicker')`), 'the browser');
  const names = await host.evaluate(`[...document.querySelectorAll('#dsPicker .dsp-item')].map((e) => e.dataset.file).sort()`);
  assert.deepEqual(names, ['Notes.VELLORA.JSON', 'texte.vellora.json']);

  await host.evaluate(`([...document.querySelectorAll('#dsPicker .dsp-item')].find((e) => e.dataset.file === 'texte.vellora.json').click(), true)`);
  await until(() => recorded(record).some((r) => r.command === 'message'), 'the alert');
  assert.deepEqual(recorded(record).filter((r) => r.command === 'message').map((r) => r.message),
    ['Lecture échouée : json_data n’est pas une liste']);
  assert.equal(await host.evaluate(`localStorage.getItem('zemq:cur')`), 'memoires-d-ete.js');
  assert.equal(await host.evaluate(`document.title`), "Mémoires d'Été — Vellora");

  // The open project is mirrored under its slug; the unreadable file is not touched.
  const mirror = join(dir, 'memoires-d-ete.vellora.json');
  await typeSlowly(host, 'ok', 20);
  await until(() => existsSync(mirror), 'the mirror');
  assert.equal(JSON.parse(readFileSync(mirror, 'utf8')).nom, "Mémoires d'Été");
  assert.equal(readFileSync(join(dir, 'texte.vellora.json'), 'utf8'), bad);
});

test('a project named with 300 characters gets a file in the folder, its name within 255 bytes', async (t) => {
  const { home, start } = sandbox(t, 'store');
  const dir = join(home, 'Projets');
  mkdirSync(dir, { recursive: true });
  const long = 'Été '.repeat(75); // 300 characters
  let host = await start({ env: { VELLORA_TEST_PICK: dir } });
  await host.evaluate(`(() => {
    // The closing page would write its own project list over the seed.
    for (const t of [window, document]) for (const ev of ['pagehide', 'visibilitychange']) t.addEventListener(ev, (e) => e.stopImmediatePropagation(), true);
    localStorage.setItem('zemq:idx', ${q(JSON.stringify([{ name: long, file: 'long.js' }]))});
    localStorage.setItem('zemq:cur', 'long.js');
    localStorage.setItem('zemq:folderpath', ${q(dir)});
    localStorage.setItem('zemq:dsWelcomed', '1');
    return true;
  })()`);
  await host.close();
  await host.exitCode();
  host = await start({ env: { VELLORA_TEST_PICK: dir } });
  await until(() => host.evaluate(`document.querySelectorAll('#list .card').length === 1`), 'the local project');
  await typeSlowly(host, 'ok', 20);
  // The write goes through a hidden ".part" file renamed into place: wait for the rename.
  const mirrored = () => readdirSync(dir).filter((f) => !f.startsWith('.'));
  await until(() => mirrored().length === 1 && readdirSync(dir).length === 1, 'the mirror');
  const [name] = mirrored();
  assert.ok(Buffer.byteLength(name) <= 255, name);
  assert.ok(name.startsWith('ete-ete-') && name.endsWith('.vellora.json') && !name.includes('-.'), name);
  assert.equal(JSON.parse(readFileSync(join(dir, name), 'utf8')).nom, long);
  assert.equal(await host.evaluate(`!!document.getElementById('folderWarn') && !document.getElementById('folderWarn').hidden`), false);
});
