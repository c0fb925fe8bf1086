// What one account can hold of the service: audit runs (one per project, a few
// across the service, the analyser's memory given back), PDF renders (one per
// account) and event streams (a few per account, the oldest closed first).
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { startService, stopService, call, signUp, openStream, sql } from './harness.mjs';

const NOVEL = JSON.parse(readFileSync(new URL('../fixtures/audit/novel.json', import.meta.url), 'utf8'));
const started = [];
after(() => Promise.all(started.map((s) => stopService(s))));
const start = async (opts) => { const s = await startService(opts); started.push(s); return s; };

async function project(s, who, body = NOVEL) {
  const r = await call(s, 'POST', '/projects', { token: who.token, body });
  assert.equal(r.status, 200, r.text);
  return r.json.project.id;
}

// Waits on a condition, polled; fails with `what` after `ms`.
async function until(cond, what, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setImmediate(r));
  }
}

// A chat-completions endpoint that holds every request until released.
function heldProvider() {
  const held = [];
  const server = createServer((req, res) => {
    req.resume();
    req.on('end', () => held.push(() => {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ choices: [{ message: { content: JSON.stringify({ summary: 'ok', findings: [], threads: [], names: [] }) } }] }));
    }));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    server, held, url: `http://127.0.0.1:${server.address().port}/v1`,
    releaseAll: () => held.splice(0).forEach((f) => f()),
  })));
}

test('audits: one run per project at a time, a second gets 409 with the running one; a few across the service', async () => {
  const fake = await heldProvider();
  try {
    const svc = await start({ args: ['--ai-url', fake.url, '--ai-model', 'm', '--audit-runs', '2'] });
    const [owner, other] = await Promise.all([signUp(svc), signUp(svc)]);
    const [a, b, c] = [await project(svc, owner), await project(svc, owner), await project(svc, other)];
    const first = call(svc, 'POST', '/ai/audit/' + a, { token: owner.token, body: {} });
    await until(() => fake.held.length === 1, 'the first run at the provider');

    // Every kind of run on the same project, at once, while the first is under way.
    const runs = [['/ai/audit/', {}], ['/ai/threads/', {}], ['/ai/extract/', { bundle: true }],
      ['/ai/audit-long/', { entity: 'Paul Renaud' }], ['/ai/characters/', {}], ['/ai/audit/', {}]];
    const again = await Promise.all(runs.map(([p, body]) => call(svc, 'POST', p + a, { token: owner.token, body })));
    for (const [i, r] of again.entries()) {
      assert.equal(r.status, 409, runs[i][0] + ': ' + r.text);
      assert.equal(r.json.code, 'audit_running');
      assert.equal(r.json.error, 'un audit est déjà en cours pour ce projet');
      assert.equal(r.json.running.what, 'vue globale');
      assert.ok(Date.parse(r.json.running.started_at) > 0, r.text);
    }
    assert.equal(fake.held.length, 1, 'no refused run reached the provider');
    // Someone else's project is no business of theirs: the run's state is not shown.
    assert.equal((await call(svc, 'POST', '/ai/audit/' + a, { token: other.token, body: {} })).status, 403);

    // Another project runs beside it; a third run anywhere waits for a free slot.
    const second = call(svc, 'POST', '/ai/threads/' + b, { token: owner.token, body: {} });
    await until(() => fake.held.length === 2, 'the second run at the provider');
    const busy = await call(svc, 'POST', '/ai/audit/' + c, { token: other.token, body: {} });
    assert.equal(busy.status, 503, busy.text);
    assert.equal(busy.json.code, 'audit_busy');
    assert.ok(Number(busy.headers.get('retry-after')) > 0);

    fake.releaseAll();
    assert.equal((await first).status, 200);
    assert.equal((await second).status, 200);
    // Ended runs free their project and their slot.
    const next = call(svc, 'POST', '/ai/audit/' + a, { token: owner.token, body: {} });
    const third = call(svc, 'POST', '/ai/audit/' + c, { token: other.token, body: {} });
    await until(() => fake.held.length === 2, 'both runs at the provider');
    fake.releaseAll();
    assert.deepEqual([(await next).status, (await third).status], [200, 200]);
  } finally {
    fake.releaseAll();
    fake.server.closeAllConnections();
    fake.server.close();
  }
});

// A second instance over the database of `svc`.
const beside = (svc, opts = {}) => start({ ...opts, db: { db: svc.db, pgName: svc.pgName } });

