// Pushes of whole documents from co-writers' copies (pages that do not say
// which page they are), merged record by record and field by field: a copy
// that someone else has changed since never puts older values back, and
// when two copies changed one field the later push wins and the other text
// is kept among the card's versions as a conflict copy.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startService, stopService, restartService, call, signUp, signIn, addMember, sql } from './harness.mjs';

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

// A page's copy of one project: opened once, edited locally, pushed whole.
class Copy {
  constructor(who, id) { this.who = who; this.id = id; }
  async open() {
    const r = await call(svc, 'GET', '/projects/' + this.id, { token: this.who.token });
    assert.equal(r.status, 200, r.text);
    this.doc = r.json.project;
    return this;
  }
  card(id) { return this.doc.json_data.find((c) => c.id === 'c_' + id); }
  edit(id, patch) { Object.assign(this.card(id), patch); return this; }
  async push(extra = {}) {
    const body = {};
    for (const k of KEYS) body[k] = this.doc[k];
    const r = await call(svc, 'PUT', '/projects/' + this.id, { token: this.who.token, body: { ...body, ...extra } });
    assert.equal(r.status, 200, r.text);
    return r.json;
  }
}

async function stored(id) {
  return (await call(svc, 'GET', '/projects/' + id, { token: reader.token })).json.project;
}
const byId = (doc, id) => doc.json_data.find((c) => c.id === 'c_' + id);
const ids = (doc) => doc.json_data.map((c) => c.id.slice(2));

// A project of cards a…e shared with the editor; both have it open.
async function sharedProject(extra = {}) {
  const r = await call(svc, 'POST', '/projects', {
    token: owner.token, body: { nom: 'Commun', type: 'roman', json_data: ['a', 'b', 'c', 'd', 'e'].map((x) => card(x)), ...extra },
  });
  assert.equal(r.status, 200, r.text);
  const id = r.json.project.id;
  addMember(svc, id, editor.id, 'editor');
  return { id, mine: await new Copy(owner, id).open(), theirs: await new Copy(editor, id).open() };
}

test('co-writers change different cards from stale copies: both land, and neither copy reverts the other', async () => {
  const { id, mine, theirs } = await sharedProject();
  await mine.edit('a', { full: '<p>owner a</p>' }).push();
  await theirs.edit('b', { full: '<p>editor b</p>', s: '[ÉCRIT]' }).push();  // its a is the old one
  let got = await stored(id);
  assert.equal(byId(got, 'a').full, '<p>owner a</p>');
  assert.equal(byId(got, 'b').full, '<p>editor b</p>');
  assert.equal(byId(got, 'b').s, '[ÉCRIT]');

  const at = got.updated_at;
  const again = await mine.push();  // its b is the old one: nothing to take
  await theirs.push();
  got = await stored(id);
  assert.equal(byId(got, 'a').full, '<p>owner a</p>');
  assert.equal(byId(got, 'b').full, '<p>editor b</p>');
  assert.equal(got.updated_at, at, 'pushes that change nothing leave the time alone');
  assert.equal(again.updated_at, at);
  for (const c of got.json_data) assert.deepEqual(c.hist, [], 'no version is made when nobody lost a text');
});

