// Pages that say which page they are (X-Vellora-Page): each has its own
// base, pushes whole documents or change lists, and adopts what the answer
// says the store holds. Co-writers' edits merge field by field; conflicts
// keep both texts and are told to both writers.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { startService, stopService, call, signUp, signIn, addMember, sql, openStream } from './harness.mjs';

let svc, owner, editor, reader;
before(async () => {
  svc = await startService();
  [owner, editor] = await Promise.all([signUp(svc), signUp(svc)]);
  reader = await signIn(svc, owner);  // a session of its own to look at what is stored
});
after(() => stopService(svc));

const card = (id, full = '<p>' + id + '</p>', more = {}) =>
  ({ id: 'c_' + id, p: 'I', t: id, r: '', s: '[À DÉVELOPPER]', x: '', full, hist: [], notes: [], shared: false, ...more });
const KEYS = ['json_data', 'notes', 'montages', 'characters', 'objects', 'timeline', 'type', 'meta', 'editor_access'];
const LISTS = ['json_data', 'notes', 'montages', 'characters', 'objects', 'timeline'];

// One page instance: its own id, the document it holds, and what it held
// of each card at its base (for `_was`).
class Page {
  constructor(who, id) { this.who = who; this.id = id; this.page = randomUUID(); }
  headers() { return { 'X-Vellora-Page': this.page }; }
  async open() {
    const r = await call(svc, 'GET', '/projects/' + this.id, { token: this.who.token, headers: this.headers() });
    assert.equal(r.status, 200, r.text);
    this.doc = r.json.project;
    this.rev = r.json.project.rev;
    this.base = new Map(this.doc.json_data.map((c) => [c.id, structuredClone(c)]));
    return this;
  }
  card(id) { return this.doc.json_data.find((c) => c.id === 'c_' + id); }
  edit(id, patch) { Object.assign(this.card(id), patch); return this; }
  // The page takes what the answer says the store holds.
  adopt(answer) {
    const ch = answer.changes || {};
    for (const k of LISTS) {
      if (!ch[k]) continue;
      for (const rec of ch[k].put || []) {
        const at = this.doc[k].findIndex((c) => c.id === rec.id);
        if (at >= 0) this.doc[k][at] = rec; else this.doc[k].push(rec);
        if (k === 'json_data') this.base.set(rec.id, structuredClone(rec));
      }
      this.doc[k] = this.doc[k].filter((c) => !(ch[k].del || []).includes(c.id));
    }
    if (ch.meta) Object.assign(this.doc.meta, ch.meta.put || {});
    if (ch.type) this.doc.type = ch.type;
    this.rev = answer.rev;
  }
  async send(body, status = 200) {
    const r = await call(svc, 'PUT', '/projects/' + this.id, { token: this.who.token, body, headers: this.headers() });
    assert.equal(r.status, status, r.text);
    return r.json;
  }
  // The whole document, as older pages and first pushes send it.
  async pushWhole() {
    const body = {};
    for (const k of KEYS) body[k] = this.doc[k];
    const a = await this.send(body);
    for (const c of this.doc.json_data) this.base.set(c.id, structuredClone(c));
    this.adopt(a);
    return a;
  }
  // The cards named, each with the base value of every field changed since.
  async pushDelta(ids, more = {}) {
    const put = ids.map((x) => {
      const c = this.card(x), b = this.base.get(c.id);
      if (!b) return c;
      const was = {};
      for (const f of new Set([...Object.keys(b), ...Object.keys(c)]))
        if (f !== 'hist' && f !== 'id' && JSON.stringify(b[f]) !== JSON.stringify(c[f])) was[f] = b[f] ?? null;
      return { ...c, _was: was };
    });
    const a = await this.send({ delta: 1, base: this.rev, changes: { json_data: { put }, ...more } });
    for (const x of ids) this.base.set('c_' + x, structuredClone(this.card(x)));
    this.adopt(a);
    return a;
  }
}

