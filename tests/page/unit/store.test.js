// The folder store's pure rules: file names, paths, the browser's order, the launch
// choice between the folder and the cloud copy, and which file a write may replace.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  _dsSlug, _dsJoin, _dsNth, _dsIsProjectFile, _dsSortList, _dsPickLaunch, _dsMayReplace, _dsEntry, _dsDocText, _dsLaunchChoice, _dsAsideStem,
} from '../../../page/store/rules.js';

test('file names: slug, join, numbering, project-file test', () => {
  for (const [name, want] of [
    ["Mémoires d'Été", 'memoires-d-ete'], ['  Mon   roman !', 'mon-roman'], ['', 'projet'], [null, 'projet'],
    ['!!!', 'projet'], ['ÇA VA', 'ca-va'], ['Œuvre ﬁn', 'uvre-n'], ['Noël 2024', 'noel-2024'],
  ]) assert.equal(_dsSlug(name), want, String(name));
  // Lower case, then canonical decomposition: a ligature is not split as the local slug would.
  assert.notEqual(_dsSlug('ﬁn'), 'fin');

  for (const [dir, want] of [
    ['/home/a/Projets', '/home/a/Projets/x.vellora.json'], ['/home/a/Projets///', '/home/a/Projets/x.vellora.json'],
    ['C:\\Users\\a\\Projets\\', 'C:\\Users\\a\\Projets/x.vellora.json'], ['/d/\\/', '/d/x.vellora.json'],
  ]) assert.equal(_dsJoin(dir, 'x.vellora.json'), want, dir);

  assert.deepEqual([1, 2, 3].map((n) => _dsNth('mon-roman', n)),
    ['mon-roman.vellora.json', 'mon-roman-2.vellora.json', 'mon-roman-3.vellora.json']);
  // File systems take 255 bytes in a name: a long stem is cut (on a character boundary,
  // without a dangling hyphen), and the number still tells cut names apart.
  const bytes = (s) => Buffer.byteLength(s);
  for (const [stem, n] of [['a'.repeat(300), 1], ['a'.repeat(300), 12], ['ab-'.repeat(100), 1], ['é'.repeat(200), 3]]) {
    const name = _dsNth(stem, n);
    assert.ok(bytes(name) <= 255, name);
    assert.ok(name.endsWith((n > 1 ? '-' + n : '') + '.vellora.json'), name);
    assert.ok(!/--|-\.vellora/.test(name.replace(/-\d+\.vellora\.json$/, '.vellora.json')), name);
    assert.ok(!name.includes('\ufffd'), name);
  }
  assert.equal(bytes(_dsNth('a'.repeat(300), 1)), 255);
  assert.notEqual(_dsNth('a'.repeat(300), 1), _dsNth('a'.repeat(300), 2));
  for (const [name, want] of [
    ['a.vellora.json', true], ['Notes.VELLORA.JSON', true], ['x.json', false], ['x.vellora.json.bak', false],
    ['vellora.json', false], ['.vellora.json', true],
  ]) assert.equal(_dsIsProjectFile(name), want, name);
});

test('the document text: two-space indent, keys in order, no trailing newline', () => {
  const t = _dsDocText({ schema: 1, id: null, nom: 'A', json_data: [] });
  assert.equal(t, '{\n  "schema": 1,\n  "id": null,\n  "nom": "A",\n  "json_data": []\n}');
});

test('listed entries: unreadable texts and non-objects are left out; empty nom gives the file name', () => {
  assert.equal(_dsEntry('a.vellora.json', '{nope'), null);
  assert.equal(_dsEntry('a.vellora.json', '[1]'), null);
  assert.equal(_dsEntry('a.vellora.json', 'null'), null);
  assert.deepEqual(_dsEntry('a.vellora.json', '{"nom":"","id":7}'), { name: 'a.vellora.json', nom: 'a.vellora.json', id: 7, updated_at: null, base: null });
  assert.deepEqual(_dsEntry('b.vellora.json', '{"nom":"B","updated_at":"2026-01-01T00:00:00.000Z"}'),
    { name: 'b.vellora.json', nom: 'B', id: null, updated_at: '2026-01-01T00:00:00.000Z', base: null });
  assert.equal(_dsEntry('c.vellora.json', '{"id":"p1","cloud_updated_at":"2026-01-01T00:00:00.000Z"}').base, '2026-01-01T00:00:00.000Z');
});