test('both rewrote one card with no lock holder: the later push wins, the other text is a conflict copy once, and both go on', async () => {
  const { id, mine, theirs } = await sharedProject();
  await mine.edit('c', { full: '<p>owner 1</p>' }).push();
  const answer = await theirs.edit('c', { full: '<p>editor 1</p>', t: 'titre éditeur' }).push();
  let c = byId(await stored(id), 'c');
  assert.equal(c.full, '<p>editor 1</p>');
  assert.equal(c.t, 'titre éditeur', 'a field only one side changed is simply taken');
  assert.equal(c.hist.length, 1);
  assert.equal(c.hist[0].full, '<p>owner 1</p>');
  assert.equal(c.hist[0].conflict.by, owner.email);
  assert.equal(c.hist[0].conflict.user_id, owner.id);
  assert.ok(c.hist[0].ts > Date.now() - 60000 && Array.isArray(c.hist[0].notes));
  assert.deepEqual(answer.conflicts.map((k) => [k.id, k.field, k.outcome, k.other.by]), [['c_c', 'full', 'took_yours', owner.email]]);
  assert.equal(answer.conflicts[0].version_ts, c.hist[0].ts);

  await theirs.push();  // the same copy again
  assert.equal(byId(await stored(id), 'c').hist.length, 1, 'kept once');
  await theirs.edit('c', { full: '<p>editor 2</p>' }).push();
  c = byId(await stored(id), 'c');
  assert.equal(c.full, '<p>editor 2</p>', 'the winner goes on writing without a conflict');
  assert.deepEqual(c.hist.map((v) => v.full), ['<p>owner 1</p>']);

  // The owner's copy still holds its own text: its next words are a conflict again, and win.
  await mine.edit('c', { full: '<p>owner 2</p>' }).push();
  c = byId(await stored(id), 'c');
  assert.equal(c.full, '<p>owner 2</p>');
  assert.deepEqual(c.hist.map((v) => v.full), ['<p>editor 2</p>', '<p>owner 1</p>']);
  await mine.push();
  await theirs.push();
  assert.equal(byId(await stored(id), 'c').full, '<p>owner 2</p>', 'a copy pushed again unchanged changes nothing');

  // Reopened, the owner sees the versions and may delete them like any other.
  await mine.open();
  mine.card('c').hist = [];
  await mine.edit('c', { full: '<p>owner 3</p>' }).push();
  c = byId(await stored(id), 'c');
  assert.equal(c.full, '<p>owner 3</p>');
  assert.deepEqual(c.hist, []);
});

test("an editor's structure changes are silently not applied; its content changes are", async () => {
  const { id, theirs } = await sharedProject();
  const d = theirs.doc;
  d.json_data = [card('new'), byId(d, 'e'), byId(d, 'c'), byId(d, 'b'), byId(d, 'a')];  // d dropped, order reversed
  theirs.edit('c', { p: 'II', t: 'c retitré', full: '<p>c réécrit</p>' });
  await theirs.push();  // 200, never 403
  const got = await stored(id);
  assert.deepEqual(ids(got), ['a', 'b', 'c', 'd', 'e']);
  assert.equal(byId(got, 'c').p, 'I', 'the section move is not applied');
  assert.equal(byId(got, 'c').t, 'c retitré');
  assert.equal(byId(got, 'c').full, '<p>c réécrit</p>');
  // The same changes from the owner all apply.
  const mine = await new Copy(owner, id).open();
  mine.doc.json_data = [card('new'), mine.card('e'), mine.card('c'), mine.card('b'), mine.card('a')];
  mine.edit('c', { p: 'II' });
  await mine.push();
  const after = await stored(id);
  assert.deepEqual(ids(after), ['new', 'e', 'c', 'b', 'a']);
  assert.equal(byId(after, 'c').p, 'II');
});

