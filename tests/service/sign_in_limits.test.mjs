// Sign-in, reset and link requests under abuse: hashing never holds the
// workers another user needs, limits count per client and per address
// apart, the client is found behind a trusted proxy, and an address with an
// account answers in the same time as one without.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { Worker } from 'node:worker_threads';
import { startService, stopService, call, signUp, freshEmail, sql, waitForMails } from './harness.mjs';

let svc;      // behind a proxy on loopback: forwarded addresses are believed
let direct;   // no trusted proxy: forwarded addresses are ignored
before(async () => {
  svc = await startService({ args: ['--trusted-proxy', '127.0.0.1, 10.0.0.0/8'] });
  direct = await startService();
});
after(() => Promise.all([stopService(svc), stopService(direct)]));

const hex = () => randomBytes(32).toString('hex');
// A request as the proxy forwards it for `client`.
const from = (client, opts = {}) => ({ ...opts, headers: { 'X-Forwarded-For': client, ...(opts.headers || {}) } });
let clients = 0;
const freshClient = () => `198.51.${(++clients >> 8) & 255}.${clients & 255}`;
const login = (s, email, password, client) =>
  call(s, 'POST', '/auth/login', client ? from(client, { body: { email, password } }) : { body: { email, password } });

// Requests sent from a thread of their own, so that answering them does not
// slow the measuring thread: answers their statuses, in order.
function floodFromThread(api, requests) {
  const code = `
    const { parentPort, workerData } = require('node:worker_threads');
    const { api, requests } = workerData;
    parentPort.postMessage('started');
    Promise.all(requests.map(([path, body]) => fetch(api + path, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
    }).then(async (r) => { await r.text(); return r.status; }, () => 0))).then((statuses) => parentPort.postMessage(statuses));`;
  const w = new Worker(code, { eval: true, workerData: { api, requests } });
  let started;
  const running = new Promise((r) => { started = r; });
  const done = new Promise((resolve, reject) => {
    w.on('message', (m) => (m === 'started' ? started() : resolve(m)));
    w.on('error', reject);
  });
  return { running, done: done.finally(() => w.terminate()) };
}

test('a flood of resets and sign-ins never keeps a signed-in user waiting', async () => {
  const s = await startService();
  try {
    const me = await signUp(s);
    assert.equal((await call(s, 'GET', '/auth/me', { token: me.token })).status, 200);
    const flood = floodFromThread(s.api, [
      ...Array.from({ length: 100 }, () => ['/auth/reset', { token: hex(), newPassword: 'another horse' }]),
      ...Array.from({ length: 60 }, () => ['/auth/login', { email: freshEmail('nobody'), password: 'wrong horse' }]),
    ]);
    await flood.running;
    let over = false;
    flood.done.then(() => { over = true; });
    const waits = [];
    let during = 0;
    for (let i = 0; i < 8; i++) {
      const t0 = performance.now();
      const r = await call(s, 'GET', '/auth/me', { token: me.token });
      waits.push(performance.now() - t0);
      assert.equal(r.status, 200);
      if (!over) during++;
    }
    const answers = await flood.done;
    assert.ok(during > 0, 'the flood was still running while the user was answered');
    assert.ok(Math.max(...waits) < 1000, `the user waited ${waits.map(Math.round).join(', ')} ms`);
    const resets = answers.slice(0, 100);
    const signIns = answers.slice(100);
    assert.ok(resets.every((st) => st === 400 || st === 429), 'unknown reset tokens: ' + [...new Set(resets)]);
    assert.ok(signIns.every((st) => [401, 429, 503].includes(st)), 'unknown addresses: ' + [...new Set(signIns)]);
    assert.equal(sql(s, 'SELECT COUNT(*) FROM sessions'), '1', 'nothing in the flood opened a session');
  } finally {
    await stopService(s);
  }
});

