// Sheet records: what the normalisers keep, where each kind of project keeps its
// lists, and what a read-only view or a viewer may change.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';

globalThis.__BUILD_STAMP__ = 'test';
globalThis.__API_BASE__ = 'http://127.0.0.1:9/api/';
const store = new Map();
globalThis.localStorage = {
  getItem: (k) => (store.has(k) ? store.get(k) : null),
  setItem: (k, v) => { store.set(k, String(v)); },
  removeItem: (k) => { store.delete(k); },
};
const sheets = await import('../../../page/sheets/records.js');
const { S } = await import('../../../page/core/state.js');

const JPEG = 'data:image/jpeg;base64,/9j/4AAQSkZJRg==';

beforeEach(() => {
  store.clear();
  Object.assign(S, {
    PROJ_FILE: 'roman.js', RO: false, curRole: 'owner', CLOUD: false, PROJ_LIST: [{ name: 'Roman', file: 'roman.js' }],
    PROJ_META: {}, PROJ_CHARS: [], PROJ_OBJECTS: [], PROJ_TIMELINE: [], RO_CHARS: null, RO_WORLD: null,
  });
});

test('a character holds exactly its fields, in order, with their defaults', () => {
  const c = sheets.normChar({ id: 'ch1', name: 'Ana', extra: 'gone', when: 'x' });
  assert.deepEqual(Object.keys(c), ['id', 'portrait', 'name', 'alias', 'age', 'job', 'role', 'looks', 'marks', 'qualities',
    'flaws', 'blindFlaws', 'fears', 'values', 'voice', 'tics', 'tastes', 'want', 'need', 'wound', 'lie', 'depth', 'arc',
    'secrets', 'relations', 'items', 'intents']);
  assert.deepEqual([c.id, c.name, c.job, c.depth, c.arc, c.secrets, c.items, c.intents], ['ch1', 'Ana', '', 0, 0, false, [], []]);
  for (const v of [null, undefined, 'texte', 7, []]) assert.match(sheets.normChar(v).id, /^ch[0-9a-z]{0,7}$/, String(v));
  for (const make of [sheets._cid, sheets._oid, sheets._tid]) assert.match(make(), /^(ch|ob|tl)[0-9a-z]{1,7}$/);
});

test('character values: numbers, flag, items and intents, portrait', () => {
  // stored → normalised
  for (const [stored, want] of [
    [{ depth: 'beaucoup' }, { depth: 0 }], [{ depth: '3' }, { depth: 3 }], [{ arc: '2' }, { arc: 2 }], [{ arc: Infinity }, { arc: 0 }],
    [{ secrets: 'oui' }, { secrets: true }], [{ secrets: 'false' }, { secrets: true }], [{ secrets: 0 }, { secrets: false }],
    [{ secrets: '' }, { secrets: false }], [{ age: 42 }, { age: '42' }], [{ job: { x: 1 } }, { job: '' }],
    [{ portrait: JPEG }, { portrait: JPEG }], [{ portrait: 'data:image/png;base64,iVBORw0KGgo=' }, { portrait: 'data:image/png;base64,iVBORw0KGgo=' }],
    [{ portrait: 'https://pisteur.example/p.jpg' }, { portrait: '' }], [{ portrait: 'javascript:alert(1)' }, { portrait: '' }],
    [{ portrait: 'data:image/svg+xml;base64,PHN2Zz4=' }, { portrait: '' }], [{ portrait: 'data:image/jpeg;base64,AA" onerror="x' }, { portrait: '' }],
  ]) {
    const c = sheets.normChar(stored);
    for (const [k, v] of Object.entries(want)) assert.deepEqual(c[k], v, JSON.stringify(stored));
  }
  const c = sheets.normChar({ items: [null, { id: 'i1', type: 'rêve', text: 'vole' }, { text: 't' }], intents: [null, { id: 'n1', text: 'ment' }, 5] });
  assert.deepEqual(c.items.slice(1), [{ id: 'i1', type: 'rêve', text: 'vole' }, { id: c.items[2].id, type: 'fait', text: 't' }]);
  assert.deepEqual([c.items[0].type, c.items[0].text], ['fait', '']);
  assert.match(c.items[0].id, /^ch/);
  assert.deepEqual(c.intents.map((x) => x.text), ['', 'ment', '']);
  assert.deepEqual(sheets.normChar({ items: 'pas une liste', intents: {} }).items, []);
});

test('objects and events: categories, legacy date, dropped keys', () => {
  assert.deepEqual(sheets.normObject({ id: 'o1', name: 'Épée', cat: 'relique', secrets: 'maudite', x: 1 }),
    { id: 'o1', name: 'Épée', cat: 'relique', desc: '', origin: '', holder: '', role: '', secrets: 'maudite' });
  assert.equal(sheets.normObject({}).cat, 'objet');
  assert.match(sheets.normObject(null).id, /^ob/);
  assert.deepEqual(sheets.normTLE({ id: 't', when: '1914', color: '#fff', y: 2 }), { id: 't', start: '1914', end: '', title: '', desc: '', color: '#fff' });
  assert.equal(sheets.normTLE({ start: '1920', when: '1914' }).start, '1920');
  assert.match(sheets.normTLE({ id: '' }).id, /^tl/);
});

