// Publishers following authors, the catalogue of shared projects and the
// notes publishers leave on shared cards, against the real service: what
// each side may read and write, and that nothing unshared leaks.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startService, stopService, call, signUp, addMember, sql, openStream, agreementOf } from './harness.mjs';

let svc, author, coauthor, pub, pub2, stranger;
const publisher = async (s) => signUp(s, undefined, 'correct horse',
  { account_type: 'editor', agreement: await agreementOf(s, 'Maison Plume') });

before(async () => {
  svc = await startService();
  [author, coauthor, pub, pub2, stranger] = await Promise.all([
    signUp(svc), signUp(svc), publisher(svc), publisher(svc), signUp(svc)]);
  sql(svc, `UPDATE users SET pseudo = 'Plume Noire' WHERE id = '${author.id.replace(/[^a-z0-9_]/g, '')}'`);
});
after(() => stopService(svc));

const as = (who, method, path, body) => call(svc, method, path, { token: who.token, body });
async function project(nom, share) {
  const r = await as(author, 'POST', '/projects', {
    nom, type: 'roman', json_data: [{ id: 'c1', t: 'Secret titre', full: 'Texte secret' }, { id: 'c2', t: 'Deux' }],
    characters: [{ id: 'k1', name: 'Héroïne' }], meta: { genre: 'polar', summary: 'Un résumé', share_all: share, world: { lieu: 'Nantes' } },
  });
  assert.equal(r.status, 200, r.text);
  return r.json.project.id;
}
const catalogue = async (who) => {
  const r = await as(who, 'GET', '/follows/catalog');
  assert.equal(r.status, 200, r.text);
  return r.json.projects;
};

