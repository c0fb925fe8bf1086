// Password hashing under a flood: it never holds the workers another user
// needs, one client gets only a few attempts at once, a full queue of hashes
// is refused at once, and one network cannot fill it for the others.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { Worker } from 'node:worker_threads';
import http from 'node:http';
import { startService, stopService, call, signUp, freshEmail, sql } from './harness.mjs';

const hex = () => randomBytes(32).toString('hex');
const login = (s, email, password, client) => call(s, 'POST', '/auth/login',
  client ? { headers: { 'X-Forwarded-For': client }, body: { email, password } } : { body: { email, password } });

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
    assert.ok(Math.max(...waits) < 2000, `the user waited ${waits.map(Math.round).join(', ')} ms`);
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
    const answers = await Promise.all(Array.from({ length: 120 }, (_, i) =>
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


// Sign-ins for unknown addresses sent again as soon as answered, from each
// of `senders` ({localAddress, forwarded}) on a thread of its own, until
// stop(); `busy[0]` counts the 503s they got so far.
function signInFlood(api, senders) {
  const code = `
    const { parentPort, workerData } = require('node:worker_threads');
    const http = require('node:http');
    const { url, senders, busy } = workerData;
    let stopped = false;
    parentPort.on('message', () => { stopped = true; });
    let n = 0;
    const once = (s) => new Promise((resolve) => {
      const body = JSON.stringify({ email: 'flood.' + process.pid + '.' + (++n) + '@example.test', password: 'wrong horse' });
      const headers = { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) };
      if (s.forwarded) headers['X-Forwarded-For'] = s.forwarded;
      const req = http.request(url, { method: 'POST', agent: false, localAddress: s.localAddress, headers }, (res) => {
        res.resume();
        res.on('end', () => resolve(res.statusCode));
      });
      req.on('error', () => resolve(0));
      req.end(body);
    });
    const statuses = {};
    Promise.all(senders.map(async (s) => {
      while (!stopped) {
        const st = await once(s);
        statuses[st] = (statuses[st] || 0) + 1;
        if (st === 503) { Atomics.add(busy, 0, 1); Atomics.notify(busy, 0); }
        if (st === 429) return;  // slowed: this sender no longer costs a hash
      }
    })).then(() => parentPort.postMessage(statuses));`;
  const busy = new Int32Array(new SharedArrayBuffer(4));
  const w = new Worker(code, { eval: true, workerData: { url: api + '/auth/login', senders, busy } });
  const done = new Promise((resolve, reject) => {
    w.on('message', resolve);
    w.on('error', reject);
  }).finally(() => w.terminate());
  // A flood that ends by itself (its thread failed) ends the wait for its first 503.
  const full = Promise.race([Atomics.waitAsync(busy, 0, 0).value,
    done.then((st) => { throw new Error('the flood ended before filling the queue: ' + JSON.stringify(st)); })]);
  return { busy, full, stop: () => { w.postMessage('stop'); return done; } };
}

// A sign-in sent from `sender` ({localAddress, forwarded}).
function loginFrom(s, sender, email, password) {
  const body = JSON.stringify({ email, password });
  const headers = { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) };
  if (sender.forwarded) headers['X-Forwarded-For'] = sender.forwarded;
  return new Promise((resolve, reject) => {
    const req = http.request(s.api + '/auth/login', { method: 'POST', agent: false, localAddress: sender.localAddress, headers },
      (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (d) => { text += d; });
        res.on('end', () => resolve({ status: res.statusCode, text }));
      });
    req.on('error', reject);
    req.end(body);
  });
}

test('a sign-in flood from one network leaves a user elsewhere their turn at the hashes', async () => {
  // Only 127.0.0.1 is a proxy: the other loopback addresses speak for themselves.
  const s = await startService({ args: ['--trusted-proxy', '127.0.0.1'] });
  // Both floods at once, each beside its own user.
  const cases = [
    { name: '150 loopback addresses of one /24',
      flood: Array.from({ length: 150 }, (_, i) => ({ localAddress: `127.0.0.${i + 2}` })),
      user: { localAddress: '127.0.1.1' } },
    { name: '150 forwarded IPv6 addresses of one /64',
      flood: Array.from({ length: 150 }, (_, i) => ({ localAddress: '127.0.0.1', forwarded: `2001:db8:1:2::${(i + 1).toString(16)}` })),
      user: { localAddress: '127.0.0.1', forwarded: '2001:db8:1:3::1' } },
  ];
  let floods = [];
  let answers;
  try {
    const me = await signUp(s);
    floods = cases.map((c) => signInFlood(s.api, c.flood));
    // The queue is full once each flood is refused.
    await Promise.all(floods.map((f) => f.full));
    const before = floods.map((f) => Atomics.load(f.busy, 0));
    const signIns = await Promise.all(cases.map(async (c) => {
      const statuses = [];
      for (let i = 0; i < 10; i++) statuses.push((await loginFrom(s, c.user, me.email, me.password)).status);
      return statuses;
    }));
    const during = floods.map((f, i) => Atomics.load(f.busy, 0) - before[i]);
    answers = await Promise.all(floods.map((f) => f.stop()));
    cases.forEach((c, i) => {
      assert.deepEqual(signIns[i], Array(10).fill(200), `${c.name}: the user's sign-ins`);
      assert.ok(during[i] > 0, `${c.name}: the flood still filled the queue meanwhile: ${JSON.stringify(answers[i])}`);
      assert.deepEqual(Object.keys(answers[i]).filter((st) => !['401', '429', '503'].includes(st)), [],
        `${c.name}: ${JSON.stringify(answers[i])}`);
    });
  } finally {
    if (!answers) await Promise.all(floods.map((f) => f.stop()));
    await stopService(s);
  }
});