test('audits: instances over one database hold the run of a project and the service-wide count together', async () => {
  const fake = await heldProvider();
  try {
    const args = ['--ai-url', fake.url, '--ai-model', 'm', '--audit-runs', '2'];
    const a = await start({ args });
    const b = await beside(a, { args });
    const owner = await signUp(a);
    const [p, q, r] = [await project(a, owner), await project(a, owner), await project(a, owner)];
    const first = call(a, 'POST', '/ai/audit/' + p, { token: owner.token, body: {} });
    await until(() => fake.held.length === 1, 'the run through the first instance at the provider');
    const again = await call(b, 'POST', '/ai/threads/' + p, { token: owner.token, body: {} });
    assert.equal(again.status, 409, again.text);
    assert.equal(again.json.code, 'audit_running');
    assert.equal(again.json.running.what, 'vue globale');
    assert.ok(Date.parse(again.json.running.started_at) > 0, again.text);

    // One run through each instance fills the service: neither takes a third.
    const second = call(b, 'POST', '/ai/threads/' + q, { token: owner.token, body: {} });
    await until(() => fake.held.length === 2, 'the run through the second instance at the provider');
    for (const svc of [a, b]) {
      const busy = await call(svc, 'POST', '/ai/audit/' + r, { token: owner.token, body: {} });
      assert.equal(busy.status, 503, busy.text);
      assert.equal(busy.json.code, 'audit_busy');
      assert.ok(Number(busy.headers.get('retry-after')) > 0);
    }
    assert.equal(fake.held.length, 2, 'no refused run reached the provider');

    // Both takers racing for the last slot: exactly one gets it.
    fake.releaseAll();
    assert.deepEqual([(await first).status, (await second).status], [200, 200]);
    const hold = call(a, 'POST', '/ai/audit/' + p, { token: owner.token, body: {} });
    await until(() => fake.held.length === 1, 'a run holding one slot');
    const race = [call(a, 'POST', '/ai/audit/' + q, { token: owner.token, body: {} }),
      call(b, 'POST', '/ai/audit/' + r, { token: owner.token, body: {} })];
    await until(() => fake.held.length === 2, 'the winner of the last slot at the provider');
    // The loser is answered at once; the winner waits at the provider.
    const lost = await Promise.race(race);
    assert.equal(lost.status, 503, lost.text);
    fake.releaseAll();
    const ends = (await Promise.all([hold, ...race])).map((x) => x.status).sort();
    assert.deepEqual(ends, [200, 200, 503]);
  } finally {
    fake.releaseAll();
    fake.server.closeAllConnections();
    fake.server.close();
  }
});

test('audits: the slot of an instance killed mid-run is held while its lease is renewed, then lapses', async () => {
  const fake = await heldProvider();
  try {
    const a = await start({ args: ['--ai-url', fake.url, '--ai-model', 'm', '--audit-lease', '2'] });
    // The other instance runs the embedded analyser: a run it takes ends at once.
    const b = await beside(a, { args: ['--audit-lease', '2', '--audit-runs', '1'] });
    const owner = await signUp(a);
    const [p, q] = [await project(a, owner), await project(a, owner)];
    const doomed = call(a, 'POST', '/ai/audit/' + p, { token: owner.token, body: {} });
    doomed.catch(() => {});
    await until(() => fake.held.length === 1, 'the run at the provider');
    // Renewed, the run outlives its first lease and still holds its project and its slot.
    const leaseOf = () => sql(a, `SELECT expires_at FROM audit_runs WHERE project_id = '${p}'`);
    const firstLease = leaseOf();
    await until(() => Date.now() > Date.parse(firstLease) + 100, 'the first lease to pass');
    assert.equal((await call(b, 'POST', '/ai/threads/' + p, { token: owner.token, body: {} })).status, 409);
    assert.equal((await call(b, 'POST', '/ai/threads/' + q, { token: owner.token, body: {} })).status, 503);
    assert.ok(leaseOf() > firstLease, 'the lease was renewed');

    a.proc.kill('SIGKILL');
    await a.exited;
    // Nobody renews it now: once its last lease has passed, the project runs again and the slot is free.
    const lastLease = leaseOf();
    assert.ok(lastLease, 'the dead instance left its row');
    const early = await call(b, 'POST', '/ai/threads/' + p, { token: owner.token, body: {} });
    // Answered before the last lease passed, it was refused; a busy machine may answer it later.
    if (Date.now() < Date.parse(lastLease)) assert.equal(early.status, 409, 'held until the lease lapses');
    await until(() => Date.now() > Date.parse(lastLease) + 100, 'the last lease to pass');
    const ran = await call(b, 'POST', '/ai/threads/' + p, { token: owner.token, body: {} });
    assert.equal(ran.status, 200, ran.text);
    assert.ok(ran.json.threads);
    assert.equal((await call(b, 'POST', '/ai/threads/' + q, { token: owner.token, body: {} })).status, 200);
    assert.equal(sql(b, 'SELECT COUNT(*) FROM audit_runs'), '0', 'ended runs leave no row');
  } finally {
    fake.releaseAll();
    fake.server.closeAllConnections();
    fake.server.close();
  }
});

