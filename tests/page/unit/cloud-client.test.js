// The cloud client's rules without a browser: the order in which the sign-in routes
// are tried and how the discovery ends, the message of an error answer, the token of
// a sign-in answer and the API addresses the sign-in screen keeps. `fetch` is a
// script of answers per address.
import { test } from 'node:test';
import assert from 'node:assert/strict';

globalThis.__BUILD_STAMP__ = 'test';
globalThis.__API_BASE__ = 'https://svc.test/api/';
const store = new Map();
globalThis.localStorage = {
  getItem: (k) => (store.has(k) ? store.get(k) : null),
  setItem: (k, v) => { store.set(k, String(v)); },
  removeItem: (k) => { store.delete(k); },
};
const cloud = await import('../../../page/cloud/client.js');
const { apiAddressOk } = await import('../../../page/cloud/splash.js');
const { S } = await import('../../../page/core/state.js');

const BASE = 'https://svc.test/api';

// Answers by path after the base: a status (with an optional body text) or 'net'.
function script(answers, fallback = 404) {
  const calls = [];
  globalThis.fetch = async (url, init = {}) => {
    const path = url.slice(BASE.length);
    calls.push({ path, init });
    const a = Object.prototype.hasOwnProperty.call(answers, path) ? answers[path] : fallback;
    if (a === 'net') throw new TypeError('Failed to fetch');
    const [status, text] = Array.isArray(a) ? a : [a, ''];
    return new Response(status === 204 ? null : text, { status });
  };
  return calls;
}

test('route discovery: the remembered prefix first, then the table; where it ends and what it keeps', async () => {
  const all = (names) => cloud.AUTH_PREFIXES.flatMap((p) => names.map((n) => p + '/' + n));
  const cases = [
    // [stored prefix (undefined: none), answers, expected paths tried, expected result, stored after]
    ['fresh: every candidate 404', undefined, {}, all(cloud.LOGIN_NAMES), { allNotFound: true }, [null, null]],
    ['fresh: one failure among the 404s', undefined, { '/users/signin': 'net' }, all(cloud.LOGIN_NAMES), { net: true }, [null, null]],
    ['fresh: found at the first name of the second prefix', undefined, { '/api/auth/login': [200, '{"token":"t"}'] },
      ['/auth/login', '/auth/signin', '/auth/authenticate', '/api/auth/login'],
      { ok: true, status: 200, json: { token: 't' }, path: '/api/auth/login' }, ['/api/auth', 'login']],
    ['a refusal ends it and is remembered', undefined, { '/auth/login': [401, '{"error":"non"}'] },
      ['/auth/login'], { ok: false, status: 401, json: { error: 'non' }, path: '/auth/login' }, ['/auth', 'login']],
    ['a server error ends it too; a body that is not JSON reads as {}', undefined, { '/auth/signin': [502, '<html>'] },
      ['/auth/login', '/auth/signin'], { ok: false, status: 502, json: {}, path: '/auth/signin' }, ['/auth', 'signin']],
    ['remembered "/auth": exactly one request', '/auth', { '/auth/login': [200, '{}'] },
      ['/auth/login'], { ok: true, status: 200, json: {}, path: '/auth/login' }, ['/auth', 'login']],
    ['remembered empty prefix: the bare name first', '', { '/login': [200, '{}'] },
      ['/login'], { ok: true, status: 200, json: {}, path: '/login' }, ['', 'login']],
    ['remembered prefix gone: the others in table order, without it again', '/api/users', { '/users/login': [200, '[1]'] },
      ['/api/users/login', '/api/users/signin', '/api/users/authenticate', '/auth/login', '/auth/signin',
        '/auth/authenticate', '/api/auth/login', '/api/auth/signin', '/api/auth/authenticate', '/api/login',
        '/api/signin', '/api/authenticate', '/api/v1/auth/login', '/api/v1/auth/signin', '/api/v1/auth/authenticate',
        '/users/login'],
      { ok: true, status: 200, json: [1], path: '/users/login' }, ['/users', 'login']],
    ['sign-up names, network down everywhere', undefined, Object.fromEntries(all(cloud.REG_NAMES).map((p) => [p, 'net'])),
      all(cloud.REG_NAMES), { net: true }, [null, null], cloud.REG_NAMES],
  ];
  for (const [name, stored, answers, tried, result, after, names = cloud.LOGIN_NAMES] of cases) {
    store.clear();
    if (stored !== undefined) store.set('zemq:authprefix', stored);
    S.TOKEN = 'held';
    const calls = script(answers);
    const body = { email: 'a@b.c', username: 'a@b.c', password: 'pw' };
    assert.deepEqual(await cloud.authTry(names, body), result, name);
    assert.deepEqual(calls.map((c) => c.path), tried, name);
    for (const c of calls) {
      assert.deepEqual([c.init.method, c.init.headers, c.init.body], ['POST', { 'Content-Type': 'application/json' }, JSON.stringify(body)],
        name + ': JSON, never the bearer');
    }
    const kept = stored === undefined ? after : [after[0] ?? stored, after[1]];
    assert.deepEqual([store.get('zemq:authprefix') ?? null, store.get('zemq:authname') ?? null], kept, name);
  }
  S.TOKEN = null;
});