test('deletions: only of what the deleter saw; a card changed meanwhile comes back; unseen cards keep their place', async () => {
  const { id, mine, theirs } = await sharedProject();
  // The owner deletes d (the editor has not touched it) and e (the editor rewrites it meanwhile).
  mine.doc.json_data = mine.doc.json_data.filter((c) => !['c_d', 'c_e'].includes(c.id));
  await mine.push();
  assert.deepEqual(ids(await stored(id)), ['a', 'b', 'c']);
  await theirs.edit('e', { full: '<p>e par l’éditeur</p>' }).push();
  let got = await stored(id);
  assert.deepEqual(ids(got), ['a', 'b', 'c', 'e'], 'd stays deleted, e comes back where it was');
  assert.equal(byId(got, 'e').full, '<p>e par l’éditeur</p>');
  await mine.push();  // the owner never saw the new e: its push does not delete it again
  assert.deepEqual(ids(await stored(id)), ['a', 'b', 'c', 'e']);

  // A card added from another session sits after b; a stale copy that reorders keeps each
  // card it never saw right after its stored predecessor (x after b, e after c).
  const other = await new Copy(await signIn(svc, owner), id).open();
  other.doc.json_data.splice(2, 0, card('x'));
  await other.push();
  mine.doc.json_data = [mine.card('c'), mine.card('b'), mine.card('a')];
  await mine.push();
  got = await stored(id);
  assert.deepEqual(ids(got), ['c', 'e', 'b', 'x', 'a']);
  // Once seen, the owner may delete them.
  await mine.open();
  mine.doc.json_data = mine.doc.json_data.filter((c) => !['c_x', 'c_e'].includes(c.id));
  await mine.push();
  assert.deepEqual(ids(await stored(id)), ['c', 'b', 'a']);
});

test('a session never served the project (a new sign-in pushing a folder copy): differing cards become versions, new ones are added', async () => {
  const { id, mine } = await sharedProject();
  await mine.edit('a', { full: '<p>cloud a</p>' }).push();
  const folder = new Copy(await signIn(svc, owner), id);
  folder.doc = structuredClone(mine.doc);
  folder.edit('a', { full: '<p>folder a</p>' });
  folder.doc.json_data.push(card('f'));
  await folder.push();
  let got = await stored(id);
  assert.equal(byId(got, 'a').full, '<p>cloud a</p>');
  assert.deepEqual(byId(got, 'a').hist.map((v) => v.full), ['<p>folder a</p>']);
  assert.deepEqual(ids(got), ['a', 'b', 'c', 'd', 'e', 'f']);
  await folder.push();
  assert.equal(byId(await stored(id), 'a').hist.length, 1);
  // Cards it holds exactly as stored are its own from then on.
  await folder.edit('b', { full: '<p>folder b</p>' }).push();
  assert.equal(byId(await stored(id), 'b').full, '<p>folder b</p>');
});

test('sheets, project notes and sheet keys merge per record too', async () => {
  const chars = [{ id: 'ch1', name: 'Ana' }, { id: 'ch3', name: 'Cid' }];
  const { id, mine, theirs } = await sharedProject({
    characters: chars, objects: [{ id: 'o1', name: 'clé' }], timeline: [{ id: 't1', label: 'avant' }],
    notes: [{ x: 'première', ts: 1 }], meta: { author: 'A', world: { rules: 'r0' } },
  });
  mine.doc.characters[0].name = 'Ana Maria';
  mine.doc.notes.unshift({ x: 'du propriétaire', ts: 2 });
  mine.doc.meta.author = 'A2';
  mine.doc.timeline.push({ id: 't2', label: 'après' });
  await mine.push();
  theirs.doc.characters.push({ id: 'ch2', name: 'Bea' });
  theirs.doc.characters[1].name = 'Cid le Brave';
  theirs.doc.notes.unshift({ x: 'de l’éditeur', ts: 3 });
  theirs.doc.meta.world = { rules: 'r1' };
  theirs.doc.objects = [];  // editors may delete sheets
  await theirs.push();
  let got = await stored(id);
  assert.deepEqual(got.characters, [{ id: 'ch1', name: 'Ana Maria' }, { id: 'ch3', name: 'Cid le Brave' }, { id: 'ch2', name: 'Bea' }]);
  assert.deepEqual(got.notes.map((n) => n.x).sort(), ['de l’éditeur', 'du propriétaire', 'première']);
  assert.deepEqual(got.meta, { author: 'A2', world: { rules: 'r1' } });
  assert.deepEqual(got.objects, []);
  assert.deepEqual(got.timeline.map((e) => e.id), ['t1', 't2']);

  // Both renamed one character: the later push wins, the other copy is set aside, not lost.
  await mine.open();
  await theirs.open();
  mine.doc.characters[0].name = 'Ana (propriétaire)';
  await mine.push();
  theirs.doc.characters[0].name = 'Ana (éditeur)';
  await theirs.push();
  await theirs.push();
  got = await stored(id);
  assert.equal(got.characters[0].name, 'Ana (éditeur)');
  const aside = sql(svc, `SELECT body, user_id FROM set_aside WHERE project_id = '${id}'`).split('\n');
  assert.equal(aside.length, 1, 'once');
  assert.equal(JSON.parse(aside[0].split('|')[0]).name, 'Ana (propriétaire)');
  assert.equal(aside[0].split('|')[1], owner.id);
});

