// A JSON text parsed piece by piece gives what the one-go parse of the import gives
// (after a leading byte-order mark and white space at both ends): the same value, or
// the same error for a malformed text, whatever the shape and wherever the pieces end.
import { test } from 'node:test';
import assert from 'node:assert/strict';

const { parseChunks, textChunks, fileChunks, ReadFailed } = await import('../../../page/core/jsonslices.js');

const outcome = async (f) => { try { return { value: await f() }; } catch (e) { return { error: `${e.name}: ${e.message}` }; } };
const oneGo = (text) => JSON.parse(text.replace(/^\uFEFF/, '').trim());
async function same(text, sizes = [1, 2, 3, 7, 64, 1 << 20]) {
  const want = await outcome(() => oneGo(text));
  for (const size of sizes) {
    const got = await outcome(() => parseChunks(() => textChunks(text, size)));
    assert.deepEqual(got, want, `pieces of ${size}: ${text.slice(0, 200)}`);
    if (want.value && typeof want.value === 'object') assert.deepEqual(Object.keys(got.value), Object.keys(want.value), text);
  }
  return want;
}

const card = (i) => ({ id: 'c_' + i, t: `Carte "${i}" \\ , ] } [ { : "x"`, full: '<p>a, b ] c</p>', hist: [{ ts: i, full: '<p>x\\"</p>', notes: [] }], notes: [[1, [2, { a: [] }]]] });

test('valid texts: the same value, keys in the same order', async () => {
  const cards = Array.from({ length: 12 }, (_, i) => card(i));
  const valid = [
    JSON.stringify(cards),
    JSON.stringify(cards, null, 2),
    '\uFEFF \n' + JSON.stringify({ title: 'Roman', type: 'livre', cards }, null, 2) + '\n\n',
    JSON.stringify({ cards: 'no', beats: cards, title: 'x' }),
    JSON.stringify({ cards, beats: cards, extra: { cards: [1, 2] }, title: 'é\u2028"\\' }),
    ' [ ] ', '[1]', '[ 1 , 2 ]', '{"cards":[],"t":1}', '{"a":[ ]}', '{}', '{"a":{"b":[1,2]}}', '[[1,2],[3,[4]]]',
    '{"__proto__":[1,2],"x":1}', '{"cards":[1],"cards":[2,3]}', '{"cards":[1],"cards":"x"}', '{"c\\u0061rds":[1,2]}',
    '{"k\\\\":"\\\\","cards":["\\\\\\"",","]}', '["a\\\\",",",{"a":"]"}]', 'null', '3', '"[1,2]"', '\u00a0[1]\u2028',
  ];
  for (const t of valid) assert.ok(!(await same(t)).error, t);
});

test('malformed texts: the parser\'s own error, as the one-go parse gives it', async () => {
  const good = JSON.stringify({ title: 'Roman', cards: [card(1), card(2), card(3)] });
  const bad = [
    '[1,2,]', '[1 2]', '[1,,2]', '[,1]', '{"cards":[1,2],}', '{"cards":[1,2]', '{"cards":[1,2]]}', '[1,2] x', '[1,2][3]',
    '{"cards" [1]}', '{[1]}', '{:[1]}', '{"a":1, :[2]}', '{"a":1 "cards":[2]}', '["abc]', '[{"a":1]}', '[{"a":[1}]]',
    '{"cards":[{"a":1},{"b":}]}', good.slice(0, -1), good.slice(0, good.length / 2), good.replace('"full"', 'full'),
    good + ',', '\u0000[1]', '[1]\u0000', '', '\uFEFF', '[1]]', '{"a":[1]}}',
  ];
  for (const t of bad) assert.ok((await same(t)).error, t);
});

test('a long book read in pieces: the same value, its strings whole', async () => {
  const doc = { title: 'Roman', type: 'livre', cards: Array.from({ length: 3000 }, (_, i) => card(i)) };
  const text = JSON.stringify(doc, null, 2);
  assert.deepEqual(await parseChunks(() => textChunks(text, 4096)), doc);
  await assert.rejects(parseChunks(() => textChunks(text.slice(0, -3), 4096)), (e) => { assert.throws(() => oneGo(text.slice(0, -3)), { message: e.message }); return true; });
  // A text no string could hold is a file that cannot be read.
  await assert.rejects(parseChunks(() => (function* () { const s = '['.padEnd(1 << 27, ' '); for (let k = 0; k < 5; k++) yield s; })()), ReadFailed);
});

test('a file read in pieces decodes as the whole file does, wherever a piece ends', async () => {
  const enc = new TextEncoder();
  const bytes = [
    enc.encode('\uFEFF["é€𝄞", "\uFEFF\uFEFF", "a\uFEFFb", "ÿ"]'),
    // Malformed: a lead without its followers, stray followers, an overlong form, bytes never used.
    Uint8Array.from([0x5b, 0x22, 0xe2, 0x82, 0x22, 0x2c, 0x22, 0x80, 0x80, 0xc0, 0x80, 0xf0, 0x9d, 0x84, 0x9e, 0xf8, 0xff, 0xe2, 0x82, 0xac, 0x22, 0x5d]),
    enc.encode(''),
  ];
  for (const b of bytes) {
    const whole = await new Blob([b]).text();
    for (const size of [1, 2, 3, 4, 5, 7, 1 << 20]) {
      const parts = [];
      for await (const s of fileChunks(new Blob([b]), size)) parts.push(s);
      assert.equal(parts.join(''), whole, `pieces of ${size}`);
    }
  }
});
