// Trainers' cohorts over real HTTP: who may do what, learners added by
// address (accounts, projects and sign-in mails), progress from the
// learners' cards, notes, messages to the cohort, expiry and deletion.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { startService, stopService, call, signUp, signIn, freshEmail, mails, linkToken, sql, agreementOf } from './harness.mjs';

let svc, admin, trainer, trainer2, author;
// Every answer body seen, to check that none ever carries a sign-in token.
const answers = [];
const publisher = async (s) => signUp(s, undefined, 'correct horse',
  { account_type: 'editor', agreement: await agreementOf(s, 'Maison Plume') });

before(async () => {
  const email = freshEmail('admin');
  // The daily mail limits have their own tests; these add hundreds of learners.
  svc = await startService({ admin: email, args: ['--cohort-adds-first-day', '5000', '--invites-first-day', '5000',
    '--broadcasts-first-day', '5000'] });
  admin = await signUp(svc, email);
  [trainer, trainer2, author] = await Promise.all([publisher(svc), publisher(svc), signUp(svc)]);
});
after(() => stopService(svc));

async function as(who, method, path, body) {
  const r = await call(svc, method, path, { token: who?.token, body });
  answers.push(r.text);
  return r;
}
const ok = (r) => { assert.equal(r.status, 200, r.text); return r.json; };
const quote = (s) => "'" + String(s).replace(/[^A-Za-z0-9_.@-]/g, '') + "'";

async function cohort(who = trainer, name = 'Atelier ' + Math.random().toString(36).slice(2, 8)) {
  return ok(await as(who, 'POST', '/sessions', { name, organisme: 'Les Ateliers', date_fin: '2027-06-30' })).session;
}
const detail = async (id, who = trainer) => ok(await as(who, 'GET', '/sessions/' + id));
const memberOf = async (id, email, who = trainer) => (await detail(id, who)).members.find((m) => m.email === email);
const mailsTo = (email, kind = 'cohort') => mails(svc).filter((m) => m.to === email && m.file.endsWith(`-${kind}.eml`));

// The learner agrees to every cohort that asked for the account.
async function acceptAll(student) {
  const { invitations } = ok(await call(svc, 'GET', '/cohort-invitations', { token: student.token }));
  for (const i of invitations)
    ok(await call(svc, 'POST', `/cohort-invitations/${i.cohort_id}/accept`, { token: student.token }));
}

// A learner signs in by the link of the last mail they got, and agrees.
async function learnerSignsIn(email) {
  const token = linkToken(svc, email, 'token');
  assert.ok(token, 'a sign-in link was mailed to ' + email);
  const r = ok(await call(svc, 'POST', '/auth/verify', { body: { token } }));
  const student = { email, token: r.token, id: r.user.id };
  await acceptAll(student);
  return student;
}

