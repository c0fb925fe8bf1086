// Invitations and the owner's management of members; the account services
// around them (support limits, export without secrets, deletion asking the
// password again), against the real service.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import {
  startService, stopService, call, signUp, addMember, sql, mails, linkToken, freshEmail, openStream,
} from './harness.mjs';

let svc, owner, editor, viewer, stranger;
before(async () => {
  svc = await startService();
  [owner, editor, viewer, stranger] = await Promise.all([signUp(svc), signUp(svc), signUp(svc), signUp(svc)]);
});
after(() => stopService(svc));

const safeId = (id) => { if (!/^[piu]_[0-9a-f]+$/.test(id)) throw new Error('bad id'); return id; };
// Every token mailed to `email` under the query key `key`, oldest first.
const linkTokens = (s, email, key) => mails(s).filter((m) => m.to === email)
  .map((m) => (m.body.match(new RegExp(`[?&]${key}=([0-9a-f]{64})`)) || [])[1]).filter(Boolean);

async function project(nom = 'Ensemble') {
  const r = await call(svc, 'POST', '/projects', { token: owner.token, body: { nom, json_data: [{ id: 'c_a', t: 'a' }] } });
  assert.equal(r.status, 200, r.text);
  const id = r.json.project.id;
  addMember(svc, id, editor.id, 'editor');
  addMember(svc, id, viewer.id, 'viewer');
  return id;
}

const invite = (who, id, email, role = 'editor') =>
  call(svc, 'POST', `/projects/${id}/invites`, { token: who.token, body: { email, role, lang: 'fr' } });
const accept = (who, token) => call(svc, 'POST', `/invites/${token}/accept`, { token: who.token });
const members = (who, id) => call(svc, 'GET', `/projects/${id}/members`, { token: who.token });

test('only the owner invites, cancels and removes; the others get 403 and change nothing', async () => {
  const id = await project();
  const guest = freshEmail('guest');
  const made = await invite(owner, id, guest);
  assert.equal(made.status, 200, made.text);
  const iid = made.json.invite.id;
  for (const who of [editor, viewer, stranger]) {
    for (const [method, path, body] of [
      ['POST', `/projects/${id}/invites`, { email: freshEmail(), role: 'viewer' }],
      ['DELETE', `/projects/${id}/invites/${iid}`],
      ['DELETE', `/projects/${id}/members/${viewer.id}`],
    ]) {
      const r = await call(svc, method, path, { token: who.token, body });
      assert.equal(r.status, 403, `${method} ${path} by another: ${r.text}`);
    }
  }
  assert.equal((await members(stranger, id)).status, 403);
  const m = await members(owner, id);
  assert.equal(m.json.members.length, 3);
  assert.deepEqual(m.json.invites.map((x) => x.email), [guest]);
  // Members see pending invitations but never their links.
  assert.match(m.json.invites[0].link, /^http:\/\/app\.test\/\?invite=[0-9a-f]{64}$/);
  assert.equal((await members(editor, id)).json.invites[0].link, '');
  assert.equal((await call(svc, 'POST', `/projects/${id}/invites`, { token: owner.token, body: {} })).status, 400);
  assert.equal((await call(svc, 'POST', `/projects/${id}/invites`, { body: { email: guest } })).status, 401);
});

test('the invitation is mailed with a link whose token is stored only hashed', async () => {
  const id = await project('Mailé');
  const guest = freshEmail('mailed');
  const r = await invite(owner, id, '  ' + guest.toUpperCase() + ' ', 'viewer');
  assert.equal(r.status, 200, r.text);
  assert.equal(r.json.mail_sent, true);
  assert.equal(r.json.invite.email, guest);
  const token = linkToken(svc, guest, 'invite');
  assert.ok(token, 'a link is mailed');
  assert.equal(r.json.invite.link.split('invite=')[1], token);
  const mail = mails(svc).filter((x) => x.to === guest).at(-1);
  assert.match(mail.body, /Mailé/);
  assert.equal(sql(svc, `SELECT COUNT(*) FROM invites WHERE token_hash = '${token}'`), '0');
  const dump = sql(svc, `SELECT * FROM invites WHERE project_id = '${safeId(id)}'`);
  assert.ok(!dump.includes(token), 'the token is nowhere in the table');

  // Bad addresses and roles other than editor or viewer are refused.
  for (const [email, role] of [['a b@x.fr', 'editor'], ['a@b', 'editor'], ['a@@b.fr', 'editor'], [freshEmail(), 'owner'], [freshEmail(), 'admin']])
    assert.equal((await invite(owner, id, email, role)).status, 400, `${email} ${role}`);
  assert.equal((await invite(owner, id, editor.email)).status, 409, 'a member is not invited again');

  // The look-up without a session shows only what the sign-in screen needs.
  const look = await call(svc, 'GET', `/invites/${token}`);
  assert.equal(look.status, 200);
  assert.deepEqual(look.json, { invite: { project_nom: 'Mailé', role: 'viewer', email: guest, expired: false, accepted: false } });
  assert.equal((await call(svc, 'GET', `/invites/${'0'.repeat(64)}`)).status, 404);
  assert.equal((await call(svc, 'GET', '/invites/nonsense')).status, 404);
});

