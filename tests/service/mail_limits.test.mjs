// What one account can make the service mail to others: daily limits on
// learners added, messages to a cohort and invitations (lower on the
// account's first day), and a learner's agreement before a cohort holds
// an account, the trainer never told which addresses had one.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startService, stopService, call, signUp, freshEmail, mails, linkToken, sql } from './harness.mjs';

let svc, admin;
before(async () => {
  const email = freshEmail('admin');
  svc = await startService({ admin: email });
  admin = await signUp(svc, email);
});
after(() => stopService(svc));

const ok = (r) => { assert.equal(r.status, 200, r.text); return r.json; };
const publisher = () => signUp(svc, undefined, 'correct horse',
  { account_type: 'editor', agreement: { name: 'Maison Plume', version: 'v1' } });
// An account past its first day.
const aged = (who) => sql(svc, `UPDATE users SET created_at = '2020-01-01T00:00:00.000Z' WHERE id = '${who.id}'`);
const cohort = async (who) => ok(await call(svc, 'POST', '/sessions', { token: who.token, body: { name: 'Atelier ' + Math.random().toString(36).slice(2, 8) } })).session;
const add = (who, co, emails) => call(svc, 'POST', `/sessions/${co.id}/members`, { token: who.token, body: { emails } });
const addresses = (n, tag = 'learner') => Array.from({ length: n }, () => freshEmail(tag));
const cohortMails = () => mails(svc).filter((m) => m.file.endsWith('-cohort.eml')).length;

// A learner signs in by the cohort's mailed link.
async function signsIn(email) {
  const r = ok(await call(svc, 'POST', '/auth/verify', { body: { token: linkToken(svc, email, 'token') } }));
  return { email, token: r.token, id: r.user.id };
}

function refusedFor(r, error, detail) {
  assert.equal(r.status, 429, r.text);
  assert.equal(r.json.code, 'rate_limited');
  assert.equal(r.json.error, error);
  assert.match(r.json.detail, detail);
  assert.ok(Number(r.headers.get('retry-after')) >= 1);
}