async function project(cards = ['a', 'b', 'c', 'd', 'e'].map((x) => card(x)), extra = {}) {
  const r = await call(svc, 'POST', '/projects', { token: owner.token, body: { nom: 'Livre', type: 'roman', json_data: cards, ...extra } });
  assert.equal(r.status, 200, r.text);
  addMember(svc, r.json.project.id, editor.id, 'editor');
  return r.json.project.id;
}
const stored = async (id) => (await new Page(reader, id).open()).doc;
const byId = (doc, x) => doc.json_data.find((c) => c.id === 'c_' + x);
const lock = (who, id, x) => call(svc, 'POST', `/projects/${id}/cards/c_${x}/lock`, { token: who.token });
const version = (full) => ({ ts: Date.now(), full, notes: [] });

for (const form of ['whole', 'delta']) {
  test(`a reader's page that only took a version of a card (${form}) is no edit: the writer's later words land`, async () => {
    const id = await project();
    const writer = await new Page(owner, id).open();
    assert.equal((await lock(owner, id, 'a')).status, 200);
    await writer.edit('a', { full: '<p>premier paragraphe</p>' }).pushDelta(['a']);
    // The reader opens the book, clicks a (read-only, locked), then b: leaving
    // a takes a version of it, which the reader's page pushes.
    const reader = await new Page(editor, id).open();
    reader.card('a').hist.unshift(version('<p>premier paragraphe</p>'));
    const answer = form === 'whole' ? await reader.pushWhole() : await reader.pushDelta(['a']);
    assert.deepEqual(answer.conflicts, []);
    for (const text of ['<p>premier paragraphe</p><p>deuxième</p>', '<p>premier paragraphe</p><p>deuxième</p><p>troisième</p>']) {
      const a = await writer.edit('a', { full: text }).pushDelta(['a']);
      assert.deepEqual(a.conflicts, []);
    }
    const a = byId(await stored(id), 'a');
    assert.equal(a.full, '<p>premier paragraphe</p><p>deuxième</p><p>troisième</p>');
    assert.deepEqual(a.hist.map((v) => v.full), ['<p>premier paragraphe</p>'], "the reader's version is kept, unmarked");
    assert.equal(a.hist[0].conflict, undefined);
  });
}

test('two pages of one session merge like two co-writers', async () => {
  const id = await project();
  const tab1 = await new Page(owner, id).open();
  const tab2 = await new Page(owner, id).open();  // same token, another page
  await tab1.edit('b', { full: '<p>b du premier onglet</p>' }).pushWhole();
  const a2 = await tab2.edit('c', { full: '<p>c du second onglet</p>' }).pushWhole();  // its b is the old one
  let got = await stored(id);
  assert.equal(byId(got, 'b').full, '<p>b du premier onglet</p>', 'the old copy of b does not come back');
  assert.equal(byId(got, 'c').full, '<p>c du second onglet</p>');
  assert.deepEqual(a2.changes.json_data.put.map((c) => c.id), ['c_b'], "the second tab is told of the first's b");
  assert.equal(tab2.card('b').full, '<p>b du premier onglet</p>');
  // Having adopted it, the second tab writes b on top without a conflict.
  const again = await tab2.edit('b', { full: '<p>b du premier onglet</p><p>suite</p>' }).pushWhole();
  assert.deepEqual(again.conflicts, []);
  got = await stored(id);
  assert.equal(byId(got, 'b').full, '<p>b du premier onglet</p><p>suite</p>');
  assert.deepEqual(byId(got, 'b').hist, []);
  // The first tab fetches what changed since it was served.
  const ch = await call(svc, 'GET', `/projects/${id}/changes`, { token: owner.token, headers: tab1.headers() });
  assert.equal(ch.status, 200, ch.text);
  assert.deepEqual(ch.json.changes.json_data.put.map((c) => [c.id, c.full]).sort(),
    [['c_b', '<p>b du premier onglet</p><p>suite</p>'], ['c_c', '<p>c du second onglet</p>']]);
  assert.equal(ch.json.rev, again.rev);
  const none = await call(svc, 'GET', `/projects/${id}/changes`, { token: owner.token, headers: tab1.headers() });
  assert.deepEqual(none.json.changes, {}, 'served once');
});

