// The page's change detection against its base, and the adoption of what the service
// holds: which records a push carries and with which base values, what a push whose
// only difference is a version carries, and which stored values reach the live state.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { makeBase, changesOf, commitSent, adoptChanges, histUnion, snap, applyChanges } from '../../../page/cloud/delta.js';

const card = (id, o = {}) => ({ id, p: 'I', t: 'T ' + id, r: '', s: '[À DÉVELOPPER]', x: '', full: '<p>' + id + '</p>', hist: [], notes: [], shared: false, ...o });
const doc = (cards, o = {}) => ({
  json_data: cards, notes: [], montages: [], characters: [], objects: [], timeline: [], type: 'libre',
  meta: { author: 'A' }, editor_access: [], ...o,
});

test('change detection: what each kind of edit puts in the push', () => {
  const v1 = { ts: 1, full: '<p>old</p>', notes: [] };
  const cases = [
    ['nothing changed', () => {}, {}],
    ['text typed', (d) => { d.json_data[0].full = '<p>a!</p>'; },
      { json_data: { put: [{ ...card('a', { hist: [v1] }), full: '<p>a!</p>', _was: { full: '<p>a</p>' } }] } }],
    ['title and status', (d) => { d.json_data[1].t = 'Neuf'; d.json_data[1].s = '[ÉCRIT]'; },
      { json_data: { put: [{ ...card('b', { notes: [{ x: '', ts: 5 }] }), t: 'Neuf', s: '[ÉCRIT]', _was: { t: 'T b', s: '[À DÉVELOPPER]' } }] } }],
    ['a card note edited in place', (d) => { d.json_data[1].notes[0].x = 'dit'; },
      { json_data: { put: [{ ...card('b'), notes: [{ x: 'dit', ts: 5 }], _was: { notes: [{ x: '', ts: 5 }] } }] } }],
    ['only a version taken: sent, never an edit', (d) => { d.json_data[0].hist.unshift({ ts: 2, full: '<p>a</p>', notes: [] }); },
      { json_data: { put: [{ ...card('a', { hist: [{ ts: 2, full: '<p>a</p>', notes: [] }, v1] }), _was: {} }] } }],
    ['a new card at the end', (d) => { d.json_data.push(card('c')); },
      { json_data: { put: [card('c')], order: ['a', 'b', 'c'] } }],
    ['a card removed', (d) => { d.json_data.splice(0, 1); }, { json_data: { del: ['a'], order: ['b'] } }],
    ['two cards swapped', (d) => { d.json_data.reverse(); }, { json_data: { order: ['b', 'a'] } }],
    ['a sheet key set and one removed', (d) => { d.meta.genre = 'Polar'; delete d.meta.author; },
      { meta: { put: { genre: 'Polar' }, del: ['author'] } }],
    ['project notes have no ids: the whole list', (d) => { d.notes.unshift({ x: 'n', ts: 9 }); },
      { notes: [{ x: 'n', ts: 9 }] }],
    ['type and publishers', (d) => { d.type = 'livre'; d.editor_access.push('u1'); },
      { type: 'livre', editor_access: ['u1'] }],
  ];
  for (const [name, edit, want] of cases) {
    const d = doc([card('a', { hist: [v1] }), card('b', { notes: [{ x: '', ts: 5 }] })]);
    const base = makeBase(d, 3);
    edit(d);
    assert.deepEqual(changesOf(d, base).changes, want, name);
  }
});

test('an acknowledged push moves the base: the same edits are not sent twice, later ones are', () => {
  const d = doc([card('a'), card('b')]);
  const base = makeBase(d);
  d.json_data[0].full = '<p>one</p>';
  const first = changesOf(d, base);
  d.json_data[0].full = '<p>one two</p>'; // typed while the push was on its way
  commitSent(base, first.sent);
  const next = changesOf(d, base).changes;
  assert.deepEqual(next.json_data.put.map((r) => [r.id, r._was]), [['a', { full: '<p>one</p>' }]]);
  commitSent(base, changesOf(d, base).sent);
  assert.deepEqual(changesOf(d, base).changes, {});
});

test('a failed push leaves the base: the next one carries every edit since it', () => {
  const d = doc([card('a'), card('b')]);
  const base = makeBase(d);
  d.json_data[0].t = 'x';
  changesOf(d, base); // sent, never acknowledged
  d.json_data[1].full = '<p>y</p>';
  const c = changesOf(d, base).changes;
  assert.deepEqual(c.json_data.put.map((r) => [r.id, Object.keys(r._was)]), [['a', ['t']], ['b', ['full']]]);
});

