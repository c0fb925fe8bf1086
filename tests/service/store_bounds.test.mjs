// What one account's requests can make the store hold and the workers do:
// page views (a few per session and per project, the least recently used
// going first) and change lists (limits that fit a real book, each allowed
// one merged in linear time).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { startService, stopService, restartService, call, signUp, signIn, sql, STORE } from './harness.mjs';

let svc;
// One writer sends the heavy lists all at once here: room for all of them in flight.
before(async () => { svc = await startService({ env: { VELLORA_PUSHES_PER_ACCOUNT: '16' } }); });
after(() => stopService(svc));

const card = (id, more = {}) =>
  ({ id: 'c_' + id, p: 'I', t: 'Carte ' + id, r: '', s: '', x: '', full: '<p>' + 'mot '.repeat(20) + id + '</p>', hist: [], notes: [], shared: false, ...more });
const page = () => ({ 'X-Vellora-Page': randomUUID() });
const count = (q) => Number(sql(svc, q));

async function project(who, cards) {
  const r = await call(svc, 'POST', '/projects', { token: who.token, body: { nom: 'Bornes', json_data: cards } });
  assert.equal(r.status, 200, r.text);
  return r.json.project.id;
}

// `n` calls of `f(i)`, `width` at a time.
async function inTurn(n, width, f) {
  let next = 0;
  await Promise.all(Array.from({ length: width }, async () => {
    while (next < n) await f(next++);
  }));
}

// The database's own size: on SQLite its pages in use and free, wherever
// they lie (the log or the file); on PostgreSQL what its rows take once the
// room of those deleted is given back (which its vacuum does in time).
function storeBytes() {
  if (STORE === 'sqlite') return count('PRAGMA page_count') * count('PRAGMA page_size');
  sql(svc, 'VACUUM FULL views, seen');
  return count('SELECT pg_database_size(current_database())');
}

test('2,000 fresh page ids on a 200-card project: the views, their records and the store stay bounded, and an evicted page gets the whole project right', async () => {
  const who = await signUp(svc);
  const cards = Array.from({ length: 200 }, (_, i) => card('n' + i));
  const id = await project(who, cards);
  const views = () => count(`SELECT COUNT(*) FROM views WHERE project_id = '${id}'`);
  const seen = () => count(`SELECT COUNT(*) FROM seen s JOIN views v ON v.id = s.view_id WHERE v.project_id = '${id}'`);
  const records = count(`SELECT COUNT(*) FROM records WHERE project_id = '${id}'`);

  // The first page opens the project and keeps it open.
  const first = page();
  const opened = await call(svc, 'GET', '/projects/' + id, { token: who.token, headers: first });
  assert.equal(opened.status, 200);
  const open = (headers) => call(svc, 'GET', '/projects/' + id, { token: who.token, headers }).then((r) => {
    assert.equal(r.status, 200, r.text);
    assert.equal(r.json.project.json_data.length, 200);
  });
  await inTurn(200, 8, () => open(page()));
  const [views200, seen200, bytes200] = [views(), seen(), storeBytes()];
  await inTurn(1800, 8, () => open(page()));
  assert.equal(views(), views200, 'no more views after 2,000 pages than after 200');
  assert.ok(views() <= 16, `a few views per session: ${views()}`);
  assert.ok(seen() <= views() * records, `each view holds at most the project: ${seen()} records for ${views()} views`);
  assert.ok(seen() <= seen200, `${seen()} records held after 2,000 pages, ${seen200} after 200`);
  // Freed room is used again: the store stays about where 200 pages took it.
  const grown = storeBytes() - bytes200;
  assert.ok(grown < 2 << 20, `the store grew by ${grown} bytes over 1,800 more pages`);

  // The first page's view went long ago: it is given the whole project again,
  // and its edit (a change list naming its base) is merged as any other.
  const back = await call(svc, 'GET', `/projects/${id}/changes`, { token: who.token, headers: first });
  assert.equal(back.status, 200, back.text);
  assert.equal(back.json.unserved, true, 'told to read the project whole, as a new page is');
  const whole = await call(svc, 'GET', '/projects/' + id, { token: who.token, headers: first });
  assert.equal(whole.status, 200, whole.text);
  assert.deepEqual(whole.json.project.json_data.map((c) => c.id), cards.map((c) => c.id), 'the whole project, in its order');
  const edited = { ...cards[5], full: '<p>réécrit</p>', _was: { full: cards[5].full } };
  const push = await call(svc, 'PUT', '/projects/' + id, {
    token: who.token, headers: first, body: { delta: 1, base: back.json.rev, changes: { json_data: { put: [edited] } } },
  });
  assert.equal(push.status, 200, push.text);
  assert.deepEqual([push.json.conflicts, push.json.changes], [[], {}]);
  const again = await call(svc, 'GET', `/projects/${id}/changes`, { token: who.token, headers: first });
  assert.deepEqual(again.json.changes, {}, 'it holds the project as stored');

  // Another page pruned since is served whole too, and its push of a card it
  // still holds from before is merged against the base it names.
  const other = page();
  await open(other);
  await inTurn(20, 4, () => open(page()));
  const late = { ...cards[6], t: 'Titre neuf', _was: { t: cards[6].t } };
  const pushed = await call(svc, 'PUT', '/projects/' + id, {
    token: who.token, headers: other, body: { delta: 1, base: push.json.rev, changes: { json_data: { put: [late] } } },
  });
  assert.equal(pushed.status, 200, pushed.text);
  assert.deepEqual(pushed.json.conflicts, []);
  assert.equal(pushed.json.changes.json_data.put.length, 199, 'every card but the one it sent');
  const got = (await call(svc, 'GET', '/projects/' + id, { token: who.token, headers: page() })).json.project.json_data;
  assert.equal(got[5].full, '<p>réécrit</p>');
  assert.equal(got[6].t, 'Titre neuf');
  assert.equal(got.length, 200);
});