// Cards as other writers may send them: the id not first or escaped, no
// optional fields, ids repeated (and one that reads like a repeat's rank).
test('cards of any shape are one record each by id, and merge per card', async () => {
  const raw = '{"nom":"Formes","json_data":[{"t":"a","id":"c_a","full":"<p>a</p>"},{"id":"c\\u005fb","full":"<p>b</p>"},' +
    '{"id":"c_c","full":"<p>c</p>"},{"id":"x","full":"1"},{"id":"x","full":"2"},{"id":"x#2","full":"3"}]}';
  const r = await call(svc, 'POST', '/projects', { token: owner.token, raw });
  assert.equal(r.status, 200, r.text);
  const id = r.json.project.id;
  addMember(svc, id, editor.id, 'editor');
  const fulls = (doc) => doc.json_data.map((c) => `${c.id}=${c.full}`);
  assert.deepEqual(fulls(await stored(id)), ['c_a=<p>a</p>', 'c_b=<p>b</p>', 'c_c=<p>c</p>', 'x=1', 'x=2', 'x#2=3']);
  const mine = await new Copy(owner, id).open();
  const theirs = await new Copy(editor, id).open();

  await mine.edit('c', { full: '<p>c du propriétaire</p>' }).push();
  await theirs.edit('a', { full: '<p>a de l’éditeur</p>' }).push();  // its c is the old one
  let got = await stored(id);
  assert.deepEqual(fulls(got), ['c_a=<p>a de l’éditeur</p>', 'c_b=<p>b</p>', 'c_c=<p>c du propriétaire</p>', 'x=1', 'x=2', 'x#2=3']);

  // Both rewrite a (stored with no versions): the owner's text becomes its first one.
  await mine.open();
  await mine.edit('a', { full: '<p>a 2 propriétaire</p>' }).push();
  await theirs.edit('a', { full: '<p>a 2 éditeur</p>' }).push();
  got = await stored(id);
  assert.equal(byId(got, 'a').full, '<p>a 2 éditeur</p>');
  assert.deepEqual(byId(got, 'a').hist.map((v) => v.full), ['<p>a 2 propriétaire</p>']);

  // The second x is its own record, apart from the card whose id is "x#2"; b goes.
  await mine.open();
  mine.doc.json_data[4].full = '2b';
  mine.doc.json_data = mine.doc.json_data.filter((c) => c.id !== 'c_b');
  await mine.push();
  got = await stored(id);
  assert.deepEqual(fulls(got), ['c_a=<p>a 2 éditeur</p>', 'c_c=<p>c du propriétaire</p>', 'x=1', 'x=2b', 'x#2=3']);
});

test('a push costs what changed: one card of many is one record written; a repeated push writes nothing', async () => {
  const many = Array.from({ length: 300 }, (_, i) => card('n' + i, '<p>' + 'x'.repeat(200) + i + '</p>'));
  const r = await call(svc, 'POST', '/projects', { token: owner.token, body: { nom: 'Gros', json_data: many } });
  const copy = await new Copy(owner, r.json.project.id).open();
  const revs = () => sql(svc, `SELECT rev, COUNT(*) FROM records WHERE project_id = '${copy.id}' GROUP BY rev ORDER BY rev`);
  const projectRev = () => sql(svc, `SELECT rev FROM projects WHERE id = '${copy.id}'`);
  const before = projectRev();
  await copy.push();
  assert.equal(projectRev(), before, 'an unchanged push is no revision');
  await copy.edit('n150', { full: '<p>une seule</p>' }).push();
  const rows = revs().split('\n').map((l) => l.split('|').map(Number));
  assert.equal(rows.at(-1)[1], 1, 'one record carries the new revision: ' + revs());
  assert.equal(byId(await stored(copy.id), 'n150').full, '<p>une seule</p>');
});

