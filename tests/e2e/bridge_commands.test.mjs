// The bridge as the page sees it, in the real window under Xvfb: every call's
// answer and error text, the bytes on disk, the picked-folder scope, link
// interception, alert and confirm, downloads.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, readdirSync, existsSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { startHost } from './lib/host.mjs';
import { until } from './lib/wait.mjs';

const run = promisify(execFile);
const q = JSON.stringify;

const outside = mkdtempSync(join(tmpdir(), 'vellora-outside-'));  // not under the home folder
const picked = join(outside, 'projets');
const record = join(outside, 'record.jsonl');
const home = join(outside, 'home');  // kept across the restart, as a user's profile is
let host;

// Runs a bridge call in the page; answers { value } or { error, type } as the page got it.
const call = (expr) => host.evaluate(
  `(${expr}).then((v) => ({ value: v === undefined ? '(undefined)' : v }), (e) => ({ error: String(e), type: typeof e }))`);
const recorded = () => (existsSync(record) ? readFileSync(record, 'utf8').split('\n').filter(Boolean).map(JSON.parse) : []);
// Commands are handled in order: once a later call has answered, earlier ones have been recorded.
const settle = () => host.evaluate(`__BRIDGE__.fs.exists(${q(join(outside, 'none'))}).catch(() => 0)`);

before(async () => {
  mkdirSync(join(picked, 'sub'), { recursive: true });
  mkdirSync(home);
  host = await startHost({ home, env: { VELLORA_TEST_PICK: picked, VELLORA_TEST_RECORD: record } });
});
after(() => {
  host?.kill();
  rmSync(outside, { recursive: true, force: true });
});

test('the page finds __BRIDGE__ with its groups, fixed in place', async () => {
  const r = await host.evaluate(`(() => {
    const fsGroup = __BRIDGE__.fs, bridge = __BRIDGE__;
    try { __BRIDGE__.fs = {}; } catch (e) {}
    try { window.__BRIDGE__ = {}; } catch (e) {}
    let strictThrows = false;
    try { (function () { 'use strict'; __BRIDGE__.dialog = 1; })(); } catch (e) { strictThrows = e instanceof TypeError; }
    return { groups: ['dialog', 'fs', 'opener', 'core', 'app', 'window'].filter((g) => typeof __BRIDGE__[g] === 'object'),
             same: __BRIDGE__ === bridge && __BRIDGE__.fs === fsGroup, strictThrows,
             frozen: Object.isFrozen(__BRIDGE__.fs), deleted: delete __BRIDGE__.opener };
  })()`);
  assert.deepEqual(r, { groups: ['dialog', 'fs', 'opener', 'core', 'app', 'window'], same: true,
                        strictThrows: true, frozen: true, deleted: false });
});

