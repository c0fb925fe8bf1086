// The moments, slots and questions the features plug into.
import { test } from 'node:test';
import assert from 'node:assert/strict';

const hooks = await import('../../../page/core/hooks.js');
const { on, emit, contribute, slot, answer, ask, action } = hooks;

// console.error collected while fn runs.
async function errorsOf(fn) {
  const seen = [];
  const was = console.error;
  console.error = (...a) => seen.push(a);
  try { await fn(); } finally { console.error = was; }
  return seen;
}

test('listeners run in subscription order, each with the detail, until unsubscribed', () => {
  const got = [];
  const offs = ['a', 'b', 'c'].map((n) => on('card:selected', (d) => got.push(n + d.id)));
  emit('card:selected', { id: 7 });
  offs[1]();
  emit('card:selected', { id: 8 });
  offs[0](); offs[2]();
  emit('card:selected', { id: 9 });
  assert.deepEqual(got, ['a7', 'b7', 'c7', 'a8', 'c8']);
});

test('a listener that throws or rejects is reported and the others still run', async () => {
  const got = [];
  const offs = [
    on('pile:refreshed', () => got.push(1)),
    on('pile:refreshed', () => { throw new Error('boom'); }),
    on('pile:refreshed', () => Promise.reject(new Error('later'))),
    on('pile:refreshed', () => got.push(4)),
  ];
  const errors = await errorsOf(async () => {
    emit('pile:refreshed');
    await new Promise((r) => setImmediate(r));
  });
  offs.forEach((off) => off());
  assert.deepEqual(got, [1, 4]);
  assert.deepEqual(errors.map(([tag, e]) => [tag, e.message]), [['[pile:refreshed]', 'boom'], ['[pile:refreshed]', 'later']]);
});

test('a listener added while a moment is told waits for the next one', () => {
  const got = [];
  let off2 = null;
  const off1 = on('pile:rendered', () => { got.push('first'); off2 ||= on('pile:rendered', () => got.push('late')); });
  emit('pile:rendered');
  emit('pile:rendered');
  off1(); off2();
  assert.deepEqual(got, ['first', 'first', 'late']);
});

test('a question with no answer gives its default; an installed answer replaces it until removed', () => {
  assert.equal(ask('card.reading', '<p>x</p>', true), null);
  assert.equal(ask('project.source'), null);
  const off = answer('card.reading', (html, full) => (full ? 'full:' : 'short:') + html);
  assert.equal(ask('card.reading', 'x', true), 'full:x');
  assert.throws(() => answer('card.reading', () => 'second'), /already answered/);
  off();
  assert.equal(ask('card.reading', 'x', true), null);
});

test('slot items come in ascending order, equal orders in arrival order', () => {
  const offs = [
    contribute('editor.pane', { order: 20, id: 'b' }),
    contribute('editor.pane', { order: 10, id: 'a' }),
    contribute('editor.pane', { order: 20, id: 'c' }),
    contribute('editor.pane', { id: 'none' }),
  ];
  assert.deepEqual(slot('editor.pane').map((x) => x.id), ['none', 'a', 'b', 'c']);
  offs[2]();
  assert.deepEqual(slot('editor.pane').map((x) => x.id), ['none', 'a', 'b']);
  offs.forEach((off) => off());
  assert.deepEqual(slot('editor.pane'), []);
});

test('actions are found by "area.fn"; an unknown one throws', () => {
  const off = contribute('actions', { area: 'demo', fns: { go: () => 'went', notFn: 3 } });
  assert.equal(action('demo.go')(), 'went');
  for (const spec of ['demo.notFn', 'demo.gone', 'other.go', 'demo']) assert.throws(() => action(spec), RangeError, spec);
  off();
  assert.throws(() => action('demo.go'), /unknown action: demo\.go/);
});

test('a misspelt name fails at once, wherever it is used', () => {
  for (const [what, fn] of [
    ['on', () => on('card:selcted', () => {})],
    ['emit', () => emit('project:load')],
    ['contribute', () => contribute('editor.pain', {})],
    ['slot', () => slot('header')],
    ['answer', () => answer('card.body2', () => null)],
    ['ask', () => ask('is.script')],
  ]) assert.throws(fn, RangeError, what);
  assert.throws(() => on('card:selected', 'not a function'), TypeError);
});

