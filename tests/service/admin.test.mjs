// The back office over HTTP: only administrators get in; the figures, the account
// deletion (exact address, never an administrator or the caller), the announcement
// to every bell (once for a repeated press) and the AI provider's credit.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import {
  startService, stopService, call, signUp, signIn, freshEmail, sql, addMember, openStream, ISO_MS, STORE, agreementOf,
} from './harness.mjs';

let svc, admin, writer;
before(async () => {
  const email = freshEmail('admin');
  svc = await startService({ admin: email });
  admin = await signUp(svc, email); // the address named at start is an administrator from its sign-up
  writer = await signUp(svc, freshEmail('writer'));
});
after(() => stopService(svc));

const project = async (who, nom) => {
  const r = await call(svc, 'POST', '/projects', {
    token: who.token, body: { nom, type: 'libre', json_data: [], notes: [], montages: [], meta: {} },
  });
  assert.equal(r.status, 200, r.text);
  return r.json.project.id;
};
const count = (query) => Number(sql(svc, query));
const bell = async (who) => (await call(svc, 'GET', '/follows/notifs', { token: who.token })).json.notifs;
const updates = async (who) => (await bell(who)).filter((n) => n.type === 'update');

const ROUTES = (victim) => [
  ['GET', '/admin/stats', undefined],
  ['GET', '/admin/ai-credit', undefined],
  ['POST', '/admin/user-delete', { email: victim }],
  ['POST', '/admin/broadcast', { title: 'Pris', body: 'Ceci ne part pas.' }],
];

test('every /admin route: 403 for any account that is not an administrator, 401 without a session', async () => {
  const victim = await signUp(svc, freshEmail('victim'));
  const publisher = await signUp(svc, freshEmail('pub'), 'correct horse',
    { account_type: 'editor', agreement: await agreementOf(svc, 'Jeanne Martin') });
  const notifsBefore = count('SELECT COUNT(*) FROM notifications');
  for (const [method, path, body] of ROUTES(victim.email)) {
    for (const who of [writer, publisher, victim]) {
      const r = await call(svc, method, path, { token: who.token, body });
      assert.equal(r.status, 403, `${method} ${path} as ${who.email}: ${r.text}`);
      assert.equal(r.json.code, 'not_admin');
    }
    for (const token of [undefined, 'f'.repeat(64)]) {
      const r = await call(svc, method, path, { token, body });
      assert.equal(r.status, 401, `${method} ${path} without a session`);
    }
  }
  for (const path of ['/admin/stats', '/admin/ai-credit'])
    assert.equal((await call(svc, 'GET', path, { token: admin.token })).status, 200, path + ' as the administrator');
  // Nothing was done on the refused calls.
  assert.equal(count(`SELECT COUNT(*) FROM users WHERE id = '${victim.id}'`), 1);
  assert.equal(count('SELECT COUNT(*) FROM notifications'), notifsBefore);
});

test('the figures: account count, data size of the store, and one entry per account with its projects and sightings', async () => {
  const fresh = await signUp(svc, freshEmail('fresh'));
  await project(writer, 'Un');
  await project(writer, 'Deux');
  const r = await call(svc, 'GET', '/admin/stats', { token: admin.token });
  assert.equal(r.status, 200, r.text);
  const s = r.json;
  assert.equal(s.users, count('SELECT COUNT(*) FROM users'));
  assert.equal(s.list.length, s.users);
  const expected = STORE === 'postgres'
    ? Number(sql(svc, 'SELECT pg_database_size(current_database())'))
    : Number(sql(svc, 'PRAGMA page_count')) * Number(sql(svc, 'PRAGMA page_size'));
  assert.ok(s.db.dataSize > 0 && Math.abs(s.db.dataSize - expected) <= expected * 0.05, `${s.db.dataSize} vs ${expected}`);

  const entry = (who) => s.list.find((e) => e.email === who.email);
  assert.deepEqual(Object.keys(entry(writer)), ['email', 'projects', 'created_at', 'last_seen_at', 'admin']);
  assert.equal(entry(writer).projects, count(`SELECT COUNT(*) FROM projects WHERE owner_id = '${writer.id}'`));
  assert.ok(entry(writer).projects >= 2);
  assert.equal(entry(fresh).projects, 0);
  assert.match(entry(fresh).created_at, ISO_MS);
  assert.equal(entry(fresh).last_seen_at, null, 'an account not yet seen since its sign-up');
  assert.match(entry(writer).last_seen_at, ISO_MS);
  assert.deepEqual([entry(admin).admin, entry(writer).admin], [true, false]);
  // Newest accounts first.
  const created = s.list.map((e) => e.created_at);
  assert.deepEqual(created, [...created].sort().reverse());
});