test('follow life: ask, accept, read; the catalogue gives content only to accepted publishers', async () => {
  const shared = await project('Partagé', true);
  const secret = await project('Privé', false);

  // Before any follow: the sheet is listed, nothing of its content, never the address.
  let list = await catalogue(pub);
  let entry = list.find((p) => p.id === shared);
  assert.ok(entry);
  assert.equal(list.find((p) => p.id === secret), undefined);
  assert.deepEqual([entry.nom, entry.genre, entry.summary, entry.author_name, entry.author_id, entry.shared_count],
    ['Partagé', 'polar', 'Un résumé', 'Plume Noire', author.id, 0]);
  assert.deepEqual(entry.cards, []);
  assert.equal(entry.characters, undefined);
  assert.ok(!JSON.stringify(list).includes(author.email));

  // Only a publisher asks, and only to follow an author.
  assert.equal((await as(stranger, 'POST', '/follows', { author_id: author.id })).status, 403);
  assert.equal((await as(pub, 'POST', '/follows', { author_id: pub2.id })).status, 404);
  assert.equal((await as(pub, 'POST', '/follows', { author_id: 'u_nope' })).status, 404);
  const asked = await as(pub, 'POST', '/follows', { author_id: author.id, lang: 'fr' });
  assert.equal(asked.status, 200, asked.text);
  const fid = asked.json.follow.id;
  assert.equal(asked.json.follow.status, 'pending');
  // Asking again answers the same follow.
  assert.equal((await as(pub, 'POST', '/follows', { author_id: author.id })).json.follow.id, fid);
  await as(pub2, 'POST', '/follows', { author_id: author.id });

  entry = (await catalogue(pub)).find((p) => p.id === shared);
  assert.equal(entry.follow_status, 'pending');
  assert.deepEqual(entry.cards, []);
  const mine = (await as(pub, 'GET', '/follows')).json.following;
  assert.equal(mine.length, 1);
  assert.equal(mine[0].author_email, undefined, 'no address before the author accepts');

  // Only the author answers.
  for (const who of [pub, pub2, stranger, coauthor])
    assert.equal((await as(who, 'POST', `/follows/${fid}/accept`, {})).status, 404);
  const followers = (await as(author, 'GET', '/follows')).json.followers;
  assert.deepEqual(followers.map((f) => [f.editor_email, f.status]), [[pub.email, 'pending'], [pub2.email, 'pending']]);
  assert.equal(followers[0].editor_agreement.version, (await agreementOf(svc, '')).version);
  assert.equal((await as(author, 'POST', `/follows/${fid}/accept`, {})).status, 200);

  entry = (await catalogue(pub)).find((p) => p.id === shared);
  assert.equal(entry.follow_status, 'accepted');
  assert.equal(entry.shared_count, 2);
  assert.deepEqual(entry.cards.map((c) => c.full), ['Texte secret', undefined]);
  assert.equal(entry.characters[0].name, 'Héroïne');
  assert.deepEqual(entry.world, { lieu: 'Nantes' });
  assert.equal((await as(pub, 'GET', '/follows')).json.following[0].author_email, author.email);
  // The second publisher, still pending, gets nothing of the text.
  const other = JSON.stringify(await catalogue(pub2));
  assert.ok(!other.includes('Texte secret') && !other.includes('Héroïne') && !other.includes(author.email));
  // Authors and strangers have no catalogue.
  assert.equal((await as(stranger, 'GET', '/follows/catalog')).status, 403);

  // Unsharing takes the project out at once; a co-writer's push does not share it again.
  addMember(svc, shared, coauthor.id, 'editor');
  assert.equal((await as(author, 'PUT', `/projects/${shared}/share-mode`, { on: false })).status, 200);
  assert.equal((await catalogue(pub)).find((p) => p.id === shared), undefined);
  const push = await as(coauthor, 'PUT', `/projects/${shared}`, { meta: { genre: 'polar', share_all: true } });
  assert.ok(push.status === 200 || push.status === 403, push.text);
  assert.equal((await catalogue(pub)).find((p) => p.id === shared), undefined);
  const back = (await as(author, "GET", `/projects/${shared}`)).json.project;
  assert.deepEqual([back.share_all, back.meta.share_all], [false, false]);

  // Refusing: the publisher sees "revoked" and asking again does not reopen it.
  const f2 = (await as(author, 'GET', '/follows')).json.followers.find((f) => f.editor_id === pub2.id).id;
  assert.equal((await as(author, 'POST', `/follows/${f2}/reject`, {})).status, 200);
  assert.equal((await as(pub2, 'POST', '/follows', { author_id: author.id })).json.follow.status, 'revoked');
  // Either side ends a follow; nobody else can.
  assert.equal((await as(stranger, 'DELETE', `/follows/${f2}`)).status, 404);
  assert.equal((await as(pub2, 'DELETE', `/follows/${f2}`)).status, 200);
  assert.equal((await as(pub2, 'GET', '/follows')).json.following.length, 0);
});

