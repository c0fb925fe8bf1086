// The real host in a real window: the window "main", the page served from the
// app's origin, the close that quits with 0 after the page's hide events, and
// the start without a display.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { existsSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startHost, hostBin, isolatedEnv, removeHome } from './lib/host.mjs';
import { sleep } from './lib/wait.mjs';

async function eventually(fn, ms = 5000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v || Date.now() > end) return v;
    await sleep(100);
  }
}

// A loopback server that records every request it gets.
async function recorder() {
  const seen = [];
  const srv = createServer((req, res) => {
    seen.push({ url: req.url, origin: req.headers.origin });
    res.writeHead(200, { 'Access-Control-Allow-Origin': '*', 'Content-Type': 'text/plain' });
    res.end('ok');
  });
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  return {
    seen,
    base: `http://127.0.0.1:${srv.address().port}`,
    close: () => { srv.closeAllConnections(); srv.close(); },
  };
}

test('the window "main" opens centred at 1280 x 820 and will not shrink below 960 x 640', async (t) => {
  const host = await startHost();
  t.after(() => host.kill());
  const info = await host.windowInfo();
  assert.equal(info.title, 'Vellora');
  assert.equal(info.mapped, true);
  assert.deepEqual([info.width, info.height], [1280, 820]);
  assert.deepEqual([info.x, info.y], [(1600 - 1280) / 2, (1000 - 820) / 2]);
  assert.deepEqual([info.minWidth, info.minHeight], [960, 640]);

  await host.resize(600, 400);
  const shrunk = await eventually(async () => {
    const i = await host.windowInfo();
    return i.width === 960 && i.height === 640 && i;
  });
  assert.ok(shrunk, 'the window kept its minimum size');
  await host.resize(1100, 700);
  assert.ok(await eventually(async () => (await host.windowInfo()).width === 1100), 'resizable');

  assert.equal(await host.evaluate('location.href'), 'vellora://localhost/index.html');
  assert.equal(await host.evaluate('document.readyState'), 'complete');
  const shot = await host.screenshot(join(tmpdir(), `vellora-window-${process.pid}.png`));
  assert.ok(existsSync(shot));
});

test('the page is served from the app origin and the view stays on it', async (t) => {
  const host = await startHost();
  const server = await recorder();
  t.after(() => { host.kill(); server.close(); });

  const answers = await host.evaluate(`(async () => {
    const page = await (await fetch('/')).text();
    const out = {};
    for (const path of ['/', '', '/index.html?x#y', '/index.html/', 'projets/index.js', '/%69ndex.html', '/%FF', 'nope.svg']) {
      const r = await fetch(path);
      out[path] = { status: r.status, type: r.headers.get('content-type'), same: (await r.text()) === page,
                    headers: [...r.headers.keys()].sort(), acao: r.headers.get('access-control-allow-origin') };
    }
    out.pageHasDoctype = page.startsWith('<!DOCTYPE html>');
    return out;
  })()`);
  assert.equal(answers.pageHasDoctype, true);
  for (const [path, a] of Object.entries(answers)) {
    if (path === 'pageHasDoctype') continue;
    const html = path !== 'nope.svg';
    assert.deepEqual(a, {
      status: 200, type: html ? 'text/html' : 'image/svg+xml', same: true,
      // The page comes with its policy (tests/e2e/page_policy.test.mjs).
      headers: ['access-control-allow-origin', ...(html ? ['content-security-policy'] : []), 'content-type'],
      acao: 'vellora://localhost',
    }, path);
  }
  assert.equal(await host.evaluate(`fetch('vellora://elsewhere/index.html').then(() => 'served', () => 'refused')`), 'refused');

  // What the page relies on: storage of its own origin, UUIDs, CORS to a local service.
  assert.deepEqual(await host.evaluate(`(async () => {
    const idb = await new Promise((res, rej) => { const q = indexedDB.open('probe', 1); q.onsuccess = () => res(true); q.onerror = () => rej(q.error); q.onupgradeneeded = () => q.result.createObjectStore('kv'); });
    return [location.origin, typeof crypto.randomUUID(), idb, typeof localStorage.setItem];
  })()`), ['vellora://localhost', 'string', true, 'function']);
  assert.equal(await host.evaluate(`fetch('${server.base}/cors').then((r) => r.text())`), 'ok');
  assert.deepEqual(server.seen, [{ url: '/cors', origin: 'vellora://localhost' }]);

  // Leaving the origin or opening a window does nothing.
  await host.evaluate(`(() => { location.href = '${server.base}/navigate'; return true; })()`);
  assert.equal(await host.evaluate(`window.open('${server.base}/popup') === null`), true);
  await host.evaluate(`(() => { const a = document.createElement('a'); a.href = '${server.base}/link'; document.body.append(a); a.click(); return true; })()`);
  await sleep(1500);
  assert.equal(await host.evaluate('location.href'), 'vellora://localhost/index.html');
  assert.deepEqual(server.seen.map((s) => s.url), ['/cors']);
});

test('closing the window quits with 0 after the hide events, and local storage survives a restart', async (t) => {
  const home = mkdtempSync(join(tmpdir(), 'vellora-e2e-restart-'));
  const hosts = [];
  t.after(async () => {
    for (const h of hosts) h.kill();
    await Promise.all(hosts.map((h) => h.exitCode()));
    removeHome(home);
  });
  const value = 'v-' + Math.random().toString(36).slice(2);

  const first = await startHost({ home });
  hosts.push(first);
  await first.evaluate(`(() => {
    localStorage.setItem('e2e:value', ${JSON.stringify(value)});
    document.addEventListener('visibilitychange', () => localStorage.setItem('e2e:hidden', document.visibilityState));
    addEventListener('pagehide', () => localStorage.setItem('e2e:pagehide', 'yes'));
    return true;
  })()`);
  await first.close();
  const end = await Promise.race([first.exitCode(), sleep(60000).then(() => null)]);
  assert.ok(end, 'the host quit after the close');
  assert.equal(end.code, 0, end.stderr);
  // Website data sits where the file commands may never reach.
  assert.ok(existsSync(join(home, '.local/share/app.vellora.desktop/EBWebView')));

  const second = await startHost({ home });
  hosts.push(second);
  assert.deepEqual(
    await second.evaluate(`['e2e:value', 'e2e:hidden', 'e2e:pagehide'].map((k) => localStorage.getItem(k))`),
    [value, 'hidden', 'yes']);
});

test('without a display the host exits 101 with the launch-failure message', async () => {
  const home = mkdtempSync(join(tmpdir(), 'vellora-e2e-nodisplay-'));
  try {
    const env = { ...process.env, ...isolatedEnv(home) };
    for (const k of ['DISPLAY', 'WAYLAND_DISPLAY', 'GDK_BACKEND']) delete env[k];
    const proc = spawn(hostBin, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stderr = '';
    proc.stderr.on('data', (d) => { stderr += d; });
    const code = await new Promise((r) => proc.on('exit', r));
    assert.equal(code, 101);
    assert.match(stderr, /^erreur au lancement de l'application Vellora: cannot open display/m);
  } finally {
    removeHome(home);
  }
});