test('adoption: stored values reach fields not edited here; edited ones keep the page value and their base', () => {
  const cases = [
    // [name, local edit, stored record, expected live fields, expected _was of the next push]
    ['co-writer edit of an untouched card', () => {}, card('a', { full: '<p>theirs</p>' }),
      { full: '<p>theirs</p>' }, undefined],
    ['both edited the text: ours stays, base kept for the merge', (d) => { d.json_data[0].full = '<p>ours</p>'; },
      card('a', { full: '<p>theirs</p>' }), { full: '<p>ours</p>' }, { full: '<p>a</p>' }],
    ['they changed the title, we the text: both', (d) => { d.json_data[0].full = '<p>ours</p>'; },
      card('a', { t: 'Leur titre' }), { full: '<p>ours</p>', t: 'Leur titre' }, { full: '<p>a</p>' }],
    ['a version of theirs joins ours', (d) => { d.json_data[0].hist.unshift({ ts: 5, full: 'mine', notes: [] }); },
      card('a', { hist: [{ ts: 7, full: 'theirs', notes: [], conflict: { by: 'Bea' } }] }),
      { hist: [{ ts: 7, full: 'theirs', notes: [], conflict: { by: 'Bea' } }, { ts: 5, full: 'mine', notes: [] }] }, {}],
  ];
  for (const [name, edit, stored, want, nextWas] of cases) {
    const d = doc([card('a'), card('b')]);
    const base = makeBase(d);
    edit(d);
    adoptChanges(d, base, { json_data: { put: [stored] } });
    for (const [k, v] of Object.entries(want)) assert.deepEqual(d.json_data[0][k], v, name + ': ' + k);
    const next = changesOf(d, base).changes.json_data;
    assert.deepEqual(next && next.put[0]._was, nextWas, name + ': next push');
  }
});

test('adoption: a conflict result wins over local edits; removals and order spare what was edited here', () => {
  const d = doc([card('a'), card('b'), card('c')]);
  const base = makeBase(d);
  d.json_data[0].full = '<p>ours</p>';
  d.json_data[1].t = 'edited';
  adoptChanges(d, base, { json_data: { put: [card('a', { full: '<p>kept</p>' })], del: ['b', 'c'] } }, (p, id) => id === 'a');
  assert.equal(d.json_data[0].full, '<p>kept</p>');
  assert.deepEqual(d.json_data.map((r) => r.id), ['a', 'b']); // b edited here stays, c goes
  assert.deepEqual(changesOf(d, base).changes.json_data.put.map((r) => [r.id, r._was]), [['b', undefined]]);

  const e = doc([card('a'), card('b'), card('c')]);
  const eb = makeBase(e);
  adoptChanges(e, eb, { json_data: { put: [card('d')], order: ['c', 'd', 'a', 'b'] } });
  assert.deepEqual(e.json_data.map((r) => r.id), ['c', 'd', 'a', 'b']);
  assert.deepEqual(changesOf(e, eb).changes, {});
  e.json_data.reverse(); // moved here: the stored order does not undo it
  adoptChanges(e, eb, { json_data: { order: ['a', 'b', 'c', 'd'] } });
  assert.deepEqual(e.json_data.map((r) => r.id), ['b', 'a', 'd', 'c']);
});

test('adoption of sheet keys, type and whole lists follows the same rule', () => {
  const d = doc([card('a')], { notes: [{ x: 'n1', ts: 1 }] });
  const base = makeBase(d);
  d.meta.author = 'Moi';
  const r = adoptChanges(d, base, { meta: { put: { author: 'Eux', genre: 'Polar' } }, type: 'livre', notes: [{ x: 'n2', ts: 2 }] });
  assert.deepEqual(d.meta, { author: 'Moi', genre: 'Polar' });
  assert.equal(d.type, 'livre');
  assert.deepEqual(d.notes, [{ x: 'n2', ts: 2 }]);
  assert.deepEqual(r.meta, ['genre']);
  assert.deepEqual(changesOf(d, base).changes, { meta: { put: { author: 'Moi' } } });
});

test('versions: a union by time and text, newest first, 25 ordinary ones and 25 conflict copies apart', () => {
  const v = (ts, full, conflict) => ({ ts, full, notes: [], ...(conflict ? { conflict: { by: 'x' } } : {}) });
  const cases = [
    ['disjoint', [v(3, 'c')], [v(2, 'b'), v(1, 'a')], [3, 2, 1]],
    ['shared once', [v(2, 'b'), v(1, 'a')], [v(2, 'b')], [2, 1]],
    ['same time, other text: both', [v(2, 'b')], [v(2, 'B')], [2, 2]],
    ['over 25: oldest plain ones go', Array.from({ length: 20 }, (_, i) => v(100 + i, 'p' + i)),
      [v(1, 'old', true), ...Array.from({ length: 10 }, (_, i) => v(50 + i, 'q' + i))],
      [...Array.from({ length: 20 }, (_, i) => 119 - i), 59, 58, 57, 56, 55, 1]],
    ['a flood of copies evicts no genuine version', Array.from({ length: 25 }, (_, i) => v(i + 1, 'p' + i)),
      Array.from({ length: 40 }, (_, i) => v(100 + i, 'c' + i, true)),
      [...Array.from({ length: 25 }, (_, i) => 139 - i), ...Array.from({ length: 25 }, (_, i) => 25 - i)]],
  ];
  for (const [name, a, b, want] of cases) assert.deepEqual(histUnion(a, b).map((x) => x.ts), want, name);
});