test('every cohort route: authors 403, another trainer 404, administrators allowed, expiry for administrators only', async () => {
  const co = await cohort();
  const learner = freshEmail('learner');
  ok(await as(trainer, 'POST', `/sessions/${co.id}/members`, { emails: [learner], lang: 'fr' }));
  const card = { id: 'c1', t: 'Un', s: '[ÉCRIT]', full: 'texte' };
  const student = await learnerSignsIn(learner);
  const m = await memberOf(co.id, learner);
  ok(await call(svc, 'PUT', '/projects/' + m.project_id, { token: student.token, body: { json_data: [card] } }));

  const routes = [
    ['GET', `/sessions/${co.id}`],
    ['POST', `/sessions/${co.id}/members`, { emails: [freshEmail('x')] }],
    ['POST', `/sessions/${co.id}/members/${m.user_id}/relance`, { lang: 'fr' }],
    ['POST', `/sessions/${co.id}/broadcast`, { subject: '', message: 'Bonjour' }],
    ['GET', `/sessions/${co.id}/projects/${m.project_id}`],
    ['POST', `/sessions/${co.id}/projects/${m.project_id}/notes`, { card_id: 'c1', note: 'Bien' }],
    ['DELETE', `/sessions/${co.id}/members/${m.user_id}`],
    ['POST', `/sessions/${co.id}/expire`, {}],
    ['DELETE', `/sessions/${co.id}`],
  ];
  const before = mails(svc).length;
  for (const [method, path, body] of [['GET', '/sessions'], ['POST', '/sessions', { name: 'N' }], ...routes]) {
    assert.equal((await as(author, method, path, body)).status, 403, `author ${method} ${path}`);
    assert.equal((await as(student, method, path, body)).status, 403, `learner ${method} ${path}`);
    assert.equal((await call(svc, method, path, { body })).status, 401, `anonymous ${method} ${path}`);
  }
  for (const [method, path, body] of routes) {
    const r = await as(trainer2, method, path, body);
    assert.equal(r.status, 404, `other trainer ${method} ${path}: ${r.text}`);
    assert.equal(r.json.code, 'not_found');
  }
  // Nothing was done by any refused call.
  assert.equal(mails(svc).length, before);
  assert.equal((await detail(co.id)).members.length, 1);
  assert.equal(ok(await as(trainer2, 'GET', '/sessions')).sessions.find((s) => s.id === co.id), undefined);
  assert.equal((await as(trainer, 'GET', '/sessions/co_nope')).status, 404);

  // The trainer may do all but the expiry; the administrator sees every cohort.
  const refused = await as(trainer, 'POST', `/sessions/${co.id}/expire`, {});
  assert.equal(refused.status, 403);
  assert.equal(refused.json.code, 'not_admin');
  const listed = ok(await as(admin, 'GET', '/sessions')).sessions.find((s) => s.id === co.id);
  assert.deepEqual([listed.name, listed.organisme, listed.date_fin, listed.kind, listed.statut, listed.trainer_email, listed.counts.actifs],
    [co.name, 'Les Ateliers', '2027-06-30', 'cohort', 'active', trainer.email, 1]);
  assert.equal(ok(await as(admin, 'GET', `/sessions/${co.id}/projects/${m.project_id}`)).project.json_data[0].id, 'c1');
  ok(await as(admin, 'POST', `/sessions/${co.id}/projects/${m.project_id}/notes`, { card_id: 'c1', note: 'Vu' }));
  ok(await as(admin, 'POST', `/sessions/${co.id}/expire`, {}));
  ok(await as(admin, 'DELETE', `/sessions/${co.id}`));
  assert.equal((await as(trainer, 'GET', `/sessions/${co.id}`)).status, 404);
});

test('creation checks its fields, and a double press makes one cohort', async () => {
  const cases = [
    [{ name: '   ' }, 'missing_field'],
    [{ name: 'x'.repeat(201) }, 'too_long'],
    [{ name: 'A', organisme: 'o'.repeat(201) }, 'too_long'],
    [{ name: 'A', date_fin: '2027-02-30' }, 'bad_date'],
    [{ name: 'A', date_fin: '30/06/2027' }, 'bad_date'],
    [{ name: 42 }, 'bad_type'],
  ];
  for (const [body, code] of cases) {
    const r = await as(trainer, 'POST', '/sessions', body);
    assert.equal(r.status, 400, JSON.stringify(body));
    assert.equal(r.json.code, code, JSON.stringify(body));
  }
  const name = 'Double ' + Date.now();
  const [a, b] = await Promise.all([1, 2].map(() => as(trainer, 'POST', '/sessions', { name, organisme: '', date_fin: '' })));
  assert.equal(ok(a).session.id, ok(b).session.id);
  const mine = ok(await as(trainer, 'GET', '/sessions')).sessions.filter((s) => s.name === name);
  assert.equal(mine.length, 1);
  assert.deepEqual([mine[0].date_fin, mine[0].organisme, mine[0].counts.actifs], ['', '', 0]);
  // A leap day is a date.
  ok(await as(trainer, 'POST', '/sessions', { name: 'Bissextile', date_fin: '2028-02-29' }));
});