test('one client gets a few attempts at once; more hashes than the queue holds are refused with 503 and Retry-After', async () => {
  const s = await startService({ args: ['--trusted-proxy', '127.0.0.1'] });
  try {
    const burst = await Promise.all(Array.from({ length: 30 }, (_, i) => login(s, `y${i}@example.test`, 'wrong horse')));
    const at = burst.filter((r) => r.status === 429);
    assert.ok(at.length >= 20, 'a burst from one client is cut short: ' + burst.map((r) => r.status).join(' '));
    assert.ok(at.every((r) => Number(r.headers.get('retry-after')) >= 1));
    // Many clients at once fill the queue.
    const answers = await Promise.all(Array.from({ length: 240 }, (_, i) =>
      login(s, `x${i}@example.test`, 'wrong horse', `203.0.${i >> 8}.${i & 255}`)));
    const busy = answers.filter((r) => r.status === 503);
    assert.ok(busy.length > 0, 'some were refused: ' + [...new Set(answers.map((r) => r.status))]);
    for (const r of busy) {
      assert.ok(Number(r.headers.get('retry-after')) >= 1);
      assert.equal(r.json.code, 'busy');
    }
    const me = await signUp(s);
    assert.equal((await login(s, me.email, me.password, '192.0.2.1')).status, 200, 'the queue drains');
  } finally {
    await stopService(s);
  }
});

test('one password sprayed over many accounts from one client is slowed; other clients are not', async () => {
  const sprayer = freshClient();
  const statuses = [];
  for (let i = 0; i < 29; i++) statuses.push((await login(svc, freshEmail('sprayed'), 'Summer2024!', sprayer)).status);
  // The failure past the free ones is still heard, and starts the wait.
  assert.deepEqual(statuses.slice(0, 21), Array(21).fill(401));
  assert.ok(statuses.slice(21).every((st) => st === 429), statuses.join(' '));
  const r = await login(svc, freshEmail('sprayed'), 'Summer2024!', sprayer);
  assert.ok(Number(r.headers.get('retry-after')) >= 1);

  const someone = await signUp(svc);
  assert.equal((await login(svc, someone.email, someone.password, freshClient())).status, 200, 'another client signs in');
  assert.equal((await login(svc, someone.email, someone.password, sprayer)).status, 429, 'the sprayer waits even when right');
});

test('a victim\'s address slowed for one client locks neither that client out of other accounts nor the victim elsewhere', async () => {
  const victim = await signUp(svc);
  const mine = await signUp(svc);
  const attacker = freshClient();
  const statuses = [];
  for (let i = 0; i < 6; i++) statuses.push((await login(svc, victim.email, 'guess ' + i, attacker)).status);
  assert.deepEqual(statuses, [401, 401, 401, 401, 401, 429]);
  assert.equal((await login(svc, mine.email, mine.password, attacker)).status, 200, 'the client\'s own account');
  assert.equal((await login(svc, victim.email, victim.password, freshClient())).status, 200, 'the victim from home');
});

test('the client is the right-most forwarded address that no trusted proxy holds', async () => {
  // The support message keeps the client it was limited on.
  const cases = [
    [svc, { 'X-Forwarded-For': '203.0.113.5' }, '203.0.113.5'],
    [svc, { 'X-Forwarded-For': '203.0.113.6, 10.1.2.3' }, '203.0.113.6'],
    [svc, { 'X-Forwarded-For': '192.0.2.99, 203.0.113.7' }, '203.0.113.7'],
    [svc, { 'X-Forwarded-For': '2001:db8::1' }, '2001:db8::1'],
    [svc, { 'X-Forwarded-For': '10.9.9.9, 10.1.1.1' }, '10.9.9.9'],
    [svc, { 'X-Forwarded-For': 'not-an-address, 203.0.113.8' }, '203.0.113.8'],
    [svc, { 'X-Forwarded-For': 'unknown' }, '127.0.0.1'],
    [svc, {}, '127.0.0.1'],
    [direct, { 'X-Forwarded-For': '203.0.113.9' }, '127.0.0.1'],
  ];
  for (const [s, headers, client] of cases) {
    const tag = 'peer ' + hex().slice(0, 12);
    const r = await call(s, 'POST', '/auth/support', { headers, body: { message: tag } });
    assert.equal(r.status, 200, JSON.stringify(headers));
    assert.equal(sql(s, `SELECT peer FROM support_messages WHERE message = '${tag}'`), client, JSON.stringify(headers));
  }
});

