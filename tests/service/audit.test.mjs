// The consistency audit against the real service: who may run and read it,
// the embedded analyser on a novel written for the test (each planted fact
// found, quotes from the cards, the same records twice), the stored results,
// the end-of-run notification, and the provider path against a local fake
// chat-completions endpoint.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { readFileSync } from 'node:fs';
import { startService, stopService, call, signUp, addMember, openStream } from './harness.mjs';

const fixture = (f) => JSON.parse(readFileSync(new URL('../fixtures/audit/' + f, import.meta.url), 'utf8'));
const NOVEL = fixture('novel.json');
const VECTORS = fixture('names.json');

let svc, owner, editor, viewer, stranger;
before(async () => {
  svc = await startService();
  [owner, editor, viewer, stranger] = await Promise.all([signUp(svc), signUp(svc), signUp(svc), signUp(svc)]);
});
after(() => stopService(svc));

async function project(s, who, body) {
  const r = await call(s, 'POST', '/projects', { token: who.token, body });
  assert.equal(r.status, 200, r.text);
  return r.json.project.id;
}

const plain = (html) => html.replace(/<\/p>/g, '\n').replace(/<[^>]+>/g, '').replace(/\s+/g, ' ');
const cardText = new Map(NOVEL.json_data.map((c) => [c.id, plain(c.full)]));

function checkQuotes(list, where) {
  for (const q of list || []) {
    assert.ok(cardText.has(q.card_id), `${where}: unknown card ${q.card_id}`);
    const quote = q.quote.replace(/…$/, '');
    assert.ok(cardText.get(q.card_id).includes(quote), `${where}: «${q.quote}» is not in ${q.card_id}`);
  }
}

const strip = (j) => JSON.parse(JSON.stringify(j, (k, v) => (k === 'at' || k === 'notif_id' ? undefined : v)));

test('roles: only the owner reads or runs the audit; a publisher account is not offered it', async () => {
  const id = await project(svc, owner, NOVEL);
  addMember(svc, id, editor.id, 'editor');
  addMember(svc, id, viewer.id, 'viewer');
  const routes = [
    ['GET', '/ai/audit/'], ['GET', '/ai/audit-long/'], ['GET', '/ai/threads/'], ['GET', '/ai/extract/'],
    ['POST', '/ai/audit/'], ['POST', '/ai/audit-long/'], ['POST', '/ai/threads/'], ['POST', '/ai/extract/'],
    ['POST', '/ai/characters/'],
  ];
  for (const [m, p] of routes) {
    const body = m === 'POST' ? (p.includes('long') ? { entity: 'Paul Renaud' } : {}) : undefined;
    for (const who of [editor, viewer, stranger]) {
      const r = await call(svc, m, p + id, { token: who.token, body });
      assert.equal(r.status, 403, `${m} ${p} as non-owner: ${r.text}`);
    }
    const anon = await call(svc, m, p + id, { body });
    assert.equal(anon.status, 401);
    const ok = await call(svc, m, p + id, { token: owner.token, body });
    assert.equal(ok.status, 200, `${m} ${p} as owner: ${ok.text}`);
  }
  const st = await call(svc, 'GET', '/ai/status', { token: owner.token });
  assert.equal(st.json.enabled, true);
  assert.match(st.json.model, /déterministe, sans IA/);
  const version = (await call(svc, 'GET', '/auth/editor-agreement', { headers: { 'Content-Type': '' } })).json.version;
  const pub = await signUp(svc, undefined, undefined, { account_type: 'editor', agreement: { version, name: 'Jeanne Martin' } });
  assert.equal((await call(svc, 'GET', '/ai/status', { token: pub.token })).json.enabled, false);
});

