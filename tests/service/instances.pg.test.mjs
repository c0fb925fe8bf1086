// Two service instances over one PostgreSQL database, as behind a reverse
// proxy: any instance answers any request, and neither one's crash loses
// what the other or it acknowledged.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startService, stopService, restartService, call, signUp, addMember, freshPgDatabase, openStream, sql, restartPgCluster } from './harness.mjs';

let a, b, owner, editor;
before(async () => {
  // Started together over a fresh database: both migrate it, each step once.
  const d = freshPgDatabase();
  const db = { db: d.address, pgName: d.name };
  [a, b] = await Promise.all([startService({ db }), startService({ db })]);
  [owner, editor] = await Promise.all([signUp(a), signUp(b)]);
});
after(() => Promise.all([a, b].map((s) => stopService(s))));

const card = (id, full = '<p>' + id + '</p>') =>
  ({ id: 'c_' + id, p: 'I', t: id, r: '', s: '', x: '', full, hist: [], notes: [], shared: false });
const KEYS = ['json_data', 'notes', 'montages', 'characters', 'objects', 'timeline', 'type', 'meta', 'editor_access'];
const body = (doc) => Object.fromEntries(KEYS.map((k) => [k, doc[k]]));

async function open(svc, who, id) {
  const r = await call(svc, 'GET', '/projects/' + id, { token: who.token });
  assert.equal(r.status, 200, r.text);
  return r.json.project;
}

async function push(svc, who, id, doc) {
  const r = await call(svc, 'PUT', '/projects/' + id, { token: who.token, body: body(doc) });
  assert.equal(r.status, 200, r.text);
}

test('a session, a push and a project list made through one instance are read through the other', async () => {
  const r = await call(a, 'POST', '/projects', { token: owner.token, body: { nom: 'Partagé', json_data: [card('a')] } });
  assert.equal(r.status, 200, r.text);
  const id = r.json.project.id;
  const doc = await open(b, owner, id);
  doc.json_data[0].full = '<p>via b</p>';
  await push(b, owner, id, doc);
  assert.equal((await open(a, owner, id)).json_data[0].full, '<p>via b</p>');
  const list = await call(b, 'GET', '/projects', { token: owner.token });
  assert.ok(list.json.projects.some((p) => p.id === id && p.role === 'owner'), list.text);
  // Signing out through one instance ends the session on both.
  const other = await call(a, 'POST', '/auth/login', { body: { email: owner.email, password: owner.password } });
  assert.equal(other.status, 200, other.text);
  const token = other.json.token;
  assert.equal((await call(b, 'GET', '/auth/me', { token })).status, 200);
  assert.equal((await call(a, 'POST', '/auth/logout', { token })).status < 300, true);
  assert.equal((await call(b, 'GET', '/auth/me', { token })).status, 401);
});

test('co-writers pushing at the same moment through different instances both keep their edits', async () => {
  const names = Array.from({ length: 8 }, (_, i) => 'k' + i);
  const r = await call(a, 'POST', '/projects', { token: owner.token, body: { nom: 'Course', json_data: names.map((n) => card(n)) } });
  const id = r.json.project.id;
  addMember(a, id, editor.id, 'editor');
  const mine = await open(a, owner, id);
  const theirs = await open(b, editor, id);
  // Each round both change their own card of a copy the other's push makes stale.
  for (let round = 0; round < 4; round++) {
    mine.json_data[round].full = `<p>owner ${round}</p>`;
    theirs.json_data[4 + round].full = `<p>editor ${round}</p>`;
    await Promise.all([push(a, owner, id, mine), push(b, editor, id, theirs)]);
  }
  const doc = await open(b, owner, id);
  for (let round = 0; round < 4; round++) {
    assert.equal(doc.json_data[round].full, `<p>owner ${round}</p>`, 'the owner\'s edit of round ' + round);
    assert.equal(doc.json_data[4 + round].full, `<p>editor ${round}</p>`, 'the editor\'s edit of round ' + round);
  }
  assert.deepEqual(doc.json_data.map((c) => c.id), names.map((n) => 'c_' + n));
});

test('two co-writers changing one card at the same moment through different instances: one text stored, the other kept', async () => {
  for (let round = 0; round < 6; round++) {
    const r = await call(a, 'POST', '/projects', { token: owner.token, body: { nom: 'Même carte', json_data: [card('m')] } });
    const id = r.json.project.id;
    addMember(a, id, editor.id, 'editor');
    const [mine, theirs] = await Promise.all([open(a, owner, id), open(b, editor, id)]);
    mine.json_data[0].full = '<p>owner</p>';
    theirs.json_data[0].full = '<p>editor</p>';
    await Promise.all([push(a, owner, id, mine), push(b, editor, id, theirs)]);
    const c = (await open(b, owner, id)).json_data[0];
    const texts = [c.full, ...c.hist.map((v) => v.full)].sort();
    assert.deepEqual(texts, ['<p>editor</p>', '<p>owner</p>'], `round ${round}: stored ${c.full}, kept ${JSON.stringify(c.hist)}`);
  }
});

