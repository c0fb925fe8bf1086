import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startService, stopService, call, signUp, addMember, mails, linkToken, waitForLinkToken } from './harness.mjs';

let svc, owner;
before(async () => {
  // Project bodies capped at 36 MiB here, so that a refusal costs a 40 MiB upload.
  svc = await startService({ args: ['--max-project-body', '36'] });
  owner = await signUp(svc);
});
after(() => stopService(svc));

const cors = (r, what) => {
  assert.equal(r.headers.get('access-control-allow-origin'), '*', what);
  assert.match(r.headers.get('access-control-allow-methods') || '', /GET, POST, PUT, PATCH, DELETE, OPTIONS/, what);
  assert.match(r.headers.get('access-control-allow-headers') || '', /Authorization, Content-Type/, what);
};

test('CORS on every answer, preflights 204, unknown routes 404 with a JSON error (never 405)', async () => {
  for (const path of ['/projects', '/auth/login', '/no/such/route'])
    for (const method of ['OPTIONS']) {
      const r = await fetch(svc.api + path, { method, headers: { Origin: 'vellora://localhost',
        'Access-Control-Request-Method': 'PUT', 'Access-Control-Request-Headers': 'authorization,content-type' } });
      assert.equal(r.status, 204, path);
      cors(r, 'preflight ' + path);
    }
  const cases = [
    ['GET', '/no/such/route', 404], ['PATCH', '/projects', 404], ['DELETE', '/auth/me', 404], ['GET', '/auth/login', 404],
    ['PUT', '/auth/theme', 404], ['GET', '/projects', 401], ['POST', '/auth/login', 400], ['GET', '/auth/editor-agreement', 200],
  ];
  for (const [method, path, status] of cases) {
    const r = await call(svc, method, path, method === 'GET' ? {} : { raw: '' });
    assert.equal(r.status, status, `${method} ${path}`);
    cors(r, `${method} ${path}`);
    assert.match(r.headers.get('content-type'), /application\/json/);
    if (status >= 400) assert.equal(typeof r.json.error, 'string', `${method} ${path}`);
  }
});

test('an empty body reads as {}, and DELETE reads a JSON body', async () => {
  const signIn = await call(svc, 'POST', '/auth/login', { body: { email: owner.email, password: owner.password } });
  const out = await call(svc, 'POST', '/auth/logout', { token: signIn.json.token, raw: '' });
  assert.equal(out.status, 204);
  assert.equal((await call(svc, 'GET', '/auth/me', { token: signIn.json.token })).status, 401);
  assert.equal((await call(svc, 'POST', '/projects', { token: owner.token, raw: '' })).status, 200);

  const p = (await call(svc, 'POST', '/projects', { token: owner.token, body: { nom: 'x' } })).json.project;
  assert.equal((await call(svc, 'DELETE', '/projects/' + p.id, { token: owner.token, raw: '{"oops"' })).status, 400);
  assert.equal((await call(svc, 'DELETE', '/projects/' + p.id, { token: owner.token, body: {} })).status, 204);
});