test('what a session was served survives a restart of the service; signing out forgets it', async () => {
  const { id, mine, theirs } = await sharedProject();
  await mine.edit('a', { full: '<p>avant redémarrage</p>' }).push();
  await restartService(svc);
  await theirs.edit('b', { full: '<p>après</p>' }).push();
  const got = await stored(id);
  assert.equal(byId(got, 'a').full, '<p>avant redémarrage</p>');
  assert.equal(byId(got, 'b').full, '<p>après</p>');
  const views = () => Number(sql(svc, `SELECT COUNT(*) FROM views v JOIN sessions s ON s.token_hash = v.session_hash WHERE s.user_id = '${editor.id}'`));
  assert.ok(views() > 0);
  const session = await signIn(svc, editor);
  await new Copy(session, id).open();
  const n = views();
  await call(svc, 'POST', '/auth/logout', { token: session.token });
  assert.equal(views(), n - 1);
});

// Random interleavings of three copies editing, pushing and reopening, checked
// against what each copy saw: a push takes exactly the texts its copy changed
// (the later push wins, there is no lock), and every text it replaced that
// its copy had not seen stays findable in the card or among its versions.
test('random co-writing sequences take each copy’s own edits and never lose a replaced text', async () => {
  const { id } = await sharedProject();
  const writers = [owner, await signIn(svc, owner), editor];
  const copies = await Promise.all(writers.map((w) => new Copy(w, id).open()));
  const cards = ['a', 'b', 'c', 'd', 'e'];
  const seenText = copies.map((c) => Object.fromEntries(cards.map((x) => [x, c.card(x).full])));
  const lost = [];  // [card, text] replaced by a copy that had not seen it
  let seed = 7;
  const rnd = (k) => { seed = (seed * 1103515245 + 12345) & 0x7fffffff; return seed % k; };
  const truth = Object.fromEntries(cards.map((x) => [x, byId(copies[0].doc, x).full]));
  const log = [];
  for (let step = 0; step < 150; step++) {
    const k = rnd(3);
    const copy = copies[k];
    const op = rnd(10);
    if (op < 5) {
      const x = cards[rnd(cards.length)];
      copy.edit(x, { full: `<p>${k}:${step}</p>` });
      log.push(`${k} edits ${x}`);
      continue;
    }
    if (op < 9) {
      log.push(`${k} pushes`);
      await copy.push();
      const got = await stored(id);
      for (const x of cards) {
        const mineNow = copy.card(x).full;
        const want = mineNow !== seenText[k][x] ? mineNow : truth[x];
        assert.equal(byId(got, x).full, want, `card ${x} after: ${log.slice(-12).join('; ')}`);
        if (want !== truth[x] && truth[x] !== seenText[k][x]) lost.push([x, truth[x]]);
        truth[x] = want;
        if (mineNow !== seenText[k][x]) seenText[k][x] = mineNow;
      }
      for (const [x, text] of lost) {
        const c = byId(got, x);
        assert.ok(c.full === text || c.hist.some((v) => v.full === text && v.conflict),
          `the replaced text ${text} of ${x} is kept: ${log.slice(-12).join('; ')}`);
      }
      continue;
    }
    log.push(`${k} reopens`);
    await copy.open();
    for (const x of cards) seenText[k][x] = copy.card(x).full;
  }
  assert.ok(lost.length > 3, 'the sequence replaced unseen texts: ' + lost.length);
});