const rss = (pid) => Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+) kB/)[1]) * 1024;

// A long manuscript full of names: many capitalised names met together in
// many cards is what costs the analyser most.
function crowdedNovel(cards = 700, names = 400) {
  const first = ['Ana', 'Bruno', 'Céline', 'Denis', 'Élise', 'Fabien', 'Gaëlle', 'Hugo', 'Inès', 'Jules'];
  const last = (i) => 'Mar' + String.fromCharCode(97 + (i % 26)) + String.fromCharCode(97 + ((i / 26) | 0) % 26) + 'ot';
  const who = (i) => `${first[i % first.length]} ${last(i)}`;
  const json_data = [];
  for (let k = 0; k < cards; k++) {
    const ps = [];
    for (let s = 0; s < 12; s++) {
      const n = (k * 7 + s * 13) % names;
      ps.push(`<p>Ce matin-là, ${who(n)} retrouva ${who((n + 1) % names)} et ${who((n + 2) % names)} près du port ; ils parlèrent longtemps de ${who((n + 3) % names)}, en l'an ${1900 + ((k * 3 + s) % 120)}.</p>`);
    }
    json_data.push({ id: 'c' + k, t: 'Scène ' + k, s: '[ÉCRIT]', full: ps.join('') });
  }
  return { nom: 'Foule', type: 'livre', json_data, notes: [], montages: [], meta: {} };
}

test('audits: the analyser\'s memory is bounded and given back after a burst of runs', async () => {
  const svc = await start();
  const owner = await signUp(svc);
  const ids = [];
  for (let i = 0; i < 6; i++) ids.push(await project(svc, owner, crowdedNovel()));
  // A first small run and a read of a crowded one: the start is the service once warm.
  assert.equal((await call(svc, 'POST', '/ai/threads/' + (await project(svc, owner)), { token: owner.token, body: {} })).status, 200);
  const before = rss(svc.proc.pid);
  const answers = [];
  for (let round = 0; round < 2; round++) {
    answers.push(...await Promise.all(ids.flatMap((id) => ['/ai/audit/', '/ai/extract/'].map((p) =>
      call(svc, 'POST', p + id, { token: owner.token, body: {} })))));
  }
  const grown = rss(svc.proc.pid) - before;
  // The sanitizers' allocator keeps what is freed in quarantine: resident size says nothing there.
  if (!process.env.VELLORA_SANITIZED) {
    assert.ok(grown < 64 << 20, `resident memory grew by ${(grown / 2 ** 20).toFixed(0)} MiB after the runs`);
  }
  let ran = 0;
  for (const r of answers) {
    assert.ok([200, 409, 503].includes(r.status), r.status + ' ' + r.text.slice(0, 200));
    if (r.status !== 200) continue;
    ran++;
    // Every answer stays small, whatever the manuscript holds.
    assert.ok(r.text.length < 2 << 20, `an answer of ${r.text.length} bytes`);
    const rec = r.json.audit || r.json.extract;
    if (r.json.audit) assert.ok(rec.findings.length <= 500, rec.findings.length + ' findings');
    if (r.json.extract) assert.ok(rec.threads.length <= 300 && rec.characters.length <= 120, JSON.stringify(rec).length);
  }
  assert.ok(ran >= 2, 'some runs ran');
});

// The highest resident size since the last reset, and the reset itself.
const peak = (pid) => Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmHWM:\s+(\d+) kB/)[1]) * 1024;
const resetPeak = (pid) => writeFileSync(`/proc/${pid}/clear_refs`, '5');