test('acceptance: only the invited address, once per account, refused when expired or cancelled', async () => {
  const id = await project('Rejoindre');
  const guestEmail = freshEmail('joiner');
  await invite(owner, id, guestEmail, 'viewer');
  const token = linkToken(svc, guestEmail, 'invite');

  assert.equal((await call(svc, 'POST', `/invites/${token}/accept`)).status, 401);
  const wrong = await accept(stranger, token);
  assert.equal(wrong.status, 403);
  assert.match(wrong.json.error, /autre adresse/);

  const guest = await signUp(svc, guestEmail);
  const ok = await accept(guest, token);
  assert.equal(ok.status, 200, ok.text);
  assert.equal(ok.json.project_id, id);
  const list = (await call(svc, 'GET', '/projects', { token: guest.token })).json.projects;
  assert.equal(list.find((p) => p.id === id).role, 'viewer');
  assert.equal((await members(owner, id)).json.invites.length, 0, 'an accepted invitation is no longer pending');
  assert.equal((await call(svc, 'GET', `/invites/${token}`)).json.invite.accepted, true);

  // The same account may accept again; nobody else, even with the same address later.
  assert.equal((await accept(guest, token)).status, 200);
  const again = await accept(stranger, token);
  assert.equal(again.status, 409);
  assert.equal(again.json.error, 'invitation déjà utilisée');

  // Expired before acceptance.
  const late = freshEmail('late');
  await invite(owner, id, late);
  const lateTok = linkToken(svc, late, 'invite');
  sql(svc, `UPDATE invites SET expires_at = '2000-01-01T00:00:00.000Z' WHERE project_id = '${safeId(id)}' AND email = '${late}'`);
  assert.equal((await call(svc, 'GET', `/invites/${lateTok}`)).json.invite.expired, true);
  const lateUser = await signUp(svc, late);
  const expired = await accept(lateUser, lateTok);
  assert.equal(expired.status, 410);
  assert.equal(expired.json.error, 'invitation expirée');

  // Resending renews the same invitation (new mail, same link, new expiry) and it works again.
  const before = mails(svc).filter((m) => m.to === late).length;
  const resent = await invite(owner, id, late);
  assert.equal(resent.status, 200);
  assert.equal(mails(svc).filter((m) => m.to === late).length, before + 1);
  assert.equal(linkToken(svc, late, 'invite'), lateTok);
  assert.equal((await accept(lateUser, lateTok)).status, 200);

  // Cancelled: the link says nothing and is refused.
  const gone = freshEmail('gone');
  const g = await invite(owner, id, gone);
  const goneTok = linkToken(svc, gone, 'invite');
  const cancel = await call(svc, 'DELETE', `/projects/${id}/invites/${g.json.invite.id}`, { token: owner.token });
  assert.equal(cancel.status, 200);
  assert.equal((await call(svc, 'GET', `/invites/${goneTok}`)).status, 404);
  assert.equal((await accept(await signUp(svc, gone), goneTok)).status, 404);
  assert.equal((await call(svc, 'DELETE', `/projects/${id}/invites/${g.json.invite.id}`, { token: owner.token })).status, 404);
});