test('bad input: an empty manuscript is 422, an entity needs a name and a known kind', async () => {
  const empty = await project(svc, owner, { nom: 'Vide', json_data: [{ id: 'a', t: 'Titre seul', full: '<p> </p>' }] });
  for (const p of ['/ai/audit/', '/ai/extract/', '/ai/threads/', '/ai/characters/']) {
    const r = await call(svc, 'POST', p + empty, { token: owner.token, body: {} });
    assert.equal(r.status, 422, p);
    assert.equal(r.json.code, 'empty_manuscript');
  }
  const id = await project(svc, owner, NOVEL);
  for (const [body, code] of [[{}, 'missing_field'], [{ entity: '  ' }, 'missing_field'],
    [{ entity: 'x', kind: 'dragon' }, 'bad_kind'], [{ entity: 'x'.repeat(201) }, 'too_long'], [{ entity: 3 }, undefined]]) {
    const r = await call(svc, 'POST', '/ai/audit-long/' + id, { token: owner.token, body });
    assert.equal(r.status, 400, JSON.stringify(body));
    if (code) assert.equal(r.json.code, code);
  }
  // Nothing was stored, nothing was notified.
  const bell = await call(svc, 'GET', '/follows/notifs', { token: owner.token });
  assert.equal(bell.json.notifs.filter((n) => n.project_id === id).length, 0);
});

test('the embedded analyser finds every planted fact, quoting the cards, the same way twice', async () => {
  const id = await project(svc, owner, NOVEL);
  const x = await call(svc, 'POST', '/ai/extract/' + id, { token: owner.token, body: { bundle: true } });
  assert.equal(x.status, 200, x.text);
  assert.equal(x.json.notif_id, undefined, 'the pipeline step leaves no notification');
  const ex = x.json.extract;
  const names = ex.characters.map((c) => c.name);
  for (const n of ['Élise Marchand', 'Paul Renaud', 'Victor Lambert', 'Hélène Dubois']) assert.ok(names.includes(n), n);
  assert.deepEqual(ex.objects.map((o) => o.name), ['Montre']);
  assert.deepEqual(ex.places.map((o) => o.name), ['Lyon', 'Marseille']);
  const watch = ex.threads.find((t) => t.label === 'Montre');
  assert.equal(watch.start_card, 'c02');
  assert.equal(watch.end_card, 'c29');
  assert.match(watch.note, /Paul Renaud puis Élise Marchand/, 'the watch goes from hand to hand');

  const r1 = await call(svc, 'POST', '/ai/audit/' + id, { token: owner.token, body: {} });
  assert.equal(r1.status, 200, r1.text);
  const a = r1.json.audit;
  assert.match(r1.json.notif_id, /^n_/);
  assert.match(a.model, /déterministe/);
  assert.ok(!Number.isNaN(Date.parse(a.at)));
  assert.deepEqual(a.coverage, { cards_total: 30, cards_audited: 30, chunks: 1, partial: false });
  assert.equal(typeof a.summary, 'string');
  assert.ok(a.presence['Élise Marchand'] > 20);
  assert.equal(a.presence['Hélène Dubois'], undefined);
  const ids = new Set(NOVEL.json_data.map((c) => c.id));
  for (const f of a.findings) {
    assert.ok(['high', 'warn', 'info'].includes(f.severity));
    assert.ok(['high', 'medium', 'low'].includes(f.confidence));
    assert.equal(typeof f.title, 'string');
    assert.ok(f.card_id === '' || ids.has(f.card_id), f.card_id);
    assert.equal(typeof f.rule, 'string');
    checkQuotes(f.evidence, f.title);
    checkQuotes(f.counter, f.title);
  }
  const by = (rule, pred = () => true) => a.findings.filter((f) => f.rule === rule && pred(f));
  assert.equal(by('sheet_never_found', (f) => f.title.includes('Hélène Dubois')).length, 1);
  const death = by('after_death');
  assert.equal(death.length, 1, JSON.stringify(death));
  assert.equal(death[0].card_id, 'c20');
  assert.equal(death[0].severity, 'high');
  assert.equal(death[0].counter[0].card_id, 'c10', 'the sentence of death');
  const age = by('age_mismatch');
  assert.equal(age.length, 1);
  assert.equal(age[0].card_id, 'c15');
  assert.match(age[0].title, /29 ans.*34 ans/);
  const variant = by('spelling_variant');
  assert.equal(variant.length, 1);
  assert.equal(variant[0].card_id, 'c22');
  assert.match(variant[0].title, /Marchant.*Élise Marchand/);
  const absent = by('long_absence', (f) => f.title.startsWith('Paul Renaud'));
  assert.equal(absent.length, 1);
  assert.equal(absent[0].card_id, 'c19');
  assert.deepEqual(absent[0].evidence.map((e) => e.card_id), ['c05', 'c19']);
  const year = by('year_backwards');
  assert.equal(year.length, 1);
  assert.equal(year[0].card_id, 'c12');
  assert.equal(year[0].counter[0].card_id, 'c03');
  const short = by('written_too_short');
  assert.deepEqual(short.map((f) => f.card_id), ['c27']);
  // The memory of the dead man is no finding.
  assert.equal(a.findings.filter((f) => f.card_id === 'c14').length, 0);

  // The same document gives the same records.
  const r2 = await call(svc, 'POST', '/ai/audit/' + id, { token: owner.token, body: {} });
  assert.deepEqual(strip(r2.json), strip(r1.json));
  assert.equal(JSON.stringify(strip(r2.json.audit)), JSON.stringify(strip(a)));
  const x2 = await call(svc, 'POST', '/ai/extract/' + id, { token: owner.token, body: {} });
  assert.equal(JSON.stringify(strip(x2.json.extract)), JSON.stringify(strip(ex)));
  assert.match(x2.json.notif_id, /^n_/, 'an extraction run on its own leaves its notification');

  // Stored: the latest of each kind comes back as it was answered.
  const g = await call(svc, 'GET', '/ai/audit/' + id, { token: owner.token });
  assert.deepEqual(g.json.audit, r2.json.audit);
  const ge = await call(svc, 'GET', '/ai/extract/' + id, { token: owner.token });
  assert.deepEqual(ge.json.extract, x2.json.extract);
  const th = await call(svc, 'POST', '/ai/threads/' + id, { token: owner.token, body: {} });
  assert.ok(th.json.threads.threads.some((t) => t.label === 'Montre'));
  assert.deepEqual((await call(svc, 'GET', '/ai/threads/' + id, { token: owner.token })).json.threads, th.json.threads);

  // The bell holds one audit_done per notifying run, none for the pipeline's first step.
  const bell = await call(svc, 'GET', '/follows/notifs', { token: owner.token });
  const mine = bell.json.notifs.filter((n) => n.project_id === id);
  assert.deepEqual(mine.map((n) => n.type).sort(), ['audit_done', 'audit_done', 'audit_done', 'audit_done']);
  assert.ok(mine.some((n) => n.id === r1.json.notif_id));
});

