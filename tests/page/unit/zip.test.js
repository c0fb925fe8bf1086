// The store-only writer checked by independent readers (Python's zipfile, unzip -t), and
// the entry reader on archives other tools made: stored, deflated, with data descriptors
// and comments; then damaged and hostile archives, each with its own message.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { crc32, zipBytes, zipStore, unzipEntry } from '../../../page/formats/zip.js';

const enc = new TextEncoder();
const dec = new TextDecoder();
const tmp = mkdtempSync(join(tmpdir(), 'vellora-zip-'));
test.after(() => rmSync(tmp, { recursive: true, force: true }));

const py = (code, ...args) => execFileSync('python3', ['-c', code, ...args], { encoding: 'utf8' });
// Python reads the archive, checks every CRC and prints [name, text, date_time] per entry.
const PY_LIST = `
import zipfile, sys, json
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
print(json.dumps([[i.filename, z.read(i).decode('utf-8'), list(i.date_time), i.compress_type, i.flag_bits, len(i.extra)] for i in z.infolist()]))
`;

test('crc32 matches the reference values of the format', () => {
  for (const [s, want] of [['', 0], ['a', 0xe8b7be43], ['123456789', 0xcbf43926], ['The quick brown fox jumps over the lazy dog', 0x414fa339]]) {
    assert.equal(crc32(enc.encode(s)), want, s);
  }
});

test('a written archive is read back by Python and unzip, names with accents, empty files and duplicates kept in order', async () => {
  const when = new Date(2026, 11, 15, 18, 42, 36);
  const entries = [
    { name: 'mimetype', data: enc.encode('application/epub+zip') },
    { name: 'Été/chapitre 1 — “à”.xhtml', data: enc.encode('<p>Ça 🎭 va</p>') },
    { name: 'vide.txt', data: new Uint8Array(0) },
    { name: 'double', data: enc.encode('premier') },
    { name: 'double', data: enc.encode('second') },
  ];
  const bytes = zipBytes(entries, when);
  const file = join(tmp, 'w.zip');
  writeFileSync(file, bytes);
  const listed = JSON.parse(py(PY_LIST, file));
  assert.deepEqual(listed.map((e) => [e[0], e[1]]), entries.map((e) => [e.name, dec.decode(e.data)]));
  for (const e of listed) {
    assert.deepEqual(e[2], [2026, 12, 15, 18, 42, 36], 'the export moment is the entry date');
    // Stored, no extra field; only the name beyond ASCII carries the UTF-8 flag.
    assert.deepEqual(e.slice(3), [0, /^[\x00-\x7f]*$/.test(e[0]) ? 0 : 0x800, 0], e[0]);
  }
  execFileSync('unzip', ['-tq', file]);
  // The header as written: signature, version 20, flags 0, method 0; the mimetype text at byte 38.
  assert.deepEqual([...bytes.subarray(0, 10)], [0x50, 0x4b, 3, 4, 20, 0, 0, 0, 0, 0]);
  assert.equal(dec.decode(bytes.subarray(38, 58)), 'application/epub+zip');
  // An accented name's length counts bytes.
  const nameBytes = enc.encode(entries[1].name).length;
  const second = 30 + 8 + 20;
  assert.equal(new DataView(bytes.buffer).getUint16(second + 26, true), nameBytes);
  // Our reader agrees, the first of two equal names wins.
  assert.equal(dec.decode(await unzipEntry(bytes, entries[1].name)), '<p>Ça 🎭 va</p>');
  assert.equal((await unzipEntry(bytes, 'vide.txt')).length, 0);
  assert.equal(dec.decode(await unzipEntry(bytes, 'double')), 'premier');
  await assert.rejects(unzipEntry(bytes, 'DOUBLE'), { message: 'entrée introuvable : DOUBLE' });
});

test('an empty list gives the end record alone; zipStore tags the blob', async () => {
  const bytes = zipBytes([]);
  assert.equal(bytes.length, 22);
  writeFileSync(join(tmp, 'e.zip'), bytes);
  assert.equal(py('import zipfile,sys; print(len(zipfile.ZipFile(sys.argv[1]).infolist()))', join(tmp, 'e.zip')).trim(), '0');
  assert.equal(zipStore([]).type, 'application/epub+zip');
  const odt = zipStore([{ name: 'a', data: enc.encode('b') }], 'application/vnd.oasis.opendocument.text');
  assert.equal(odt.type, 'application/vnd.oasis.opendocument.text');
  assert.equal(dec.decode(await unzipEntry(new Uint8Array(await odt.arrayBuffer()), 'a')), 'b');
});

test('random archives round-trip through Python and through our reader', async () => {
  let seed = 7;
  const rnd = (n) => { seed = (seed * 1103515245 + 12345) >>> 0; return seed % n; };
  const alphabet = 'aé🎭/ _-.Zœ';
  for (let round = 0; round < 20; round++) {
    const entries = [];
    const k = rnd(6);
    for (let i = 0; i < k; i++) {
      let name = 'f' + i;
      for (let j = rnd(6); j > 0; j--) name += [...alphabet][rnd([...alphabet].length)];
      const data = new Uint8Array(rnd(3000));
      for (let j = 0; j < data.length; j++) data[j] = rnd(256);
      entries.push({ name, data });
    }
    const bytes = zipBytes(entries);
    const file = join(tmp, 'r.zip');
    writeFileSync(file, bytes);
    const got = JSON.parse(py(`
import zipfile, sys, json, hashlib
z = zipfile.ZipFile(sys.argv[1]); assert z.testzip() is None
print(json.dumps([[i.filename, hashlib.sha1(z.read(i)).hexdigest()] for i in z.infolist()]))`, file));
    assert.deepEqual(got.map((g) => g[0]), entries.map((e) => e.name), 'seed round ' + round);
    for (const e of entries) assert.deepEqual(await unzipEntry(bytes, e.name), e.data, 'round ' + round + ' ' + e.name);
  }
});

