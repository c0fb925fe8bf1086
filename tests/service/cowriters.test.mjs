// Co-writers never lose a word: a card deleted while a co-writer writes in
// it, the owner's undo of that deletion, a removed member's pushes, and
// conflicts on every field, each ending with every sentence findable and
// the right people told from their side. Pages are driven through the
// page's own change-list module.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startService, stopService, call, signUp, signIn, addMember } from './harness.mjs';
import { Page, findable } from './pages.mjs';

let svc, owner, editor, viewer, reader;
before(async () => {
  svc = await startService();
  [owner, editor, viewer] = await Promise.all([signUp(svc), signUp(svc), signUp(svc)]);
  reader = await signIn(svc, owner);
});
after(() => stopService(svc));

const card = (id, full = '<p>' + id + '</p>', more = {}) =>
  ({ id, p: 'I', t: id, r: '', s: '[À DÉVELOPPER]', x: '', full, hist: [], notes: [], shared: false, ...more });

async function project(cards = ['Alpha', 'Delta'], extra = {}) {
  const r = await call(svc, 'POST', '/projects', {
    token: owner.token, body: { nom: 'Équipe', type: 'roman', json_data: cards.map((c) => card(c)), ...extra },
  });
  assert.equal(r.status, 200, r.text);
  const id = r.json.project.id;
  addMember(svc, id, editor.id, 'editor');
  addMember(svc, id, viewer.id, 'viewer');
  return id;
}
const stored = async (id) => (await call(svc, 'GET', '/projects/' + id, { token: reader.token })).json.project;
const bell = async (who) => (await call(svc, 'GET', '/follows/notifs', { token: who.token })).json.notifs;
const write = (page, id, sentence) => { const c = page.card(id); c.full = (c.full || '') + '<p>' + sentence + '</p>'; };
const findableIn = (doc, s) => findable(doc).some((t) => t.includes(s));

test('a card deleted while a co-writer writes in it comes back with every sentence, and both are told', async () => {
  for (const hearsFirst of [false, true]) {
    const id = await project();
    const ed = await new Page(svc, editor, id).open();
    const own = await new Page(svc, owner, id).open();
    write(ed, 'Delta', 'E1 avant la suppression.');
    assert.equal((await ed.push()).status, 200);
    await own.pull();
    own.doc.json_data = own.doc.json_data.filter((c) => c.id !== 'Delta');
    assert.equal((await own.push()).status, 200);
    assert.deepEqual((await stored(id)).json_data.map((c) => c.id), ['Alpha'], 'the owner held it: deleted');

    // He goes on writing; his page hears of the deletion first or pushes first.
    write(ed, 'Delta', 'E2 pendant la suppression.');
    if (hearsFirst) {
      await ed.pull();
      assert.ok(ed.card('Delta'), 'an edited card stays on his page');
    }
    const r = await ed.push();
    assert.equal(r.status, 200, r.text);
    const told = r.json.conflicts.find((c) => c.id === 'Delta');
    assert.equal(told && told.outcome, 'restored', JSON.stringify(r.json.conflicts));
    assert.equal(told.other.by, owner.email);
    for (let i = 3; i <= 5; i++) {
      write(ed, 'Delta', `E${i} après la suppression.`);
      assert.equal((await ed.push()).status, 200);
    }
    const doc = await stored(id);
    const delta = doc.json_data.find((c) => c.id === 'Delta');
    assert.ok(delta, 'the card is back in the store');
    for (let i = 1; i <= 5; i++) assert.ok(delta.full.includes(`E${i} `), `E${i} in the card (${hearsFirst})`);
    const n = (await bell(owner)).filter((x) => x.type === 'sync_conflict' && x.project_id === id);
    assert.ok(n.some((x) => x.card_id === 'Delta' && x.data && x.data.outcome === 'restored'), JSON.stringify(n));
    await own.pull();
    assert.ok(own.card('Delta').full.includes('E5 '), 'the owner sees it back');
  }
});