test('without a trusted proxy, a forged forwarded address changes nothing', async () => {
  const statuses = [];
  for (let i = 0; i < 23; i++)
    statuses.push((await login(direct, freshEmail('forged'), 'wrong horse', `203.0.113.${i + 1}`)).status);
  assert.deepEqual(statuses.slice(0, 21), Array(21).fill(401));
  assert.deepEqual(statuses.slice(21), [429, 429], 'every forged address counted as the one peer');
});

test('reset and sign-in link tokens are limited per client; link requests too', async () => {
  const guesser = freshClient();
  const resets = [];
  for (let i = 0; i < 23; i++)
    resets.push((await call(svc, 'POST', '/auth/reset', from(guesser, { body: { token: hex(), newPassword: 'another horse' } }))).status);
  assert.deepEqual(resets, [...Array(21).fill(400), 429, 429]);
  assert.equal((await call(svc, 'POST', '/auth/verify', from(guesser, { body: { token: hex() } }))).status, 429,
    'reset and sign-in link tokens share one count');
  assert.equal((await call(svc, 'POST', '/auth/verify', from(freshClient(), { body: { token: hex() } }))).status, 400);

  const asker = freshClient();
  const links = [];
  for (let i = 0; i < 23; i++)
    links.push((await call(svc, 'POST', i % 2 ? '/auth/magic' : '/auth/forgot', from(asker, { body: { email: freshEmail('asked') } }))).status);
  assert.deepEqual(links, [...Array(21).fill(200), 429, 429]);
  assert.equal((await call(svc, 'POST', '/auth/magic', from(freshClient(), { body: { email: freshEmail('asked') } }))).status, 200);
});

test('a real reset still works, its token checked before the hash and spent after it', async () => {
  const who = await signUp(svc);
  await call(svc, 'POST', '/auth/forgot', from(freshClient(), { body: { email: who.email } }));
  const [mail] = await waitForMails(svc, (m) => m.to === who.email && /reset=/.test(m.body));
  const token = mail.body.match(/reset=([0-9a-f]{64})/)[1];
  // Two presses at once: one sets the password, the other finds the token spent.
  const both = await Promise.all([1, 2].map(() =>
    call(svc, 'POST', '/auth/reset', from(freshClient(), { body: { token, newPassword: 'fresh password' } }))));
  assert.deepEqual(both.map((r) => r.status).sort(), [200, 400]);
  assert.equal((await login(svc, who.email, 'fresh password', freshClient())).status, 200);
});

test('a link request takes as long for an address with an account as for one without', async () => {
  const known = [];
  for (let i = 0; i < 15; i++) known.push((await signUp(svc)).email);
  const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
  for (const route of ['/auth/magic', '/auth/forgot']) {
    const times = { known: [], unknown: [] };
    for (let i = 0; i < known.length; i++) {
      // Interleaved, so that the machine's load weighs on both alike.
      for (const [kind, email] of [['known', known[i]], ['unknown', freshEmail('nobody')]]) {
        const t0 = performance.now();
        const r = await call(svc, 'POST', route, from(freshClient(), { body: { email } }));
        times[kind].push(performance.now() - t0);
        assert.equal(r.status, 200);
      }
    }
    const [k, u] = [median(times.known), median(times.unknown)];
    assert.ok(k <= u * 1.5 + 2 && u <= k * 1.5 + 2, `${route}: known ${k.toFixed(1)} ms, unknown ${u.toFixed(1)} ms`);
  }
  const key = (m) => (/token=/.test(m.body) ? 'magic' : 'reset');
  const got = await waitForMails(svc, (m) => known.includes(m.to), known.length * 2);
  assert.equal(got.filter((m) => key(m) === 'magic').length, known.length, 'every known address got its link');
});