test('addresses are checked, de-duplicated across requests and capped; existing accounts keep their type and password', async () => {
  const co = await cohort();
  const a = freshEmail('Learner'), b = freshEmail('learner');
  const first = ok(await as(trainer, 'POST', `/sessions/${co.id}/members`, {
    emails: [a, '  ' + a.toUpperCase() + ' ', 'pas-une-adresse', b, 'x@y', '', 'deux@@x.fr'], lang: 'fr' }));
  assert.deepEqual(first.added, [a.toLowerCase(), b]);
  assert.deepEqual(first.duplicates, [a.toLowerCase()]);
  assert.deepEqual(first.invalid, ['pas-une-adresse', 'x@y', 'deux@@x.fr']);
  assert.deepEqual(first.already, []);
  assert.equal(mailsTo(a.toLowerCase()).length, 1);
  assert.equal(mailsTo(b).length, 1);

  // Again, and a double press: no new member, no new mail.
  const c = freshEmail('learner');
  const again = await Promise.all([1, 2].map(() => as(trainer, 'POST', `/sessions/${co.id}/members`, { emails: [b, c] })));
  const merged = again.map(ok);
  assert.deepEqual(merged.flatMap((x) => x.added), [c]);
  assert.deepEqual(merged.flatMap((x) => x.already).sort(), [b, b, c].sort());
  assert.equal(mailsTo(b).length, 1);
  assert.equal(mailsTo(c).length, 1);
  const d = await detail(co.id);
  assert.deepEqual(d.members.map((m) => m.email).sort(), [a.toLowerCase(), b, c].sort());
  assert.equal(d.session.counts.actifs, 3);
  assert.equal(sql(svc, `SELECT COUNT(*) FROM users WHERE email = ${quote(b)}`), '1');

  // Refused whole: too many, none valid, none at all, not a list.
  const many = Array.from({ length: 201 }, (_, i) => `many${i}.${process.pid}@example.test`);
  const refusals = [
    [{ emails: many }, 'too_many'],
    [{ emails: ['nope', 'a b@c.d'] }, 'bad_email'],
    [{ emails: [' ', ''] }, 'missing_field'],
    [{ emails: [] }, 'missing_field'],
    [{ emails: 'a@b.fr' }, 'bad_type'],
    [{ emails: [{ email: 'a@b.fr' }] }, 'bad_type'],
    [{}, 'bad_type'],
  ];
  for (const [body, code] of refusals) {
    const r = await as(trainer, 'POST', `/sessions/${co.id}/members`, body);
    assert.equal(r.status, 400, JSON.stringify(body).slice(0, 80));
    assert.equal(r.json.code, code);
  }
  assert.equal((await detail(co.id)).members.length, 3);
  assert.equal(sql(svc, `SELECT COUNT(*) FROM users WHERE email LIKE 'many%'`), '0');
  // Exactly the cap passes.
  const cap = ok(await as(trainer, 'POST', `/sessions/${co.id}/members`, { emails: many.slice(0, 200) }));
  assert.equal(cap.added.length, 200);

  // A publisher and an author with passwords, added as learners, stay as they were.
  const co2 = await cohort();
  const writer = await signUp(svc);
  ok(await as(trainer, 'POST', `/sessions/${co2.id}/members`, { emails: [trainer2.email, writer.email] }));
  assert.equal(sql(svc, `SELECT account_type FROM users WHERE id = ${quote(trainer2.id)}`), 'editor');
  const members = (await detail(co2.id)).members;
  assert.deepEqual(members.map((m) => [m.status, m.project_id]), [['pending', ''], ['pending', '']],
    'an account that existed waits for its agreement like a new one');
  assert.ok(members.every((m) => !('has_password' in m)), 'the trainer never learns who had a password');
  await signIn(svc, trainer2);
  await signIn(svc, writer);
  assert.equal((await memberOf(co.id, c)).status, 'pending');

  // An address that just asked for many sign-in links is added, its mail held back and said so.
  const busy = await signUp(svc);
  for (let i = 0; i < 5; i++) assert.equal((await call(svc, 'POST', '/auth/magic', { body: { email: busy.email } })).status, 200);
  const held = ok(await as(trainer, 'POST', `/sessions/${co2.id}/members`, { emails: [busy.email] }));
  assert.deepEqual([held.added, held.unsent], [[busy.email], [busy.email]]);
  assert.equal(mailsTo(busy.email).length, 0);
  assert.equal((await memberOf(co2.id, busy.email)).status, 'pending');
});