test('a session in use marks its account seen, at most once a minute', async () => {
  const who = await signUp(svc, freshEmail('seen'));
  const seen = () => sql(svc, `SELECT last_seen_at FROM users WHERE id = '${who.id}'`);
  assert.equal(seen(), '');
  await call(svc, 'GET', '/auth/me', { token: who.token });
  assert.match(seen(), ISO_MS);
  const at = (ago) => new Date(Date.now() - ago).toISOString();
  for (const [ago, moves] of [[30000, false], [90000, true]]) {
    const was = at(ago);
    sql(svc, `UPDATE users SET last_seen_at = '${was}' WHERE id = '${who.id}'`);
    await call(svc, 'GET', '/projects', { token: who.token });
    if (moves) assert.ok(seen() > was, 'a sighting older than a minute is renewed');
    else assert.equal(seen(), was, 'a sighting less than a minute old is left as it is');
  }
});

test('deletion refuses the caller, administrators, patterns and unknown addresses; nothing is deleted', async () => {
  const other = await signUp(svc, freshEmail('admin2'));
  sql(svc, `UPDATE users SET is_admin = 1 WHERE id = '${other.id}'`);
  const target = await signUp(svc, freshEmail('target'));
  const users = count('SELECT COUNT(*) FROM users');
  const cases = [
    [admin.email, 403, 'own_account'],
    [' ' + admin.email.toUpperCase() + ' ', 403, 'own_account'],
    [other.email, 403, 'admin_account'],
    ['%', 404, 'no_account'],
    ['%@example.test', 404, 'no_account'],
    [target.email.replace(/^t/, '_'), 404, 'no_account'],
    [target.email.replace('target', 'tar%'), 404, 'no_account'],
    ['nobody@example.test', 404, 'no_account'],
    ['', 400, 'missing_field'],
  ];
  for (const [email, status, code] of cases) {
    const r = await call(svc, 'POST', '/admin/user-delete', { token: admin.token, body: { email } });
    assert.deepEqual([r.status, r.json.code], [status, code], JSON.stringify(email));
  }
  assert.equal((await call(svc, 'POST', '/admin/user-delete', { token: admin.token, body: {} })).status, 400);
  assert.equal(count('SELECT COUNT(*) FROM users'), users);
  // The other administrator cannot delete the first one either.
  const o = await call(svc, 'POST', '/admin/user-delete', { token: other.token, body: { email: admin.email } });
  assert.equal(o.status, 403);
});

