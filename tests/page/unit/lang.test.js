// tr and the dictionary's shape, without a DOM.
import { test } from 'node:test';
import assert from 'node:assert/strict';

// The build defines these constants; the modules reached through the front doors read them.
globalThis.__BUILD_STAMP__ = 'test';
globalThis.__API_BASE__ = 'http://127.0.0.1:9/api';
const { tr, initLang, LANGS } = await import('../../../page/core/lang.js');
const { EN } = await import('../../../page/core/dictionary.js');
const { S } = await import('../../../page/core/index.js');

initLang(); // no storage here: French

test('languages offered', () => {
  assert.deepEqual(LANGS, ['fr', 'en']);
  assert.equal(S.LANG, 'fr');
});

test('tr', () => {
  const obj = { a: 1 };
  const cases = [
    // [language, argument, expected]
    ['fr', 'Fermer', 'Fermer'],
    ['fr', null, null],
    ['fr', obj, obj],
    ['en', null, null],
    ['en', undefined, undefined],
    ['en', 'Fermer', 'Close'],
    ['en', ' Fermer\n', ' Close\n'],
    ['en', '\u00a0Tout ', '\u00a0All '], // the no-break space is white space too
    ['en', 'Refusé : Fermer', 'Refusé : Fermer'], // only a whole text is a key
    ['en', 'Chapitre 1', 'Chapitre 1'],
    ['en', '[ÉCRIT]', '[WRITTEN]'],
    ['en', 'Écrit', 'Written'],
    ['en', 'Aucun résultat.', 'No results.'],
    ['en', 'Sous-titre', 'Subtitle'],
    ['en', 'constructor', 'constructor'], // no prototype lookups
    ['en', '__proto__', '__proto__'],
    ['en', '', ''],
    ['en', '   ', '   '],
    ['en', 42, 42], // a miss keeps the argument's own type
  ];
  for (const [lang, arg, want] of cases) {
    S.LANG = lang;
    assert.equal(tr(arg), want, `${lang} ${JSON.stringify(arg)}`);
  }
  S.LANG = 'de'; // no block for it
  assert.equal(tr('Fermer'), 'Fermer');
  S.LANG = 'fr';
});

test('dictionary entries are trimmed [French, English] string pairs', () => {
  for (const pair of EN) {
    assert.equal(pair.length, 2, JSON.stringify(pair));
    const [fr, en] = pair;
    assert.equal(typeof fr, 'string');
    assert.equal(typeof en, 'string');
    assert.ok(fr && fr === fr.trim(), `key must be trimmed: ${JSON.stringify(fr)}`);
    assert.ok(en, `empty translation for ${JSON.stringify(fr)}`);
  }
});

test('a key written twice keeps its translation, but for the three that change on purpose', () => {
  // Map semantics: the last writing wins silently, so a second, different
  // translation of a key is almost always a slip in another block.
  const changed = new Set(['Aucun résultat.', 'Aucune cartouche.', 'Sous-titre']);
  const seen = new Map();
  const clashes = [];
  for (const [fr, en] of EN) {
    if (seen.has(fr) && seen.get(fr) !== en && !changed.has(fr)) clashes.push(`${fr}: ${seen.get(fr)} / ${en}`);
    seen.set(fr, en);
  }
  assert.deepEqual(clashes, []);
});