test('a snapshot shares texts and versions but not what is edited in place', () => {
  const c = card('a', { hist: [{ ts: 1, full: 'v', notes: [] }], notes: [{ x: 'n', ts: 1 }] });
  const s = snap(c);
  assert.equal(s.hist[0], c.hist[0]);
  assert.notEqual(s.notes[0], c.notes[0]);
  c.notes[0].x = 'changed';
  assert.equal(s.notes[0].x, 'n');
});

test('a card deleted elsewhere: kept when edited here or open here, and sent again as new only once written in', () => {
  const cases = [
    // [name, edited here before the deletion arrives, open here, kept, sent after]
    ['untouched and closed: gone', false, false, false, null],
    ['edited here: kept and sent again', true, false, true, 'put'],
    ['open, untouched: kept, nothing sent', false, true, true, null],
  ];
  for (const [name, edited, open, kept, sent] of cases) {
    const d = doc([card('a'), card('b')]);
    const base = makeBase(d, 1);
    if (edited) d.json_data[1].full = '<p>b écrit</p>';
    const out = adoptChanges(d, base, { json_data: { del: ['b'], order: ['a'] } }, () => false, (p, id) => open && id === 'b');
    assert.equal(d.json_data.some((c) => c.id === 'b'), kept, name);
    assert.equal(out.kept.length, kept ? 1 : 0, name);
    const { changes } = changesOf(d, base);
    const put = changes.json_data && changes.json_data.put ? changes.json_data.put : [];
    assert.equal(put.length ? 'put' : null, sent, name);
    if (put.length) assert.equal(put[0]._was, undefined, name + ': as a new card');
    assert.ok(!(changes.json_data && changes.json_data.del), name + ': never sent as deleted');
  }
  // Open and then written in: it goes as new, and once acknowledged it is an ordinary card again.
  const d = doc([card('a'), card('b')]);
  const base = makeBase(d, 1);
  adoptChanges(d, base, { json_data: { del: ['b'], order: ['a'] } }, () => false, (p, id) => id === 'b');
  d.json_data[1].full = '<p>b repris</p>';
  const { changes, sent } = changesOf(d, base);
  assert.deepEqual(changes.json_data.put.map((c) => [c.id, c._was]), [['b', undefined]]);
  commitSent(base, sent);
  d.json_data[1].full = '<p>b repris encore</p>';
  assert.deepEqual(changesOf(d, base).changes.json_data.put[0]._was, { full: '<p>b repris</p>' });
});

test('a kept push laid over the copy it was made against gives back the state that made it', () => {
  const start = () => doc([card('a', { hist: [{ ts: 1, full: '<p>v</p>', notes: [] }] }), card('b'), card('c')], { notes: [{ x: 'n', ts: 1 }] });
  const cases = [
    ['text typed', (d) => { d.json_data[1].full = '<p>b!</p>'; }],
    ['a field added and one removed', (d) => { d.json_data[0].col = 'red'; delete d.json_data[2].x; }],
    ['a card added between two', (d) => { d.json_data.splice(1, 0, card('n')); }],
    ['cards removed and the rest reversed', (d) => { d.json_data.splice(1, 1); d.json_data.reverse(); }],
    ['a version taken', (d) => { d.json_data[0].hist.unshift({ ts: 2, full: '<p>a</p>', notes: [] }); }],
    ['project notes, sheet keys, type and publishers', (d) => {
      d.notes.push({ x: 'm', ts: 2 }); d.meta.genre = 'Polar'; delete d.meta.author; d.type = 'livre'; d.editor_access = ['u1'];
    }],
    ['everything empty', (d) => { d.json_data.length = 0; d.notes.length = 0; }],
  ];
  for (const [name, edit] of cases) {
    const d = start();
    const base = makeBase(d, 4);
    edit(d);
    const { changes } = changesOf(d, base);
    // Through its text, as it is kept on disk.
    const got = applyChanges(start(), JSON.parse(JSON.stringify(changes)));
    assert.deepEqual(got, JSON.parse(JSON.stringify(d)), name);
  }
});