test('a deletion removes the account as its own deletion does: sessions, streams, owned projects, memberships', async () => {
  const victim = await signUp(svc, freshEmail('gone'));
  const second = await signIn(svc, victim);
  const own = [await project(victim, 'À elle'), await project(victim, 'Encore')];
  const theirs = await project(writer, 'Partagé');
  addMember(svc, theirs, victim.id, 'editor');
  addMember(svc, own[0], writer.id, 'viewer');
  const stream = await openStream(svc, victim);

  const r = await call(svc, 'POST', '/admin/user-delete', { token: admin.token, body: { email: '  ' + victim.email.toUpperCase() } });
  assert.equal(r.status, 200, r.text);
  const where = `'${victim.id}'`;
  assert.deepEqual([
    count(`SELECT COUNT(*) FROM users WHERE id = ${where}`),
    count(`SELECT COUNT(*) FROM sessions WHERE user_id = ${where}`),
    count(`SELECT COUNT(*) FROM projects WHERE owner_id = ${where}`),
    count(`SELECT COUNT(*) FROM members WHERE user_id = ${where}`),
    count(`SELECT COUNT(*) FROM members WHERE project_id IN ('${own[0]}', '${own[1]}')`),
  ], [0, 0, 0, 0, 0]);
  for (const t of [victim.token, second.token]) assert.equal((await call(svc, 'GET', '/auth/me', { token: t })).status, 401);
  await Promise.race([stream.ended, new Promise((_, no) => setTimeout(() => no(new Error('stream still open')), 5000))]);
  // The other account keeps its project, without the deleted member.
  const members = (await call(svc, 'GET', `/projects/${theirs}/members`, { token: writer.token })).json.members;
  assert.ok(members.every((m) => m.email !== victim.email));
  const list = (await call(svc, 'GET', '/admin/stats', { token: admin.token })).json.list;
  assert.equal(list.some((e) => e.email === victim.email), false);
  assert.equal((await call(svc, 'POST', '/admin/user-delete', { token: admin.token, body: { email: victim.email } })).status, 404);
});

test('an announcement reaches every bell and an open stream, readable when the event arrives; a repeated press sends once', async () => {
  const reader = await signUp(svc, freshEmail('reader'));
  const stream = await openStream(svc, reader);
  const users = count('SELECT COUNT(*) FROM users');
  const before = await updates(reader);
  const send = (body) => call(svc, 'POST', '/admin/broadcast', { token: admin.token, body });

  // Refused before anything goes out.
  for (const body of [{ title: 'Seul', body: '  ' }, { title: 'Seul' }, { body: 'x'.repeat(20001) }, { title: 't'.repeat(201), body: 'x' }]) {
    assert.equal((await send(body)).status, 400, JSON.stringify(body).slice(0, 60));
  }
  assert.equal((await updates(reader)).length, before.length);

  const msg = { title: ' Nouveautés ', body: 'Ligne 1\nLigne <b>2</b>\n' };
  const r = await send(msg);
  assert.equal(r.status, 200, r.text);
  assert.equal(r.json.recipients, users);
  const { ev } = await stream.next((e) => e.type === 'notif' && e.kind === 'update', 3000);
  assert.deepEqual(ev, { type: 'notif', kind: 'update', project_id: '' });
  // The page asks the bell as soon as the event arrives: the notification is already there.
  const got = await updates(reader);
  assert.equal(got.length, before.length + 1);
  assert.equal(got[0].text, 'Nouveautés\n\nLigne 1\nLigne <b>2</b>');
  assert.equal(got[0].read, false);
  for (const who of [admin, writer]) {
    assert.equal((await updates(who)).filter((n) => n.text === got[0].text).length, 1, who.email);
  }
  assert.equal(count(`SELECT COUNT(DISTINCT user_id) FROM notifications WHERE type = 'update' AND text LIKE 'Nouveautés%'`), users);

  // Pressed again, and twice at once: nothing more goes out, and the answer is the same.
  const again = await send(msg);
  assert.deepEqual([again.status, again.json.recipients, again.json.repeated], [200, users, true]);
  const other = { title: '', body: 'Autre annonce' };
  const both = await Promise.all([send(other), send(other)]);
  assert.deepEqual(both.map((x) => [x.status, x.json.recipients]), [[200, users], [200, users]]);
  const now = await updates(reader);
  assert.equal(now.length, before.length + 2);
  assert.equal(now.filter((n) => n.text === 'Autre annonce').length, 1, 'a text without a title is sent as it is');
  await new Promise((r) => setTimeout(r, 300));
  const frames = stream.frames.filter((f) => f.includes('"update"'));
  assert.equal(frames.length, 2, 'one event per announcement');
  stream.close();
});