test('api: the answer, or an error whose message joins error, detail and code', async () => {
  store.clear();
  const cases = [
    // [status, body text, resolves to | error message]
    [200, '{"a":1}', { a: 1 }],
    [204, '', {}],
    [201, '[]', []],
    [400, '', 'HTTP 400'],
    [404, '<html>nope</html>', 'HTTP 404'],
    [409, '{"error":"tenu"}', 'tenu'],
    [422, '{"error":"refusé","detail":"trop long","code":"too_long"}', 'refusé — trop long [too_long]'],
    [500, '{"detail":"db","code":"internal"}', 'HTTP 500 — db [internal]'],
    [403, '{"error":"non","code":""}', 'non'],
    [503, '{"error":"occupé","detail":""}', 'occupé'],
    [400, '"juste un texte"', 'HTTP 400'],
  ];
  for (const [status, text, want] of cases) {
    script({ '/x': [status, text] });
    const got = await cloud.api('GET', '/x').then((v) => ({ v }), (e) => ({ e }));
    if (typeof want === 'string') {
      assert.ok(got.e, `${status} ${text} should fail`);
      assert.equal(got.e.message, want, `${status} ${text}`);
      assert.equal(typeof got.e.data, 'object', 'the parsed body travels with the error');
    } else {
      assert.deepEqual(got.v, want, `${status} ${text}`);
    }
  }
  script({ '/x': [200, 'not json'] });
  await assert.rejects(cloud.api('GET', '/x'), SyntaxError, 'a 2xx that is not JSON fails with the parser');
  const calls = script({});
  assert.equal((await cloud.api('POST', '/x', null).catch((x) => x)).message, 'HTTP 404');
  assert.equal(calls[0].init.body, 'null', 'a given body is sent, null included');
  script({ '/x': [409, '{"error":"pris","notif_id":"n1"}'] });
  assert.deepEqual((await cloud.api('GET', '/x').catch((x) => x)).data, { error: 'pris', notif_id: 'n1' });
  script({ '/x': 'net' });
  await assert.rejects(cloud.api('GET', '/x'), TypeError, 'a network failure is the web view\'s own');
});

test('api: headers, body and extra options as sent', async () => {
  store.clear();
  const calls = script({ '/p': [200, '{}'] });
  const signal = new AbortController().signal;
  S.TOKEN = 'tok1';
  await cloud.api('PUT', '/p', { n: 1 }, { signal });
  S.TOKEN = null;
  await cloud.api('GET', '/p');
  assert.deepEqual(calls[0].init, { method: 'PUT', headers: { 'Content-Type': 'application/json', Authorization: 'Bearer tok1' },
    signal, body: '{"n":1}' });
  assert.deepEqual(calls[1].init, { method: 'GET', headers: { 'Content-Type': 'application/json' } });
  store.set('zemq:api', 'http://127.0.0.1:8787/api///');
  globalThis.fetch = async (url) => { calls.push(url); return new Response('{}'); };
  await cloud.api('GET', '/q');
  assert.equal(calls.at(-1), 'http://127.0.0.1:8787/api/q');
});

test('the token of a sign-in answer', () => {
  for (const [answer, token] of [
    [{ token: 't1' }, 't1'],
    [{ accessToken: 't2', jwt: 'x' }, 't2'],
    [{ jwt: 't3' }, 't3'],
    [{ data: { token: 't4' } }, 't4'],
    [{ data: { accessToken: 't5' } }, 't5'],
    [{ user: { token: 't6', email: 'a@b.c' } }, 't6'],
    [{ token: '', jwt: 't7' }, 't7'],
    [{ user: { email: 'a@b.c' } }, null],
    [{ data: 'token' }, null],
    [{}, null],
    [null, null],
  ]) assert.equal(cloud.tokenOf(answer), token, JSON.stringify(answer));
});

test('API addresses the sign-in screen keeps', () => {
  for (const [addr, ok] of [
    ['https://api.example.test/api', true],
    ['https://10.0.0.2:8443/', true],
    ['HTTPS://Api.Example.Test', true],
    ['http://127.0.0.1:8787/api', true],
    ['http://localhost:8787/api', true],
    ['http://LOCALHOST/api', true],
    ['http://[::1]:8787/api', true],
    ['http://192.168.1.5:8787/api', false],
    ['http://api.example.test/api', false],
    ['http://localhost.example.test/api', false],
    ['http://127.0.0.1.example.test/', false],
    ['http://127.0.0.1@example.test/', false],
    ['http://127.0.0.2/', false],
    ['ftp://127.0.0.1/', false],
    ['javascript:alert(1)', false],
    ['file:///etc/passwd', false],
    ['127.0.0.1:8787/api', false],
    ['api.example.test', false],
    ['https://', false],
  ]) assert.equal(apiAddressOk(addr), ok, addr);
});