test('a removed member loses access, locks and presence at once, and the old link never brings them back', async () => {
  const id = await project('Retrait');
  const email = freshEmail('removed');
  await invite(owner, id, email, 'editor');
  const token = linkToken(svc, email, 'invite');
  const member = await signUp(svc, email);
  assert.equal((await accept(member, token)).status, 200);
  const lock = await call(svc, 'POST', `/projects/${id}/cards/c_a/lock`, { token: member.token });
  assert.equal(lock.status, 200, lock.text);
  await call(svc, 'POST', `/projects/${id}/presence`, { token: member.token });

  assert.equal((await call(svc, 'DELETE', `/projects/${id}/members/${owner.id}`, { token: owner.token })).status, 403,
    'the owner stays');
  const watch = await openStream(svc, editor);
  const freed = watch.next((ev) => ev.type === 'lock' && ev.project_id === id && ev.card_id === 'c_a', 2000);
  const rm = await call(svc, 'DELETE', `/projects/${id}/members/${member.id}`, { token: owner.token });
  assert.equal(rm.status, 200, rm.text);
  try { await freed; } finally { watch.close(); }
  assert.equal((await call(svc, 'GET', `/projects/${id}`, { token: member.token })).status, 403);
  assert.deepEqual((await call(svc, 'GET', `/projects/${id}/locks`, { token: owner.token })).json.locks, []);
  const present = (await call(svc, 'GET', `/projects/${id}/presence`, { token: owner.token })).json.present;
  assert.ok(!present.some((p) => p.user_id === member.id));
  assert.equal((await accept(member, token)).status, 404, 'the old link is revoked');
  assert.equal((await call(svc, 'GET', `/projects/${id}`, { token: member.token })).status, 403);
  assert.equal((await call(svc, 'DELETE', `/projects/${id}/members/${member.id}`, { token: owner.token })).status, 404);
});

test('support messages are rate-limited per address and per peer, and size-capped', async () => {
  const send = (email, message = 'Bonjour') => call(svc, 'POST', '/auth/support', { body: { email, subject: 's', message } });
  assert.equal((await send('a@example.test', 'x'.repeat(20001))).status, 400);
  const addr = freshEmail('support');
  const codes = [];
  for (let i = 0; i < 6; i++) codes.push((await send(i % 2 ? addr.toUpperCase() : addr)).status);
  assert.deepEqual(codes, [200, 200, 200, 200, 200, 429]);
  // The peer's own count is reached too, whatever address is given.
  const other = await send(freshEmail('other'));
  assert.equal(other.status, 429);
  const mail = mails(svc).filter((m) => m.subject?.startsWith('[support]')).at(-1);
  assert.notEqual(mail.to, addr);
});

test('the export holds invitations without tokens; the deletion asks the password and drops the owned projects', async () => {
  const leaving = await signUp(svc);
  const r = await call(svc, 'POST', '/projects', { token: leaving.token, body: { nom: 'Partant' } });
  const id = r.json.project.id;
  addMember(svc, id, editor.id, 'editor');
  const guest = freshEmail('exp');
  await invite(leaving, id, guest);
  const token = linkToken(svc, guest, 'invite');
  const exp = await call(svc, 'GET', '/auth/export', { token: leaving.token });
  assert.equal(exp.status, 200);
  assert.ok(!exp.text.includes(token) && !exp.text.includes(leaving.token) && !/pass_hash|token_hash|argon/.test(exp.text));
  assert.deepEqual(exp.json.invitations.map((x) => x.email), [guest]);
  assert.deepEqual(exp.json.projects.map((p) => p.nom ?? p.project?.nom), ['Partant']);

  for (const body of [undefined, {}, { password: 'wrong password' }]) {
    const bad = await call(svc, 'DELETE', '/auth/account', { token: leaving.token, body });
    assert.equal(bad.status, 403, JSON.stringify(body));
  }
  assert.equal((await call(svc, 'GET', '/auth/me', { token: leaving.token })).status, 200);
  const del = await call(svc, 'DELETE', '/auth/account', { token: leaving.token, body: { password: leaving.password } });
  assert.equal(del.status, 204, del.text);
  assert.equal((await call(svc, 'GET', '/auth/me', { token: leaving.token })).status, 401);
  assert.equal((await call(svc, 'GET', `/projects/${id}`, { token: editor.token })).status, 403);
  assert.equal((await call(svc, 'GET', `/invites/${token}`)).status, 404);
  const login = await call(svc, 'POST', '/auth/login', { body: { email: leaving.email, password: leaving.password } });
  assert.equal(login.status, 401);
});