test('the sign-in mail is in the outbox only; the learner signs in by it, finds the cohort project and writes in it', async () => {
  const co = await cohort(trainer, 'Roman\r\nBcc: evil@example.test');
  const email = freshEmail('student');
  const added = await as(trainer, 'POST', `/sessions/${co.id}/members`, { emails: [email], lang: 'en' });
  ok(added);
  const [mail] = mailsTo(email);
  assert.ok(mail, 'a mail in the outbox');
  assert.equal(mail.mode, 0o600);
  assert.match(mail.subject, /^Your Vellora course: Roman\s+Bcc: evil@example\.test$/);
  assert.ok(!/^Bcc:/m.test(mail.body.split('\n\n')[0]) && !mails(svc).some((m) => m.to === 'evil@example.test'));
  assert.match(mail.body, /sign in/);
  const token = linkToken(svc, email, 'token');
  assert.match(token, /^[0-9a-f]{64}$/);

  // Relance: another mail, another link.
  ok(await as(trainer, 'POST', `/sessions/${co.id}/members/${(await memberOf(co.id, email)).user_id}/relance`, { lang: 'fr' }));
  assert.equal(mailsTo(email).length, 2);
  assert.match(mailsTo(email)[1].subject, /^Ta formation Vellora : /);

  const student = await learnerSignsIn(email);
  const projects = ok(await call(svc, 'GET', '/projects', { token: student.token })).projects;
  const m = await memberOf(co.id, email);
  assert.deepEqual(projects.map((p) => [p.id, p.role, p.owner_id]), [[m.project_id, 'owner', student.id]]);
  assert.equal(projects[0].nom, co.name);
  ok(await call(svc, 'PUT', '/projects/' + m.project_id, {
    token: student.token, body: { json_data: [{ id: 'k1', t: 'Début', s: '[ESQUISSÉ]', full: '<p>Il était</p>' }] } }));
  const opened = ok(await call(svc, 'GET', '/projects/' + m.project_id, { token: student.token })).project;
  assert.equal(opened.json_data[0].t, 'Début');
  // Each link serves once: the reminder's is spent, the first one still good once.
  assert.equal((await call(svc, 'POST', '/auth/verify', { body: { token: linkToken(svc, email, 'token') } })).status, 400);
  const first = mailsTo(email)[0].body.match(/[?&]token=([0-9a-f]{64})/)[1];
  assert.equal(first, token);
  assert.ok(ok(await call(svc, 'POST', '/auth/verify', { body: { token: first } })).token);
  assert.equal((await call(svc, 'POST', '/auth/verify', { body: { token: first } })).status, 400);

  // The learner sets a first password without a current one, then signs in with it.
  ok(await call(svc, 'POST', '/auth/password', { token: student.token, body: { newPassword: 'mon beau mot' } }));
  assert.equal((await memberOf(co.id, email)).status, 'active');
  await signIn(svc, { email, password: 'mon beau mot' });
  // From then on the current password is asked again.
  assert.equal((await call(svc, 'POST', '/auth/password', { token: student.token, body: { newPassword: 'un autre mot' } })).status, 403);
  // Without a password, sign-in by password never succeeds.
  const other = freshEmail('nopass');
  ok(await as(trainer, 'POST', `/sessions/${co.id}/members`, { emails: [other] }));
  for (const password of ['', 'anything at all'])
    assert.equal((await call(svc, 'POST', '/auth/login', { body: { email: other, password } })).status, 401);

  // No answer of this file so far carried a mailed token, nor did the log.
  const tokens = mails(svc).flatMap((x) => x.body.match(/[0-9a-f]{64}/g) || []);
  assert.ok(tokens.length >= 4);
  for (const t of tokens) {
    assert.ok(!answers.some((a) => a.includes(t)), 'a token in an answer');
    assert.ok(!svc.log.includes(t), 'a token in the log');
  }
  assert.ok(!answers.some((a) => /dev_link|[?&]token=/.test(a)));
});

test('reminders are refused past the flood guard; removal keeps the account and its project', async () => {
  const co = await cohort();
  const email = freshEmail('relance');
  ok(await as(trainer, 'POST', `/sessions/${co.id}/members`, { emails: [email] }));
  let m = await memberOf(co.id, email);
  for (let i = 0; i < 4; i++) ok(await as(trainer, 'POST', `/sessions/${co.id}/members/${m.user_id}/relance`, { lang: 'fr' }));
  const flood = await as(trainer, 'POST', `/sessions/${co.id}/members/${m.user_id}/relance`, { lang: 'fr' });
  assert.equal(flood.status, 429);
  assert.equal(mailsTo(email).length, 5);
  assert.equal((await as(trainer, 'POST', `/sessions/${co.id}/members/u_nope/relance`, {})).status, 404);

  const student = await learnerSignsIn(email);
  m = await memberOf(co.id, email);
  ok(await as(trainer, 'DELETE', `/sessions/${co.id}/members/${m.user_id}`));
  assert.equal((await as(trainer, 'DELETE', `/sessions/${co.id}/members/${m.user_id}`)).status, 404);
  const d = await detail(co.id);
  assert.deepEqual([d.members.length, d.session.counts.actifs], [0, 0]);
  // The removed learner's project is no longer the trainer's to read; the learner keeps it.
  assert.equal((await as(trainer, 'GET', `/sessions/${co.id}/projects/${m.project_id}`)).status, 404);
  const mine = ok(await call(svc, 'GET', '/projects', { token: student.token })).projects;
  assert.deepEqual(mine.map((p) => p.id), [m.project_id]);
});