test('audits: a large answer arrives whole and in order, and is never held whole by the service', async () => {
  const svc = await start();
  const owner = await signUp(svc);
  // A place named in every card: its element audit quotes each one.
  const json_data = Array.from({ length: 3000 }, (_, k) => ({ id: 'c' + k, t: 'Scène ' + k, s: '[ÉCRIT]',
    full: `<p>Au port, ce matin ${k}, la brume couvrait les quais et les bateaux attendaient la marée.</p>` }));
  const id = await project(svc, owner, { nom: 'Quais', type: 'livre', json_data, notes: [], montages: [], meta: {} });
  const ran = await call(svc, 'POST', '/ai/audit-long/' + id, { token: owner.token, body: { entity: 'Port', kind: 'place' } });
  assert.equal(ran.status, 200, ran.text.slice(0, 300));
  const rec = ran.json.entity;
  assert.equal(rec.timeline.length, 3000);
  assert.equal(ran.json.model, rec.model);
  // Copies of the record under other keys, later in run order: many stored records, one answer.
  const copies = 30;
  const ns = Array.from({ length: copies }, (_, i) => `SELECT ${i + 1} AS n`).join(' UNION ALL ');
  sql(svc, `INSERT INTO ai_results (project_id, kind, rkey, body, seq, created_at)
            SELECT r.project_id, r.kind, r.rkey || '#' || t.n, r.body, r.seq + t.n, r.created_at
            FROM ai_results r, (${ns}) t WHERE r.project_id = '${id}' AND r.kind = 'entity'`);
  const want = ['place:Port', ...Array.from({ length: copies }, (_, i) => `place:Port#${i + 1}`)];

  const before = rss(svc.proc.pid);
  resetPeak(svc.proc.pid);
  const got = await call(svc, 'GET', '/ai/audit-long/' + id, { token: owner.token });
  const grown = peak(svc.proc.pid) - before;
  assert.equal(got.status, 200);
  assert.equal(got.headers.get('content-type'), 'application/json; charset=utf-8');
  assert.ok(got.text.length > 8 << 20, `an answer of ${got.text.length} bytes`);
  const entities = got.json.audit.entities;
  assert.deepEqual(Object.keys(entities), want);
  for (const k of want) assert.deepEqual(entities[k], rec, k);
  if (!process.env.VELLORA_SANITIZED) {
    // Built whole, the answer's tree and text cost several times its size.
    assert.ok(grown < 2 * got.text.length, `resident memory rose by ${(grown / 2 ** 20).toFixed(1)} MiB for an answer of ` +
      `${(got.text.length / 2 ** 20).toFixed(1)} MiB`);
  }
  // A project with no record of a kind answers an empty object, as before.
  assert.deepEqual((await call(svc, 'GET', '/ai/audit/' + id, { token: owner.token })).json, {});
});

test('audits: a run reads the stored document without building a tree of it', async () => {
  const svc = await start();
  const owner = await signUp(svc);
  // Many small records (versions, notes) are what a parsed tree costs most on.
  const json_data = Array.from({ length: 2400 }, (_, k) => ({ id: 'c' + k, t: 'Scène ' + k, s: '[ÉCRIT]',
    full: `<p>Ana retrouva Bruno au port ${k}.</p>`,
    versions: Array.from({ length: 25 }, (_, v) => ({ at: 1700000000000 + v, t: 'v' + v, full: `<p>Ana ${v} port ${k}</p>` })) }));
  const notes = Array.from({ length: 3000 }, (_, i) => ({ id: 'n' + i, text: 'note ' + i, card: 'c' + (i % 2400), at: i }));
  const body = { nom: 'Versions', type: 'livre', json_data, notes, montages: [], meta: {} };
  const size = JSON.stringify(body).length;
  const id = await project(svc, owner, body);
  // A first run warms the service.
  assert.equal((await call(svc, 'POST', '/ai/threads/' + id, { token: owner.token, body: {} })).status, 200);
  const before = rss(svc.proc.pid);
  resetPeak(svc.proc.pid);
  const ran = await call(svc, 'POST', '/ai/audit/' + id, { token: owner.token, body: {} });
  const grown = peak(svc.proc.pid) - before;
  assert.equal(ran.status, 200, ran.text.slice(0, 300));
  assert.ok(ran.json.audit.findings.length > 0);
  if (!process.env.VELLORA_SANITIZED) {
    // The stored text and the records it is made from; a tree of it cost some fifteen times its size.
    assert.ok(grown < 8 * size, `resident memory rose by ${(grown / 2 ** 20).toFixed(1)} MiB for a document of ` +
      `${(size / 2 ** 20).toFixed(1)} MiB`);
  }
});

// The service's children (the PDF engine), found through /proc.
function children(pid) {
  const out = [];
  for (const t of readdirSync(`/proc/${pid}/task`)) {
    try { out.push(...readFileSync(`/proc/${pid}/task/${t}/children`, 'utf8').split(' ').filter(Boolean)); } catch { /* gone */ }
  }
  return out;
}

