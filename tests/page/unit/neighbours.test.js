// Entry points of the subsystems' modules, as they behave while signed out.
import { test } from 'node:test';
import assert from 'node:assert/strict';

globalThis.__BUILD_STAMP__ = 'test';
globalThis.__API_BASE__ = 'http://127.0.0.1:9/api/';
const store = new Map();
globalThis.localStorage = {
  getItem: (k) => (store.has(k) ? store.get(k) : null),
  setItem: (k, v) => { store.set(k, String(v)); },
  removeItem: (k) => { store.delete(k); },
};
const keys = await import('../../../page/cloud/keys.js');
const session = await import('../../../page/cloud/session.js');
const client = await import('../../../page/cloud/client.js');
const roles = await import('../../../page/collab/roles.js');
const records = await import('../../../page/sheets/records.js');
const montage = await import('../../../page/planning/montage.js');
const { S } = await import('../../../page/core/state.js');

test('keys, roles and the cloud id of the open project', () => {
  store.clear();
  store.set('zemq:roles', JSON.stringify({ 'r.js': 'viewer' }));
  store.set('zemq:cloudmap', JSON.stringify({ 'm.js': 'c9' }));
  S.CLOUDPROJ = [{ id: 7, role: 'viewer' }, { id: 8 }];
  for (const [key, role, cloudId] of [
    ['cloud:7', 'viewer', '7'], ['cloud:8', 'editor', '8'], ['cloud:99', 'editor', '99'],
    ['r.js', 'viewer', null], ['m.js', 'editor', 'c9'], ['a.js', 'owner', null], ['disk:a.vellora.json', 'owner', null],
  ]) {
    S.PROJ_FILE = key;
    assert.equal(keys.roleForFile(key), role, key);
    assert.equal(keys.curCloudId(), cloudId, key);
  }
  store.set('zemq:roles', '{oops');
  assert.equal(keys.roleForFile('r.js'), 'owner', 'an unreadable map counts as empty');
  for (const k of ['cloud:', 'cloud:1']) assert.equal(keys.isCloudFile(k), true, k);
  for (const k of [null, undefined, 'Cloud:1', 'x.js', 42]) assert.equal(keys.isCloudFile(k), false, String(k));
  S.PROJ_FILE = null; S.CLOUDPROJ = [];
});

test('signed out: no session check, typed API address wins, trailing slashes gone', async () => {
  store.clear();
  assert.equal(await session.cloudCheck(), false);
  assert.equal(client.apiBase(), 'http://127.0.0.1:9/api');
  store.set('zemq:api', ' https://x.test/v1// ');
  assert.equal(client.apiBase(), 'https://x.test/v1');
  assert.deepEqual(client.authHdr(), { 'Content-Type': 'application/json' });
  await assert.rejects(client.api('GET', '/projects'));
});

test('structure belongs to the owner, never in the read-only view', () => {
  for (const [role, ro, structure, viewer] of [
    ['owner', false, true, false], ['editor', false, false, false], ['viewer', false, false, true], ['owner', true, false, false],
  ]) {
    S.curRole = role; S.RO = ro;
    assert.equal(roles.canStructure(), structure, role + ro);
    assert.equal(roles.isViewer(), viewer, role + ro);
  }
  S.curRole = 'owner'; S.RO = false;
});

test('sheet records: every field, legacy date, saves by key', () => {
  const c = records.normChar({ id: 'ch1', name: 'Ana', depth: '3', items: [{ text: 'x' }], extra: 1 });
  assert.equal(Object.keys(c).length, 27);
  assert.deepEqual([c.id, c.name, c.job, c.depth, c.arc, c.secrets, c.items[0].type, c.intents], ['ch1', 'Ana', '', 3, 0, false, 'fait', []]);
  assert.match(c.items[0].id, /^[a-z]{2}[0-9a-z]{7}$/);
  assert.match(records.normChar().id, /^ch[0-9a-z]{7}$/);
  assert.deepEqual(records.normTLE({ id: 't', when: '1914' }), { id: 't', start: '1914', end: '', title: '', desc: '', color: '' });
  assert.equal(records.normObject({}).cat, 'objet');

  store.clear();
  S.PROJ_FILE = 'p.js';
  S.PROJ_TIMELINE = [{ id: 't' }];
  S.MONTAGES = [{ id: 'm' }];
  records.timelineSave();
  montage.montagesSave();
  S.PROJ_FILE = 'cloud:5';
  records.timelineSave();
  assert.deepEqual([...store.keys()].sort(), ['zemq:montages:p.js', 'zemq:timeline:p.js']);
  S.PROJ_FILE = 'p.js';
  S.PROJ_TIMELINE = 'junk';
  records.timelineLoad();
  assert.deepEqual(S.PROJ_TIMELINE, [{ id: 't', start: '', end: '', title: '', desc: '', color: '' }]);
  S.PROJ_FILE = null; S.PROJ_TIMELINE = []; S.MONTAGES = [];
});
