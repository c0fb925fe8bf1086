// What differs between the two stores, said plainly rather than left to chance.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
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