test('bad input answers a clear 4xx and leaves the data intact', async () => {
  const p = (await call(svc, 'POST', '/projects', {
    token: owner.token, body: { nom: 'Intact', json_data: [{ id: 'c_1', t: 'un' }], meta: { author: 'A' } },
  })).json.project;
  const stored = async () => (await call(svc, 'GET', '/projects/' + p.id, { token: owner.token })).json.project;
  const before = await stored();
  const deep = '['.repeat(100000) + ']'.repeat(100000);
  const put = (raw) => ({ method: 'PUT', path: '/projects/' + p.id, raw });
  const cases = [
    { ...put('{"json_data": [1, 2'), status: 400, code: 'bad_json' },
    { ...put('[]'), status: 400 },
    { ...put('"text"'), status: 400 },
    { ...put(`{"json_data": ${deep}}`), status: 400, code: 'too_deep' },
    { ...put('{"json_data": "cards"}'), status: 400, code: 'bad_type' },
    { ...put('{"json_data": null}'), status: 400 },
    { ...put('{"meta": []}'), status: 400 },
    { ...put('{"characters": {}, "json_data": []}'), status: 400 },
    { ...put('{"type": 7}'), status: 400 },
    { ...put('{"nom": ["x"]}'), status: 400 },
    { ...put('{"nom": "  "}'), status: 400 },
    { ...put('{"json_data": [], "notes": [] '), status: 400 },
    { ...put('{"json_data":["\\ud800"]}'), status: 400 },
    // Bad text inside a record or a key the service does not keep is found too.
    { ...put('{"json_data":[{"id":"c_1","t":[1 2]}]}'), status: 400, code: 'bad_json' },
    { ...put('{"json_data":[{"id":"c_1" "t":"un"}]}'), status: 400, code: 'bad_json' },
    { ...put('{"json_data":[{"id":"c_2","t":tru}]}'), status: 400, code: 'bad_json' },
    { ...put('{"json_data":[{"t":"x","id":"c_1","n":01}]}'), status: 400, code: 'bad_json' },
    { ...put('{"json_data":[{"id":"c_1","t":"\\x"}]}'), status: 400, code: 'bad_json' },
    { ...put(`{"json_data":[{"id":"c_1","t":"un","deep":${deep}}]}`), status: 400, code: 'too_deep' },
    { ...put('{"meta":{"author":"A","world":{"a":1,}}}'), status: 400, code: 'bad_json' },
    { ...put('{"editor_access":[1,]}'), status: 400, code: 'bad_json' },
    { ...put('{"json_data":[],"extra":[1 2]}'), status: 400, code: 'bad_json' },
    { ...put('{"json_data":[{"id":"c_1","t":"un"}]} x'), status: 400, code: 'bad_json' },
    { ...put('{"json_data":[{"id":"c_1","t":"un"}]}}'), status: 400, code: 'bad_json' },
    { ...put('{"json_data":[{"id":"c_1","t":"un"},]}'), status: 400 },
    { ...put('{"nom":nul}'), status: 400, code: 'bad_json' },
    { method: 'POST', path: '/projects', raw: '{"json_data":[{"id":"c_1","t":[1 2]}]}', status: 400, code: 'bad_json' },
    { method: 'POST', path: '/projects', raw: '{"json_data": {}}', status: 400 },
    { method: 'POST', path: '/auth/register', raw: '{"email": "x@y.zz", "password": ["12345678"]}', status: 400, anon: true },
    { method: 'POST', path: '/auth/register', raw: '{"password": "12345678"}', status: 400, anon: true, code: 'missing_field' },
    { method: 'POST', path: '/auth/support', raw: '{"message": "   "}', status: 400, anon: true },
    { method: 'POST', path: '/auth/support', raw: '{"message": 5}', status: 400, anon: true },
    { method: 'POST', path: '/auth/verify', raw: '{}', status: 400, anon: true },
  ];
  for (const c of cases) {
    const r = await call(svc, c.method, c.path, { token: c.anon ? undefined : owner.token, raw: c.raw });
    const what = `${c.method} ${c.path} ${c.raw.slice(0, 40)}`;
    assert.equal(r.status, c.status, `${what} → ${r.text.slice(0, 200)}`);
    assert.equal(typeof r.json?.error, 'string', what);
    if (c.code) assert.equal(r.json.code, c.code, what);
  }
  assert.deepEqual(await stored(), before);
  assert.equal((await call(svc, 'GET', '/auth/me', { token: owner.token })).status, 200, 'the service is still up');
});

test('a 40 MiB body is refused with a JSON 413; a 33 MiB project is accepted whole', async () => {
  const p = (await call(svc, 'POST', '/projects', { token: owner.token, body: { nom: 'Gros' } })).json.project;
  const portrait = (n, ch) => 'data:image/png;base64,' + ch.repeat(n);
  const big = { json_data: [{ id: 'c_1', t: 'x' }], characters: [{ id: 'ch1', portrait: portrait(33 << 20, 'A') }] };
  const ok = await call(svc, 'PUT', '/projects/' + p.id, { token: owner.token, body: big });
  assert.equal(ok.status, 200, ok.text);
  const huge = { characters: [{ id: 'ch1', portrait: portrait(40 << 20, 'B') }] };
  const refused = await call(svc, 'PUT', '/projects/' + p.id, { token: owner.token, body: huge });
  assert.equal(refused.status, 413);
  assert.equal(typeof refused.json.error, 'string');
  cors(refused, '413');
  const got = (await call(svc, 'GET', '/projects/' + p.id, { token: owner.token })).json.project;
  assert.equal(got.characters[0].portrait.length, big.characters[0].portrait.length);
  assert.ok(got.characters[0].portrait.endsWith('AAAA'));
});