// Offline past the lease: the editor's card lock lapsed and the owner took
// the card (or nobody holds it); the editor's page comes back with its text.
for (const { holder, outcome, kept } of [
  { holder: true, outcome: 'kept_stored', kept: 'editor' },
  { holder: false, outcome: 'took_yours', kept: 'owner' },
]) {
  test(`a stale copy pushed after an outage (${holder ? 'owner holds the lock' : 'no lock'}): both texts kept, both told`, async () => {
    const id = await project();
    const mine = await new Page(owner, id).open();
    const theirs = await new Page(editor, id).open();
    const stream = await openStream(svc, holder ? editor : owner);
    assert.equal((await lock(editor, id, 'd')).status, 200);
    const offline = Array.from({ length: 18 }, (_, i) => `Phrase ${i + 1} écrite hors ligne.`).join(' ');
    theirs.edit('d', { full: `<p>${offline}</p>` });
    sql(svc, `UPDATE card_locks SET expires_at = '2000-01-01T00:00:00.000Z'`);  // the lease lapsed
    if (holder) assert.equal((await lock(owner, id, 'd')).status, 200);
    await mine.edit('d', { full: '<p>le propriétaire réécrit d</p>' }).pushDelta(['d']);

    const answer = await theirs.pushDelta(['d']);
    assert.equal(answer.conflicts.length, 1);
    const [k] = answer.conflicts;
    assert.deepEqual([k.part, k.id, k.title, k.field, k.outcome], ['json_data', 'c_d', 'd', 'full', outcome]);
    assert.equal(k.other.by, owner.email);
    const d = byId(await stored(id), 'd');
    const texts = [d.full, ...d.hist.map((v) => v.full)];
    assert.ok(texts.includes(`<p>${offline}</p>`) && texts.includes('<p>le propriétaire réécrit d</p>'), 'both texts findable');
    const copy = d.hist.find((v) => v.conflict);
    assert.equal(copy.ts, k.version_ts);
    assert.equal(copy.conflict.by, kept === 'editor' ? editor.email : owner.email);
    assert.equal(copy.conflict.user_id, kept === 'editor' ? editor.id : owner.id);
    assert.equal(d.full, kept === 'editor' ? '<p>le propriétaire réécrit d</p>' : `<p>${offline}</p>`);
    assert.equal(theirs.card('d').full, d.full, 'the page adopts what was stored');

    // The owner, the other writer, hears of it on the bell.
    const notifs = (await call(svc, 'GET', '/follows/notifs', { token: owner.token })).json.notifs;
    const n = notifs.find((x) => x.type === 'sync_conflict' && x.project_id === id);
    assert.ok(n, JSON.stringify(notifs));
    assert.deepEqual([n.card_id, n.title, n.by], ['c_d', 'd', editor.email]);
    assert.match(n.at, /^\d{4}-/);
    await stream.next((ev) => ev.type === 'project_changed' && ev.project_id === id && ev.page === theirs.page);
    stream.close();
  });
}

test('co-writers typing in different paragraphs of one card, no lock holder: both paragraphs in the card', async () => {
  const id = await project([card('a', '<p>un</p><p>deux</p><p>trois</p>'), card('b')]);
  const mine = await new Page(owner, id).open();
  const theirs = await new Page(editor, id).open();
  await mine.edit('a', { full: '<p>un, écrit par le propriétaire</p><p>deux</p><p>trois</p>' }).pushWhole();
  const answer = await theirs.edit('a', { full: '<p>un</p><p>deux</p><p>trois, écrit par l’éditeur</p>' }).pushDelta(['a']);
  assert.deepEqual(answer.conflicts, [], 'a clean merge is no conflict');
  const want = '<p>un, écrit par le propriétaire</p><p>deux</p><p>trois, écrit par l’éditeur</p>';
  assert.equal(byId(await stored(id), 'a').full, want);
  assert.deepEqual(byId(await stored(id), 'a').hist, []);
  assert.equal(theirs.card('a').full, want, 'the merged text comes back to the page');
});

