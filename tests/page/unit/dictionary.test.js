// The English block as generated from the key listing: shape, the rows that must
// read a given way, the shared translations, and the generator's own guards.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

globalThis.__BUILD_STAMP__ = 'test';
globalThis.__API_BASE__ = 'http://127.0.0.1:9/api';
const { readListing, writings } = await import('../../../scripts/dictionary/keys.mjs');
const { readTexts, blockRows, render } = await import('../../../scripts/dictionary/build.mjs');
const { EN } = await import('../../../page/core/dictionary.js');

const listing = readListing();
const block = new Map(EN); // last writing wins, first place kept
const listed = new Set(writings(listing).map((w) => w.key));

test('the committed dictionary is what the generator writes', () => {
  for (const [file, text] of render()) assert.equal(readFileSync(file, 'utf8'), text, 'run node scripts/dictionary/build.mjs');
});

test('the listing reads as its stated counts, group by group and in all', () => {
  for (const g of listing.groups) {
    assert.equal(g.keys.length, g.fresh, `group ${g.n}: first writings`);
    assert.equal(g.keys.length + g.again.length, g.pairs, `group ${g.n}: pairs`);
  }
  const w = writings(listing);
  const count = new Map();
  for (const { key } of w) count.set(key, (count.get(key) || 0) + 1);
  assert.equal(w.length, 847);
  assert.equal(count.size, 809);
  assert.equal([...count.values()].filter((n) => n > 1).length, 37);
  assert.equal(w.length - count.size, 38);
  assert.equal(count.get('Fermer'), 3);
  assert.equal(listing.telling.size, 71);
});

test('the listed writings open the block, in listing order, each with its English text', () => {
  const w = writings(listing);
  assert.deepEqual(EN.slice(0, w.length).map(([fr]) => fr), w.map((x) => x.key));
  for (const [fr, en] of listing.telling) assert.equal(block.get(fr), en, fr);
  // Repeated keys that change their text: the last writing is the one in force.
  const cases = [
    ['Aucun résultat.', 'No result.', 'No results.'],
    ['Aucune cartouche.', 'No card.', 'No cards.'],
    ['Sous-titre', 'Subheading', 'Subtitle'],
  ];
  for (const [fr, first, last] of cases) {
    const texts = EN.filter(([k]) => k === fr).map(([, en]) => en);
    assert.equal(texts[0], first, fr);
    assert.equal(block.get(fr), last, fr);
  }
  const broken = [...block.keys()].filter((k) => k.includes('\n'));
  assert.deepEqual(broken, ['Supprimer DÉFINITIVEMENT ton compte et TOUS tes projets possédés ?\n\n⚠ Irréversible.']);
});

test('exactly the stated listed keys are their own translation', () => {
  const self = [...listed].filter((k) => block.get(k) === k);
  assert.deepEqual(self.sort(), [...listing.selfKeys].sort());
});

test('only the eleven intended translations are shared, and French comes back as the first key', () => {
  const rev = new Map();
  const shared = new Map();
  for (const [fr, en] of block) {
    if (!rev.has(en)) rev.set(en, fr);
    else shared.set(en, [...(shared.get(en) || [rev.get(en)]), fr]);
  }
  // Any other sharing would turn one French text into another on the way back.
  assert.deepEqual(Object.fromEntries(shared), {
    'Add note': ['Noter', 'Ajouter la note'],
    'Project sheet': ['Fiche projet', 'Fiche du projet'],
    'ℹ️ Project sheet': ['ℹ️ Fiche du projet', 'ℹ️ Fiche projet'],
    'Audit failed': ["Échec de l'audit", 'Audit échoué'],
    Timeline: ['Chronologie', 'Montage'],
    Analysing: ['Analyse de', 'Analyse'],
    open: ['en suspens', 'ouvrir'],
    Character: ['Caractère', 'Personnage'],
    '🌍 World': ['🌍 Monde', '🌍 Univers'],
    '🎵 Player': ['🎵 Lecteur', '🎵 Player'],
    'collaborator email': ['e-mail du collaborateur', 'mail collaborateur'],
  });
});

test('no English text keeps the French space before punctuation', () => {
  const bad = [...block].filter(([, en]) => /\s[:;?!](\s|$)/.test(en) && !/[«»]/.test(en)).map(([fr]) => fr);
  assert.deepEqual(bad, []);
});

test('the generator refuses a listing and texts that do not fit together', () => {
  const L = readListing('Group 1, "— g —": 2 pairs, 2 keys written here for the first time:\n\n"Un", "Deux".\n');
  const cases = [
    ['a listed key without text', 'Un\tOne\n', /no English text for: "Deux"/],
    ['a key listed nowhere above the other texts', 'Un\tOne\nDeux\tTwo\nTrois\tThree\n', /"Trois" is not a listed key/],
    ['a listed key again among the other texts', 'Un\tOne\nDeux\tTwo\n## other texts\nUn\tOne\n', /"Un" is a listed key/],
    ['a key twice', 'Un\tOne\nUn\tUno\n', /"Un" twice/],
    ['a line without its text', 'Un\n', /no tab/],
  ];
  for (const [name, tsv, err] of cases) assert.throws(() => blockRows(L, readTexts(tsv)), err, name);
  const ok = blockRows(L, readTexts('Un\tOne\nDeux\tTwo\n## other texts\n# — more —\nTrois\tThree\n'));
  assert.deepEqual(ok.filter((r) => r.key).map((r) => [r.key, r.en]), [['Un', 'One'], ['Deux', 'Two'], ['Trois', 'Three']]);
});
