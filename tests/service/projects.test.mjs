import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startService, stopService, call, signUp, addMember, sql, ISO_MS } from './harness.mjs';

let svc, owner, editor, viewer, stranger;
before(async () => {
  svc = await startService();
  [owner, editor, viewer, stranger] = await Promise.all([signUp(svc), signUp(svc), signUp(svc), signUp(svc)]);
});
after(() => stopService(svc));

const card = (t, full = '<p>' + t + '</p>') => ({ id: 'c_' + t, p: 'I', t, s: '[ÉCRIT]', x: '', full, hist: [], notes: [] });
const push = (doc) => ({
  json_data: doc.json_data, notes: doc.notes, montages: doc.montages, characters: doc.characters,
  objects: doc.objects, timeline: doc.timeline, type: doc.type, meta: doc.meta, editor_access: doc.editor_access,
});

async function create(who, body) {
  const r = await call(svc, 'POST', '/projects', { token: who.token, body });
  assert.equal(r.status, 200, r.text);
  return r.json.project;
}
const open = async (who, id) => call(svc, 'GET', '/projects/' + id, { token: who.token });

// A project shared with the editor and the viewer.
async function shared(meta = { author: 'A', share_all: true, catalogue: false }) {
  const p = await create(owner, { nom: 'Partagé', type: 'roman', json_data: [card('one')], notes: [], montages: [], meta });
  addMember(svc, p.id, editor.id, 'editor');
  addMember(svc, p.id, viewer.id, 'viewer');
  return p;
}

test('create with defaults, then open: every key as stored, string ids, times with milliseconds', async () => {
  const p = await create(owner, { nom: '  ', type: 'libre', json_data: [card('a')], notes: [], montages: [], meta: { genre: 'conte' } });
  assert.match(p.id, /^p_/);
  assert.equal(p.nom, 'Nouveau projet');
  assert.equal(p.role, 'owner');
  assert.match(p.updated_at, ISO_MS);
  for (const k of ['characters', 'objects', 'timeline', 'editor_access']) assert.deepEqual(p[k], [], k);
  assert.equal(p.share_all, false);
  assert.equal(p.catalogue, true);

  const r = await open(owner, p.id);
  assert.equal(r.status, 200);
  assert.deepEqual(r.json.project, p);
  const bare = await create(owner, {});
  assert.equal(bare.type, 'libre');
  assert.deepEqual(bare.meta, {});
  assert.deepEqual(bare.json_data, []);
});

test('the list follows memberships, with the role of each, once each, in a stable order', async () => {
  const p = await shared();
  const mine = await create(editor, { nom: 'À moi' });
  const listOf = async (who) => (await call(svc, 'GET', '/projects', { token: who.token })).json.projects;
  const edList = await listOf(editor);
  assert.deepEqual(edList.filter((e) => [p.id, mine.id].includes(e.id)).map((e) => [e.id, e.role]),
    [[p.id, 'editor'], [mine.id, 'owner']]);
  const entry = edList.find((e) => e.id === p.id);
  for (const k of ['id', 'nom', 'role', 'type', 'catalogue', 'share_all', 'updated_at']) assert.ok(k in entry, k);
  assert.equal(entry.share_all, true);
  assert.equal(entry.catalogue, false);
  assert.equal(new Set(edList.map((e) => e.id)).size, edList.length);
  assert.equal((await listOf(viewer)).find((e) => e.id === p.id).role, 'viewer');
  assert.ok(!(await listOf(stranger)).some((e) => e.id === p.id));
  assert.deepEqual(await listOf(editor), edList, 'the order does not move between pulls');
});

test('a push replaces the keys it sends, in the order sent, and moves updated_at', async () => {
  const p = await create(owner, { nom: 'Push', json_data: [card('a')] });
  const doc = push(p);
  doc.json_data = [card('b'), card('a')];
  doc.characters = [{ id: 'chabc1234', name: 'Zoé', portrait: 'data:image/png;base64,AAAA' }];
  doc.meta = { z: 1, a: 2, world: { rules: 'aucune' } };
  await new Promise((r) => setTimeout(r, 5));
  const r = await call(svc, 'PUT', '/projects/' + p.id, { token: owner.token, body: doc });
  assert.equal(r.status, 200);
  assert.ok(r.json && typeof r.json === 'object', 'a JSON answer');
  const got = (await open(owner, p.id)).json.project;
  assert.deepEqual(got.json_data, doc.json_data);
  assert.deepEqual(got.characters, doc.characters);
  assert.equal(JSON.stringify(got.meta), JSON.stringify(doc.meta), 'keys keep the order sent');
  assert.ok(got.updated_at > p.updated_at);
  assert.match(got.updated_at, ISO_MS);
});