test('a local project keeps its lists in local storage, normalised at load', () => {
  store.set('zemq:chars:roman.js', JSON.stringify([{ name: 'Ana', extra: 1 }, null]));
  store.set('zemq:objs:roman.js', '{"not":"a list"}');
  store.set('zemq:timeline:roman.js', 'pas du JSON');
  sheets.charsLoad(); sheets.objectsLoad(); sheets.timelineLoad();
  assert.deepEqual(S.PROJ_CHARS.map((c) => c.name), ['Ana', '']);
  assert.deepEqual([S.PROJ_OBJECTS, S.PROJ_TIMELINE], [[], []]);
  assert.equal(store.get('zemq:timeline:roman.js'), 'pas du JSON', 'an unreadable entry stays until the next save');

  // The first save stores the fresh id and drops the unknown key.
  assert.equal(sheets.charsSave(), true);
  const saved = JSON.parse(store.get('zemq:chars:roman.js'));
  assert.equal(saved[0].id, S.PROJ_CHARS[0].id);
  assert.equal('extra' in saved[0], false);
  S.PROJ_TIMELINE = [sheets.normTLE({ when: '1914' })];
  sheets.timelineSave();
  assert.deepEqual(Object.keys(JSON.parse(store.get('zemq:timeline:roman.js'))[0]), ['id', 'start', 'end', 'title', 'desc', 'color']);

  S.PROJ_FILE = null;
  assert.equal(sheets.charsKey(), 'zemq:chars:default');
  assert.deepEqual([sheets.objectsKey(), sheets.timelineKey()], ['zemq:objs:default', 'zemq:timeline:default']);
});

test('folder and cloud projects keep the lists their document gave, whatever local storage holds', () => {
  for (const key of ['disk:roman.vellora.json', 'cloud:42']) {
    store.clear();
    store.set('zemq:chars:' + key, JSON.stringify([{ name: 'Intrus' }]));
    S.PROJ_FILE = key;
    S.PROJ_CHARS = [sheets.normChar({ name: 'Du fichier' })];
    S.PROJ_OBJECTS = 'pas une liste';
    sheets.charsLoad(); sheets.objectsLoad();
    assert.deepEqual(S.PROJ_CHARS.map((c) => c.name), ['Du fichier'], key);
    assert.deepEqual(S.PROJ_OBJECTS, [], key);
  }
  // A cloud project's save writes nothing locally; a folder project's copy is written.
  sheets.charsSave();
  assert.equal(store.get('zemq:chars:cloud:42'), JSON.stringify([{ name: 'Intrus' }]));
  S.PROJ_FILE = 'disk:roman.vellora.json';
  sheets.charsSave();
  assert.equal(JSON.parse(store.get('zemq:chars:disk:roman.vellora.json'))[0].name, 'Du fichier');
});

test('the read-only view and a viewer change nothing', () => {
  S.PROJ_CHARS = [sheets.normChar({ name: 'Ana' })];
  for (const [ro, role] of [[true, 'owner'], [false, 'viewer']]) {
    store.clear();
    S.RO = ro; S.curRole = role;
    assert.equal(sheets.sheetsLocked(), true);
    assert.equal(sheets.charsSave(), false);
    assert.equal(sheets.objectsSave(), false);
    assert.equal(sheets.timelineSave(), false);
    assert.equal(sheets.worldField('era', 'Moyen Âge'), false);
    assert.equal(store.size, 0, `${ro} ${role}`);
  }
  S.curRole = 'owner';
  assert.deepEqual(S.PROJ_META, {}, 'not even an empty world is added');
  // The read-only view shows its own lists, empty while unset.
  S.RO = true;
  S.RO_CHARS = [sheets.normChar({ name: 'Lue' })];
  assert.deepEqual(sheets._curChars().map((c) => c.name), ['Lue']);
  assert.deepEqual([sheets._curObjects(), sheets._curTimeline(), sheets._curWorld()], [[], [], {}]);
  S.RO_WORLD = { era: 'Futur' };
  assert.equal(sheets._curWorld().era, 'Futur');
});

test('the world of a local project lives in its entry of the project list', () => {
  const entry = S.PROJ_LIST[0];
  assert.equal(sheets.worldField('era', 'Renaissance'), true);
  assert.equal(entry.meta, S.PROJ_META);
  assert.deepEqual(JSON.parse(store.get('zemq:idx'))[0].meta, { world: { era: 'Renaissance' } });
  assert.ok(store.has('zemq:chars:roman.js'), 'a world edit ends in the characters\' save');
  // Keys beyond the known fields survive.
  S.PROJ_META.world.invented = 'gardé';
  sheets.worldField('rules', 'Pas de magie');
  assert.deepEqual(JSON.parse(store.get('zemq:idx'))[0].meta.world, { era: 'Renaissance', invented: 'gardé', rules: 'Pas de magie' });
  // A world that is not a record is replaced by an empty one on first use.
  S.PROJ_META = { world: 'texte' };
  assert.deepEqual(sheets._curWorld(), {});
  S.PROJ_META = null;
  sheets._curWorld();
  assert.deepEqual(S.PROJ_META, { world: {} });
});