test('entity audits: kind and name keys, a later run in its place, stored in run order', async () => {
  const id = await project(svc, owner, NOVEL);
  const none = await call(svc, 'GET', '/ai/audit-long/' + id, { token: owner.token });
  assert.deepEqual(none.json, {});
  const run = (body) => call(svc, 'POST', '/ai/audit-long/' + id, { token: owner.token, body });
  const v = await run({ entity: 'Victor Lambert' });
  assert.equal(v.status, 200, v.text);
  const e = v.json.entity;
  assert.equal(e.kind, 'character');
  assert.equal(e.name, 'Victor Lambert');
  assert.match(v.json.model, /déterministe/);
  assert.ok(e.timeline.length >= 8);
  for (const t of e.timeline) assert.ok(cardText.has(t.card_id));
  assert.ok(e.findings.some((f) => f.rule === 'after_death'));
  assert.equal(e.findings.filter((f) => !JSON.stringify(f).includes('Lambert')).length, 0, 'only its own findings');
  await run({ entity: 'Lyon', kind: 'place' });
  await run({ entity: 'Montre', kind: 'object' });
  await run({ entity: 'Victor Lambert' });
  const got = await call(svc, 'GET', '/ai/audit-long/' + id, { token: owner.token });
  assert.deepEqual(Object.keys(got.json.audit.entities), ['character:Victor Lambert', 'place:Lyon', 'object:Montre']);
  assert.equal(got.json.audit.entities['object:Montre'].timeline.length, 4);
});

test('the page and the service fold and count names the same way (shared vectors)', async () => {
  for (const v of VECTORS) {
    const id = await project(svc, owner, {
      nom: 'Noms', characters: [{ id: 'k', name: v.name }], json_data: [{ id: 'a', t: '', full: v.text }],
    });
    const r = await call(svc, 'POST', '/ai/audit/' + id, { token: owner.token, body: {} });
    assert.equal(r.status, 200, r.text);
    assert.equal(r.json.audit.presence[v.name.trim()] || 0, v.count, `${v.name} in «${v.text}»`);
  }
});

// ---- The provider path -----------------------------------------------------------------