test('many sessions on one project keep a bounded number of views, the most recently used among them', async () => {
  const who = await signUp(svc);
  const id = await project(who, [card('a'), card('b')]);
  const sessions = [];
  await inTurn(70, 1, async () => sessions.push(await signIn(svc, who)));
  const busy = page();
  const open = (s, headers) => call(svc, 'GET', '/projects/' + id, { token: s.token, headers }).then((r) => assert.equal(r.status, 200, r.text));
  for (const s of sessions) {
    await open(s, page());
    await open(who, busy);  // a page in use all along
  }
  const views = count(`SELECT COUNT(*) FROM views WHERE project_id = '${id}'`);
  assert.ok(views < 70, `views of the project: ${views}`);
  const still = await call(svc, 'GET', `/projects/${id}/changes`, { token: who.token, headers: busy });
  assert.deepEqual(still.json.changes, {}, 'the page in use kept its view');
  const oldest = await call(svc, 'GET', `/projects/${id}/changes`, { token: sessions[0].token, headers: page() });
  assert.equal(oldest.json.unserved, true);
});

// The heaviest lists a page may send, and the first ones over: each refusal
// says why and what to do, in our words.
const keys = (n, f) => Object.fromEntries(Array.from({ length: n }, (_, i) => ['k' + i, f(i)]));
function wide(n, was) {
  const c = card('a');
  for (let i = 0; i < n; i++) c['f' + i] = 'v' + i;
  if (was) c._was = Object.fromEntries(Array.from({ length: was }, (_, i) => ['f' + i, null]));
  return c;
}
const heavy = [
  { name: 'meta.put of 20,000 keys', changes: () => ({ meta: { put: keys(20000, (i) => 'v' + i) } }), status: 413, code: 'too_many_keys', says: /256 rubriques au plus/ },
  { name: '_was of 100,000 fields', changes: () => ({ json_data: { put: [wide(100000, 100000)] } }), status: 400, code: 'too_many_fields', says: /256 champs modifiés au plus/ },
  { name: 'put of 10,001 cards', changes: () => ({ json_data: { put: Array.from({ length: 10001 }, (_, i) => card('m' + i)) } }), status: 413, code: 'too_many_entries', says: /10 000 cartes au plus/ },
  { name: 'del of 10,001 notes', changes: () => ({ notes: { del: Array.from({ length: 10001 }, (_, i) => 'x' + i) } }), status: 413, code: 'too_many_entries', says: /10 000 notes au plus/ },
  { name: 'order of 10,001 sheets', changes: () => ({ characters: { order: Array.from({ length: 10001 }, (_, i) => 'x' + i) } }), status: 413, code: 'too_many_entries', says: /10 000 fiches de personnages au plus/ },
  { name: 'put of 9,999 new cards', changes: () => ({ json_data: { put: Array.from({ length: 9999 }, (_, i) => card('m' + i)) } }), status: 200 },
  { name: 'meta.put of 256 keys', changes: () => ({ meta: { put: keys(256, (i) => 'v' + i) } }), status: 200 },
  { name: '_was of 256 fields', changes: () => ({ json_data: { put: [wide(256, 256)] } }), status: 200 },
  { name: 'a card of 100,000 fields, one edited', changes: () => ({ json_data: { put: [{ ...wide(100000), full: '<p>b</p>', _was: { full: card('a').full } }] } }), status: 200 },
  { name: 'a sheet key holding 100,000 keys', changes: () => ({ meta: { put: { world: keys(100000, (i) => i) } } }), status: 200 },
];

