// A page pushes its whole book again and again, each push a different kind
// of change, while co-writers push between two of them, through the same
// instance or another one over the same database: after every push the store
// holds the page's book merged with what the others wrote, and nothing of
// either is lost or comes back.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { startService, stopService, call, signUp, signIn } from './harness.mjs';

let svc, second, owner;
before(async () => {
  svc = await startService();
  second = await startService({ db: svc });
  owner = await signUp(svc);
});
after(async () => {
  await stopService(second);
  await stopService(svc);
});

const card = (id, full = '<p>' + id + '</p>') =>
  ({ id, p: 'I', t: id, r: '', s: '[ÉCRIT]', x: '', full, hist: [], notes: [], shared: false });

async function project(names) {
  const made = await call(svc, 'POST', '/projects', { token: owner.token, body: { nom: 'Suite', type: 'roman', json_data: names.map((n) => card(n)) } });
  assert.equal(made.status, 200, made.text);
  return made.json.project.id;
}

// A page as the app keeps one: what it was served, changed by its writer,
// and the changes its pushes' answers bring taken in.
async function open(instance, who, id) {
  const page = randomUUID();
  const r = await call(instance, 'GET', '/projects/' + id, { token: who.token, headers: { 'X-Vellora-Page': page } });
  assert.equal(r.status, 200, r.text);
  return { instance, who, page, id, cards: r.json.project.json_data };
}
async function push(p, cards = p.cards) {
  const r = await call(p.instance, 'PUT', '/projects/' + p.id, {
    token: p.who.token, headers: { 'X-Vellora-Page': p.page }, body: { json_data: cards },
  });
  assert.equal(r.status, 200, r.text);
  p.cards = cards.map((c) => ({ ...c }));
  const ch = r.json.changes.json_data;
  if (ch) {
    for (const c of ch.put || []) {
      const i = p.cards.findIndex((x) => x.id === c.id);
      if (i >= 0) p.cards[i] = c; else p.cards.push(c);
    }
    p.cards = p.cards.filter((c) => !(ch.del || []).includes(c.id));
    if (ch.order) p.cards = ch.order.map((id) => p.cards.find((c) => c.id === id)).filter(Boolean);
  }
  return r.json;
}
const edit = (cards, id, full) => cards.map((c) => (c.id === id ? { ...c, full } : c));
// The book as stored, read by a page of its own.
async function stored(id) {
  const r = await call(svc, 'GET', '/projects/' + id, { token: owner.token, headers: { 'X-Vellora-Page': randomUUID() } });
  assert.equal(r.status, 200, r.text);
  return r.json.project.json_data.map((c) => [c.id, c.full]);
}
const shown = (cards) => cards.map((c) => [c.id, c.full]);

test('a page\'s whole pushes in a row, each a different change, are each stored exactly as sent', async () => {
  const id = await project(['a', 'b', 'c', 'd']);
  const p = await open(svc, owner, id);
  const steps = [
    ['one card edited', (cs) => edit(cs, 'b', '<p>b, repris</p>')],
    ['a card added at the end', (cs) => [...cs, card('e', '<p>nouvelle</p>')]],
    ['the added card edited', (cs) => edit(cs, 'e', '<p>nouvelle, reprise</p>')],
    ['a card deleted', (cs) => cs.filter((c) => c.id !== 'c')],
    ['the deleted card back, edited', (cs) => [...cs, card('c', '<p>c revenue</p>')]],
    ['the order changed', (cs) => [cs[3], cs[0], cs[4], cs[1], cs[2]]],
    ['an edit in the new order', (cs) => edit(cs, 'a', '<p>a, au milieu</p>')],
    ['nothing changed', (cs) => cs],
    ['edits, a deletion and an addition at once', (cs) =>
      [...edit(edit(cs, 'd', '<p>d2</p>'), 'e', '<p>e3</p>').filter((c) => c.id !== 'b'), card('f')]],
    ['the card deleted first, added back in the middle', (cs) => [cs[0], card('b', '<p>b revient</p>'), ...cs.slice(1)]],
  ];
  let rev = (await call(svc, 'GET', '/projects/' + id, { token: owner.token })).json.project.rev;
  for (const [what, change] of steps) {
    const cards = change(p.cards);
    const answer = await push(p, cards);
    assert.deepEqual(answer.changes, {}, what + ': the page holds what is stored');
    assert.deepEqual(answer.conflicts, [], what);
    assert.equal(answer.rev, what === 'nothing changed' ? rev : rev + 1, what);
    rev = answer.rev;
    assert.deepEqual(await stored(id), shown(cards), what);
  }
});

for (const via of ['the same instance', 'another instance']) {
  test(`a co-writer's push between two of a page's pushes is kept, through ${via}`, async () => {
    const id = await project(['a', 'b', 'c', 'd', 'e']);
    const p = await open(svc, owner, id);
    await push(p, edit(p.cards, 'a', '<p>a, de la page</p>'));
    // Another session of the writer, on another machine, changes the book.
    const q = await open(via === 'the same instance' ? svc : second, await signIn(svc, owner), id);
    await push(q, [...edit(q.cards, 'b', '<p>b, de l\'autre</p>').filter((c) => c.id !== 'c'), card('z', '<p>z, de l\'autre</p>')]);
    // The page still holds b, c and no z, and changes d.
    const before = p.cards;
    const answer = await push(p, edit(before, 'd', '<p>d, de la page</p>'));
    assert.deepEqual(answer.conflicts, []);
    const want = [['a', '<p>a, de la page</p>'], ['b', '<p>b, de l\'autre</p>'], ['d', '<p>d, de la page</p>'], ['e', '<p>e</p>'],
      ['z', '<p>z, de l\'autre</p>']];
    assert.deepEqual(await stored(id), want);
    // The answer brought the page what the other wrote; its next push holds it.
    assert.deepEqual(shown(p.cards), want);
    const next = await push(p, [...edit(p.cards, 'z', '<p>z, repris par la page</p>'), card('y')]);
    assert.deepEqual(next.changes, {});
    assert.deepEqual(await stored(id), [...want.slice(0, 4), ['z', '<p>z, repris par la page</p>'], ['y', '<p>y</p>']]);
  });
}
