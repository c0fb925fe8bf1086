// The page's one reader of its local storage, without a browser: text and JSON values,
// and the fallback for a missing key, an unreadable value and a storage that refuses
// to be read.
import { test } from 'node:test';
import assert from 'node:assert/strict';

const store = new Map();
let closed = false;
globalThis.localStorage = {
  getItem: (k) => { if (closed) throw new Error('SecurityError'); return store.has(k) ? store.get(k) : null; },
  setItem: (k, v) => { store.set(k, String(v)); },
  removeItem: (k) => { store.delete(k); },
  key: () => null,
  length: 0,
};
const { lsRead } = await import('../../../page/core/index.js');

test('lsRead: the stored text or value, else the fallback', () => {
  store.set('t', 'a@b.test');
  store.set('empty', '');
  store.set('list', '[1,2]');
  store.set('nul', 'null');
  store.set('bad', '{not json');
  const cases = [
    // [key, options, expected]
    ['t', undefined, 'a@b.test'],
    ['empty', undefined, ''],
    ['none', undefined, null],
    ['none', { fallback: 'x' }, 'x'],
    ['list', { json: true }, [1, 2]],
    ['nul', { json: true, fallback: [] }, []],
    ['bad', { json: true }, null],
    ['bad', { json: true, fallback: {} }, {}],
    ['bad', undefined, '{not json'],
    ['none', { json: true, fallback: 0 }, 0],
  ];
  for (const [key, opts, want] of cases) assert.deepEqual(lsRead(key, opts), want, key + ' ' + JSON.stringify(opts));
});

test('lsRead: a storage that cannot be read gives the fallback, it never throws', () => {
  closed = true;
  try {
    assert.equal(lsRead('t'), null);
    assert.deepEqual(lsRead('list', { json: true, fallback: [] }), []);
  } finally {
    closed = false;
  }
});