test('heavy change lists: refused with a code and a message saying what to do, or merged; another user is answered meanwhile', async () => {
  const [writer, bystander] = await Promise.all([signUp(svc), signUp(svc)]);
  const theirs = await project(bystander, [card('t')]);
  let stop = false, answered = 0;
  // Another user goes on reading and writing all along.
  const meanwhile = (async () => {
    const headers = page();
    let rev = (await call(svc, 'GET', '/projects/' + theirs, { token: bystander.token, headers })).json.project.rev;
    let base = card('t').full;
    while (!stop) {
      const list = await call(svc, 'GET', '/projects', { token: bystander.token });
      assert.equal(list.status, 200);
      assert.ok(list.json.projects.some((p) => p.id === theirs));
      const full = '<p>' + answered + '</p>';
      const r = await call(svc, 'PUT', '/projects/' + theirs, {
        token: bystander.token, headers, body: { delta: 1, base: rev, changes: { json_data: { put: [{ ...card('t'), full, _was: { full: base } }] } } },
      });
      assert.equal(r.status, 200, r.text);
      [rev, base] = [r.json.rev, full];
      answered++;
    }
  })();

  try {
    await Promise.all(heavy.map(async (h) => {
      const headers = page();
      const id = await project(writer, [card('a')]);
      const rev = (await call(svc, 'GET', '/projects/' + id, { token: writer.token, headers })).json.project.rev;
      const changes = h.changes();
      const r = await call(svc, 'PUT', '/projects/' + id, { token: writer.token, headers, body: { delta: 1, base: rev, changes } });
      assert.equal(r.status, h.status, `${h.name}: ${r.text.slice(0, 300)}`);
      const got = (await call(svc, 'GET', '/projects/' + id, { token: writer.token })).json.project;
      if (h.status !== 200) {
        assert.equal(r.json.code, h.code, h.name);
        assert.match(r.json.detail, h.says, h.name);
        assert.match(r.json.detail, /puis enregistre à nouveau$/, h.name + ': what to do');
        assert.doesNotMatch(r.text, /json\.exception|simdjson/);
        assert.deepEqual(got.json_data, [card('a')], h.name + ': nothing of it kept');
        assert.deepEqual(got.meta, {});
        return;
      }
      assert.deepEqual(r.json.conflicts, [], h.name);
      if (changes.meta) assert.deepEqual(got.meta, changes.meta.put, h.name);
      else if (changes.json_data.put.length > 1) {
        assert.deepEqual(got.json_data.map((c) => c.id), ['c_a', ...changes.json_data.put.map((c) => c.id)], h.name);
      } else {
        const { _was, ...sent } = changes.json_data.put[0];
        assert.deepEqual(got.json_data, [sent], h.name);
      }
    }));
  } finally {
    stop = true;
    await meanwhile;
  }
  assert.ok(answered > 0, 'the other user was answered');
});