// ---- The AI provider's credit ---------------------------------------------------------

const KEY = 'sk-credit-' + 'f00dfeed42';

function fakeProvider() {
  const seen = [];
  let reply = { status: 200, body: {} };
  const server = createServer((req, res) => {
    seen.push({ method: req.method, url: req.url, auth: req.headers.authorization });
    res.writeHead(reply.status, { 'Content-Type': 'application/json' });
    res.end(typeof reply.body === 'string' ? reply.body : JSON.stringify(reply.body));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    server, seen, url: `http://127.0.0.1:${server.address().port}/v1`, set: (r) => { reply = r; },
  })));
}

test('AI credit: no paid provider configured', async () => {
  const r = await call(svc, 'GET', '/admin/ai-credit', { token: admin.token });
  assert.equal(r.status, 200);
  assert.deepEqual(r.json, { ok: false, error: 'aucun fournisseur payant configuré' });
});

test('AI credit: the provider\'s figures, or a short reason of ours; the key and the provider\'s words never answered', async () => {
  const fake = await fakeProvider();
  const email = freshEmail('admin');
  let p;
  try {
    p = await startService({ admin: email, args: ['--ai-url', fake.url + '/', '--ai-model', 'modele-test'],
      env: { VELLORA_AI_KEY: KEY } });
    const boss = await signUp(p, email);
    const plain = await signUp(p);
    const credit = () => call(p, 'GET', '/admin/ai-credit', { token: boss.token });
    const leak = 'provider said ' + KEY;
    const cases = [
      ['low credit', { status: 200, body: { data: { limit: 20, usage: 10.001, limit_remaining: 9.999 } } },
        { ok: true, remaining: 9.999, total: 20, used: 10.001 }],
      ['no limit', { status: 200, body: { data: { limit: null, usage: 0, limit_remaining: null } } },
        { ok: true, remaining: null, total: null, used: 0 }],
      ['remaining left out', { status: 200, body: { data: { limit: 50, usage: 12.5 } } },
        { ok: true, remaining: 37.5, total: 50, used: 12.5 }],
      ['key refused', { status: 401, body: { error: { message: leak } } }, { ok: false, error: 'clé refusée par le fournisseur' }],
      ['provider error', { status: 500, body: leak }, { ok: false, error: 'erreur du fournisseur' }],
      ['not JSON', { status: 200, body: '<html>' + leak }, { ok: false, error: 'réponse du fournisseur illisible' }],
      ['wrong shape', { status: 200, body: { data: { limit: '20', note: leak } } }, { ok: false, error: 'réponse du fournisseur illisible' }],
    ];
    for (const [name, reply, want] of cases) {
      fake.set(reply);
      const r = await credit();
      assert.equal(r.status, 200, name);
      assert.deepEqual(r.json, want, name);
      assert.ok(!r.text.includes(KEY) && !r.text.includes('provider said'), name + ': nothing of the key or the provider\'s text');
      const asked = fake.seen.at(-1);
      assert.deepEqual(asked, { method: 'GET', url: '/v1/key', auth: 'Bearer ' + KEY }, name);
    }
    // A non-administrator's call never reaches the provider.
    const n = fake.seen.length;
    assert.equal((await call(p, 'GET', '/admin/ai-credit', { token: plain.token })).status, 403);
    assert.equal(fake.seen.length, n);

    // The provider down: a short reason, soon.
    fake.server.closeAllConnections();
    await new Promise((r) => fake.server.close(r));
    const t0 = Date.now();
    const down = await credit();
    assert.deepEqual(down.json, { ok: false, error: 'fournisseur injoignable' });
    assert.ok(Date.now() - t0 < 9000);
    assert.ok(!p.log.includes(KEY), 'the key is never logged');
  } finally {
    await stopService(p);
    fake.server.closeAllConnections();
    fake.server.close();
  }
});
