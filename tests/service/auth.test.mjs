import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { statSync } from 'node:fs';
import { startService, stopService, call, signUp, freshEmail, mails, linkToken, sql, waitForMails, waitForLinkToken } from './harness.mjs';

let svc;
before(async () => { svc = await startService({ admin: 'boss@example.test' }); });
after(() => stopService(svc));

const me = (token) => call(svc, 'GET', '/auth/me', { token });

test('sign-up as author and as publisher, with the agreement the publisher must sign', async () => {
  const agreement = await call(svc, 'GET', '/auth/editor-agreement', { headers: { 'Content-Type': '' } });
  assert.equal(agreement.status, 200);
  assert.equal(typeof agreement.json.version, 'string');
  assert.match(agreement.json.text, /\n/);
  // One agreement in either language: the English text carries the same version.
  const en = await call(svc, 'GET', '/auth/editor-agreement?lang=en', { headers: { 'Content-Type': '' } });
  assert.equal(en.json.version, agreement.json.version);
  assert.match(agreement.json.text, /^ACCORD DE CONFIDENTIALITÉ/);
  assert.match(en.json.text, /^CONFIDENTIALITY AGREEMENT/);
  assert.equal(en.json.text.split('\n').length, agreement.json.text.split('\n').length);

  const cases = [
    { name: 'author', body: { account_type: 'author' }, status: 200, type: 'author' },
    { name: 'publisher', body: { account_type: 'editor', agreement: { version: agreement.json.version, name: 'Jeanne Martin' } },
      status: 200, type: 'editor' },
    { name: 'publisher without agreement', body: { account_type: 'editor' }, status: 400 },
    { name: 'publisher, one-letter signature',
      body: { account_type: 'editor', agreement: { version: agreement.json.version, name: ' J ' } }, status: 400 },
    // Only the agreement handed out now can be signed: never one the form did not receive.
    ...[['no version', undefined], ['an empty version', ''], ['another version', 'v1'], ['a version as a number', 2025],
      ['the version with more after it', agreement.json.version + '-bis']].map(([what, version]) => (
      { name: 'publisher signing ' + what, body: { account_type: 'editor', agreement: { version, name: 'Jeanne Martin' } },
        status: 400, code: 'agreement_version' })),
    { name: 'unknown type', body: { account_type: 'admin' }, status: 400 },
    { name: 'short password', body: { password: '1234567' }, status: 400 },
    { name: 'bad e-mail', body: { email: 'not-an-address', username: 'not-an-address' }, status: 400 },
    { name: 'no password', body: { password: undefined }, status: 400 },
    { name: 'password not text', body: { password: 12345678 }, status: 400 },
  ];
  for (const c of cases) {
    const email = freshEmail('signup');
    const r = await call(svc, 'POST', '/auth/register', {
      body: { email, username: email, password: 'long enough', ...c.body },
    });
    assert.equal(r.status, c.status, `${c.name}: ${r.text}`);
    if (c.status !== 200) {
      assert.equal(typeof r.json.error, 'string', c.name);
      if (c.code) assert.equal(r.json.code, c.code, c.name);
      continue;
    }
    assert.match(r.json.token, /^[0-9a-f]{64}$/, c.name);
    assert.equal(r.json.user.account_type, c.type, c.name);
    assert.match(r.json.user.id, /^u_/);
    const profile = (await me(r.json.token)).json.user;
    assert.equal(profile.account_type, c.type);
    assert.equal(profile.is_editor, c.type === 'editor');
    if (c.type === 'editor') {
      assert.equal(profile.editor_agreement.name, 'Jeanne Martin');
      assert.equal(profile.editor_agreement.version, agreement.json.version);
      assert.match(profile.editor_agreement.accepted_at, /Z$/);
    }
  }
});

test('an address signs up once, in lower case, and signs in whatever its case', async () => {
  const email = freshEmail('Case').replace('case', 'CaSe');
  const { token } = await signUp(svc, email, 'pass word 1');
  assert.equal((await me(token)).json.user.email, email.toLowerCase());
  const again = await call(svc, 'POST', '/auth/register', {
    body: { email: email.toLowerCase(), username: email, password: 'another pw', account_type: 'author' },
  });
  assert.equal(again.status, 409);

  const ok = await call(svc, 'POST', '/auth/login', { body: { email: ` ${email.toUpperCase()} `, password: 'pass word 1' } });
  assert.equal(ok.status, 200);
  assert.equal(ok.json.user.email, email.toLowerCase());
  assert.notEqual(ok.json.token, token, 'each sign-in is a session of its own');
  assert.equal((await me(ok.json.token)).status, 200);

  const wrong = await call(svc, 'POST', '/auth/login', { body: { email, password: 'pass word 2' } });
  const nobody = await call(svc, 'POST', '/auth/login', { body: { email: freshEmail('ghost'), password: 'pass word 1' } });
  assert.equal(wrong.status, 401);
  assert.deepEqual(nobody.json, wrong.json, 'the same refusal whether or not the account exists');
  assert.equal((await call(svc, 'POST', '/auth/login', { body: { email } })).status, 400);
});

