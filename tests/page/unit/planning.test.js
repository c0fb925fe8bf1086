// Highlights of the search results: found in the raw text, every piece escaped after.
import { test } from 'node:test';
import assert from 'node:assert/strict';

globalThis.__BUILD_STAMP__ = 'test';
globalThis.__API_BASE__ = 'http://127.0.0.1:9/api/';
const { _shl } = await import('../../../page/planning/search.js');

test('highlights never cut an entity and take the query literally', () => {
  for (const [s, q, want] of [
    ['Tom & Jerry', 'amp', 'Tom &amp; Jerry'],
    ['a < b', 'lt', 'a &lt; b'],
    ['un "mot"', 'quot', 'un &quot;mot&quot;'],
    ['Tom & Jerry', '&', 'Tom <mark>&amp;</mark> Jerry'],
    ['voir <b> ici', '<b>', 'voir <mark>&lt;b&gt;</mark> ici'],
    ['(+) et (+)', '(+', '<mark>(+</mark>) et <mark>(+</mark>)'],
    ['a.b axb', 'a.b', '<mark>a.b</mark> axb'],
    ['\\d et \\d', '\\d', '<mark>\\d</mark> et <mark>\\d</mark>'],
    ['Écrit, écrit, ÉCRIT', 'écrit', '<mark>Écrit</mark>, <mark>écrit</mark>, <mark>ÉCRIT</mark>'],
    ['ecrit écrit', 'ecrit', '<mark>ecrit</mark> écrit'],
    ['ampoule &amp;', 'amp', '<mark>amp</mark>oule &amp;<mark>amp</mark>;'],
    ['rien', '', 'rien'],
    ['', 'x', ''],
    [null, 'x', ''],
  ]) assert.equal(_shl(s, q), want, JSON.stringify([s, q]));
});