test('PDF: one render per account at a time, refused with a French reason; another account still renders', async () => {
  const svc = await start();
  const [one, two] = await Promise.all([signUp(svc), signUp(svc)]);
  // A long book: the engine takes seconds over it.
  const long = '<!doctype html><html><body>' + Array.from({ length: 300 }, (_, i) =>
    `<h2 style="break-before:page">Chapitre ${i}</h2><p>${'Il était une fois une histoire assez longue. '.repeat(30)}</p>`).join('') + '</body></html>';
  const render = (who, html) => call(svc, 'POST', '/pdf/render', { token: who.token, body: { html } });
  const first = render(one, long);
  await until(() => children(svc.proc.pid).length > 0, 'the engine to start');
  const again = await render(one, '<p>court</p>');
  assert.equal(again.status, 409, again.text);
  assert.equal(again.json.code, 'render_in_progress');
  assert.equal(again.json.error, 'un rendu PDF est déjà en cours pour ce compte');
  assert.match(again.json.detail, /attends/);
  assert.ok(children(svc.proc.pid).length > 0, 'the first render was still under way when refused');
  const other = await render(two, '<p>court</p>');
  assert.equal(other.status, 200, other.text);
  const done = await first;
  assert.equal(done.status, 200, done.text.slice(0, 300));
  // Ended, the account renders again.
  assert.equal((await render(one, '<p>court</p>')).status, 200);
});

test('event streams: a few per account; one more closes the oldest, the others go on', async () => {
  const svc = await start({ args: ['--streams-per-account', '3'] });
  const [who, other] = await Promise.all([signUp(svc), signUp(svc)]);
  const mine = [];
  for (let i = 0; i < 3; i++) mine.push(await openStream(svc, who));
  const theirs = await openStream(svc, other);
  const gone = [];
  mine[0].ended.then(() => gone.push(0));
  mine.push(await openStream(svc, who));
  await mine[0].ended;
  mine.push(await openStream(svc, who));
  await mine[1].ended;
  assert.deepEqual(gone, [0], 'the oldest went first');
  // The three kept and the other account's stream still carry events.
  const id = await project(svc, who);
  assert.equal((await call(svc, 'POST', '/ai/threads/' + id, { token: who.token, body: {} })).status, 200);
  for (const s of mine.slice(2)) await s.next((e) => e.kind === 'audit_done' && e.project_id === id, 5000);
  const oid = await project(svc, other);
  assert.equal((await call(svc, 'POST', '/ai/threads/' + oid, { token: other.token, body: {} })).status, 200);
  await theirs.next((e) => e.kind === 'audit_done' && e.project_id === oid, 5000);
  for (const s of [...mine, theirs]) s.close();
});

test('audits: a run whose lease lapsed and was cleared takes its slot again while it goes on', async () => {
  const fake = await heldProvider();
  try {
    const a = await start({ args: ['--ai-url', fake.url, '--ai-model', 'm', '--audit-lease', '2', '--audit-runs', '1'] });
    const b = await beside(a, { args: ['--audit-lease', '2', '--audit-runs', '1'] });
    const owner = await signUp(a);
    const [p, q] = [await project(a, owner), await project(a, owner)];
    const run = call(a, 'POST', '/ai/audit/' + p, { token: owner.token, body: {} });
    await until(() => fake.held.length === 1, 'the run at the provider');
    const row = () => sql(a, `SELECT run_id || ' ' || what || ' ' || started_at FROM audit_runs WHERE project_id = '${p}'`);
    const before = row();
    assert.ok(before, 'the run holds its row');
    // What a take does to a lease that lapsed (renewals held up past it): the row goes.
    sql(a, `DELETE FROM audit_runs WHERE project_id = '${p}'`);
    await until(() => row(), 'the row taken again by the next renewal', 10000);
    assert.equal(row(), before, 'the same run, as it began');
    // So the project and the service's one slot are held again, on every instance.
    const again = await call(b, 'POST', '/ai/threads/' + p, { token: owner.token, body: {} });
    assert.equal(again.status, 409, again.text);
    assert.equal(again.json.running.started_at, before.split(' ').pop());
    assert.equal((await call(b, 'POST', '/ai/threads/' + q, { token: owner.token, body: {} })).status, 503);
    fake.releaseAll();
    assert.equal((await run).status, 200);
    assert.equal(sql(a, 'SELECT COUNT(*) FROM audit_runs'), '0', 'the ended run leaves no row');
  } finally {
    fake.releaseAll();
    fake.server.closeAllConnections();
    fake.server.close();
  }
});