test('the undo of a deletion keeps the stored card as it is now: the old copy is kept as a conflict copy', async () => {
  const id = await project();
  const ed = await new Page(svc, editor, id).open();
  const own = await new Page(svc, owner, id).open();
  const old = structuredClone(own.card('Delta'));
  own.doc.json_data = own.doc.json_data.filter((c) => c.id !== 'Delta');
  assert.equal((await own.push()).status, 200);
  write(ed, 'Delta', 'E1 écrit pendant que la carte était supprimée.');
  assert.equal((await ed.push()).status, 200);
  await own.pull();
  assert.ok(own.card('Delta'), 'the card came back to the owner');

  // A page that puts its old copy back (as a new card) over the card brought back.
  const r = await own.req('PUT', '', {
    delta: 1, base: own.base.rev, changes: { json_data: { put: [{ ...old, t: 'Delta titre ancien' }] } },
  });
  assert.equal(r.status, 200, r.text);
  const doc = await stored(id);
  assert.equal(doc.json_data.filter((c) => c.id === 'Delta').length, 1);
  const delta = doc.json_data.find((c) => c.id === 'Delta');
  assert.ok(delta.full.includes('E1 '), 'the co-writer\'s words stay in the card');
  assert.ok(delta.hist.some((v) => v.conflict && v.t === 'Delta titre ancien'), 'the old copy is a conflict copy');
  assert.ok(r.json.conflicts.some((c) => c.id === 'Delta' && c.outcome === 'kept_stored'), JSON.stringify(r.json.conflicts));

  // A page's own new card sent again (its answer lost on the way) is still that page's text.
  const made = card('Neuve', '<p>N1.</p>');
  const first = await own.req('PUT', '', { delta: 1, base: own.base.rev, changes: { json_data: { put: [made] } } });
  assert.equal(first.status, 200, first.text);
  const again = await own.req('PUT', '', {
    delta: 1, base: own.base.rev, changes: { json_data: { put: [{ ...made, full: '<p>N1.</p><p>N2.</p>' }] } },
  });
  assert.equal(again.status, 200, again.text);
  assert.deepEqual(again.json.conflicts, []);
  assert.equal((await stored(id)).json_data.find((c) => c.id === 'Neuve').full, '<p>N1.</p><p>N2.</p>');
});

test('a removed writer\'s last push is kept once and told to the owner; later pushes and a viewer\'s are refused', async () => {
  const cards = Array.from({ length: 4 }, (_, i) => card('c' + i, '<p>c' + i + '</p>', {
    hist: Array.from({ length: 25 }, (_, k) => ({ ts: 1000 + k, full: '<p>vrai ' + k + '</p>', notes: [] })),
  }));
  const r0 = await call(svc, 'POST', '/projects', { token: owner.token, body: { nom: 'Retrait', json_data: cards } });
  const id = r0.json.project.id;
  addMember(svc, id, editor.id, 'editor');
  addMember(svc, id, viewer.id, 'viewer');
  const ed = await new Page(svc, editor, id).open();
  const vw = await new Page(svc, viewer, id).open();
  for (const who of [editor, viewer]) {
    const gone = await call(svc, 'DELETE', `/projects/${id}/members/${who.id}`, { token: owner.token });
    assert.equal(gone.status, 200, gone.text);
  }
  const kept = [];
  for (let i = 0; i < 6; i++) {
    for (const c of ed.doc.json_data) c.full += `<p>R${i} retiré ${c.id}.</p>`;
    const r = await ed.push();
    assert.equal(r.status, 403, r.text);
    assert.equal(r.json.code, 'not_member');
    kept.push(r.json.kept);
  }
  assert.deepEqual(kept, [true, false, false, false, false, false]);
  for (const c of vw.doc.json_data) c.full += '<p>V lecteur.</p>';
  const rv = await vw.push();
  assert.equal(rv.status, 403);
  assert.equal(rv.json.kept, false);

  const doc = await stored(id);
  for (const c of doc.json_data) {
    assert.equal(c.full, '<p>' + c.id + '</p>', 'nothing applied');
    assert.equal(c.hist.filter((v) => !v.conflict).length, 25, 'every genuine version stays');
    const copies = c.hist.filter((v) => v.conflict);
    assert.equal(copies.length, 1, 'one copy: the first push');
    assert.ok(copies[0].full.includes('R0 retiré'));
    assert.equal(copies[0].conflict.by, editor.email);
    assert.ok(!c.hist.some((v) => (v.full || '').includes('V lecteur')));
  }
  const n = (await bell(owner)).filter((x) => x.project_id === id && x.data && x.data.outcome === 'former_kept');
  assert.equal(n.length, 1, 'the owner is told once');
  assert.equal(n[0].by, editor.email);
});