test('progress follows the card statuses of the learner pushes', async () => {
  const co = await cohort();
  const email = freshEmail('prog');
  ok(await as(trainer, 'POST', `/sessions/${co.id}/members`, { emails: [email] }));
  let m = await memberOf(co.id, email);
  assert.deepEqual(m.progress, { cells: [], byStatus: { ecrit: 0, esq: 0, dev: 0, add: 0 }, cartouches: 0 });
  const student = await learnerSignsIn(email);
  m = await memberOf(co.id, email);
  const statuses = ['[ÉCRIT]', '[ESQUISSÉ]', '[À DÉVELOPPER]', '[À AJOUTER]', '[ÉCRIT]', 'autre', undefined];
  const cards = statuses.map((s, i) => ({ id: 'c' + i, t: 'Carte ' + i, ...(s === undefined ? {} : { s }) }));
  ok(await call(svc, 'PUT', '/projects/' + m.project_id, { token: student.token, body: { json_data: cards } }));
  m = await memberOf(co.id, email);
  assert.deepEqual(m.progress, {
    cells: ['ecrit', 'esq', 'dev', 'add', 'ecrit', 'dev', 'dev'],
    byStatus: { ecrit: 2, esq: 1, dev: 3, add: 1 },
    cartouches: 7,
  });
  // A later push that rewrites a status is seen at the next read.
  cards[1].s = '[ÉCRIT]';
  ok(await call(svc, 'PUT', '/projects/' + m.project_id, { token: student.token, body: { json_data: cards.slice(0, 2) } }));
  m = await memberOf(co.id, email);
  assert.deepEqual([m.progress.cells, m.progress.byStatus.ecrit, m.progress.cartouches], [['ecrit', 'ecrit'], 2, 2]);
});

test('a learner project is read and annotated only through a cohort that holds its learner', async () => {
  const coA = await cohort(), coB = await cohort();
  const inA = freshEmail('a'), inB = freshEmail('b');
  ok(await as(trainer, 'POST', `/sessions/${coA.id}/members`, { emails: [inA] }));
  ok(await as(trainer, 'POST', `/sessions/${coB.id}/members`, { emails: [inB] }));
  const student = await learnerSignsIn(inA);
  await learnerSignsIn(inB);
  const mA = await memberOf(coA.id, inA), mB = await memberOf(coB.id, inB);
  ok(await call(svc, 'PUT', '/projects/' + mA.project_id, {
    token: student.token, body: { json_data: [{ id: 'c1', t: 'Un', s: '[ÉCRIT]', full: '<p>Texte</p>' }, { id: 'c2', t: 'Deux' }] } }));
  const own = ok(await call(svc, 'POST', '/projects', { token: author.token, body: { nom: 'À moi', json_data: [{ id: 'c1' }] } })).project.id;

  const read = ok(await as(trainer, 'GET', `/sessions/${coA.id}/projects/${mA.project_id}`));
  assert.equal(read.project.nom, coA.name);
  assert.deepEqual(read.project.json_data.map((c) => [c.id, c.t, c.s]), [['c1', 'Un', '[ÉCRIT]'], ['c2', 'Deux', undefined]]);
  assert.deepEqual(read.notes, []);
  // Another cohort's learner, any other project, an unknown one: as if absent.
  for (const path of [`/sessions/${coA.id}/projects/${mB.project_id}`, `/sessions/${coB.id}/projects/${mA.project_id}`,
    `/sessions/${coA.id}/projects/${own}`, `/sessions/${coA.id}/projects/p_nope`]) {
    assert.equal((await as(trainer, 'GET', path)).status, 404, path);
    assert.equal((await as(trainer, 'POST', path + '/notes', { card_id: 'c1', note: 'x' })).status, 404, path);
  }
  // The same learner in another trainer's cohort: that trainer reads the project of that cohort only.
  const coOther = await cohort(trainer2);
  ok(await as(trainer2, 'POST', `/sessions/${coOther.id}/members`, { emails: [inA] }));
  await acceptAll(student);
  const mOther = await memberOf(coOther.id, inA, trainer2);
  assert.notEqual(mOther.project_id, mA.project_id);
  ok(await as(trainer2, 'GET', `/sessions/${coOther.id}/projects/${mOther.project_id}`));
  for (const path of [`/sessions/${coOther.id}/projects/${mA.project_id}`, `/sessions/${coA.id}/projects/${mA.project_id}`]) {
    assert.equal((await as(trainer2, 'GET', path)).status, 404, path);
    assert.equal((await as(trainer2, 'POST', path + '/notes', { card_id: 'c1', note: 'x' })).status, 404, path);
  }

  const notes = `/sessions/${coA.id}/projects/${mA.project_id}/notes`;
  const bad = [
    [{ card_id: 'c9', note: 'Où ?' }, 404, 'no_card'],
    [{ card_id: 'c1', note: '   ' }, 400, 'empty_note'],
    [{ card_id: 'c1', note: 'n'.repeat(4001) }, 400, 'too_long'],
    [{ note: 'sans carte' }, 400, 'missing_field'],
  ];
  for (const [body, status, code] of bad) {
    const r = await as(trainer, 'POST', notes, body);
    assert.deepEqual([r.status, r.json.code], [status, code], JSON.stringify(body).slice(0, 60));
  }
  const long = 'Très bien, continue. '.repeat(10);
  const n = ok(await as(trainer, 'POST', notes, { card_id: 'c1', note: '  <b>Bravo</b> ', lang: 'fr' })).note;
  assert.deepEqual([n.card_id, n.editor_email, n.note], ['c1', trainer.email, '<b>Bravo</b>']);
  ok(await as(trainer, 'POST', notes, { card_id: 'c2', note: long }));
  const again = ok(await as(trainer, 'GET', `/sessions/${coA.id}/projects/${mA.project_id}`));
  assert.deepEqual(again.notes.map((x) => [x.card_id, x.editor_email, x.note]),
    [['c1', trainer.email, '<b>Bravo</b>'], ['c2', trainer.email, long.trim()]]);

  // The learner's bell has both notes, the long one cut.
  const bell = ok(await call(svc, 'GET', '/follows/notifs', { token: student.token })).notifs.filter((x) => x.type === 'cohort_note');
  assert.equal(bell.length, 2);
  const byCard = Object.fromEntries(bell.map((x) => [x.card_id, x]));
  assert.deepEqual([byCard.c1.project_id, byCard.c1.from_email, byCard.c1.text], [mA.project_id, trainer.email, '<b>Bravo</b>']);
  assert.ok(byCard.c2.text.endsWith('…') && [...byCard.c2.text].length === 141);
});