test('a page that fetched the other writer\'s words while typing in the same card merges by its own base, not the fetched one', async () => {
  const id = await project([card('a', '<p>un</p><p>deux</p>'), card('b')]);
  const mine = await new Page(owner, id).open();
  const theirs = await new Page(editor, id).open();
  theirs.edit('a', { full: '<p>un</p><p>deux, écrit par l’éditeur</p>' });
  await mine.edit('a', { full: '<p>un, écrit par le propriétaire</p><p>deux</p>' }).pushWhole();
  // The typing page takes the new revision but keeps its own text and base for the card it edits.
  const fetched = await call(svc, 'GET', `/projects/${id}/changes`, { token: editor.token, headers: theirs.headers() });
  assert.equal(fetched.status, 200, fetched.text);
  assert.ok(fetched.json.changes.json_data.put.some((c) => c.id === 'c_a'));
  theirs.rev = fetched.json.rev;
  const answer = await theirs.pushDelta(['a']);
  assert.deepEqual(answer.conflicts, []);
  const want = '<p>un, écrit par le propriétaire</p><p>deux, écrit par l’éditeur</p>';
  assert.equal(byId(await stored(id), 'a').full, want);
  assert.equal(theirs.card('a').full, want, 'the merged text comes back to the page');
});

test("an editor's change of genre, summary or type is not applied and is answered back; the owner's is", async () => {
  const id = await project(undefined, { meta: { genre: 'polar', summary: 'Un meurtre.', author: 'A' } });
  const theirs = await new Page(editor, id).open();
  Object.assign(theirs.doc.meta, { genre: 'romance', summary: 'Un mariage.', author: 'B' });
  theirs.doc.type = 'nouvelle';
  const answer = await theirs.pushWhole();
  assert.deepEqual(answer.conflicts, [], 'refused, not a conflict');
  let got = await stored(id);
  assert.deepEqual([got.meta.genre, got.meta.summary, got.meta.author, got.type], ['polar', 'Un meurtre.', 'B', 'roman']);
  assert.deepEqual(answer.changes.meta.put, { genre: 'polar', summary: 'Un meurtre.' });
  assert.equal(answer.changes.type, 'roman');
  assert.deepEqual([theirs.doc.meta.genre, theirs.doc.type], ['polar', 'roman'], 'the page reverts to the stored values');
  // The same through a change list, and then from the owner.
  const delta = await theirs.send({ delta: 1, changes: { meta: { put: { genre: 'romance' } }, type: 'nouvelle' } });
  assert.deepEqual(delta.changes.meta.put, { genre: 'polar' });
  const mine = await new Page(owner, id).open();
  await mine.send({ delta: 1, changes: { meta: { put: { genre: 'romance', summary: 'Un mariage.' } }, type: 'nouvelle' } });
  got = await stored(id);
  assert.deepEqual([got.meta.genre, got.meta.summary, got.type], ['romance', 'Un mariage.', 'nouvelle']);
});

test("a removed member's push keeps its words as conflict copies, then is refused", async () => {
  const id = await project();
  const theirs = await new Page(editor, id).open();
  sql(svc, `DELETE FROM members WHERE project_id = '${id}' AND user_id = '${editor.id}'`);
  theirs.edit('e', { full: '<p>écrit avant d’être retiré</p>' });
  theirs.doc.characters = [{ id: 'ch1', name: 'Nouveau' }];
  const r = await theirs.send({ delta: 1, changes: { json_data: { put: [{ ...theirs.card('e'), _was: { full: '<p>e</p>' } }] } } }, 403);
  assert.deepEqual(r, { error: 'accès refusé', code: 'not_member', kept: true });
  const e = byId(await stored(id), 'e');
  assert.equal(e.full, '<p>e</p>', 'not applied');
  assert.deepEqual(e.hist.map((v) => [v.full, v.conflict.by]), [['<p>écrit avant d’être retiré</p>', editor.email]]);
  // A stranger who never had the project is refused as before, nothing kept.
  const stranger = await signUp(svc);
  const s = await call(svc, 'PUT', '/projects/' + id, { token: stranger.token, body: { json_data: [card('e', '<p>x</p>')] } });
  assert.equal(s.status, 403);
  assert.equal(s.json.kept, undefined);
});