test('archives made by zip and by Python are read: deflated, stored, data descriptors, extra fields, a long comment', async () => {
  const text = ('Le cœur à l’ouvrage — 🎭 <script>&amp; ' + 'mot '.repeat(500)).trim();
  writeFileSync(join(tmp, 'document.xml'), text);
  writeFileSync(join(tmp, 'stored.txt'), 'brut');
  // zip writes extra fields (time stamps, uid) in its local headers.
  execFileSync('zip', ['-q', '-X-', join(tmp, 'tool.zip'), 'document.xml'], { cwd: tmp });
  execFileSync('zip', ['-q', '-0', join(tmp, 'tool.zip'), 'stored.txt'], { cwd: tmp });
  // Python writing to a stream that cannot seek puts a data descriptor after each entry.
  py(`
import zipfile, sys, io
class W(io.RawIOBase):
    def __init__(s, f): s.f = f
    def writable(s): return True
    def write(s, b): return s.f.write(b)
with open(sys.argv[1], 'wb') as f:
    with zipfile.ZipFile(W(f), 'w', zipfile.ZIP_DEFLATED) as z:
        z.comment = b'c' * 1000
        z.writestr('word/document.xml', open(sys.argv[2], encoding='utf-8').read())
        z.writestr(zipfile.ZipInfo('stored.txt'), 'brut')
`, join(tmp, 'py.zip'), join(tmp, 'document.xml'));
  const flags = py('import zipfile,sys; print([i.flag_bits & 8 for i in zipfile.ZipFile(sys.argv[1]).infolist()])', join(tmp, 'py.zip'));
  assert.match(flags, /8/, 'the Python archive carries data descriptors');
  const tool = readFileSync(join(tmp, 'tool.zip'));
  const pyz = readFileSync(join(tmp, 'py.zip'));
  assert.equal(dec.decode(await unzipEntry(tool, 'document.xml')), text);
  assert.equal(dec.decode(await unzipEntry(tool, 'stored.txt')), 'brut');
  assert.equal(dec.decode(await unzipEntry(pyz, 'word/document.xml')), text);
  assert.equal(dec.decode(await unzipEntry(pyz, 'stored.txt')), 'brut');
  await assert.rejects(unzipEntry(pyz, 'content.xml'), { message: 'entrée introuvable : content.xml' });
});

test('damaged and hostile archives fail with their message', async () => {
  writeFileSync(join(tmp, 'big.txt'), 'a'.repeat(2_000_000));
  execFileSync('zip', ['-q', '-X', join(tmp, 'bomb.zip'), 'big.txt'], { cwd: tmp });
  const bomb = readFileSync(join(tmp, 'bomb.zip'));
  const good = zipBytes([{ name: 'a.txt', data: enc.encode('bonjour tout le monde') }]);
  const wrongCrc = good.slice(); wrongCrc[30 + 5 + 2] ^= 0x20; // a letter of the data changed
  const outside = good.slice(); new DataView(outside.buffer).setUint32(outside.length - 6, 0x7ffffff0, true);
  const badLocal = good.slice(); new DataView(badLocal.buffer).setUint32(good.length - 22 - 46 - 5 + 42, 9999, true);
  const cut = good.slice(); new DataView(cut.buffer).setUint32(good.length - 22 - 46 - 5 + 20, 5000, true);
  const deflated = readFileSync(join(tmp, 'tool.zip'));
  const garbled = Buffer.from(deflated);
  const at = garbled.indexOf('document.xml') + 'document.xml'.length + 4;
  for (let i = at; i < at + 40; i++) garbled[i] ^= 0x5a;
  const cases = [
    ['not an archive', enc.encode('Ceci est un texte, pas un document.'), 'a.txt', /^archive illisible$/],
    ['shorter than an end record', new Uint8Array(10), 'a.txt', /^archive illisible$/],
    ['truncated (end record cut off)', good.subarray(0, good.length - 10), 'a.txt', /^archive illisible$/],
    ['data cut short', cut, 'a.txt', /^archive endommagée : a\.txt est tronquée$/],
    ['wrong CRC', wrongCrc, 'a.txt', /^archive endommagée : CRC incorrect pour a\.txt$/],
    ['central directory outside the archive', outside, 'a.txt', /^archive endommagée : un en-tête pointe hors de l'archive$/],
    ['local header offset outside the archive', badLocal, 'a.txt', /^archive endommagée/],
    ['garbled deflate data', garbled, 'document.xml', /^archive endommagée : document\.xml/],
    ['inflates past the cap', bomb, 'big.txt', /^entrée trop volumineuse : big\.txt/],
  ];
  for (const [what, bytes, name, re] of cases) {
    await assert.rejects(unzipEntry(bytes, name, { max: 1_000_000 }), (e) => { assert.match(e.message, re, what); return true; }, what);
  }
  // Under the cap the same archive reads.
  assert.equal((await unzipEntry(bomb, 'big.txt', { max: 3_000_000 })).length, 2_000_000);
});