test('the session check, the profile and its fallback path', async () => {
  const { token, id } = await signUp(svc, 'boss@example.test');
  const r = await me(token);
  assert.equal(r.status, 200);
  assert.deepEqual(Object.keys(r.json.user).slice(0, 7),
    ['id', 'email', 'account_type', 'is_editor', 'is_admin', 'newsletter_opt_in', 'theme']);
  assert.equal(r.json.user.id, id);
  assert.equal(r.json.user.is_admin, true, '--admin makes that address an administrator');
  assert.equal(r.json.user.theme, null);
  const fallback = await fetch(svc.base + '/api/api/auth/me', { headers: { Authorization: 'Bearer ' + token } });
  assert.equal(fallback.status, 200);
});

test('placeholder and unknown tokens are refused with 401, never 404', async () => {
  for (const token of ['session', 'null', 'undefined', '', 'a'.repeat(64), 'x'.repeat(10)]) {
    const r = await call(svc, 'GET', '/auth/me', { headers: token ? { Authorization: 'Bearer ' + token } : {} });
    assert.equal(r.status, 401, JSON.stringify(token));
    assert.equal(typeof r.json.error, 'string');
    const fb = await fetch(svc.base + '/api/api/auth/me', { headers: { Authorization: 'Bearer ' + token } });
    assert.equal(fb.status, 401);
  }
});

test('sign-out revokes the token it carries and no other', async () => {
  const { email, password, token } = await signUp(svc);
  const other = (await call(svc, 'POST', '/auth/login', { body: { email, password } })).json.token;
  const out = await call(svc, 'POST', '/auth/logout', { token });
  assert.equal(out.status, 204);
  assert.equal((await me(token)).status, 401);
  assert.equal((await me(other)).status, 200);
  assert.equal((await call(svc, 'POST', '/auth/logout', { token })).status, 204, 'signing out twice is harmless');
});

test('the sign-in link comes by mail, works once and answers alike for unknown addresses', async () => {
  const { email } = await signUp(svc);
  const before = mails(svc).length;
  const unknown = await call(svc, 'POST', '/auth/magic', { body: { email: freshEmail('nobody'), lang: 'fr' } });
  const known = await call(svc, 'POST', '/auth/magic', { body: { email, lang: 'en' } });
  assert.equal(unknown.status, 200);
  assert.equal(known.status, 200);
  assert.equal(known.text, unknown.text, 'no hint whether the account exists');
  assert.equal(known.text, '{}', 'the token never travels in an answer');
  // Written after the answer: only the real account's mail ever comes.
  const [mail] = await waitForMails(svc, (m) => m.to === email);
  assert.equal(mails(svc).length, before + 1, 'only the real account gets a mail');

  assert.equal(mail.to, email);
  assert.match(mail.subject, /sign-in/i, 'written in the language asked for');
  assert.equal(mail.mode, 0o600);
  assert.equal(statSync(svc.outbox).mode & 0o777, 0o700);
  const t = linkToken(svc, email, 'token');
  assert.ok(t);
  assert.ok(mail.body.includes('http://app.test/?token=' + t));

  const first = await call(svc, 'POST', '/auth/verify', { body: { token: t } });
  assert.equal(first.status, 200);
  assert.equal(first.json.user.email, email);
  assert.equal((await me(first.json.token)).status, 200);
  const second = await call(svc, 'POST', '/auth/verify', { body: { token: t } });
  assert.equal(second.status, 400);
  assert.equal(second.json.error, 'Lien invalide ou expiré.');
  for (const token of ['session', 'f'.repeat(64)])
    assert.equal((await call(svc, 'POST', '/auth/verify', { body: { token } })).status, 400);
});

test('the reset link sets a new password once and signs out every older session', async () => {
  const { email, password, token } = await signUp(svc);
  assert.equal((await call(svc, 'POST', '/auth/forgot', { body: { email, lang: 'fr' } })).status, 200);
  assert.equal((await call(svc, 'POST', '/auth/forgot', { body: { email: freshEmail('nobody'), lang: 'fr' } })).text, '{}');
  const t = await waitForLinkToken(svc, email, 'reset');
  assert.ok(t);

  const short = await call(svc, 'POST', '/auth/reset', { body: { token: t, newPassword: '7 chars' } });
  assert.equal(short.status, 400, 'the service checks the length again');
  const done = await call(svc, 'POST', '/auth/reset', { body: { token: t, newPassword: 'brand new pw' } });
  assert.equal(done.status, 200, 'a refused short password did not spend the token');
  assert.equal(done.json.user.email, email);
  assert.equal((await me(done.json.token)).status, 200);
  assert.equal((await me(token)).status, 401, 'older sessions end');
  assert.equal((await call(svc, 'POST', '/auth/reset', { body: { token: t, newPassword: 'third pw!!' } })).status, 400);

  assert.equal((await call(svc, 'POST', '/auth/login', { body: { email, password } })).status, 401);
  assert.equal((await call(svc, 'POST', '/auth/login', { body: { email, password: 'brand new pw' } })).status, 200);
});

