// The page served at /app/ for e-mailed links: served only when a page file is given,
// and the links then point at it unless --app-url says otherwise.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, writeFileSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { startService, stopService, call, signUp, freshEmail, linkOf, waitForLinkToken } from './harness.mjs';

const page = join(mkdtempSync(join(tmpdir(), 'vellora-page-')), 'index.html');
writeFileSync(page, '<!DOCTYPE html><title>Vellora</title><p>la page</p>');
mkdirSync(join(dirname(page), 'chunks'));
writeFileSync(join(dirname(page), 'chunks', 'pane-AB12CD34.js'), 'export const pane = 1;\n');
const started = [];
after(() => Promise.all(started.map((s) => stopService(s))));
const start = async (opts) => { const s = await startService(opts); started.push(s); return s; };
const get = (svc, path) => fetch(svc.base + path, { redirect: 'manual' });

test('with a page: served at /app/, and the e-mailed links lead there', async () => {
  const svc = await start({ page, appUrl: null });
  for (const path of ['/app/', '/app/index.html', '/app/?token=' + 'a'.repeat(64)]) {
    const r = await get(svc, path);
    assert.equal(r.status, 200, path);
    assert.match(r.headers.get('content-type'), /^text\/html/, path);
    assert.equal(r.headers.get('referrer-policy'), 'no-referrer', 'the address may carry a token');
    // The page learns where this service's API is, relative to its own address.
    assert.equal(await r.text(), '<!DOCTYPE html><meta name="vellora-api" content="../api"><title>Vellora</title><p>la page</p>', path);
  }
  const bare = await get(svc, '/app');
  assert.deepEqual([bare.status, bare.headers.get('location')], [308, '/app/']);
  // What the page asks for beside itself is not there.
  assert.equal((await get(svc, '/app/projets/index.js')).status, 404);
  // Its chunks are, from chunks/ beside it, by a plain name only.
  const chunk = await get(svc, '/app/chunks/pane-AB12CD34.js');
  assert.equal(chunk.status, 200);
  assert.match(chunk.headers.get('content-type'), /^text\/javascript/);
  assert.equal(chunk.headers.get('x-content-type-options'), 'nosniff');
  assert.equal(await chunk.text(), 'export const pane = 1;\n');
  for (const path of ['/app/chunks/nope-00000000.js', '/app/chunks/..%2Findex.js',
    '/app/chunks/a.b.js', '/app/chunks/pane-AB12CD34.json', '/app/chunks/'])
    assert.equal((await get(svc, path)).status, 404, path);

  const { email } = await signUp(svc, freshEmail('page'));
  assert.equal((await call(svc, 'POST', '/auth/magic', { body: { email } })).status, 200);
  assert.equal((await call(svc, 'POST', '/auth/forgot', { body: { email } })).status, 200);
  await waitForLinkToken(svc, email, 'token');
  await waitForLinkToken(svc, email, 'reset');
  assert.match(linkOf(svc, email, 'token'), new RegExp('^' + svc.base + '/app/\\?token=[0-9a-f]{64}$'));
  assert.match(linkOf(svc, email, 'reset'), new RegExp('^' + svc.base + '/app/\\?reset=[0-9a-f]{64}$'));
});

test('an explicit --app-url wins; without a page, /app/ is not served and links go to the desktop app', async () => {
  const withUrl = await start({ page, appUrl: 'https://ecrire.example.test/app/' });
  const a = await signUp(withUrl, freshEmail('url'));
  await call(withUrl, 'POST', '/auth/magic', { body: { email: a.email } });
  await waitForLinkToken(withUrl, a.email, 'token');
  assert.match(linkOf(withUrl, a.email, 'token'), /^https:\/\/ecrire\.example\.test\/app\/\?token=/);

  const none = await start({ appUrl: null });
  const r = await get(none, '/app/');
  assert.equal(r.status, 404);
  assert.match(r.headers.get('content-type'), /json/);
  const b = await signUp(none, freshEmail('bureau'));
  await call(none, 'POST', '/auth/magic', { body: { email: b.email } });
  await waitForLinkToken(none, b.email, 'token');
  assert.match(linkOf(none, b.email, 'token'), /^vellora:\/\/localhost\/index\.html\?token=/);
});

test('the mark that names the API goes into the head of the page served, once', async () => {
  const headed = join(mkdtempSync(join(tmpdir(), 'vellora-page-')), 'index.html');
  writeFileSync(headed, '<!DOCTYPE html>\n<html lang="fr">\n<head>\n<meta charset="utf-8">\n</head><body><p>head</p></body></html>');
  const svc = await start({ page: headed, appUrl: null });
  const text = await (await get(svc, '/app/')).text();
  assert.equal(text, '<!DOCTYPE html>\n<html lang="fr">\n<head><meta name="vellora-api" content="../api">\n<meta charset="utf-8">\n</head><body><p>head</p></body></html>');
  // Resolved from the page's own address, it names this service's API.
  assert.equal(new URL('../api', svc.base + '/app/').href, svc.api);
});

test('the page is served under its content security policy: the build\'s own, else one without inline scripts; never framed', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'vellora-page-'));
  const built = join(dir, 'index.html');
  writeFileSync(built, '<!DOCTYPE html><script>1</script>');
  const own = "default-src 'none'; script-src 'self' 'sha256-abc='; connect-src 'self' https:";
  writeFileSync(built + '.csp', own + '\n');
  const cases = [
    [built, own + "; frame-ancestors 'none'"],
    [page, "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
      + "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"],
  ];
  for (const [file, policy] of cases) {
    const svc = await start({ page: file, appUrl: null });
    for (const path of ['/app/', '/app/index.html']) {
      const r = await get(svc, path);
      assert.equal(r.status, 200);
      assert.equal(r.headers.get('content-security-policy'), policy, file + ' ' + path);
    }
    // The API's own answers carry no page policy.
    assert.equal((await get(svc, '/api/ai/status')).headers.get('content-security-policy'), null);
  }
});
