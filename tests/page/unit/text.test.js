// Text helpers that need no parser: escaping, text without tags, the white space of
// word counts, and the tag-stripping fallback of plain text when no parser is there.
import { test } from 'node:test';
import assert from 'node:assert/strict';

// The build defines these constants; modules reached through the front doors read them.
globalThis.__BUILD_STAMP__ = 'test';
globalThis.__API_BASE__ = 'http://127.0.0.1:9/api';
const { esc, toText, nwords, valwords, _sanitizeHTML } = await import('../../../page/core/text.js');

test('esc escapes for content and double-quoted attributes only', () => {
  for (const [input, want] of [
    [`a&b<c>"d'e`, `a&amp;b&lt;c&gt;&quot;d'e`],
    ['&amp;', '&amp;amp;'],
    [null, ''], [undefined, ''], ['', ''], [0, '0'],
  ]) assert.equal(esc(input), want, String(input));
});

test('word counts split on the listed white space only', () => {
  const ws = '\t\n\v\f\r \u00a0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200a\u2028\u2029\u202f\u205f\u3000\ufeff';
  assert.equal(nwords([...ws].map((c) => 'm' + c).join('') + 'm'), ws.length + 1);
  assert.equal(nwords(ws), 0);
  assert.equal(nwords('un\u200bdeux'), 1, 'a zero-width space joins');
  assert.equal(nwords('a — b'), 3);
});

test('without a parser: tags are stripped, sanitising gives nothing, no validated words', () => {
  for (const [input, want] of [
    ['a &amp; b', 'a &amp; b'],
    ['a\u00a0b', 'a\u00a0b'],
    ['<p>un</p><p>deux</p><p></p><p></p>', 'un\ndeux\n\n'],
    ['a<br>b &amp; <i>c</i> \n', 'a\nb &amp; c\n'],
  ]) assert.equal(toText(input), want, input);
  assert.equal(_sanitizeHTML('<b>x</b>'), '');
  assert.equal(valwords('<mark style="background:red">a</mark>'), 0);
});
