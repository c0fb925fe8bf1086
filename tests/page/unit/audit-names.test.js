// The page's name folding and counting against the table of vectors the service's
// analyser is tested with too (tests/service/audit.test.mjs), so both count alike.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

globalThis.__BUILD_STAMP__ = 'test';
globalThis.__API_BASE__ = 'https://svc.test/api/';
globalThis.localStorage = { getItem: () => null, setItem: () => {}, removeItem: () => {} };

const { _countName, _nameKeys, _norm } = await import('../../../page/audit/names.js');
const VECTORS = JSON.parse(readFileSync(new URL('../../fixtures/audit/names.json', import.meta.url), 'utf8'));

test('shared vectors: each name counted as the service counts it', () => {
  for (const v of VECTORS) assert.equal(_countName(v.text, v.name), v.count, `${v.name} in «${v.text}»`);
});

test('keys: the cleaned name and its longest word, titles and articles left out', () => {
  const table = [
    ['Jean Valjean', ['jean valjean', 'valjean']], ['Dr Martin', ['dr martin', 'martin']], ['Cosette', ['cosette']],
    ['Madame', ['madame']], ['  ', []], ['Éloïse', ['eloise']], ['Saint-Just', ['saint just', 'just']],
  ];
  for (const [name, keys] of table) assert.deepEqual(_nameKeys(name), keys, name);
  assert.equal(_norm('ÉLOÏSE à Noël'), 'eloise a noel');
  // A name that looks like a pattern is searched as letters only.
  assert.equal(_countName('a.b (x+) a b', '(x+)'), 1);
  assert.equal(_countName('aaaa', 'a.*'), 0);
});