test('file commands answer as the page relies on', async () => {
  const proj = join(home, 'Projets');
  const webData = join(home, '.local/share');  // $APPDATA and $APPLOCALDATA live beneath it
  const cases = [
    ['exists, missing', `__BRIDGE__.fs.exists(${q(proj)})`, { value: false }],
    ['mkdir', `__BRIDGE__.fs.mkdir(${q(proj)})`, { value: '(undefined)' }],
    ['exists, present', `__BRIDGE__.fs.exists(${q(proj)})`, { value: true }],
    ['mkdir again', `__BRIDGE__.fs.mkdir(${q(proj)})`,
      { error: `failed to create folder ${proj}: File exists`, type: 'string' }],
    ['write', `__BRIDGE__.fs.writeTextFile(${q(proj + '/roman.vellora.json')}, '{"nom":"Été 🌙"}')`, { value: '(undefined)' }],
    ['read back', `__BRIDGE__.fs.readTextFile(${q(proj + '/roman.vellora.json')})`, { value: '{"nom":"Été 🌙"}' }],
    ['list', `__BRIDGE__.fs.readDir(${q(proj)})`,
      { value: [{ name: 'roman.vellora.json', isDirectory: false, isFile: true, isSymlink: false }] }],
    ['read missing', `__BRIDGE__.fs.readTextFile(${q(proj + '/x.json')})`,
      { error: `failed to read ${proj}/x.json: No such file or directory`, type: 'string' }],
    ['write into missing folder', `__BRIDGE__.fs.writeTextFile(${q(proj + '/no/x.json')}, 'a')`,
      { error: `failed to write ${proj}/no/x.json: No such file or directory`, type: 'string' }],
    ['outside the home folder', `__BRIDGE__.fs.exists('/etc/passwd')`, { error: 'forbidden path: /etc/passwd', type: 'string' }],
    ['dot-dot out of home', `__BRIDGE__.fs.readTextFile(${q(home + '/../../etc/passwd')})`,
      { error: `forbidden path: ${home}/../../etc/passwd`, type: 'string' }],
    ['web view data', `__BRIDGE__.fs.writeTextFile(${q(webData + '/vellora-test/EBWebView/x')}, 'a')`, null],
    ['relative', `__BRIDGE__.fs.exists('Projets')`, { error: 'forbidden path: Projets', type: 'string' }],
    ['not picked yet', `__BRIDGE__.fs.exists(${q(picked)})`, { error: `forbidden path: ${picked}`, type: 'string' }],
    ['remove', `__BRIDGE__.fs.remove(${q(proj + '/roman.vellora.json')})`,
      { error: 'plugin:fs|remove not allowed: the permission table does not grant it', type: 'string' }],
    ['open_path', `__BRIDGE__.opener.openPath('/tmp')`,
      { error: 'plugin:opener|open_path not allowed: the permission table does not grant it', type: 'string' }],
    ['allowed but unused', `__BRIDGE__.app.version()`,
      { error: 'plugin:app|version is not supported by this host', type: 'string' }],
    ['unknown key', `__BRIDGE__.core.invoke('plugin:fs|write_file', {})`,
      { error: 'plugin:fs|write_file not allowed: the permission table does not grant it', type: 'string' }],
    ['open_url, refused scheme', `__BRIDGE__.opener.openUrl('file:///etc/passwd')`,
      { error: 'not allowed to open address: file:///etc/passwd', type: 'string' }],
  ];
  for (const [what, expr, expected] of cases) {
    const got = await call(expr);
    if (expected === null) {
      // The identifier's folder name is the host's; find it and ask again there.
      const id = readdirSync(webData).find((d) => existsSync(join(webData, d, 'EBWebView')));
      assert.ok(id, 'web view data folder exists');
      const path = join(webData, id, 'EBWebView', 'x.json');
      assert.deepEqual(await call(`__BRIDGE__.fs.writeTextFile(${q(path)}, 'a')`),
                       { error: `forbidden path: ${path}`, type: 'string' }, what);
      // Nor is the folder itself listed: its entries' names are its data too.
      const folder = join(webData, id, 'EBWebView');
      assert.deepEqual(await call(`__BRIDGE__.fs.readDir(${q(folder)})`),
                       { error: `forbidden path: ${folder}`, type: 'string' }, 'web view data folder listed');
      assert.equal((await call(`__BRIDGE__.fs.exists(${q(join(webData, id, 'probe'))})`)).value, false,
                   'the app data folder itself stays open');
      continue;
    }
    assert.deepEqual(got, expected, what);
  }
});

test('written bytes are the text as UTF-8, read back as the page decodes', async () => {
  const file = join(home, 'bytes.txt');
  await call(`__BRIDGE__.fs.writeTextFile(${q(file)}, 'a\\u00e9\\ud83c\\udf19\\ud800z')`);
  // A lone surrogate becomes U+FFFD, as a text encoder writes it.
  assert.deepEqual([...readFileSync(file)], [0x61, 0xc3, 0xa9, 0xf0, 0x9f, 0x8c, 0x99, 0xef, 0xbf, 0xbd, 0x7a]);
  writeFileSync(file, Buffer.from([0xef, 0xbb, 0xbf, 0x41, 0xff, 0x42]));
  assert.deepEqual(await call(`__BRIDGE__.fs.readTextFile(${q(file)})`), { value: 'A\ufffdB' });
  const big = 'x'.repeat(1024 * 1024);
  await call(`__BRIDGE__.fs.writeTextFile(${q(file)}, 'x'.repeat(${big.length}))`);
  assert.equal(readFileSync(file, 'utf8'), big);
  assert.deepEqual(readdirSync(home).filter((n) => n.startsWith('.bytes')), [], 'no temporary file left');
});