test('launch choice: the folder copy opens only when newer, written from the cloud copy as it stands, and not for a viewer', () => {
  const T = '2026-03-01T09:41:07.215Z';
  const later = '2026-03-01T09:41:07.216Z';
  const earlier = '2026-03-01T09:00:00.000Z';
  const file = (o) => ({ name: 'r.vellora.json', id: 'p1', updated_at: later, base: T, ...o });
  const cases = [
    ['newer, based on the cloud copy', { updated_at: T }, [file()], { copy: 'r.vellora.json', newer: true, folder: true }],
    ['a millisecond newer is newer', { updated_at: T }, [file({ updated_at: later })], { copy: 'r.vellora.json', newer: true, folder: true }],
    ['equal times', { updated_at: T }, [file({ updated_at: T })], { copy: 'r.vellora.json', newer: false, folder: false }],
    ['older', { updated_at: T }, [file({ updated_at: earlier })], { copy: 'r.vellora.json', newer: false, folder: false }],
    ['the cloud copy changed since the file was written', { updated_at: T }, [file({ base: earlier })], { copy: 'r.vellora.json', newer: true, folder: false }],
    ['a file that records no cloud time', { updated_at: T }, [file({ base: null })], { copy: 'r.vellora.json', newer: true, folder: false }],
    ['no cloud time, none recorded', { updated_at: null }, [file({ base: null })], { copy: 'r.vellora.json', newer: true, folder: true }],
    ['a viewer', { updated_at: T, role: 'viewer' }, [file()], { copy: 'r.vellora.json', newer: true, folder: false }],
    ['another project only', { updated_at: T }, [file({ id: 'p2' })], { copy: null, newer: false, folder: false }],
    ['the newer of two files', { updated_at: T }, [file({ name: 'a.vellora.json', updated_at: earlier }), file({ name: 'b.vellora.json' })],
      { copy: 'b.vellora.json', newer: true, folder: true }],
    ['no list entry', undefined, [file({ base: null })], { copy: 'r.vellora.json', newer: true, folder: true }],
  ];
  for (const [why, entry, list, want] of cases) {
    const r = _dsLaunchChoice('p1', entry, list);
    assert.deepEqual({ copy: r.copy && r.copy.name, newer: r.newer, folder: r.folder }, want, why);
  }
  assert.match(_dsAsideStem('roman.vellora.json', '2026-03-01T09:41:07.215Z'), /^roman-copie-2026-03-01-094107$/);
});

test('the browser lists newest first, undated and unreadable times last in folder order', () => {
  const day = (d) => `2026-03-${String(d).padStart(2, '0')}T09:00:00.000Z`;
  const list = [
    { name: 'none.vellora.json', updated_at: null }, { name: 'a.vellora.json', updated_at: day(1) },
    { name: 'bad.vellora.json', updated_at: 'hier' }, { name: 'b.vellora.json', updated_at: day(7) },
    { name: 'c.vellora.json', updated_at: day(3) },
  ];
  assert.deepEqual(_dsSortList(list).map((e) => e.name),
    ['b.vellora.json', 'c.vellora.json', 'a.vellora.json', 'none.vellora.json', 'bad.vellora.json']);
  assert.deepEqual(_dsSortList([]), []);
});

test('the launch rule opens the folder copy only when it is strictly newer', () => {
  const T = '2026-03-01T09:41:07.215Z';
  const plus = (ms) => new Date(Date.parse(T) + ms).toISOString();
  const f = (name, id, at) => ({ name, id, updated_at: at });
  const cases = [
    ['no folder copy', T, [f('x', 'other', plus(9e6))], null],
    ['equal times', T, [f('a', 'p1', T)], null],
    ['one millisecond newer', T, [f('a', 'p1', plus(1))], 'a'],
    ['older copy', T, [f('a', 'p1', plus(-1))], null],
    ['cloud without a time', undefined, [f('a', 'p1', T)], 'a'],
    ['cloud time unreadable', 'demain', [f('a', 'p1', T)], 'a'],
    ['folder time missing', T, [f('a', 'p1', null)], null],
    ['folder time unreadable, cloud none', null, [f('a', 'p1', 'hier')], null],
    ['two copies: the newer counts', T, [f('old', 'p1', plus(-5)), f('new', 'p1', plus(5))], 'new'],
    ['two copies, newer one not newer than cloud', plus(10), [f('old', 'p1', plus(-5)), f('new', 'p1', plus(5))], null],
    ['numeric id in the file', T, [f('a', 1, plus(1))], null],
  ];
  for (const [what, cloud, list, want] of cases) {
    const got = _dsPickLaunch(what === 'numeric id in the file' ? 2 : 'p1', cloud, list);
    assert.equal(got && got.name, want, what);
  }
  assert.equal(_dsPickLaunch(7, T, [f('a', '7', plus(1))]).name, 'a', 'ids compare as text');
});

test('a write replaces only a file of the same project', () => {
  const at = '2026-03-01T09:41:07.215Z';
  const file = (o) => JSON.stringify({ schema: 1, ...o });
  const own = { dir: 'path:/p', file: 'a.vellora.json', at };
  const cases = [
    ['same cloud id', { id: 'c1' }, file({ id: 'c1', nom: 'Autre' }), null, true],
    ['same id as a number', { id: '5' }, file({ id: 5 }), null, true],
    ['another cloud id', { id: 'c1' }, file({ id: 'c2' }), own, false],
    ['no id, written last by this project', { id: null }, file({ id: null, nom: 'A', updated_at: at }), own, true],
    ['no id, rewritten since by someone else', { id: null }, file({ id: null, nom: 'A', updated_at: '2026-03-02T00:00:00.000Z' }), own, false],
    ['no id, never written by this project', { id: null }, file({ id: null, nom: 'A', updated_at: at }), null, false],
    ['record of another folder', { id: null }, file({ updated_at: at }), { ...own, dir: 'path:/q' }, false],
    ['record of another file', { id: null }, file({ updated_at: at }), { ...own, file: 'b.vellora.json' }, false],
    ['file without a time', { id: null }, file({}), { ...own, at: undefined }, false],
    ['not JSON', { id: 'c1' }, '{"id": "c1"', own, false],
    ['JSON but not a document', { id: null }, '[]', own, false],
  ];
  for (const [what, doc, text, rec, want] of cases)
    assert.equal(_dsMayReplace(doc, text, rec, 'path:/p', 'a.vellora.json'), want, what);
});
