// Password hashing under a flood: it never holds the workers another user
// needs, one client gets only a few attempts at once, and a full queue of
// hashes is refused at once.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { Worker } from 'node:worker_threads';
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