test('a picked folder opens its direct entries, not its sub-folders', async () => {
  assert.deepEqual(await call(`__BRIDGE__.dialog.open({ directory: true, multiple: false, title: 'Dossier de mes projets Vellora' })`),
                   { value: picked });
  const cases = [
    [`__BRIDGE__.fs.exists(${q(picked)})`, { value: true }],
    [`__BRIDGE__.fs.writeTextFile(${q(picked + '/a.vellora.json')}, '{}')`, { value: '(undefined)' }],
    [`__BRIDGE__.fs.readDir(${q(picked)}).then((l) => l.map((e) => e.name).sort())`, { value: ['a.vellora.json', 'sub'] }],
    [`__BRIDGE__.fs.writeTextFile(${q(picked + '/sub/b.vellora.json')}, '{}')`,
      { error: `forbidden path: ${picked}/sub/b.vellora.json`, type: 'string' }],
    [`__BRIDGE__.fs.exists(${q(outside)})`, { error: `forbidden path: ${outside}`, type: 'string' }],
  ];
  for (const [expr, expected] of cases) assert.deepEqual(await call(expr), expected, expr);
  assert.equal(readFileSync(join(picked, 'a.vellora.json'), 'utf8'), '{}');
});

test('alert returns at once and shows the message; confirm rejects', async () => {
  const took = await host.evaluate(`(() => { const t = performance.now(); alert('Écriture échouée : x'); return performance.now() - t; })()`);
  assert.ok(took < 50, `alert took ${took} ms`);
  assert.deepEqual(await call(`__BRIDGE__.dialog.message('Bonjour', { title: 'T', kind: 'warning' })`), { value: null });
  assert.deepEqual(await call(`confirm('Supprimer ?')`),
                   { error: 'plugin:dialog|confirm not allowed: the permission table does not grant it', type: 'string' });
  await settle();
  const boxes = recorded().filter((r) => r.command === 'message');
  assert.deepEqual(boxes.slice(-2), [
    { command: 'message', message: 'Écriture échouée : x', title: '', kind: '' },
    { command: 'message', message: 'Bonjour', title: 'T', kind: 'warning' },
  ]);
});