test('a message reaches the bell and the mail of every learner in place, its subject kept to one header line', async () => {
  const co = await cohort();
  const [a, b, gone] = [freshEmail('bc'), freshEmail('bc'), freshEmail('bc')];
  ok(await as(trainer, 'POST', `/sessions/${co.id}/members`, { emails: [a, b, gone] }));
  const learners = await Promise.all([a, b, gone].map(learnerSignsIn));
  ok(await as(trainer, 'DELETE', `/sessions/${co.id}/members/${(await memberOf(co.id, gone)).user_id}`));

  for (const [body, code] of [[{ subject: 'Rien', message: '  ' }, 'empty_message'], [{ message: 'm'.repeat(5001) }, 'too_long'],
    [{ subject: 's'.repeat(201), message: 'ok' }, 'too_long']]) {
    const r = await as(trainer, 'POST', `/sessions/${co.id}/broadcast`, body);
    assert.deepEqual([r.status, r.json.code], [400, code]);
  }
  const sent = ok(await as(trainer, 'POST', `/sessions/${co.id}/broadcast`, {
    subject: 'Rappel\r\nBcc: evil@example.test\nX-Evil: 1', message: 'Visio jeudi 18 h.\nApportez vos textes.', lang: 'fr' }));
  assert.equal(sent.sent, 2);
  for (const [who, expected] of [[learners[0], 1], [learners[1], 1], [learners[2], 0]]) {
    const bell = ok(await call(svc, 'GET', '/follows/notifs', { token: who.token })).notifs.filter((x) => x.type === 'cohort_message');
    assert.equal(bell.length, expected, who.email);
    if (expected) {
      assert.equal(bell[0].from_email, trainer.email);
      assert.equal(bell[0].text, 'Rappel  Bcc: evil@example.test X-Evil: 1\nVisio jeudi 18 h.\nApportez vos textes.');
    }
  }
  const out = mails(svc).filter((m) => m.file.endsWith('-cohort-message.eml'));
  assert.deepEqual(out.map((m) => m.to).sort(), [a, b].sort());
  for (const m of out) {
    assert.ok(m.subject.startsWith(`[${co.name}] Rappel`));
    assert.ok(!m.subject.includes('\r') && !m.subject.includes('\n'));
    assert.match(m.body, /Visio jeudi 18 h\.\nApportez vos textes\./);
  }
  // The stored files themselves hold no injected header line.
  assert.ok(!mails(svc).some((m) => m.to === 'evil@example.test'));
  for (const m of out) {
    const head = readFileSync(svc.outbox + '/' + m.file, 'utf8').split('\n\n')[0];
    assert.ok(!/^(Bcc|X-Evil):/m.test(head), head);
  }
});