test('a sheet save ({meta, nom}) keeps the cards and the sheets; sharing follows only its route', async () => {
  const p = await create(owner, { nom: 'Fiche', json_data: [card('keep')], meta: { author: 'A' } });
  await call(svc, 'PUT', '/projects/' + p.id, { token: owner.token, body: { characters: [{ id: 'ch1', name: 'X' }] } });
  const r = await call(svc, 'PUT', '/projects/' + p.id, {
    token: owner.token, body: { meta: { author: 'B', share_all: true }, nom: 'Fiche 2' },
  });
  assert.equal(r.status, 200);
  const before = (await open(owner, p.id)).json.project;
  assert.equal(before.share_all, false, 'a push never shares');
  assert.equal(before.meta.share_all, undefined);
  assert.equal((await call(svc, 'PUT', `/projects/${p.id}/share-mode`, { token: owner.token, body: { on: true } })).status, 200);
  const got = (await open(owner, p.id)).json.project;
  assert.equal(got.meta.share_all, true);
  assert.deepEqual(got.json_data, [card('keep')]);
  assert.deepEqual(got.characters, [{ id: 'ch1', name: 'X' }]);
  assert.equal(got.nom, 'Fiche 2');
  assert.equal(got.meta.author, 'B');
  assert.equal(got.share_all, true);
  const entry = (await call(svc, 'GET', '/projects', { token: owner.token })).json.projects.find((e) => e.id === p.id);
  assert.equal(entry.share_all, true);
  assert.equal(entry.nom, 'Fiche 2');
});

test("a stale tab of the owner's session never shares again what another tab unshared", async () => {
  const p = await shared({ author: 'A', share_all: true });
  const stale = (await open(owner, p.id)).json.project;  // both tabs were served the shared sheet
  const fresh = (await open(owner, p.id)).json.project;
  assert.equal((await call(svc, 'PUT', `/projects/${p.id}/share-mode`, { token: owner.token, body: { on: false } })).status, 200);
  // The fresh tab saves in step (its sheet now says unshared), then the stale tab saves with its old sheet.
  const freshDoc = push(fresh);
  freshDoc.meta = { ...fresh.meta, share_all: false, author: 'A1' };
  assert.equal((await call(svc, 'PUT', '/projects/' + p.id, { token: owner.token, body: freshDoc })).status, 200);
  const staleDoc = push(stale);
  staleDoc.meta = { ...stale.meta, summary: 'from the stale tab' };
  assert.equal(staleDoc.meta.share_all, true);
  assert.equal((await call(svc, 'PUT', '/projects/' + p.id, { token: owner.token, body: staleDoc })).status, 200);
  const got = (await open(owner, p.id)).json.project;
  assert.equal(got.share_all, false, 'the stored flag stays off');
  assert.equal(got.meta.share_all, false, 'the sheet key stays off');
  assert.equal(got.meta.summary, 'from the stale tab', "the stale tab's other sheet edits are kept");
  const entry = (await call(svc, 'GET', '/projects', { token: owner.token })).json.projects.find((e) => e.id === p.id);
  assert.equal(entry.share_all, false);
});

test('roles are enforced by the service, and refusals are 403', async () => {
  const p = await shared();
  const id = p.id;
  const doc = push(p);
  const cases = [
    ['GET', '', editor, undefined, 200], ['GET', '', viewer, undefined, 200], ['GET', '', stranger, undefined, 403],
    ['GET', '/members', viewer, undefined, 200], ['GET', '/members', stranger, undefined, 403],
    ['PUT', '', viewer, doc, 403], ['PUT', '', stranger, doc, 403], ['PUT', '', editor, doc, 200],
    ['PUT', '/share-mode', editor, { on: false }, 403], ['PUT', '/share-mode', viewer, { on: false }, 403],
    ['DELETE', '', editor, undefined, 403], ['DELETE', '', viewer, undefined, 403], ['DELETE', '', stranger, undefined, 403],
    ['GET', '', { token: 'session' }, undefined, 401],
  ];
  for (const [method, sub, who, body, status] of cases) {
    const r = await call(svc, method, `/projects/${id}${sub}`, { token: who.token, body });
    assert.equal(r.status, status, `${method} ${sub} → ${r.text}`);
    if (status >= 400) assert.equal(typeof r.json.error, 'string');
  }
  assert.equal((await open(stranger, 'p_000000000000000000000000')).status, 403, 'an unknown project is not a 404');
  assert.equal((await open(owner, id)).status, 200, 'still there after the refused deletions');
  const roles = (await call(svc, 'GET', `/projects/${id}/members`, { token: editor.token })).json;
  assert.deepEqual(roles.members.map((m) => [m.user_id, m.role]),
    [[owner.id, 'owner'], [editor.id, 'editor'], [viewer.id, 'viewer']]);
  assert.deepEqual(roles.invites, []);
});

