import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { startService, stopService, restartService, call, signUp, integrity } from './harness.mjs';

let svc;
after(() => stopService(svc));

test('every acknowledged push survives a kill -9 in the middle of a burst', async () => {
  svc = await startService();
  const owner = await signUp(svc);
  const ids = [];
  for (let i = 0; i < 8; i++)
    ids.push((await call(svc, 'POST', '/projects', { token: owner.token, body: { nom: 'P' + i } })).json.project.id);

  const acked = new Map(ids.map((id) => [id, 0]));
  const sent = new Map(ids.map((id) => [id, 0]));
  const filler = 'y'.repeat(50000);
  const writer = async (id) => {
    for (let n = 1; ; n++) {
      sent.set(id, n);
      try {
        const r = await call(svc, 'PUT', '/projects/' + id, {
          token: owner.token, body: { json_data: [{ id: 'c_' + n, t: String(n), full: filler }], notes: [{ x: String(n) }] },
        });
        if (r.status !== 200) throw new Error('push refused ' + r.status);
        acked.set(id, n);
      } catch {
        return;  // the service is gone
      }
    }
  };
  const writers = ids.map(writer);
  while ([...acked.values()].some((n) => n < 3)) await new Promise((r) => setTimeout(r, 20));
  svc.proc.kill('SIGKILL');
  await Promise.all(writers);

  await restartService(svc);
  assert.equal(integrity(svc), 'ok');
  for (const id of ids) {
    const p = (await call(svc, 'GET', '/projects/' + id, { token: owner.token })).json.project;
    const n = Number(p.json_data[0].t);
    assert.ok(n >= acked.get(id) && n <= sent.get(id), `project ${id}: stored ${n}, acknowledged ${acked.get(id)}`);
    assert.equal(p.json_data[0].full, filler);
    assert.deepEqual(p.notes, [{ x: String(n) }], 'both keys of one push land together');
  }
});