test('expiry ends the trainer reading the learners\' projects; the learners keep theirs', async () => {
  const co = await cohort();
  const email = freshEmail('exp');
  ok(await as(trainer, 'POST', `/sessions/${co.id}/members`, { emails: [email] }));
  const student = await learnerSignsIn(email);
  const m = await memberOf(co.id, email);
  ok(await call(svc, 'PUT', '/projects/' + m.project_id, { token: student.token, body: { json_data: [{ id: 'c1', s: '[ÉCRIT]' }] } }));
  ok(await as(trainer, 'GET', `/sessions/${co.id}/projects/${m.project_id}`));

  const expired = ok(await as(admin, 'POST', `/sessions/${co.id}/expire`, {})).session;
  assert.deepEqual([expired.statut, expired.counts.actifs], ['expiree', 0]);
  ok(await as(admin, 'POST', `/sessions/${co.id}/expire`, {}));
  const d = await detail(co.id);
  assert.equal(d.session.statut, 'expiree');
  assert.deepEqual([d.members[0].status, d.members[0].project_id, d.members[0].progress.cells], ['ended', '', []]);
  for (const who of [trainer, admin]) {
    for (const [method, path, body] of [
      ['GET', `/sessions/${co.id}/projects/${m.project_id}`],
      ['POST', `/sessions/${co.id}/projects/${m.project_id}/notes`, { card_id: 'c1', note: 'x' }],
      ['POST', `/sessions/${co.id}/members`, { emails: [freshEmail('late')] }],
      ['POST', `/sessions/${co.id}/members/${m.user_id}/relance`, {}],
      ['POST', `/sessions/${co.id}/broadcast`, { message: 'encore' }],
    ]) {
      const r = await as(who, method, path, body);
      assert.deepEqual([r.status, r.json.code], [403, 'cohort_expired'], `${method} ${path}`);
    }
  }
  const listed = ok(await as(trainer, 'GET', '/sessions')).sessions.find((s) => s.id === co.id);
  assert.equal(listed.statut, 'expiree');
  // The learner still reads and writes the project.
  ok(await call(svc, 'PUT', '/projects/' + m.project_id, { token: student.token, body: { json_data: [{ id: 'c1', s: '[ÉCRIT]' }, { id: 'c2' }] } }));
  assert.equal(ok(await call(svc, 'GET', '/projects/' + m.project_id, { token: student.token })).project.json_data.length, 2);

  // Deleting the cohort keeps the accounts and projects.
  ok(await as(trainer, 'DELETE', `/sessions/${co.id}`));
  assert.equal((await as(trainer, 'GET', `/sessions/${co.id}`)).status, 404);
  assert.equal(sql(svc, `SELECT COUNT(*) FROM cohort_members WHERE cohort_id = ${quote(co.id)}`), '0');
  assert.equal(ok(await call(svc, 'GET', '/projects', { token: student.token })).projects.length, 1);
});

