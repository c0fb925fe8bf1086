// What differs between the two stores, said plainly rather than left to chance.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { startService, stopService, call, signUp, STORE } from './harness.mjs';

let svc;
after(() => stopService(svc));

test('a NUL character in a stored text: kept by SQLite, refused with a clear 400 by PostgreSQL', async () => {
  svc = await startService();
  const me = await signUp(svc);
  const made = await call(svc, 'POST', '/projects', { token: me.token, raw: '{"nom":"a\\u0000b"}' });
  if (STORE === 'postgres') {
    assert.equal(made.status, 400, made.text);
    assert.equal(made.json.code, 'bad_text');
    assert.match(made.json.error, /caractère nul/);
    // Nothing half-made: the account still has no project.
    assert.deepEqual((await call(svc, 'GET', '/projects', { token: me.token })).json.projects, []);
  } else {
    assert.equal(made.status, 200, made.text);
    assert.equal(made.json.project.nom, 'a\u0000b');
  }
  // Card texts travel as JSON text, escapes included: the same on both stores.
  const ok = await call(svc, 'POST', '/projects', { token: me.token, raw: '{"nom":"b","json_data":[{"id":"c_1","full":"x\\u0000y"}]}' });
  assert.equal(ok.status, 200, ok.text);
  assert.equal(ok.json.project.json_data[0].full, 'x\u0000y');
});

test('a sheet key too long for PostgreSQL\'s index: kept by SQLite; refused whole by PostgreSQL, which then goes on', async () => {
  svc ??= await startService();
  const me = await signUp(svc);
  const page = { 'X-Vellora-Page': 'page-of-the-test' };
  const card = (full) => ({ id: 'c_1', p: 'I', t: 'Un', r: '', s: '', x: '', full, hist: [], notes: [], shared: false });
  const made = await call(svc, 'POST', '/projects', { token: me.token, body: { nom: 'Clé', json_data: [card('<p>avant</p>')] } });
  assert.equal(made.status, 200, made.text);
  const { id, rev } = made.json.project;
  await call(svc, 'GET', '/projects/' + id, { token: me.token, headers: page });
  // Incompressible, well past the 2.7 kB an index entry may take there.
  const key = randomBytes(3000).toString('base64');
  const pushed = await call(svc, 'PUT', '/projects/' + id, {
    token: me.token, headers: page, body: { json_data: [card('<p>après</p>')], meta: { [key]: 1 } },
  });
  const got = (await call(svc, 'GET', '/projects/' + id, { token: me.token })).json.project;
  if (STORE === 'postgres') {
    assert.equal(pushed.status, 500, pushed.text);
    assert.equal(pushed.json.code, 'db');
    // Nothing of that push is kept: not the card written before the key, not the revision.
    assert.equal(got.json_data[0].full, '<p>avant</p>');
    assert.equal(got.rev, rev);
    assert.deepEqual(got.meta, {});
  } else {
    assert.equal(pushed.status, 200, pushed.text);
    assert.equal(got.json_data[0].full, '<p>après</p>');
    assert.equal(got.meta[key], 1);
  }
  // The next pushes go through on every worker's connection.
  const next = await Promise.all(Array.from({ length: 8 }, (_, i) => call(svc, 'PUT', '/projects/' + id, {
    token: me.token, headers: page, body: { delta: 1, changes: { meta: { put: { ['k' + i]: i } } } },
  })));
  assert.deepEqual(next.map((r) => r.status), Array(8).fill(200), next.map((r) => r.text).join('\n'));
  const after = (await call(svc, 'GET', '/projects/' + id, { token: me.token })).json.project;
  assert.deepEqual(Array.from({ length: 8 }, (_, i) => after.meta['k' + i]), [0, 1, 2, 3, 4, 5, 6, 7]);
});
