// A command whose module comes on first use: imported once, called with its arguments,
// and a failed import or a missing export is a rejection the caller sees, tried again
// at the next call.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { onFirstUse } from '../../../page/core/lazy.js';

test('the module is imported once and each call reaches its export', async () => {
  let loads = 0;
  const seen = [];
  const fn = onFirstUse(async () => { loads++; return { go: (...a) => { seen.push(a); return a.length; } }; }, 'go');
  // Two calls before the module has come both wait for it.
  const [a, b] = await Promise.all([fn(1), fn(2, 3)]);
  assert.deepEqual([a, b, await fn()], [1, 2, 0]);
  assert.deepEqual(seen, [[1], [2, 3], []]);
  await fn('x');
  assert.equal(loads, 1);
});

test('a failed import or a missing export rejects, and the next call tries again', async () => {
  let fail = true;
  const fn = onFirstUse(async () => { if (fail) throw new Error('offline'); return { go: () => 'ok' }; }, 'go');
  await assert.rejects(fn(), /offline/);
  fail = false;
  assert.equal(await fn(), 'ok');
  await assert.rejects(onFirstUse(async () => ({}), 'go')(), /no go/);
});