test('an account without a password confirms its deletion by the mailed link, once', async () => {
  // An account made for someone else (a learner) has no password until it sets one.
  const learner = await signUp(svc);
  sql(svc, `UPDATE users SET pass_hash = '' WHERE id = '${safeId(learner.id)}'`);
  const p = await call(svc, 'POST', '/projects', { token: learner.token, body: { nom: 'Du stage' } });
  assert.equal(p.status, 200, p.text);
  assert.equal((await call(svc, 'GET', '/auth/me', { token: learner.token })).json.user.has_password, false);
  assert.equal((await call(svc, 'GET', '/auth/me', { token: owner.token })).json.user.has_password, true);

  // Whatever is typed, no password is judged: a link is mailed, in the language asked.
  for (const [body, subject] of [[{ password: 'anything at all' }, 'Confirme la suppression de ton compte Vellora'],
    [{ lang: 'en' }, 'Confirm the deletion of your Vellora account']]) {
    const r = await call(svc, 'DELETE', '/auth/account', { token: learner.token, body });
    assert.deepEqual([r.status, r.json], [202, { mailed: true }], r.text);
    const mail = mails(svc).filter((m) => m.to === learner.email).at(-1);
    assert.equal(mail.subject, subject);
  }
  assert.equal((await call(svc, 'GET', '/auth/me', { token: learner.token })).status, 200, 'nothing deleted yet');
  const token = linkToken(svc, learner.email, 'delete');
  assert.match(token, /^[0-9a-f]{64}$/);
  assert.equal(sql(svc, `SELECT COUNT(*) FROM deletion_links WHERE token_hash = '${token}'`), '0', 'kept hashed');
  assert.equal(sql(svc, `SELECT COUNT(*) FROM deletion_links WHERE user_id = '${safeId(learner.id)}'`), '2');

  for (const [what, body] of [['no token', {}], ['a malformed token', { token: 'abc' }],
    ['an unknown token', { token: 'f'.repeat(64) }]]) {
    const r = await call(svc, 'POST', '/auth/account/delete', { body });
    assert.equal(r.status, 400, what);
  }
  // A link whose hour is over deletes nothing.
  const older = linkTokens(svc, learner.email, 'delete').at(-2);
  const olderHash = createHash('sha256').update(older).digest('hex');
  sql(svc, `UPDATE deletion_links SET expires_at = '2000-01-01T00:00:00.000Z' WHERE token_hash = '${olderHash}'`);
  assert.equal((await call(svc, 'POST', '/auth/account/delete', { body: { token: older } })).status, 400);
  assert.equal((await call(svc, 'GET', '/auth/me', { token: learner.token })).status, 200);

  // The link alone, without a session, deletes the account and what it owns; a second click finds nothing.
  const [one, two] = await Promise.all([1, 2].map(() => call(svc, 'POST', '/auth/account/delete', { body: { token } })));
  assert.deepEqual([one.status, two.status].sort(), [200, 400]);
  assert.equal([one, two].find((r) => r.status === 200).json.email, learner.email);
  assert.equal((await call(svc, 'GET', '/auth/me', { token: learner.token })).status, 401);
  assert.equal(sql(svc, `SELECT COUNT(*) FROM projects WHERE id = '${safeId(p.json.project.id)}'`), '0');
  assert.equal(sql(svc, `SELECT COUNT(*) FROM deletion_links WHERE user_id = '${safeId(learner.id)}'`), '0');
});

test('an account with a password is never sent a deletion link', async () => {
  const who = await signUp(svc);
  const r = await call(svc, 'DELETE', '/auth/account', { token: who.token, body: {} });
  assert.equal(r.status, 403);
  assert.equal(linkToken(svc, who.email, 'delete'), undefined);
});

test('repeated wrong passwords at deletion are slowed like sign-ins', async () => {
  const who = await signUp(svc);
  const codes = [];
  for (let i = 0; i < 6; i++)
    codes.push((await call(svc, 'DELETE', '/auth/account', { token: who.token, body: { password: 'nope nope' } })).status);
  assert.deepEqual(codes, [403, 403, 403, 403, 403, 429]);
  assert.equal((await call(svc, 'GET', '/auth/me', { token: who.token })).status, 200);
});
