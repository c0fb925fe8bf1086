// Pushes that arrive together queue for the store's write lock and may be
// committed together: each is answered only once stored, none is applied
// over another's base or lost, and one refused in their midst takes back
// its own changes only.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { startService, stopService, call, signUp, signIn } from './harness.mjs';

let svc, owner;
before(async () => {
  svc = await startService();
  owner = await signUp(svc);
});
after(() => stopService(svc));

const card = (id, full = '<p>' + id + '</p>') =>
  ({ id: 'c_' + id, p: 'I', t: id, r: '', s: '[ÉCRIT]', x: '', full, hist: [], notes: [], shared: false });

async function open(who, id) {
  const page = randomUUID();
  const r = await call(svc, 'GET', '/projects/' + id, { token: who.token, headers: { 'X-Vellora-Page': page } });
  assert.equal(r.status, 200, r.text);
  return { who, page, doc: r.json.project };
}
const push = (p, id, body) =>
  call(svc, 'PUT', '/projects/' + id, { token: p.who.token, headers: { 'X-Vellora-Page': p.page }, ...body });

test('pushes sent at once are all stored, each on the one before, and a refused one takes back only its own', async () => {
  const N = 16;
  const made = await call(svc, 'POST', '/projects', {
    token: owner.token,
    body: { nom: 'Ensemble', type: 'roman', json_data: [card('x'), ...Array.from({ length: N }, (_, i) => card(String(i)))] },
  });
  assert.equal(made.status, 200, made.text);
  const id = made.json.project.id;
  const other = await call(svc, 'POST', '/projects', { token: owner.token, body: { nom: 'À côté', json_data: [card('y')] } });
  assert.equal(other.status, 200, other.text);
  const sessions = await Promise.all(Array.from({ length: 4 }, () => signIn(svc, owner)));
  const pages = await Promise.all(Array.from({ length: N }, (_, i) => open(sessions[i % sessions.length], id)));
  const spoiler = await open(owner, id);
  const beside = await open(sessions[0], other.json.project.id);
  const rev0 = spoiler.doc.rev;

  // The refused push changes card x first, then holds a card that is not JSON.
  const cards = spoiler.doc.json_data.map((c) => (c.id === 'c_x' ? { ...c, full: '<p>jamais gardé</p>' } : c));
  const spoilt = '{"json_data":[' + cards.map((c) => JSON.stringify(c)).join(',') + ',{"id":"c_bad","t":tru}]}';

  const answers = await Promise.all([
    ...pages.map((p, i) => push(p, id, {
      body: { delta: 1, base: p.doc.rev, changes: { json_data: { put: [{ ...card(String(i), `<p>page ${i}</p>`), _was: { full: `<p>${i}</p>` } }] } } },
    })),
    push(spoiler, id, { raw: spoilt }),
    push(beside, other.json.project.id, {
      body: { delta: 1, changes: { json_data: { put: [{ ...card('y', '<p>à côté</p>'), _was: { full: '<p>y</p>' } }] } } },
    }),
  ]);
  const refused = answers[N], aside = answers[N + 1];
  assert.equal(refused.status, 400, refused.text);
  assert.equal(refused.json.code, 'bad_json');
  assert.equal(aside.status, 200, aside.text);
  for (const a of answers.slice(0, N)) {
    assert.equal(a.status, 200, a.text);
    assert.deepEqual(a.json.conflicts, []);
  }
  // One revision each: no push was applied over the same base as another.
  assert.deepEqual(answers.slice(0, N).map((a) => a.json.rev).sort((a, b) => a - b),
    Array.from({ length: N }, (_, i) => rev0 + 1 + i));

  const stored = (await open(owner, id)).doc;
  assert.equal(stored.rev, rev0 + N);
  const full = Object.fromEntries(stored.json_data.map((c) => [c.id, c.full]));
  assert.deepEqual(full, {
    c_x: '<p>x</p>',
    ...Object.fromEntries(Array.from({ length: N }, (_, i) => ['c_' + i, `<p>page ${i}</p>`])),
  });
  const besides = (await open(owner, other.json.project.id)).doc;
  assert.equal(besides.json_data[0].full, '<p>à côté</p>');
});

// Each whole push reads the stored project before it queues for the write
// lock; what it read is stale once another push lands meanwhile. Each must
// still be merged on the one before it: the later ones find the card changed
// since their copy and keep the earlier texts as conflict copies, none lost.
test('whole pushes of one card sent at once from many pages each meet the one before: every text is kept', async () => {
  const N = 12;
  const made = await call(svc, 'POST', '/projects', {
    token: owner.token,
    body: { nom: 'Même carte', type: 'roman', json_data: [card('a'), card('c'), card('z')] },
  });
  assert.equal(made.status, 200, made.text);
  const id = made.json.project.id;
  const sessions = await Promise.all(Array.from({ length: 4 }, () => signIn(svc, owner)));
  const pages = await Promise.all(Array.from({ length: N }, (_, i) => open(sessions[i % sessions.length], id)));
  const rev0 = pages[0].doc.rev;
  const texts = pages.map((_, i) => `<p>page ${i}</p>`);
  const answers = await Promise.all(pages.map((p, i) => push(p, id, {
    body: { json_data: p.doc.json_data.map((c) => (c.id === 'c_c' ? { ...c, full: texts[i] } : c)) },
  })));
  for (const a of answers) assert.equal(a.status, 200, a.text);
  assert.deepEqual(answers.map((a) => a.json.rev).sort((a, b) => a - b), Array.from({ length: N }, (_, i) => rev0 + 1 + i));
  assert.equal(answers.filter((a) => a.json.conflicts.length === 0).length, 1, 'only the first found the card as its copy held it');

  const c = (await open(owner, id)).doc.json_data.find((k) => k.id === 'c_c');
  assert.deepEqual([c.full, ...c.hist.map((v) => v.full)].sort(), [...texts].sort());
  assert.ok(c.hist.every((v) => v.conflict && v.conflict.by === owner.email));
});