test('conflicts keep both values of every field, and each writer is told from their own side', async () => {
  const id = await project(['Alpha'], { meta: { author: 'Personne' }, characters: [{ id: 'k1', name: 'Ada', bio: 'base' }] });
  // Both rewrite the same one-line summary: a conflict, not a merge.
  const seed = await new Page(svc, owner, id).open();
  seed.card('Alpha').x = 'résumé';
  assert.equal((await seed.push()).status, 200);
  const a = await new Page(svc, editor, id).open();
  const b = await new Page(svc, owner, id).open();
  Object.assign(a.card('Alpha'), { x: 'EDITOR sum', s: '[ÉCRIT]', full: '<p>éditeur</p>' });
  a.doc.meta.author = 'Éditeur';
  a.doc.characters[0].bio = 'bio éditeur';
  Object.assign(b.card('Alpha'), { x: 'OWNER sum', s: '[À REVOIR]', full: '<p>propriétaire</p>' });
  b.doc.meta.author = 'Propriétaire';
  b.doc.characters[0].bio = 'bio propriétaire';
  assert.equal((await a.push()).status, 200);
  const r = await b.push();
  assert.equal(r.status, 200, r.text);
  const doc = await stored(id);
  const alpha = doc.json_data[0];
  const copy = alpha.hist.find((v) => v.conflict);
  assert.ok(copy, 'a conflict copy of the card');
  // The later push wins; the other writer's summary, status and text are in the copy.
  assert.deepEqual([alpha.x, alpha.s, alpha.full], ['OWNER sum', '[À REVOIR]', '<p>propriétaire</p>']);
  assert.deepEqual([copy.x, copy.s, copy.full], ['EDITOR sum', '[ÉCRIT]', '<p>éditeur</p>']);
  assert.equal(copy.conflict.by, editor.email);
  // The values set aside are in the answer, where the notice shows them.
  const meta = r.json.conflicts.find((c) => c.part === 'meta');
  assert.equal(meta.outcome, 'took_yours');
  assert.equal(meta.set_aside, 'Éditeur');
  const sheet = r.json.conflicts.find((c) => c.part === 'characters');
  assert.equal(sheet.set_aside, 'bio éditeur');
  // The editor's bell says that his text is the one in the history, and names the owner.
  const n = (await bell(editor)).filter((x) => x.type === 'sync_conflict' && x.project_id === id);
  assert.ok(n.some((x) => x.card_id === 'Alpha' && x.by === owner.email && x.data.outcome === 'yours_in_history'), JSON.stringify(n));
  assert.ok(n.some((x) => x.data.part === 'meta' && x.data.set_aside === 'Éditeur'), JSON.stringify(n));
});

test('two pages of one account in conflict are told it is their other page', async () => {
  const id = await project(['Alpha']);
  const second = await signIn(svc, owner);
  const a = await new Page(svc, owner, id).open();
  const b = await new Page(svc, second, id).open();
  a.card('Alpha').full = '<p>onglet un</p>';
  b.card('Alpha').full = '<p>onglet deux</p>';
  assert.equal((await a.push()).status, 200);
  const r = await b.push();
  const c = r.json.conflicts.find((x) => x.id === 'Alpha');
  assert.equal(c.other.self, true);
  const n = (await bell(owner)).filter((x) => x.type === 'sync_conflict' && x.project_id === id);
  assert.ok(n.length && n.every((x) => x.data && x.data.self === true), JSON.stringify(n));
});

test('versions pushed are capped and carry no conflict mark the service did not set', async () => {
  const id = await project(['Alpha', 'Beta']);
  const ed = await new Page(svc, editor, id).open();
  const own = await new Page(svc, owner, id).open();
  const forged = { ts: Date.now(), full: '<p>pas de lui</p>', notes: [], conflict: { by: owner.email, user_id: owner.id, at: new Date().toISOString() } };
  ed.card('Alpha').hist.unshift(forged);
  ed.card('Alpha').full = '<p>édité</p>';
  const many = Array.from({ length: 3000 }, (_, k) => ({ ts: 5000 + k, full: '<p>v' + k + '</p>', notes: [] }));
  own.card('Beta').hist = many;
  own.card('Beta').full = '<p>beaucoup</p>';
  assert.equal((await ed.push()).status, 200);
  assert.equal((await own.push()).status, 200);
  // The same again on a card new to the store.
  own.doc.json_data.push(card('Gamma', '<p>g</p>', { hist: [forged, ...many] }));
  assert.equal((await own.push()).status, 200);
  const doc = await stored(id);
  const alpha = doc.json_data.find((c) => c.id === 'Alpha');
  const v = alpha.hist.find((x) => x.full === '<p>pas de lui</p>');
  assert.ok(v && !v.conflict, 'kept as an ordinary version');
  const beta = doc.json_data.find((c) => c.id === 'Beta');
  assert.equal(beta.hist.length, 25);
  assert.equal(beta.hist[0].ts, 5000 + 2999);
  const gamma = doc.json_data.find((c) => c.id === 'Gamma');
  assert.equal(gamma.hist.length, 25);
  assert.ok(!gamma.hist.some((x) => x.conflict));
  // The pages are answered with what the store holds.
  assert.equal(own.card('Gamma').hist.length, 25);
  assert.ok(findableIn(doc, 'beaucoup'));
});