test("an editor's push changes the cards but never the sharing, the catalogue or the publishers' access", async () => {
  const p = await shared({ author: 'A', share_all: false });
  await call(svc, 'PUT', '/projects/' + p.id, { token: owner.token, body: { editor_access: ['u_pub1'] } });
  await open(editor, p.id);  // the page always opens what it pushes
  const doc = push(p);
  const edited = { ...card('one'), t: 'edited', full: '<p>edited</p>' };
  doc.json_data = [edited];
  doc.meta = { author: 'A2', share_all: true, catalogue: false };
  doc.editor_access = ['u_pub1', 'u_pub2'];
  const r = await call(svc, 'PUT', '/projects/' + p.id, { token: editor.token, body: doc });
  assert.equal(r.status, 200);
  const got = (await open(owner, p.id)).json.project;
  assert.deepEqual(got.json_data, [edited]);
  assert.equal(got.meta.author, 'A2');
  assert.equal(got.meta.share_all, false);
  assert.ok(!('catalogue' in got.meta), 'an owner-only key the owner never set stays unset');
  assert.equal(got.share_all, false);
  assert.equal(got.catalogue, true);
  assert.deepEqual(got.editor_access, ['u_pub1']);
  const nom = await call(svc, 'PUT', '/projects/' + p.id, { token: editor.token, body: { nom: 'Renommé' } });
  assert.equal(nom.status, 200);
  assert.equal((await open(owner, p.id)).json.project.nom, 'Partagé', 'only the owner renames');
});

test('share-mode sets share_all and the sheet; the next push carries it', async () => {
  const p = await create(owner, { nom: 'Partage', meta: { author: 'A' } });
  for (const on of [true, false, true]) {
    const r = await call(svc, 'PUT', `/projects/${p.id}/share-mode`, { token: owner.token, body: { on } });
    assert.equal(r.status, 200);
    const got = (await open(owner, p.id)).json.project;
    assert.equal(got.share_all, on);
    assert.deepEqual(got.meta, { author: 'A', share_all: on });
  }
  for (const body of [{}, { on: 'yes' }, { on: 1 }])
    assert.equal((await call(svc, 'PUT', `/projects/${p.id}/share-mode`, { token: owner.token, body })).status, 400);
});

test('deleting a project takes its memberships along; only its owner may', async () => {
  const p = await shared();
  const del = await call(svc, 'DELETE', '/projects/' + p.id, { token: owner.token });
  assert.equal(del.status, 204);
  assert.equal((await open(owner, p.id)).status, 403);
  assert.ok(!(await call(svc, 'GET', '/projects', { token: editor.token })).json.projects.some((e) => e.id === p.id));
  assert.equal(sql(svc, `SELECT COUNT(*) FROM members WHERE project_id = '${p.id}'`), '0');
});

test('deleting an account takes its sessions, owned projects and memberships, and leaves others alone', async () => {
  const leaving = await signUp(svc);
  const ownedByLeaving = await create(leaving, { nom: 'Le mien' });
  addMember(svc, ownedByLeaving.id, editor.id, 'editor');
  const p = await shared();
  addMember(svc, p.id, leaving.id, 'editor');
  await call(svc, 'POST', '/auth/magic', { body: { email: leaving.email, lang: 'fr' } });

  const r = await call(svc, 'DELETE', '/auth/account', { token: leaving.token, body: { password: leaving.password } });
  assert.equal(r.status, 204);
  assert.equal((await call(svc, 'GET', '/auth/me', { token: leaving.token })).status, 401);
  for (const table of ['users WHERE id', 'sessions WHERE user_id', 'auth_tokens WHERE user_id', 'members WHERE user_id', 'projects WHERE owner_id'])
    assert.equal(sql(svc, `SELECT COUNT(*) FROM ${table} = '${leaving.id}'`), '0', table);
  assert.equal(sql(svc, `SELECT COUNT(*) FROM members WHERE project_id = '${ownedByLeaving.id}'`), '0');
  assert.equal((await open(owner, p.id)).status, 200, "another owner's project stays");
  assert.equal((await call(svc, 'GET', '/auth/me', { token: editor.token })).status, 200);
});