test('expired links are refused', async () => {
  const { email } = await signUp(svc);
  await call(svc, 'POST', '/auth/magic', { body: { email, lang: 'fr' } });
  const t = await waitForLinkToken(svc, email, 'token');
  sql(svc, `UPDATE auth_tokens SET expires_at = '2000-01-01T00:00:00.000Z' WHERE kind = 'magic' AND used_at IS NULL`);
  assert.equal((await call(svc, 'POST', '/auth/verify', { body: { token: t } })).status, 400);
});

test('password change: current password checked with 403, new one with 400, other sessions end', async () => {
  const { email, password, token } = await signUp(svc);
  const other = (await call(svc, 'POST', '/auth/login', { body: { email, password } })).json.token;
  const body = (current, next) => ({ currentPassword: current, oldPassword: current, newPassword: next, password: next });
  const cases = [
    { token, body: body('wrong one', 'new password'), status: 403 },
    { token, body: body(password, 'short'), status: 400 },
    { token: 'session', body: body(password, 'new password'), status: 401 },
    { token, body: body(password, 'new password'), status: 200 },
  ];
  for (const c of cases) {
    const r = await call(svc, 'POST', '/auth/password', { token: c.token, body: c.body });
    assert.equal(r.status, c.status, r.text);
    assert.ok(r.json && typeof r.json === 'object');
  }
  assert.equal((await me(token)).status, 200, 'this device stays signed in');
  assert.equal((await me(other)).status, 401);
  assert.equal((await call(svc, 'POST', '/auth/login', { body: { email, password: 'new password' } })).status, 200);
  const viaFallback = await fetch(svc.base + '/api/api/auth/password', {
    method: 'POST', headers: { Authorization: 'Bearer ' + token, 'Content-Type': 'application/json' },
    body: JSON.stringify(body('new password', 'newer password')),
  });
  assert.equal(viaFallback.status, 200);
});

test('repeated failed sign-ins for one address are slowed, others are not', async () => {
  const { email, password } = await signUp(svc);
  const statuses = [];
  for (let i = 0; i < 6; i++)
    statuses.push((await call(svc, 'POST', '/auth/login', { body: { email, password: 'guess ' + i } })).status);
  assert.deepEqual(statuses, [401, 401, 401, 401, 401, 429]);
  const blocked = await call(svc, 'POST', '/auth/login', { body: { email, password } });
  assert.equal(blocked.status, 429, 'even the right password waits');
  assert.ok(Number(blocked.headers.get('retry-after')) >= 1);
  const other = await signUp(svc);
  assert.equal((await call(svc, 'POST', '/auth/login', { body: { email: other.email, password: other.password } })).status, 200);
});

test('the theme is stored as sent and comes back in the profile', async () => {
  const { token } = await signUp(svc);
  const theme = { palette: 'nuit', custom: { tokens: { text: '#112233', bg: '#000000' }, relief: true, bg: null },
                  presets: [{ id: 'thz1', name: 'Mine', theme: { tokens: {}, relief: false, base: 'papier' } }], active: 'thz1' };
  const r = await call(svc, 'POST', '/auth/theme', { token, body: { theme } });
  assert.equal(r.status, 200);
  assert.deepEqual(r.json, {});
  const back = (await me(token)).json.user.theme;
  assert.deepEqual(back, theme);
  assert.equal(JSON.stringify(back), JSON.stringify(theme), 'keys keep their order');
  assert.equal((await call(svc, 'POST', '/auth/theme', { token, body: { theme: 'dark' } })).status, 400);
  assert.equal((await call(svc, 'POST', '/auth/theme', { body: { theme } })).status, 401);
});

test('a session\'s first requests write its sightings without a busy answer, even among other writes', async () => {
  const people = await Promise.all(Array.from({ length: 24 }, (_, i) => signUp(svc, freshEmail('vu' + i))));
  // Half the sessions are close to their end, so their next use extends them too.
  const near = new Date(Date.now() + 3 * 24 * 3600 * 1000).toISOString();
  const half = people.slice(0, 12).map((p) => `'${p.id}'`).join(',');
  sql(svc, `UPDATE sessions SET expires_at = '${near}' WHERE user_id IN (${half})`);
  const answers = await Promise.all(people.flatMap((p, i) => [
    me(p.token),
    call(svc, 'POST', '/projects', { token: p.token, body: { nom: 'Vu ' + i, type: 'roman', json_data: [] } }),
    call(svc, 'GET', '/projects', { token: p.token }),
  ]));
  assert.deepEqual(answers.map((r) => r.status).filter((s) => s !== 200), []);
  assert.equal(Number(sql(svc, `SELECT COUNT(*) FROM users WHERE last_seen_at IS NOT NULL AND id IN (${people.map((p) => `'${p.id}'`).join(',')})`)), 24);
  assert.equal(Number(sql(svc, `SELECT COUNT(*) FROM sessions WHERE expires_at = '${near}'`)), 0);
});