test('deleted accounts leave no cohort rows behind; the export lists what the account holds', async () => {
  const leaving = await publisher(svc);
  const co = await cohort(leaving, 'Partante');
  const email = freshEmail('stay');
  ok(await as(leaving, 'POST', `/sessions/${co.id}/members`, { emails: [email] }));
  const student = await learnerSignsIn(email);
  const m = await memberOf(co.id, email, leaving);
  ok(await call(svc, 'PUT', '/projects/' + m.project_id, { token: student.token, body: { json_data: [{ id: 'c1' }] } }));
  ok(await as(leaving, 'POST', `/sessions/${co.id}/projects/${m.project_id}/notes`, { card_id: 'c1', note: 'Note' }));

  const exp = ok(await call(svc, 'GET', '/auth/export', { token: leaving.token }));
  assert.deepEqual(exp.cohorts.map((x) => [x.id, x.name, x.members]), [[co.id, 'Partante', 1]]);
  assert.deepEqual(exp.cohort_notes.map((x) => x.note), ['Note']);
  const lexp = ok(await call(svc, 'GET', '/auth/export', { token: student.token }));
  assert.deepEqual(lexp.cohort_memberships.map((x) => [x.cohort_id, x.trainer_email, x.project_id]), [[co.id, leaving.email, m.project_id]]);

  // A learner who deletes their account leaves the cohort.
  const co2 = await cohort();
  const quitter = freshEmail('quit');
  ok(await as(trainer, 'POST', `/sessions/${co2.id}/members`, { emails: [quitter] }));
  const q = await learnerSignsIn(quitter);
  ok(await call(svc, 'POST', '/auth/password', { token: q.token, body: { newPassword: 'au revoir tous' } }));
  assert.equal((await call(svc, 'DELETE', '/auth/account', { token: q.token, body: { password: 'au revoir tous' } })).status, 204);
  assert.deepEqual((await detail(co2.id)).members, []);

  // The trainer's deletion takes the cohort and its notes; the learner and the project stay.
  assert.equal((await call(svc, 'DELETE', '/auth/account', { token: leaving.token, body: { password: leaving.password } })).status, 204);
  for (const table of ['cohorts', 'cohort_members', 'cohort_notes'])
    assert.equal(sql(svc, `SELECT COUNT(*) FROM ${table} WHERE ${table === 'cohorts' ? 'id' : 'cohort_id'} = ${quote(co.id)}`), '0', table);
  assert.deepEqual(ok(await call(svc, 'GET', '/projects', { token: student.token })).projects.map((p) => p.id), [m.project_id]);
});

test('an administrator deleting a trainer or a learner leaves every cohort consistent', async () => {
  const leaving = await publisher(svc);
  const gone = await cohort(leaving, 'Supprimée');
  const kept = await cohort();
  const [stays, quits] = [freshEmail('stays'), freshEmail('quits')];
  ok(await as(leaving, 'POST', `/sessions/${gone.id}/members`, { emails: [stays] }));
  ok(await as(trainer, 'POST', `/sessions/${kept.id}/members`, { emails: [stays, quits] }));
  const [student, quitter] = await Promise.all([stays, quits].map(learnerSignsIn));
  const inGone = await memberOf(gone.id, stays, leaving);
  ok(await call(svc, 'PUT', '/projects/' + inGone.project_id, { token: student.token, body: { json_data: [{ id: 'c1' }] } }));
  ok(await as(leaving, 'POST', `/sessions/${gone.id}/projects/${inGone.project_id}/notes`, { card_id: 'c1', note: 'Note' }));
  const quitterProject = (await memberOf(kept.id, quits)).project_id;
  ok(await call(svc, 'PUT', '/projects/' + quitterProject, { token: quitter.token, body: { json_data: [{ id: 'c1' }] } }));
  ok(await as(trainer, 'POST', `/sessions/${kept.id}/projects/${quitterProject}/notes`, { card_id: 'c1', note: 'Note' }));

  for (const email of [leaving.email, quits])
    ok(await as(admin, 'POST', '/admin/user-delete', { email }));

  // The trainer's cohort is gone for everyone, with its rows; its learner keeps account and project.
  assert.equal((await as(admin, 'GET', `/sessions/${gone.id}`)).status, 404);
  assert.equal(ok(await as(admin, 'GET', '/sessions')).sessions.some((s) => s.id === gone.id), false);
  for (const table of ['cohorts', 'cohort_members', 'cohort_notes'])
    assert.equal(sql(svc, `SELECT COUNT(*) FROM ${table} WHERE ${table === 'cohorts' ? 'id' : 'cohort_id'} = ${quote(gone.id)}`), '0', table);
  assert.deepEqual(ok(await call(svc, 'GET', '/projects', { token: student.token })).projects.map((p) => p.id).sort(),
    [inGone.project_id, (await memberOf(kept.id, stays)).project_id].sort());
  // The other cohort lost the deleted learner: members, counts, notes and the message's reach agree.
  const d = await detail(kept.id);
  assert.deepEqual([d.members.map((m) => m.email), d.session.counts.actifs], [[stays], 1]);
  assert.equal(sql(svc, `SELECT COUNT(*) FROM cohort_notes WHERE project_id = ${quote(quitterProject)}`), '0');
  assert.equal((await as(trainer, 'GET', `/sessions/${kept.id}/projects/${quitterProject}`)).status, 404);
  assert.equal(ok(await as(trainer, 'POST', `/sessions/${kept.id}/broadcast`, { message: 'Toujours là ?' })).sent, 1);
});
