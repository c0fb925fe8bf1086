import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { startService, stopService, restartService, call, signUp, openStream } from './harness.mjs';

let svc;
after(() => stopService(svc));

const until = async (what, cond, ms = 20000) => {
  const t0 = Date.now();
  while (!cond()) {
    if (Date.now() - t0 > ms) throw new Error('waited in vain for ' + what);
    await new Promise((r) => setTimeout(r, 10));
  }
};

// Each round: pushes, reads, lock changes (whose events reach the streams)
// and open event streams, then SIGTERM in the middle of them. stopService
// fails unless the service exits 0 (and, in the sanitizer build, clean).
test('SIGTERM under load, 30 times: exit 0, streams ended, every acknowledged push stored', async () => {
  svc = await startService();
  const owner = await signUp(svc);
  const ids = [];
  for (let i = 0; i < 3; i++)
    ids.push((await call(svc, 'POST', '/projects', { token: owner.token, body: { nom: 'S' + i } })).json.project.id);
  const acked = new Map(ids.map((id) => [id, 0]));
  const sent = new Map(ids.map((id) => [id, 0]));
  const filler = 'w'.repeat(20000);
  const faults = [];
  // A request the stopping service did not answer is fine; a wrong answer is not.
  const send = async (method, path, body) => {
    let r;
    try {
      r = await call(svc, method, path, { token: owner.token, body });
    } catch {
      return null;
    }
    if (r.status !== 200) faults.push(`${method} ${path} → ${r.status} ${r.text.slice(0, 200)}`);
    return r;
  };

  const checkStored = async (what) => {
    for (const id of ids) {
      const p = (await call(svc, 'GET', '/projects/' + id, { token: owner.token })).json.project;
      const n = Number(p.json_data[0]?.t ?? 0);
      assert.ok(n >= acked.get(id) && n <= sent.get(id), `${what}, project ${id}: stored ${n}, acknowledged ${acked.get(id)}`);
      if (n) assert.deepEqual(p.notes, [{ x: String(n) }], 'both keys of one push land together');
    }
  };

  for (let round = 1; round <= 30; round++) {
    if (round > 1) {
      await restartService(svc);
      await checkStored(`after stop ${round - 1}`);
    }
    const streams = [await openStream(svc, owner), await openStream(svc, owner)];
    let going = true;
    const atStart = new Map(acked);
    const writer = async (id) => {
      while (going) {
        const n = sent.get(id) + 1;
        sent.set(id, n);
        const r = await send('PUT', '/projects/' + id,
          { json_data: [{ id: 'c_' + n, t: String(n), full: filler }], notes: [{ x: String(n) }] });
        if (!r) return;
        acked.set(id, n);
      }
    };
    const reader = async (id) => {
      while (going && await send('GET', '/projects/' + id) && await send('GET', '/projects/' + id + '/locks'));
    };
    const locker = async (id) => {
      while (going && await send('POST', `/projects/${id}/cards/c_1/lock`, {})
             && await send('POST', `/projects/${id}/cards/c_1/release`, {}));
    };
    const load = [...ids.map(writer), ...ids.map(reader), locker(ids[0])];
    await until(`round ${round}: pushes acknowledged`, () => ids.every((id) => acked.get(id) >= atStart.get(id) + 2));
    await until(`round ${round}: lock events on the streams`, () => streams.every((s) => s.frames.some((f) => f.includes('"lock"'))));
    await stopService(svc);
    going = false;
    await Promise.all(load);
    await Promise.all(streams.map((s) => s.ended));
    assert.deepEqual(faults, [], `round ${round}`);
  }

  await restartService(svc);
  await checkStored('after stop 30');
});