test('change lists: deletions, additions and order; a card changed meanwhile comes back instead of going', async () => {
  const id = await project();
  const mine = await new Page(owner, id).open();
  const theirs = await new Page(editor, id).open();
  await theirs.edit('e', { full: '<p>e réécrit</p>' }).pushDelta(['e']);
  const a = await mine.send({ delta: 1, changes: { json_data: { put: [card('f')], del: ['c_d', 'c_e'], order: ['c_f', 'c_a', 'c_b', 'c_c'] } } });
  const got = await stored(id);
  assert.deepEqual(got.json_data.map((c) => c.id), ['c_f', 'c_a', 'c_b', 'c_c', 'c_e'], 'd goes, e (changed since) stays');
  assert.deepEqual(a.changes.json_data.put.map((c) => c.id), ['c_e']);
  assert.deepEqual(a.changes.json_data.order, ['c_f', 'c_a', 'c_b', 'c_c', 'c_e']);
  // The editor's page hears of the deletion and the new card.
  const ch = (await call(svc, 'GET', `/projects/${id}/changes`, { token: editor.token, headers: theirs.headers() })).json.changes;
  assert.deepEqual(ch.json_data.del, ['c_d']);
  assert.deepEqual(ch.json_data.put.map((c) => c.id), ['c_f']);
});

test('pages say who they are across origins: the page header is allowed by the preflight', async () => {
  const r = await fetch(svc.api + '/projects/p_x', { method: 'OPTIONS', headers: { Origin: 'http://app.test', 'Access-Control-Request-Headers': 'x-vellora-page' } });
  assert.match(r.headers.get('access-control-allow-headers'), /X-Vellora-Page/i);
});


test('a page reopened from its own copy asks for what changed since its revision: it is told again what an answer it never read told it', async () => {
  const id = await project();
  const mine = await new Page(owner, id).open();
  const rev = mine.rev;
  const changes = (page, q = '') => call(svc, 'GET', `/projects/${id}/changes${q}`, { token: owner.token, headers: page.headers() });
  // A co-writer's edit, a deletion and an addition; the page's own push, whose answer
  // tells it of them, is never read (the page went while it was under way).
  const theirs = await new Page(editor, id).open();
  await theirs.edit('b', { full: '<p>b ailleurs</p>' }).pushDelta(['b']);
  const other = await new Page(owner, id).open();
  other.doc.json_data = other.doc.json_data.filter((c) => c.id !== 'c_c');
  other.doc.json_data.push(card('f'));
  await other.pushWhole();
  const lost = await call(svc, 'PUT', '/projects/' + id, {
    token: owner.token, headers: mine.headers(),
    body: { delta: 1, base: rev, changes: { json_data: { put: [{ ...mine.card('a'), full: '<p>a ici</p>', _was: { full: '<p>a</p>' } }] } } },
  });
  assert.equal(lost.status, 200, lost.text);
  assert.deepEqual(lost.json.changes.json_data.put.map((c) => c.id).sort(), ['c_b', 'c_f']);

  // The view now holds all that: without `since` nothing is told.
  assert.deepEqual((await changes(mine)).json.changes, {});
  // From the copy's revision: every record changed since, the deletion and the order.
  const again = await changes(mine, '?since=' + rev);
  assert.equal(again.status, 200, again.text);
  const ch = again.json.changes.json_data;
  assert.deepEqual(ch.put.map((c) => [c.id, c.full]).sort(), [['c_a', '<p>a ici</p>'], ['c_b', '<p>b ailleurs</p>'], ['c_f', '<p>f</p>']]);
  assert.deepEqual(ch.del, ['c_c']);
  assert.deepEqual(ch.order, ['c_a', 'c_b', 'c_d', 'c_e', 'c_f']);
  assert.equal(again.json.rev, (await stored(id)).rev);

  // A page the service never served (another session, a view forgotten) reads whole.
  const stranger = new Page(owner, id);
  const u = await changes(stranger, '?since=' + rev);
  assert.equal(u.status, 200);
  assert.deepEqual(u.json, { rev: again.json.rev, unserved: true });
  for (const bad of ['?since=', '?since=-1', '?since=1x']) assert.equal((await changes(mine, bad)).status, 400, bad);
});