test('a part grows up to its limit over several pushes, and the push past it is refused whole', async () => {
  const who = await signUp(svc);
  const headers = page();
  const id = await project(who, [card('a')]);
  let rev = (await call(svc, 'GET', '/projects/' + id, { token: who.token, headers })).json.project.rev;
  const batch = (from) => Array.from({ length: 6000 }, (_, i) => card('b' + (from + i)));
  const r1 = await call(svc, 'PUT', '/projects/' + id, { token: who.token, headers, body: { delta: 1, base: rev, changes: { json_data: { put: batch(0) } } } });
  assert.equal(r1.status, 200, r1.text.slice(0, 300));
  rev = r1.json.rev;
  const r2 = await call(svc, 'PUT', '/projects/' + id, { token: who.token, headers, body: { delta: 1, base: rev, changes: { json_data: { put: batch(6000) } } } });
  assert.equal(r2.status, 413, r2.text.slice(0, 300));
  assert.equal(r2.json.code, 'too_many_entries');
  assert.equal(count(`SELECT COUNT(*) FROM records WHERE project_id = '${id}' AND part = 0`), 6001, 'nothing of the refused push kept');
  // Sheet keys the same way.
  const m1 = await call(svc, 'PUT', '/projects/' + id, { token: who.token, headers, body: { delta: 1, base: rev, changes: { meta: { put: keys(200, String) } } } });
  assert.equal(m1.status, 200, m1.text.slice(0, 300));
  const more = Object.fromEntries(Array.from({ length: 100 }, (_, i) => ['z' + i, i]));
  const m2 = await call(svc, 'PUT', '/projects/' + id, { token: who.token, headers, body: { delta: 1, base: m1.json.rev, changes: { meta: { put: more } } } });
  assert.equal(m2.status, 413, m2.text.slice(0, 300));
  assert.equal(m2.json.code, 'too_many_keys');
  // A whole document over the limit is refused the same.
  const whole = await call(svc, 'PUT', '/projects/' + id, { token: who.token, headers, body: { json_data: Array.from({ length: 10001 }, (_, i) => card('w' + i)) } });
  assert.equal(whole.status, 413);
  assert.equal(whole.json.code, 'too_many_entries');
  assert.equal(count(`SELECT COUNT(*) FROM records WHERE project_id = '${id}' AND part = 0`), 6001);
});

test('a project stored whole before the limits, past them, is still converted and served whole', async () => {
  const old = await startService();
  try {
    const who = await signUp(old);
    const made = await call(old, 'POST', '/projects', { token: who.token, body: { nom: 'Ancien' } });
    const id = made.json.project.id;
    // As an older service stored it: the whole document in the project's row.
    const cards = STORE === 'postgres'
      ? `(SELECT json_agg(json_build_object('id', 'c_' || i))::text FROM generate_series(0, 10000) i)`
      : `(WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) SELECT json_group_array(json_object('id', 'c_' || i)) FROM n)`;
    sql(old, `DELETE FROM records WHERE project_id = '${id}'; UPDATE projects SET json_data = ${cards}, ` +
      `notes = '[]', montages = '[]', characters = '[]', objects = '[]', timeline = '[]', meta = '{}', editor_access = '[]' WHERE id = '${id}'`);
    await restartService(old);
    const got = await call(old, 'GET', '/projects/' + id, { token: who.token });
    assert.equal(got.status, 200, got.text.slice(0, 300));
    assert.equal(got.json.project.json_data.length, 10001);
  } finally {
    await stopService(old);
  }
});