test('learners added: a first day\'s 20, then 200 a day, refused whole and each account on its own', async () => {
  const fresh = await publisher();
  const co = await cohort(fresh);
  assert.equal(ok(await add(fresh, co, addresses(15))).added.length, 15);
  const before = cohortMails();
  const over = addresses(6, 'over');
  refusedFor(await add(fresh, co, over), 'limite atteinte : 20 ajouts d\'élèves le premier jour d\'un compte',
    /200 ajouts d'élèves par 24 h .*déjà 15.*6 de plus/);
  assert.equal(cohortMails(), before, 'nothing mailed');
  assert.equal(sql(svc, `SELECT COUNT(*) FROM users WHERE email LIKE 'over.%'`), '0', 'no account made');
  assert.equal(ok(await add(fresh, co, over.slice(0, 5))).added.length, 5, 'what fits passes');
  // Addresses already in the cohort cost nothing.
  assert.deepEqual(ok(await add(fresh, co, over.slice(0, 2))).already, over.slice(0, 2));

  const other = await publisher();
  assert.equal(ok(await add(other, await cohort(other), addresses(20))).added.length, 20, 'another account\'s own limit');

  const older = await publisher();
  aged(older);
  const big = await cohort(older);
  assert.equal(ok(await add(older, big, addresses(150))).added.length, 150);
  refusedFor(await add(older, big, addresses(51)), 'limite atteinte : 200 ajouts d\'élèves par jour', /déjà 150/);
  assert.equal(ok(await add(older, big, addresses(50))).added.length, 50);
});

test('messages to a cohort and invitations with their re-sends and reminders are limited per day', async () => {
  const trainer = await publisher();
  const co = await cohort(trainer);
  const [email] = addresses(1);
  ok(await add(trainer, co, [email]));
  const learner = await signsIn(email);
  ok(await call(svc, 'POST', `/cohort-invitations/${co.id}/accept`, { token: learner.token }));
  for (let i = 0; i < 2; i++)
    assert.equal(ok(await call(svc, 'POST', `/sessions/${co.id}/broadcast`, { token: trainer.token, body: { message: 'Bonjour ' + i } })).sent, 1);
  refusedFor(await call(svc, 'POST', `/sessions/${co.id}/broadcast`, { token: trainer.token, body: { message: 'Encore' } }),
    'limite atteinte : 2 messages à une cohorte le premier jour d\'un compte', /10 messages à une cohorte par 24 h/);

  const owner = await signUp(svc);
  const project = ok(await call(svc, 'POST', '/projects', { token: owner.token, body: { nom: 'Roman' } })).project;
  const invite = () => call(svc, 'POST', `/projects/${project.id}/invites`, { token: owner.token, body: { email: 'cible@example.test' } });
  for (let i = 0; i < 10; i++) ok(await invite());
  refusedFor(await invite(), 'limite atteinte : 10 invitations et relances le premier jour d\'un compte', /100 invitations et relances par 24 h/);
  assert.equal(mails(svc).filter((m) => m.to === 'cible@example.test').length, 10, 'the eleventh was never mailed');

  // A reminder is an invitation again.
  const pending = addresses(1)[0];
  ok(await add(trainer, co, [pending]));
  const uid = sql(svc, `SELECT id FROM users WHERE email = '${pending}'`);
  for (let i = 0; i < 3; i++) ok(await call(svc, 'POST', `/sessions/${co.id}/members/${uid}/relance`, { token: trainer.token, body: {} }));
  sql(svc, `UPDATE mail_quota SET n = 10 WHERE user_id = '${trainer.id}' AND kind = 'invites'`);
  refusedFor(await call(svc, 'POST', `/sessions/${co.id}/members/${uid}/relance`, { token: trainer.token, body: {} }),
    'limite atteinte : 10 invitations et relances le premier jour d\'un compte', /déjà/);
});

test('an address with an account and one without wait alike for the learner\'s agreement; only then does the project appear', async () => {
  const trainer = await publisher();
  const co = await cohort(trainer);
  const writer = await signUp(svc);
  const newcomer = freshEmail('newcomer');
  ok(await add(trainer, co, [writer.email, newcomer]));

  const seen = ok(await call(svc, 'GET', `/sessions/${co.id}`, { token: trainer.token })).members;
  assert.deepEqual(seen.map((m) => [m.status, m.project_id, m.progress.cartouches]), [['pending', '', 0], ['pending', '', 0]]);
  for (const m of seen) assert.ok(!('has_password' in m));
  // The same mail either way.
  const [a, b] = [writer.email, newcomer].map((to) => mails(svc).find((m) => m.to === to && m.file.endsWith('-cohort.eml')));
  assert.equal(a.subject, b.subject);
  assert.equal(a.body.replace(/token=[0-9a-f]+/, ''), b.body.replace(/token=[0-9a-f]+/, ''));

  // Nothing is shared with the cohort yet, and the cohort's messages do not reach the learner.
  assert.deepEqual(ok(await call(svc, 'GET', '/projects', { token: writer.token })).projects, []);
  assert.equal(ok(await call(svc, 'POST', `/sessions/${co.id}/broadcast`, { token: trainer.token, body: { message: 'Salut' } })).sent, 0);
  const asked = ok(await call(svc, 'GET', '/cohort-invitations', { token: writer.token })).invitations;
  assert.deepEqual(asked.map((i) => [i.cohort_id, i.name, i.trainer_email]), [[co.id, co.name, trainer.email]]);
  const bell = ok(await call(svc, 'GET', '/follows/notifs', { token: writer.token })).notifs;
  assert.deepEqual(bell.map((n) => [n.type, n.card_id, n.from_email, n.text]), [['cohort_invite', co.id, trainer.email, co.name]]);

  // Nobody else answers for the learner.
  const stranger = await signUp(svc);
  assert.equal((await call(svc, 'POST', `/cohort-invitations/${co.id}/accept`, { token: stranger.token })).status, 404);

  const yes = ok(await call(svc, 'POST', `/cohort-invitations/${co.id}/accept`, { token: writer.token }));
  const list = ok(await call(svc, 'GET', '/projects', { token: writer.token })).projects;
  assert.deepEqual(list.map((p) => [p.id, p.role, p.nom]), [[yes.project_id, 'owner', co.name]]);
  assert.equal(ok(await call(svc, 'POST', `/cohort-invitations/${co.id}/accept`, { token: writer.token })).project_id, yes.project_id,
    'agreeing twice makes one project');
  assert.deepEqual(ok(await call(svc, 'GET', '/follows/notifs', { token: writer.token })).notifs, []);
  assert.deepEqual(ok(await call(svc, 'GET', '/cohort-invitations', { token: writer.token })).invitations, []);

  // The newcomer signs in by the link and declines: the place goes, no project is made.
  const learner = await signsIn(newcomer);
  ok(await call(svc, 'POST', `/cohort-invitations/${co.id}/decline`, { token: learner.token }));
  assert.deepEqual(ok(await call(svc, 'GET', '/projects', { token: learner.token })).projects, []);
  const after = ok(await call(svc, 'GET', `/sessions/${co.id}`, { token: trainer.token })).members;
  assert.deepEqual(after.map((m) => [m.email, m.status, m.project_id]), [[writer.email, 'active', yes.project_id]]);
  assert.equal(ok(await call(svc, 'POST', `/sessions/${co.id}/broadcast`, { token: trainer.token, body: { message: 'Salut' } })).sent, 1);
  assert.equal((await call(svc, 'POST', `/cohort-invitations/${co.id}/decline`, { token: learner.token })).status, 404);
});

test('an expired cohort can no longer be joined', async () => {
  const trainer = await publisher();
  const co = await cohort(trainer);
  const [email] = addresses(1);
  ok(await add(trainer, co, [email]));
  const learner = await signsIn(email);
  ok(await call(svc, 'POST', `/sessions/${co.id}/expire`, { token: admin.token, body: {} }));
  assert.equal((await call(svc, 'POST', `/cohort-invitations/${co.id}/accept`, { token: learner.token })).status, 404);
  assert.deepEqual(ok(await call(svc, 'GET', '/cohort-invitations', { token: learner.token })).invitations, []);
  assert.deepEqual(ok(await call(svc, 'GET', '/projects', { token: learner.token })).projects, []);
});
