// Big books: a 2,000-card book with 25 versions per card pushed whole and
// then by change lists, and the project routes' body limit.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { startService, stopService, call, signUp, sql } from './harness.mjs';

let svc, owner;
before(async () => {
  svc = await startService();
  owner = await signUp(svc);
});
after(() => stopService(svc));

const card = (id, full = '<p>' + id + '</p>', more = {}) =>
  ({ id: 'c_' + id, p: 'I', t: id, r: '', s: '[À DÉVELOPPER]', x: '', full, hist: [], notes: [], shared: false, ...more });

test('a 2,000-card book with 25 versions per card: pushed whole, then one keystroke costs one small change list', async () => {
  const text = '<p>' + 'mot '.repeat(40) + '</p>';
  const hist = Array.from({ length: 25 }, (_, k) => ({ ts: 1765000000025 - k, full: text, notes: [] }));  // newest first
  const cards = Array.from({ length: 2000 }, (_, i) => card('n' + i, text + i, { hist }));
  const headers = { 'X-Vellora-Page': randomUUID() };
  const made = await call(svc, 'POST', '/projects', { token: owner.token, headers, body: { nom: 'Livre', json_data: [card('seed')] } });
  assert.equal(made.status, 200, made.text);
  const id = made.json.project.id;
  const whole = { json_data: cards };
  assert.ok(JSON.stringify(whole).length > 10e6, 'a big book');
  const first = await call(svc, 'PUT', '/projects/' + id, { token: owner.token, headers, body: whole });
  assert.equal(first.status, 200, first.text.slice(0, 300));
  assert.deepEqual(first.json.conflicts, []);
  assert.deepEqual(first.json.changes, {}, 'the page holds what was stored');
  const read = async () => (await call(svc, 'GET', '/projects/' + id, { token: owner.token })).json.project;
  let got = await read();
  assert.equal(got.json_data.length, 2000);
  assert.equal(got.json_data[1999].hist.length, 25);

  // Keystrokes in one card: each push is that card and the base of its text.
  let base = text + 7;
  for (const word of [' et', ' un', ' mot']) {
    const now = base + word;
    const body = { delta: 1, base: first.json.rev, changes: { json_data: { put: [{ ...cards[7], full: now, _was: { full: base } }] } } };
    assert.ok(JSON.stringify(body).length < 20000, 'a change list carries the card, not the book');
    const r = await call(svc, 'PUT', '/projects/' + id, { token: owner.token, headers, body });
    assert.equal(r.status, 200, r.text);
    assert.deepEqual([r.json.conflicts, r.json.changes], [[], {}], 'nothing else to adopt');
    base = now;
  }
  got = await read();
  assert.equal(got.json_data[7].full, text + '7 et un mot');
  assert.equal(got.json_data[8].full, text + 8);
  assert.equal(got.json_data.length, 2000);
  assert.equal(Number(sql(svc, `SELECT COUNT(*) FROM records WHERE project_id = '${id}' AND rev = ${got.rev}`)), 1,
    'the last keystroke wrote one record');
});

test('the project routes take a body up to their setting, and say the limit when refused', async () => {
  const small = await startService({ args: ['--max-project-body', '1'] });
  try {
    const u = await signUp(small);
    const big = [card('a', '<p>' + 'x'.repeat(1.2 * 1048576) + '</p>')];
    const r = await call(small, 'POST', '/projects', { token: u.token, body: { nom: 'Gros', json_data: big } });
    assert.equal(r.status, 413);
    assert.deepEqual([r.json.code, r.json.detail], ['too_large', '1 Mio au plus']);
    const ok = await call(small, 'POST', '/projects', { token: u.token, body: { nom: 'Petit', json_data: [card('a')] } });
    assert.equal(ok.status, 200, ok.text);
  } finally {
    await stopService(small);
  }
  // A larger setting takes the same body.
  const roomy = await startService({ env: { VELLORA_MAX_PROJECT_BODY: '2' } });
  try {
    const u = await signUp(roomy);
    const body = { nom: 'Gros', json_data: [card('a', '<p>' + 'x'.repeat(1.2 * 1048576) + '</p>')] };
    const r = await call(roomy, 'POST', '/projects', { token: u.token, body });
    assert.equal(r.status, 200, r.text.slice(0, 200));
  } finally {
    await stopService(roomy);
  }
});