function fakeProvider() {
  const seen = [];
  let mode = 'good';
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      seen.push({ url: req.url, auth: req.headers.authorization, body: JSON.parse(body) });
      const reply = (content) => {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ choices: [{ message: { role: 'assistant', content } }] }));
      };
      if (mode === 'slow') { setTimeout(() => reply('{}'), 4000); return; }
      if (mode === 'malformed') { reply(JSON.stringify({ summary: 'x', findings: [{ severity: 'high' }] })); return; }
      if (mode === 'notjson') { reply('Désolé, je ne peux pas.'); return; }
      reply('```json\n' + JSON.stringify({
        summary: 'Deux remarques.',
        presence: { 'Élise Marchand': 3 },
        findings: [{ severity: 'high', category: 'continuité', card_id: 'c20', title: 'Lambert revient', confidence: 'medium',
          evidence: [{ card_id: 'c20', quote: 'Lambert entra dans la cuisine' }] }],
      }) + '\n```');
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    server, seen, url: `http://127.0.0.1:${server.address().port}/v1`, set: (m) => { mode = m; },
  })));
}

test('provider: well-formed replies are stored, malformed or slow ones fail and store nothing; the key stays secret', async () => {
  const fake = await fakeProvider();
  const KEY = 'sk-test-' + 'a1b2c3d4e5';
  const p = await startService({ args: ['--ai-url', fake.url, '--ai-model', 'modele-test'],
    env: { VELLORA_AI_KEY: KEY, VELLORA_AI_TIMEOUT: '2' } });
  try {
    const who = await signUp(p);
    const id = await project(p, who, NOVEL);
    const st = await call(p, 'GET', '/ai/status', { token: who.token });
    assert.deepEqual(st.json, { enabled: true, model: 'modele-test' });

    const ok = await call(p, 'POST', '/ai/audit/' + id, { token: who.token, body: {} });
    assert.equal(ok.status, 200, ok.text);
    assert.equal(ok.json.audit.model, 'modele-test');
    assert.equal(ok.json.audit.findings[0].card_id, 'c20');
    assert.equal(ok.json.audit.coverage.cards_total, 30);
    const req = fake.seen.at(-1);
    assert.equal(req.url, '/v1/chat/completions');
    assert.equal(req.auth, 'Bearer ' + KEY);
    assert.equal(req.body.model, 'modele-test');
    assert.ok(req.body.messages[1].content.includes('Lambert entra dans la cuisine'));

    for (const mode of ['malformed', 'notjson', 'slow']) {
      fake.set(mode);
      const t0 = Date.now();
      const bad = await call(p, 'POST', '/ai/audit/' + id, { token: who.token, body: {} });
      assert.equal(bad.status, 502, mode + ': ' + bad.text);
      assert.equal(bad.json.code, 'ai_failed');
      assert.match(bad.json.notif_id, /^n_/);
      assert.ok(Date.now() - t0 < 3900, mode + ' is bounded by the timeout');
      const kept = await call(p, 'GET', '/ai/audit/' + id, { token: who.token });
      assert.deepEqual(kept.json.audit, ok.json.audit, mode + ': the earlier result stays, no half-result');
    }
    const bell = await call(p, 'GET', '/follows/notifs', { token: who.token });
    assert.deepEqual(bell.json.notifs.map((n) => n.type), ['audit_failed', 'audit_failed', 'audit_failed', 'audit_done']);
    // The key is in no answer and no log line.
    for (const r of [st, ok]) assert.ok(!r.text.includes(KEY));
    assert.ok(!p.log.includes(KEY), 'the key is never logged');
  } finally {
    await stopService(p);
    fake.server.closeAllConnections();
    fake.server.close();
  }
});

test('a run raises its notification on the owner\'s event stream', async () => {
  const id = await project(svc, owner, NOVEL);
  const stream = await openStream(svc, owner);
  try {
    const r = await call(svc, 'POST', '/ai/threads/' + id, { token: owner.token, body: {} });
    assert.equal(r.status, 200);
    await stream.next((e) => e.kind === 'audit_done' && e.project_id === id, 3000);
  } finally {
    stream.close();
  }
  const events = stream.frames.filter((f) => f.startsWith('data: ')).map((f) => JSON.parse(f.slice(6)));
  assert.deepEqual(events.filter((e) => e.project_id === id), [{ type: 'notif', kind: 'audit_done', project_id: id }]);
});