test('a card lock taken through one instance is refused through the other; chat and lock events reach streams on the other within a second', async () => {
  const r = await call(a, 'POST', '/projects', { token: owner.token, body: { nom: 'Verrous', json_data: [card('l')] } });
  const id = r.json.project.id;
  addMember(a, id, editor.id, 'editor');
  const onB = await openStream(b, editor);
  const onA = await openStream(a, owner);
  try {
    const chatOf = (ev) => ev.type === 'chat' && ev.project_id === id;
    const [{ ms }] = await Promise.all([
      onB.next(chatOf, 1000),
      call(a, 'POST', `/projects/${id}/messages`, { token: owner.token, body: { text: 'par a' } }),
    ]);
    assert.ok(ms < 1000, `chat event after ${ms} ms`);
    const msgs = await call(b, 'GET', `/projects/${id}/messages`, { token: editor.token });
    assert.ok(JSON.stringify(msgs.json).includes('par a'), msgs.text);

    const lockOf = (ev) => ev.type === 'lock' && ev.project_id === id && ev.card_id === 'c_l';
    const [, taken] = await Promise.all([
      onB.next(lockOf, 1000),
      call(a, 'POST', `/projects/${id}/cards/c_l/lock`, { token: owner.token }),
    ]);
    assert.equal(taken.status, 200, taken.text);
    const refused = await call(b, 'POST', `/projects/${id}/cards/c_l/lock`, { token: editor.token });
    assert.equal(refused.status, 409, refused.text);
    assert.equal(refused.json.code, 'locked');
    // Released: the editor takes it through the other instance, and the owner hears of it.
    assert.equal((await call(a, 'POST', `/projects/${id}/cards/c_l/release`, { token: owner.token })).status, 200);
    await onA.next(lockOf, 1000);
    onA.frames.length = 0;
    const [, mine] = await Promise.all([
      onA.next(lockOf, 1000),
      call(b, 'POST', `/projects/${id}/cards/c_l/lock`, { token: editor.token }),
    ]);
    assert.equal(mine.status, 200, mine.text);
    assert.equal((await call(a, 'POST', `/projects/${id}/cards/c_l/lock`, { token: owner.token })).status, 409);
  } finally {
    onA.close();
    onB.close();
  }
});

test('an event raised while an instance\'s listening connection was cut still reaches its streams', async () => {
  const r = await call(a, 'POST', '/projects', { token: owner.token, body: { nom: 'Coupure' } });
  const id = r.json.project.id;
  addMember(a, id, editor.id, 'editor');
  const onB = await openStream(b, editor);
  try {
    const cut = sql(a, `SELECT COUNT(pg_terminate_backend(pid)) FROM pg_stat_activity
                        WHERE datname = current_database() AND application_name = 'vellora-events'`);
    assert.equal(cut, '2', 'one listening connection per instance');
    const chatOf = (ev) => ev.type === 'chat' && ev.project_id === id;
    await Promise.all([
      onB.next(chatOf, 5000),
      call(a, 'POST', `/projects/${id}/messages`, { token: owner.token, body: { text: 'pendant la coupure' } }),
    ]);
  } finally {
    onB.close();
  }
});