test('link clicks: external ones go to the system handler, the rest stay with the page', async () => {
  const cases = [
    // [what, anchor markup, event init, opened]
    ['_blank https', '<a target="_blank" href="https://example.org/1">x</a>', {}, 'https://example.org/1'],
    ['Alt held', '<a target="_blank" href="https://example.org/2">x</a>', { altKey: true }, null],
    ['Meta held', '<a target="_blank" href="https://example.org/3">x</a>', { metaKey: true }, null],
    ['middle button', '<a target="_blank" href="https://example.org/4">x</a>', { button: 1 }, null],
    ['no target', '<a href="https://example.org/5">x</a>', {}, null],
    ['no target, Ctrl', '<a href="https://example.org/6">x</a>', { ctrlKey: true }, 'https://example.org/6'],
    ['no target, Shift', '<a href="http://example.org/7">x</a>', { shiftKey: true }, 'http://example.org/7'],
    ['mailto', '<a target="_blank" href="mailto:a@example.org">x</a>', {}, 'mailto:a@example.org'],
    ['tel', '<a target="_blank" href="tel:+33123">x</a>', {}, 'tel:+33123'],
    ['javascript:', '<a target="_blank" href="javascript:void(0)">x</a>', {}, null],
    ['file:', '<a target="_blank" href="file:///etc/hosts">x</a>', {}, null],
    ['own origin', '<a target="_blank" href="vellora://localhost/x">x</a>', {}, null],
    ['no address', '<a target="_blank">x</a>', {}, null],
    ['already cancelled', '<a target="_blank" href="https://example.org/8">x</a>', { cancel: true }, null],
    ['inner element', '<a target="_blank" href="https://example.org/9"><b>x</b></a>', { inner: true }, 'https://example.org/9'],
    ['inside a shadow tree', null, { shadow: true }, 'https://example.org/10'],
  ];
  const results = await host.evaluate(`(() => {
    const seen = [];
    // Registered after the bridge's own listener: sees its decision, then keeps the page in place.
    const spy = (e) => { seen.push(e.defaultPrevented); e.preventDefault(); };
    addEventListener('click', spy);
    const out = ${q(cases)}.map(([what, html, init]) => {
      const box = document.createElement('div');
      document.body.append(box);
      let target;
      if (init.shadow) {
        const root = box.attachShadow({ mode: 'open' });
        root.innerHTML = '<a target="_blank" href="https://example.org/10"><span>x</span></a>';
        target = root.querySelector('span');
      } else {
        box.innerHTML = html;
        target = init.inner ? box.querySelector('b') : box.firstChild;
        // The page's own handler cancels it (inline handlers do not run under the page's policy).
        if (init.cancel) target.addEventListener('click', (e) => e.preventDefault());
      }
      target.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, composed: true, button: 0, ...init }));
      box.remove();
      return seen[seen.length - 1];
    });
    removeEventListener('click', spy);
    return { prevented: out, href: location.href };
  })()`);
  await settle();
  const opened = recorded().filter((r) => r.command === 'open_url').map((r) => r.url);
  cases.forEach(([what, , , url], i) => {
    const expectPrevented = url !== null || what === 'already cancelled';
    assert.equal(results.prevented[i], expectPrevented, `${what}: default action cancelled`);
    if (url) assert.equal(opened.filter((u) => u === url).length, 1, `${what}: opened once`);
  });
  assert.deepEqual(opened.filter((u) => !cases.some(([, , , url]) => url === u)), [], 'nothing else opened');
  assert.match(results.href, /^vellora:\/\/localhost\//);
});

test('a real mouse click on an external link opens it and the page stays', async () => {
  const rect = await host.evaluate(`(() => {
    const a = document.createElement('a');
    a.id = 'bridge-real-link'; a.target = '_blank'; a.href = 'https://example.org/real'; a.textContent = 'lien';
    a.style.cssText = 'position:fixed;left:0;top:0;width:200px;height:80px;z-index:2147483647;background:#fc0;display:block';
    document.body.append(a);
    const r = a.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  })()`);
  const win = await host.windowInfo();
  const env = { ...process.env, DISPLAY: host.display };
  await run('xdotool', ['mousemove', '--sync', String(Math.round(win.x + rect.x)), String(Math.round(win.y + rect.y))], { env });
  await run('xdotool', ['click', '1'], { env });
  const opened = await until(() => {
    const o = recorded().filter((r) => r.command === 'open_url' && r.url === 'https://example.org/real');
    return o.length && o;
  }, 'the link handed to the desktop');
  assert.equal(opened.length, 1);
  assert.equal(await host.evaluate(`(document.getElementById('bridge-real-link').remove(), location.origin + location.pathname)`),
               'vellora://localhost/index.html');
});

test('a download over an existing name keeps both files', async () => {
  const downloads = join(home, 'Downloads');
  mkdirSync(downloads, { recursive: true });
  writeFileSync(join(downloads, 'export.txt'), 'old');
  const download = (text) => host.evaluate(`(() => {
    const a = document.createElement('a');
    a.href = URL.createObjectURL(new Blob([${q(text)}], { type: 'text/plain' }));
    a.download = 'export.txt';
    document.body.append(a); a.click(); a.remove();
    return true;
  })()`);
  const waitFor = (name, text) => until(() => {
    const file = join(downloads, name);
    return existsSync(file) && readFileSync(file, 'utf8') === text;
  }, `${name} holding ${q(text)}`);
  await download('first');
  await waitFor('export (1).txt', 'first');
  await download('second');
  await waitFor('export (2).txt', 'second');
  assert.equal(readFileSync(join(downloads, 'export.txt'), 'utf8'), 'old');
  // Each download is renamed over its reserved name once complete: nothing else is left.
  assert.deepEqual(readdirSync(downloads).sort(), ['export (1).txt', 'export (2).txt', 'export.txt']);
});

test('a frame cannot call the host on its own', async () => {
  const answer = await host.evaluate(`new Promise((resolve) => {
    const f = document.createElement('iframe');
    addEventListener('message', (e) => { f.remove(); resolve(e.data); }, { once: true });
    // Under the page's policy the frame's script does not run at all.
    f.addEventListener('load', () => { if (!f.contentWindow.__ran) { f.remove(); resolve('no script'); } });
    f.srcdoc = '<script>window.__ran = true;' +
      'const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.bridge;' +
      'const send = (v) => parent.postMessage(v, "*");' +
      'if (typeof __BRIDGE__ !== "undefined") send("bridge in frame");' +
      'else if (!h) send("no channel");' +
      'else h.postMessage({ call: JSON.stringify({ cmd: "plugin:fs|exists", args: { path: ${q(home + '/Projets')} } }) })' +
      '  .then((r) => send(r.answer), (e) => send("rejected " + e));' +
      '<' + '/script>';
    document.body.append(f);
  })`);
  if (answer !== 'no channel' && answer !== 'no script')
    assert.deepEqual(JSON.parse(answer), { ok: false, error: 'plugin:fs|exists not allowed: the permission table does not grant it' });
});

test('after a restart the pick is gone; the native picker cancels to null; the real box does not block', async () => {
  host.kill();
  await host.exitCode();
  host = await startHost({ home, env: { VELLORA_TEST_PICK: undefined, VELLORA_TEST_RECORD: undefined } });
  const env = { ...process.env, DISPLAY: host.display };
  const refused = { error: `forbidden path: ${picked}`, type: 'string' };
  assert.deepEqual(await call(`__BRIDGE__.fs.exists(${q(picked)})`), refused);

  await host.evaluate(`(window.__pick = __BRIDGE__.dialog.open({ directory: true, multiple: false, title: 'Dossier de mes projets Vellora' })
    .then((v) => ({ value: v }), (e) => ({ error: String(e) })), true)`);
  const chooser = await until(async () => (await run('xdotool', ['search', '--onlyvisible', '--name', '^Dossier de mes projets Vellora$'], { env })
    .catch(() => ({ stdout: '' }))).stdout.trim().split('\n')[0], 'the folder chooser on screen');
  await run('xdotool', ['windowfocus', '--sync', chooser], { env });
  await run('xdotool', ['key', 'Escape'], { env });
  assert.deepEqual(await host.evaluate('window.__pick'), { value: null });
  assert.deepEqual(await call(`__BRIDGE__.fs.exists(${q(picked)})`), refused, 'a cancelled pick adds nothing');

  const took = await host.evaluate(`(() => { const t = performance.now(); alert('Bonjour'); return performance.now() - t; })()`);
  // The box stays up until it is answered below: a blocking alert would take that long.
  // A busy machine may pause the page for some milliseconds, never for a second.
  assert.ok(took < 1000, `alert took ${took} ms`);
  const shown = await until(async () => {
    const { stdout } = await run('xdotool', ['search', '--onlyvisible', '--pid', String(host.proc.pid), '--name', '.'], { env })
      .catch(() => ({ stdout: '' }));
    const ids = stdout.split('\n').filter(Boolean);
    return ids.length >= 2 && ids;
  }, 'the message box on screen beside the window');
  assert.equal(await host.evaluate('1 + 1'), 2, 'the page runs on while the box is up');
  const main = (await host.windowInfo()).id;
  const box = shown.find((id) => id !== main);
  await run('xdotool', ['windowfocus', '--sync', box], { env });
  await run('xdotool', ['key', 'Return'], { env });  // the box is modal: it goes before the window can close

  // Writes still queued when the window closes are finished before the process ends.
  const text = 'z'.repeat(1024 * 1024);
  await host.evaluate(`(() => {
    const t = 'z'.repeat(${text.length});
    for (let i = 0; i < 10; i++) __BRIDGE__.fs.writeTextFile(${q(home)} + '/last-' + i + '.vellora.json', t);
    return true;
  })()`);
  await host.close();
  assert.equal((await host.exitCode()).code, 0);
  for (let i = 0; i < 10; i++) assert.equal(readFileSync(join(home, `last-${i}.vellora.json`), 'utf8'), text, `write ${i}`);
});
