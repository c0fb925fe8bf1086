// The card record, its normaliser and comparison, work types and the open project's type.
import { test } from 'node:test';
import assert from 'node:assert/strict';

// The build defines these constants; modules reached through the front doors read them.
globalThis.__BUILD_STAMP__ = 'test';
globalThis.__API_BASE__ = 'http://127.0.0.1:9/api';
const {
  normCard, cardsSame, cardId, STATUTS, PROJTYPES, SEED, DEFAULT_FILE,
  _pt, groupLabel, cardLabel, curProjType,
} = await import('../../../page/core/model.js');
const { S } = await import('../../../page/core/state.js');

const FIELDS = ['id', 'p', 't', 'r', 's', 'x', 'full', 'hist', 'notes', 'shared'];
const DEF = { p: 'I', t: '', r: '', s: '[À DÉVELOPPER]', x: '', full: '', hist: [], notes: [], shared: false };
const h = [{ ts: 1, full: 'v', notes: [] }];

test('normCard: exactly ten fields in order, legacy keys, defaults, coercion', () => {
  for (const [name, input, want] of [
    ['nothing at all', undefined, {}],
    ['null', null, {}],
    ['empty title falls to legacy title', { id: 'a', t: '', title: 'Acte I' }, { id: 'a', t: 'Acte I' }],
    ['legacy texte becomes full', { id: 'a', texte: 'Il était' }, { id: 'a', full: 'Il était' }],
    ['full wins over texte', { id: 'a', full: '<p>x</p>', texte: 'y' }, { id: 'a', full: '<p>x</p>' }],
    ['empty p and s fall to defaults', { id: 'a', p: '', s: '' }, { id: 'a' }],
    ['unknown status kept, values not trimmed', { id: 'a', s: '[BROUILLON]', t: ' T ', p: 'IV' }, { id: 'a', s: '[BROUILLON]', t: ' T ', p: 'IV' }],
    ['truthy shared coerced', { id: 'a', shared: 'oui' }, { id: 'a', shared: true }],
    ['falsy shared coerced', { id: 'a', shared: 0 }, { id: 'a', shared: false }],
    ['hist and notes only as lists', { id: 'a', hist: 'x', notes: { x: 1 } }, { id: 'a' }],
    ['lists kept', { id: 'a', hist: h, notes: [{ x: 'n', ts: 2 }] }, { id: 'a', hist: h, notes: [{ x: 'n', ts: 2 }] }],
    ['unknown keys dropped, register kept', { id: 'a', r: 'reg', color: 'red', title: 'ignored', t: 'T' }, { id: 'a', r: 'reg', t: 'T' }],
  ]) {
    const c = normCard(input);
    assert.deepEqual(Object.keys(c), FIELDS, name);
    const exp = { ...DEF, ...want };
    if (!want.id) { assert.match(c.id, /^c_/, name); exp.id = c.id; }
    assert.deepEqual(c, exp, name);
  }
  const once = normCard({ t: 'x', full: 'y' });
  assert.deepEqual(normCard(once), once, 'normalising twice changes nothing');
});

test('cardsSame ignores ids and versions only', () => {
  const a = [normCard({ id: 'a', t: 'Un' }), normCard({ id: 'b', t: 'Deux' })];
  const reId = a.map((c, i) => ({ ...c, id: 'z' + i, hist: h }));
  for (const [name, x, y, want] of [
    ['other ids and versions', a, reId, true],
    ['same content', a, a.map((c) => ({ ...c })), true],
    ['missing card is an empty record', [null], [{}], true],
    ['missing card vs a card', [null], [normCard({ id: 'a' })], false],
    ['different length', a, a.slice(0, 1), false],
    ['other order', a, [a[1], a[0]], false],
    ['a note differs', a, [a[0], { ...a[1], notes: [{ x: 'n', ts: 1 }] }], false],
    ['same keys in another order', [{ t: 'a', x: 'b' }], [{ x: 'b', t: 'a' }], false],
    ['not lists', 'ab', 'ab', false],
  ]) assert.equal(cardsSame(x, y), want, name);
});

test('ids: a UUID form, and a time-based form without the facility', () => {
  assert.match(cardId(), /^c_[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
  const desc = Object.getOwnPropertyDescriptor(globalThis, 'crypto');
  Object.defineProperty(globalThis, 'crypto', { value: { randomUUID() { throw new Error('no'); } }, configurable: true });
  try {
    const id = cardId();
    assert.match(id, /^c_[0-9a-z]{9,20}$/);
    assert.notEqual(id, cardId());
  } finally {
    Object.defineProperty(globalThis, 'crypto', desc);
  }
});

test('constants: statuses, seven work types, starter pile', () => {
  assert.deepEqual(STATUTS, ['[ÉCRIT]', '[ESQUISSÉ]', '[À DÉVELOPPER]', '[À AJOUTER]']);
  assert.deepEqual(Object.entries(PROJTYPES).map(([k, t]) => [k, t.nom, t.s, t.c, t.g]), [
    ['livre', 'Roman / Livre', 'Partie', 'Chapitre', 'Partie'],
    ['poesie', 'Recueil de poésie', 'Section', 'Poème', 'Section'],
    ['theatre', 'Théâtre', 'Acte', 'Scène', 'Acte'],
    ['scenario', 'Scénario', 'Séquence', 'Scène', 'Séquence'],
    ['nouvelles', 'Nouvelles', 'Partie', 'Nouvelle', 'Partie'],
    ['essai', 'Essai', 'Partie', 'Chapitre', 'Partie'],
    ['libre', 'Libre', 'Section', 'Cartouche', 'Section'],
  ]);
  assert.deepEqual(SEED, [{ id: 'c_starter', p: 'I', t: 'Chapitre 1', r: '', s: '[À DÉVELOPPER]', x: '', full: '' }]);
  assert.equal(DEFAULT_FILE, 'nouveau-projet.js');
});

test('labels follow the given type, else the open one, else libre', () => {
  S.CUR_TYPE = 'scenario';
  try {
    assert.equal(groupLabel(), 'Séquence');
    assert.equal(cardLabel(), 'Scène');
    assert.equal(cardLabel('poesie'), 'Poème');
    for (const k of ['inconnu', 'constructor', '__proto__']) assert.equal(cardLabel(k), 'Cartouche', k);
    assert.equal(_pt('').nom, 'Scénario');
    S.CUR_TYPE = 'nope';
    assert.equal(groupLabel(), 'Section');
  } finally {
    S.CUR_TYPE = 'libre';
  }
});

test('curProjType reads the list entry of the open key', () => {
  S.PROJ_LIST = [{ name: 'R', file: 'r.js', type: 'livre' }, { name: 'N', file: 'n.js' }];
  S.CLOUDPROJ = [{ id: 42, nom: 'C', type: 'theatre' }, { id: 'x', nom: 'D' }];
  try {
    for (const [key, want] of [
      [null, 'libre'], ['r.js', 'livre'], ['n.js', 'libre'], ['autre.js', 'libre'],
      ['cloud:42', 'theatre'], ['cloud:x', 'libre'], ['cloud:9', 'libre'], ['disk:r.js', 'libre'],
    ]) {
      S.PROJ_FILE = key;
      assert.equal(curProjType(), want, String(key));
    }
  } finally {
    S.PROJ_FILE = null; S.PROJ_LIST = []; S.CLOUDPROJ = [];
  }
});