test('a password in the database address is never logged', async () => {
  const d = freshPgDatabase();
  const address = d.address.replace('postgresql://postgres@', 'postgresql://postgres:s3cr3t-pw@');
  const svc = await startService({ db: { db: address, pgName: d.name } });
  try {
    await signUp(svc);
    assert.match(svc.log, /database postgresql:\/\/postgres:\*\*\*@\//);
    assert.ok(!svc.log.includes('s3cr3t-pw'), svc.log);
  } finally {
    await stopService(svc);
  }
});

test('failed sign-ins through one instance count on the other', async () => {
  const who = await signUp(a);
  const statuses = [];
  for (let i = 0; i < 5; i++) {
    const via = i % 2 ? b : a;
    statuses.push((await call(via, 'POST', '/auth/login', { body: { email: who.email, password: 'wrong password' } })).status);
  }
  const blocked = await call(b, 'POST', '/auth/login', { body: { email: who.email, password: who.password } });
  assert.deepEqual([...statuses, blocked.status], [401, 401, 401, 401, 401, 429]);
});

test('kill -9 of one instance during pushes: every acknowledged push is stored, the other goes on serving', async () => {
  const ids = [];
  for (let i = 0; i < 6; i++)
    ids.push((await call(a, 'POST', '/projects', { token: owner.token, body: { nom: 'K' + i } })).json.project.id);
  const acked = new Map(ids.map((id) => [id, 0]));
  const filler = 'z'.repeat(20000);
  let stop = false;
  const writer = async (svc, id) => {
    for (let n = 1; !stop; n++) {
      try {
        const r = await call(svc, 'PUT', '/projects/' + id, {
          token: owner.token, body: { json_data: [{ id: 'c_' + n, t: String(n), full: filler }], notes: [{ x: String(n) }] },
        });
        if (r.status !== 200) throw new Error('push refused ' + r.status + ' ' + r.text);
        acked.set(id, n);
      } catch (e) {
        if (svc === a) return;  // the killed instance is gone
        throw e;
      }
    }
  };
  // Half the projects are pushed through the instance that dies, half through the one that lives.
  const onA = ids.slice(0, 3), onB = ids.slice(3);
  const writers = [...onA.map((id) => writer(a, id)), ...onB.map((id) => writer(b, id))];
  while ([...acked.values()].some((n) => n < 3)) await new Promise((r) => setTimeout(r, 20));
  a.proc.kill('SIGKILL');
  await a.exited;
  const atKill = new Map(onB.map((id) => [id, acked.get(id)]));
  // The survivor keeps taking pushes after the other's death.
  while (onB.some((id) => acked.get(id) < atKill.get(id) + 3)) await new Promise((r) => setTimeout(r, 20));
  stop = true;
  await Promise.all(writers);

  for (const id of ids) {
    const p = await open(b, owner, id);
    const n = Number(p.json_data[0].t);
    assert.ok(n >= acked.get(id), `project ${id}: stored ${n}, acknowledged ${acked.get(id)}`);
    assert.equal(p.json_data[0].full, filler);
    assert.deepEqual(p.notes, [{ x: String(n) }], 'both keys of one push land together');
  }
});

test('after PostgreSQL restarts, both instances answer the next requests and carry events again', async () => {
  await restartService(a);  // the one killed above
  const r = await call(a, 'POST', '/projects', { token: owner.token, body: { nom: 'Redémarrage', json_data: [card('r')] } });
  const id = r.json.project.id;
  addMember(a, id, editor.id, 'editor');
  restartPgCluster();
  // Every worker's connection is dead now: reads and transactions go on over fresh ones.
  for (const svc of [a, b]) {
    const got = await Promise.all(Array.from({ length: 12 }, () => call(svc, 'GET', '/projects/' + id, { token: owner.token })));
    assert.deepEqual(got.map((x) => x.status), Array(12).fill(200), got.map((x) => x.text).join('\n'));
  }
  const doc = await open(a, owner, id);
  doc.json_data[0].full = '<p>après</p>';
  await push(a, owner, id, doc);
  assert.equal((await open(b, editor, id)).json_data[0].full, '<p>après</p>');
  const onB = await openStream(b, editor);
  try {
    await Promise.all([
      onB.next((ev) => ev.type === 'chat' && ev.project_id === id, 5000),
      call(a, 'POST', `/projects/${id}/messages`, { token: owner.token, body: { text: 'de retour' } }),
    ]);
  } finally {
    onB.close();
  }
});

test("a push through one instance tells members' streams on the other, and that page fetches the change there", async () => {
  const r = await call(a, 'POST', '/projects', { token: owner.token, body: { nom: 'Annonce', json_data: [card('a'), card('b')] } });
  const id = r.json.project.id;
  addMember(a, id, editor.id, 'editor');
  const page = { 'X-Vellora-Page': 'page-of-the-editor' };
  assert.equal((await call(b, 'GET', '/projects/' + id, { token: editor.token, headers: page })).status, 200);
  const stream = await openStream(b, editor);
  try {
    const mine = { 'X-Vellora-Page': 'page-of-the-owner' };
    const doc = (await call(a, 'GET', '/projects/' + id, { token: owner.token, headers: mine })).json.project;
    doc.json_data[1].full = '<p>b réécrit</p>';
    const pushed = await call(a, 'PUT', '/projects/' + id, { token: owner.token, body: body(doc), headers: mine });
    assert.equal(pushed.status, 200, pushed.text);
    const { ev } = await stream.next((e) => e.type === 'project_changed' && e.project_id === id, 5000);
    assert.deepEqual([ev.rev, ev.page], [pushed.json.rev, 'page-of-the-owner']);
    const ch = await call(b, 'GET', `/projects/${id}/changes`, { token: editor.token, headers: page });
    assert.deepEqual(ch.json.changes.json_data.put.map((c) => [c.id, c.full]), [['c_b', '<p>b réécrit</p>']]);
  } finally {
    stream.close();
  }
});
