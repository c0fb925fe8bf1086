// Where the writer's caret goes when a co-writer's change replaces the open card's text:
// among the same words, whatever changed before it, after it, or on both sides.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { caretAfter } from '../../../page/cloud/caret.js';

test('the caret stays after the same characters of the same words', () => {
  const cases = [
    // [name, before with | at the caret, after with | where it must land]
    ['nothing changed', 'Un.\nDeux Troi|\nTrois.', 'Un.\nDeux Troi|\nTrois.'],
    ['a change before', 'Un.\nDeux Troi|\nTrois.', 'Un. Ajout.\nDeux Troi|\nTrois.'],
    ['a change after', 'Un.\nDeux Troi|\nTrois.', 'Un.\nDeux Troi|\nTrois. Ajout long.'],
    ['changes on both sides', 'Un.\nDeux Troi|\nTrois.', 'Un. Ajout premier.\nDeux Troi|\nTrois. Ajout dernier, assez long.'],
    ['a paragraph taken out before', 'Un.\nDeux Troi|\nTrois.', 'Deux Troi|\nTrois.'],
    ['words added right at the caret stay after it', 'Deux Troi|', 'Deux Troi| autre'],
    ['inside a word', 'Deux Tr|oi fin', 'Avant. Deux Tr|oi fin, puis'],
    ['at the very start', '|Deux', 'Un.\n|Deux'],
  ];
  for (const [name, b, a] of cases) {
    const off = b.indexOf('|');
    const want = a.indexOf('|');
    assert.equal(caretAfter(b.replace('|', ''), a.replace('|', ''), off), want, name);
  }
});