test('publisher notes: only accepted publishers of shared projects write; each side lists and deletes its own', async () => {
  const pid = await project('Notes', true);
  const a2 = await signUp(svc);
  const p3 = await publisher(svc);
  // A publisher accepted by another author only.
  const f = await as(p3, 'POST', '/follows', { author_id: a2.id });
  await as(a2, 'POST', `/follows/${f.json.follow.id}/accept`, {});
  let fid = (await as(pub, 'GET', '/follows')).json.following.find((x) => x.author_id === author.id)?.id;
  if (!fid) fid = (await as(pub, 'POST', '/follows', { author_id: author.id })).json.follow.id;
  await as(author, 'POST', `/follows/${fid}/accept`, {});
  await as(pub2, 'POST', '/follows', { author_id: author.id }); // pending

  const stream = await openStream(svc, author);
  const write = (who, body) => as(who, 'POST', '/follows/notes', { project_id: pid, card_id: 'c1', ...body });
  const made = await write(pub, { note: '  <b>Très</b> bien  ' });
  assert.equal(made.status, 200, made.text);
  assert.equal(made.json.note.note, '<b>Très</b> bien');
  const { ev } = await stream.next((e) => e.type === 'notif' && e.kind === 'editor_note', 3000);
  assert.equal(ev.project_id, pid);
  stream.close();
  const bell = (await as(author, 'GET', '/follows/notifs')).json.notifs[0];
  assert.deepEqual([bell.type, bell.card_id, bell.from_email], ['editor_note', 'c1', pub.email]);

  for (const [who, body, status, code] of [
    [pub, { note: '   ' }, 400, 'empty_note'],
    [pub, { note: 'x'.repeat(4001) }, 400, 'too_long'],
    [pub, { note: 'ok', card_id: 'nope' }, 404, 'no_card'],
    [pub2, { note: 'pending' }, 403, 'not_shared'],
    [p3, { note: 'other author' }, 403, 'not_shared'],
    [stranger, { note: 'author account' }, 403, 'not_editor'],
    [author, { note: 'own project' }, 403, 'not_editor'],
  ]) {
    const r = await write(who, body);
    assert.equal(r.status, status, `${code}: ${r.text}`);
    assert.equal(r.json.code, code);
  }
  await write(pub, { note: 'deuxième', card_id: 'c2' });

  const list = async (who) => as(who, 'GET', `/follows/notes?project_id=${encodeURIComponent(pid)}`);
  assert.deepEqual((await list(author)).json.notes.map((n) => [n.card_id, n.editor_email]), [['c1', pub.email], ['c2', pub.email]]);
  assert.equal((await list(pub)).json.notes.length, 2);
  addMember(svc, pid, coauthor.id, 'viewer');
  assert.deepEqual((await list(coauthor)).json.notes, []);
  for (const who of [pub2, p3, stranger]) assert.equal((await list(who)).status, 403);

  const [n1, n2] = (await list(author)).json.notes.map((n) => n.id);
  for (const who of [pub2, p3, stranger, coauthor]) assert.equal((await as(who, 'DELETE', `/follows/notes/${n1}`)).status, 404);
  assert.equal((await as(pub, 'DELETE', `/follows/notes/${n1}`)).status, 200);
  assert.equal((await as(author, 'DELETE', `/follows/notes/${n2}`)).status, 200);
  assert.deepEqual((await list(author)).json.notes, []);

  // Once unshared, the publisher neither writes nor reads.
  await as(author, 'PUT', `/projects/${pid}/share-mode`, { on: false });
  assert.equal((await write(pub, { note: 'après' })).status, 403);
  assert.equal((await list(pub)).status, 403);
});

// The list has two statements, the owner's and a publisher's: a reader
// alternating with the other kind gets its own answer every time.
test('publisher notes: the owner and each publisher get their own list however their reads alternate', async () => {
  const [owner, pubA, pubB] = await Promise.all([signUp(svc), publisher(svc), publisher(svc)]);
  const made = await as(owner, 'POST', '/projects', {
    nom: 'Alternance', type: 'roman', json_data: [{ id: 'c1', t: 'Un' }], meta: { share_all: true },
  });
  assert.equal(made.status, 200, made.text);
  const pid = made.json.project.id;
  const noteOf = {};
  for (const [who, text] of [[pubA, 'note A'], [pubB, 'note B']]) {
    const f = await as(who, 'POST', '/follows', { author_id: owner.id });
    assert.equal((await as(owner, 'POST', `/follows/${f.json.follow.id}/accept`, {})).status, 200);
    const n = await as(who, 'POST', '/follows/notes', { project_id: pid, card_id: 'c1', note: text });
    assert.equal(n.status, 200, n.text);
    noteOf[text] = n.json.note.id;
  }
  const expected = [[owner, ['note A', 'note B']], [pubA, ['note A']], [pubB, ['note B']]];
  for (let round = 0; round < 40; round++) {
    for (const [who, notes] of expected) {
      const r = await as(who, 'GET', `/follows/notes?project_id=${encodeURIComponent(pid)}`);
      assert.equal(r.status, 200, `round ${round}, ${who.email}: ${r.text}`);
      assert.deepEqual(r.json.notes.map((n) => [n.id, n.note]), notes.map((t) => [noteOf[t], t]),
        `round ${round}, ${who.email}`);
    }
  }
});