test('a compressed body is refused before it is inflated', async () => {
  const r = await call(svc, 'POST', '/projects', { token: owner.token, raw: 'xx', headers: { 'Content-Encoding': 'gzip' } });
  assert.equal(r.status, 415);
  assert.equal(typeof r.json.error, 'string');
});

test('support messages are stored and mailed, signed in or not', async () => {
  const r = await call(svc, 'POST', '/auth/support', {
    body: { email: 'reader@example.test', subject: 'Bug\r\nBcc: evil@example.test', message: 'Ça plante', build: 'b1', lang: 'fr' },
  });
  assert.equal(r.status, 200);
  assert.deepEqual(r.json, {});
  const mail = mails(svc).at(-1);
  assert.match(mail.body, /Ça plante/);
  assert.ok(!/^Bcc:/m.test(mail.body.split('\n\n')[0]) && !mails(svc).some((m) => /\nBcc:/.test(m.subject ?? '')));
  assert.equal(mail.mode, 0o600);
});

test('the export holds the account, its projects and memberships, and no secret of any kind', async () => {
  const me = await signUp(svc);
  const other = await signUp(svc);
  const mine = (await call(svc, 'POST', '/projects', { token: me.token, body: { nom: 'Export', json_data: [{ id: 'c_9' }] } })).json.project;
  const theirs = (await call(svc, 'POST', '/projects', { token: other.token, body: { nom: 'Autre' } })).json.project;
  addMember(svc, theirs.id, me.id, 'viewer');
  await call(svc, 'POST', '/auth/magic', { body: { email: me.email, lang: 'fr' } });
  await call(svc, 'POST', '/auth/forgot', { body: { email: me.email, lang: 'fr' } });
  const secrets = [me.token, await waitForLinkToken(svc, me.email, 'token'), await waitForLinkToken(svc, me.email, 'reset')];

  const r = await fetch(svc.api + '/auth/export', { headers: { Authorization: 'Bearer ' + me.token } });
  assert.equal(r.status, 200);
  const text = await r.text();
  const data = JSON.parse(text);
  assert.match(data.exported_at, /Z$/);
  assert.equal(data.account.email, me.email);
  assert.deepEqual(data.projects.map((p) => [p.id, p.json_data]), [[mine.id, [{ id: 'c_9' }]]]);
  assert.deepEqual(data.memberships.map((m) => [m.project_id, m.role]), [[mine.id, 'owner'], [theirs.id, 'viewer']]);
  for (const s of secrets) assert.ok(s && !text.includes(s), 'a token leaked');
  assert.ok(!/argon2|pass_hash|token_hash/i.test(text), 'a hash leaked');
  const refused = await fetch(svc.api + '/auth/export', { headers: { Authorization: 'Bearer session' } });
  assert.equal(refused.status, 401);
});

// A body of known length sent in small pieces with pauses, and a second
// request in the same write as its last bytes: both answered, in order.
test('a body trickled in pieces is read whole, and a request pipelined after it is answered next', async () => {
  const net = await import('node:net');
  const url = new URL(svc.api);
  const body = JSON.stringify({ email: 'nobody@example.test', password: 'not the password' });
  const sock = net.connect(Number(url.port), url.hostname);
  await new Promise((ok) => sock.once('connect', ok));
  let got = '';
  sock.on('data', (d) => { got += d.toString('latin1'); });
  sock.write(`POST ${url.pathname}/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n` +
             `Content-Length: ${Buffer.byteLength(body)}\r\n\r\n`);
  for (let i = 0; i < body.length - 4; i += 7) {
    sock.write(body.slice(i, Math.min(i + 7, body.length - 4)));
    await new Promise((ok) => setTimeout(ok, 20));
  }
  sock.write(body.slice(-4) + `GET ${url.pathname}/no/such/route HTTP/1.1\r\nHost: x\r\n\r\n`);
  const deadline = Date.now() + 60000; // the sign-in hashes: a busy machine takes its time
  while ((got.match(/HTTP\/1\.1 /g) || []).length < 2 && Date.now() < deadline) await new Promise((ok) => setTimeout(ok, 20));
  sock.destroy();
  const answers = got.split(/(?=HTTP\/1\.1 \d{3} )/);
  assert.equal(answers.length, 2, got);
  assert.match(answers[0], /^HTTP\/1\.1 401 /);
  assert.match(answers[0], /bad_credentials/);
  assert.match(answers[1], /^HTTP\/1\.1 404 /);
});
