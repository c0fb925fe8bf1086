// A long book's overlay, kept card by card in IndexedDB with each card's versions
// apart: an older single copy (in local storage, or in IndexedDB's key-value store)
// opens and is converted at its first save; each save writes only the records that
// changed; edits, versions, deletions and splits all come back after a reload.
import { test, expect, skipWelcome, seed, flushSaves, projMenu } from '../lib/fixtures.js';
import { withBridge } from '../lib/bridge.js';

test.use({ locale: 'fr-FR' });
test.beforeEach(skipWelcome);
// Each test opens a book of some 1.2 million characters, and some twice.
test.slow();
// A book this long takes seconds to read and to write back on a busy machine.
const LONG = { timeout: 20000 };

const FILE = 'roman.js';
const KEY = 'zemq:ovr:' + FILE;
// A book past the size kept whole: 50 cards of some 8,000 characters with two versions each.
const text = (i, n = 8000) => '<p>' + ('mot' + i + ' ').repeat(Math.ceil(n / (4 + String(i).length))).slice(0, n) + '</p>';
const book = () => Array.from({ length: 50 }, (_, i) => ({
  id: 'c_' + i, p: i < 25 ? 'I' : 'II', t: 'Chapitre ' + i, r: '', s: '[ESQUISSÉ]', x: 'résumé ' + i, full: text(i),
  hist: [{ ts: 2000 + i, full: text(i, 7000), notes: [] }, { ts: 1000 + i, full: text(i, 6000), notes: [] }],
  notes: [{ x: 'note ' + i, ts: 3000 + i }], shared: false,
}));
const BASE = { 'zemq:idx': [{ name: 'Roman', file: FILE, type: 'livre' }], 'zemq:cur': FILE };

// What the card-by-card store holds for the project: its cards in order, with their
// versions, or null. Opened as the page opens it (a first open makes the store).
const piled = (page, key = FILE) => page.evaluate((proj) => new Promise((res, rej) => {
  const rq = indexedDB.open('zemq-pile', 1);
  rq.onupgradeneeded = () => rq.result.createObjectStore('rec');
  rq.onerror = () => rej(rq.error);
  rq.onsuccess = () => {
    const db = rq.result;
    const st = db.transaction('rec').objectStore('rec');
    const r = IDBKeyRange.bound([proj], [proj, []]);
    const ks = st.getAllKeys(r);
    const vs = st.getAll(r);
    vs.onsuccess = () => {
      const m = new Map(ks.result.map((k, i) => [k[1] + ':' + k[2], vs.result[i]]));
      db.close();
      const o = m.get('o:');
      res(o ? o.ids.map((s) => ({ ...m.get('c:' + s), hist: m.get('h:' + s) })) : null);
    };
  };
}), key);

// Every record the page puts in that store, as [kind, slot].
const logPuts = (page) => page.addInitScript(() => {
  window.__puts = [];
  const put = IDBObjectStore.prototype.put;
  IDBObjectStore.prototype.put = function (v, k) {
    if (this.name === 'rec' && Array.isArray(k)) window.__puts.push([k[1], k[2]]);
    return put.call(this, v, k);
  };
});
const takePuts = (page) => page.evaluate(() => window.__puts.splice(0).map((p) => p.join(':')).sort());

async function openBook(page, pageUrl, n = 50) {
  await page.goto(pageUrl);
  await expect(page.locator('#list .card')).toHaveCount(n, LONG);
}

// The older single value of the same book, where local storage kept it and where
// IndexedDB's key-value store kept it once local storage had no room.
const OLD = [
  ['local storage', async (page) => seed(page, { ...BASE, [KEY]: book() })],
  ['IndexedDB key-value store', async (page) => {
    await seed(page, { ...BASE, 'zemq:spill': '1' });
    await page.addInitScript(([k, v]) => {
      if (sessionStorage.getItem('kv')) return;
      sessionStorage.setItem('kv', '1');
      const rq = indexedDB.open('zemq-db', 1);
      rq.onupgradeneeded = () => rq.result.createObjectStore('kv');
      rq.onsuccess = () => { rq.result.transaction('kv', 'readwrite').objectStore('kv').put({ lsv: v, at: 1 }, k); };
    }, [KEY, JSON.stringify(book())]);
  }],
];

for (const [where, put] of OLD) {
  test(`a long book stored whole in ${where} opens, and its first save keeps it card by card and lets the whole copy go`, async ({ page, pageUrl }) => {
    await put(page);
    await openBook(page, pageUrl);
    await expect(page.locator('#list .ctitle').nth(49)).toHaveText('Chapitre 49');
    await page.locator('#list .card').nth(3).click();
    await page.locator('#e_t').fill('Chapitre trois, revu');
    await flushSaves(page);
    await expect.poll(async () => ((await piled(page)) || []).map((c) => c.t)[3], LONG).toBe('Chapitre trois, revu');
    const want = book();
    want[3].t = 'Chapitre trois, revu';
    expect(await piled(page)).toEqual(want);
    // The whole copy is gone from both places; the mark says where the book is.
    await expect.poll(() => page.evaluate((k) => localStorage.getItem(k), KEY), LONG).toBeNull();
    expect(await page.evaluate(() => localStorage.getItem('zemq:pile:roman.js'))).toBe('1');
    const kv = await page.evaluate((k) => new Promise((res) => {
      const rq = indexedDB.open('zemq-db', 1);
      rq.onupgradeneeded = () => rq.result.createObjectStore('kv');
      rq.onsuccess = () => { const g = rq.result.transaction('kv').objectStore('kv').get(k); g.onsuccess = () => { rq.result.close(); res(g.result === undefined); }; };
    }), KEY);
    expect(kv).toBe(true);
    await page.reload();
    await expect(page.locator('#list .card')).toHaveCount(50, LONG);
    await expect(page.locator('#list .ctitle').nth(3)).toHaveText('Chapitre trois, revu');
    await page.locator('#list .card').nth(10).click();
    await expect(page.locator('#e_full')).toHaveText(new RegExp('^(mot10 )+'));
  });
}

// From the reload after the page sets "hold" in its session, the reads of the book's
// versions answer only once the test calls window.__release() (window.__held marks the first).
const holdVersionReads = (page) => page.addInitScript(() => {
  if (sessionStorage.getItem('hold')) window.__hold = new Promise((r) => { window.__release = r; });
  const getAll = IDBObjectStore.prototype.getAll;
  IDBObjectStore.prototype.getAll = function (...a) {
    const rq = getAll.apply(this, a);
    const q = a[0];
    if (this.name !== 'rec' || !window.__hold || !(q instanceof IDBKeyRange) || !Array.isArray(q.lower) || q.lower[1] !== 'h') return rq;
    window.__held = true;
    const gate = window.__hold;
    const fake = { result: undefined, error: null, onsuccess: null, onerror: null };
    rq.onsuccess = () => gate.then(() => { fake.result = rq.result; fake.onsuccess && fake.onsuccess({ target: fake }); });
    rq.onerror = () => gate.then(() => { fake.error = rq.error; fake.onerror && fake.onerror({ target: fake }); });
    return fake;
  };
});

test('edits to several cards, a version added and one removed, a deletion and a split each write only what changed, and all come back', async ({ page, pageUrl }) => {
  // Five rounds of saves of a long book, and two openings of it.
  test.setTimeout(180000);
  await seed(page, { ...BASE, [KEY]: book() });
  await logPuts(page);
  await openBook(page, pageUrl);
  // The first save converts the book: every card and its versions once.
  await page.locator('#list .card').nth(1).click();
  await page.locator('#e_t').fill('Un');
  await flushSaves(page);
  await expect.poll(async () => ((await piled(page)) || [])[1]?.t, LONG).toBe('Un');
  expect((await takePuts(page)).length).toBe(101);

  // Text in two cards: those two cards' fields, never their versions.
  await page.locator('#e_full').click();
  await page.keyboard.press('End');
  await page.keyboard.type(' fin un');
  await page.locator('#list .card').nth(30).click();
  await page.locator('#e_t').fill('Trente');
  await flushSaves(page);
  await expect.poll(async () => ((await piled(page)) || [])[30]?.t, LONG).toBe('Trente');
  // Leaving card 1 kept its text as a version: its versions are written too.
  expect(await takePuts(page)).toEqual(['c:c_1', 'c:c_30', 'h:c_1']);
  let got = await piled(page);
  expect(got[1].full).toContain(' fin un');
  expect(got[1].hist).toHaveLength(3);

  // A version removed from card 30: its versions alone.
  await page.locator('#list .card').nth(30).locator('.cver').click();
  await expect(page.locator('.hist-head')).toContainText('Trente');
  const shown = await page.locator('#list .vcard').count();
  await page.locator('#list .vcard').first().click();
  await page.getByRole('button', { name: '🗑 Supprimer' }).click();
  await page.locator('#confirmOk').click();
  await page.getByRole('button', { name: "✕ Fermer l'historique" }).click();
  await flushSaves(page);
  await expect.poll(async () => ((await piled(page)) || [])[30]?.hist.length, LONG).toBe(shown - 1);
  expect((await takePuts(page)).filter((p) => p !== 'h:c_30')).toEqual([]);

  // A card deleted: the order alone.
  await page.locator('#list .card').nth(40).click();
  await page.locator('#list .card').nth(40).locator('.cdel').click();
  await expect(page.locator('#list .card')).toHaveCount(49, LONG);
  await flushSaves(page);
  await expect.poll(async () => ((await piled(page)) || []).length, LONG).toBe(49);
  expect(await takePuts(page)).toEqual(['o:']);

  // A split at the caret: the cut card, the new one and the order.
  await page.locator('#list .card').nth(5).click();
  await page.locator('#e_full').click();
  await page.keyboard.press('Control+Home');
  for (let i = 0; i < 4; i++) await page.keyboard.press('ArrowRight');
  await page.keyboard.press('Control+Enter');
  await expect(page.locator('#list .card')).toHaveCount(50, LONG);
  await flushSaves(page);
  await expect.poll(async () => ((await piled(page)) || []).length, LONG).toBe(50);
  const puts = await takePuts(page);
  const fresh = (await piled(page))[6].id;
  expect(puts).toEqual(['c:' + fresh, 'c:c_5', 'h:' + fresh, 'h:c_5', 'o:'].sort());

  got = await piled(page);
  const titles = got.map((c) => c.t);
  await page.reload();
  await expect(page.locator('#list .card')).toHaveCount(50, LONG);
  await expect(page.locator('#list .ctitle')).toHaveText(titles);
  expect(titles).not.toContain('Chapitre 40');
  expect(got[5].full).toBe('<p>mot5</p>');
  expect(got[6].full.startsWith('<p> mot5 mot5')).toBe(true);
  await page.locator('#list .card').nth(1).click();
  await expect(page.locator('#e_full')).toContainText('fin un');
  await expect(page.locator('#histN')).toHaveText('3');
  await page.locator('#list .card').nth(30).click();
  await expect(page.locator('#histN')).toHaveText(String(shown - 1));
});

test('a long book deleted takes its cards kept in IndexedDB with it', async ({ page, pageUrl }) => {
  await seed(page, { ...BASE, 'zemq:idx': [...BASE['zemq:idx'], { name: 'Autre', file: 'autre.js' }], [KEY]: book() });
  await openBook(page, pageUrl);
  await page.locator('#list .card').nth(0).click();
  await page.locator('#e_t').fill('Zéro');
  await flushSaves(page);
  await expect.poll(async () => ((await piled(page)) || [])[0]?.t, LONG).toBe('Zéro');
  await projMenu(page, 'Supprimer le projet');
  await expect(page.locator('#confirmMsg')).toHaveText(/^Supprimer le projet « Roman »/);
  await page.click('#confirmOk');
  // No export first.
  await expect(page.locator('#confirmMsg')).toHaveText(/^Exporter le projet/);
  await page.click('#confirmCancel');
  await expect(page.locator('#projTitle')).toHaveText('Autre');
  await expect.poll(() => piled(page), LONG).toBeNull();
  expect(await page.evaluate(() => localStorage.getItem('zemq:pile:roman.js'))).toBeNull();
});

test('a long folder project whose file write never came back opens with the cards kept card by card, newer than its file', async ({ page, pageUrl }) => {
  const DIR = '/home/ecrivain/Projets';
  const NAME = 'roman.vellora.json';
  const doc = JSON.stringify({ schema: 1, id: null, nom: 'Roman', type: 'livre', json_data: book(), notes: [], montages: [], characters: [],
    objects: [], timeline: [], meta: {}, editor_access: [], updated_at: '2026-03-01T09:41:07.215Z' });
  await withBridge(page, { dirs: [DIR], pick: DIR, files: { [DIR + '/' + NAME]: doc }, storage: { 'zemq:folderpath': DIR, 'zemq:dsWelcomed': '1' } });
  // Once the window is "dead", its folder writes never end.
  await page.addInitScript(() => {
    const fs = window.__BRIDGE__.fs;
    const write = fs.writeTextFile;
    fs.writeTextFile = (p, t) => (window.__dead ? new Promise(() => {}) : write(p, t));
  });
  const open = async () => {
    await page.locator('#localProjBtn').click();
    await page.locator('#dsPicker .dsp-item').first().click();
    await expect.poll(() => page.evaluate(() => localStorage.getItem('zemq:cur')), LONG).toBe('disk:' + NAME);
    await expect(page.locator('#list .card')).toHaveCount(50, LONG);
  };
  await page.goto(pageUrl);
  await open();
  await page.evaluate(() => { window.__dead = true; });
  await page.locator('#list .card').nth(7).click();
  await page.locator('#e_t').fill('Sept, repris');
  await flushSaves(page);
  await expect.poll(async () => ((await piled(page, 'disk:' + NAME)) || [])[7]?.t, LONG).toBe('Sept, repris');
  await page.reload();
  await open();
  await expect(page.locator('#save')).toHaveText('📂 Roman chargé — modifs locales reprises, plus récentes que le fichier : écrites dans le dossier');
  await expect(page.locator('#list .ctitle').nth(7)).toHaveText('Sept, repris');
  // Written back to the file, every card with its versions.
  await expect.poll(() => page.evaluate((p) => JSON.parse(window.__fs.files[p]).json_data[7].t, DIR + '/' + NAME), LONG).toBe('Sept, repris');
  const back = await page.evaluate((p) => JSON.parse(window.__fs.files[p]).json_data, DIR + '/' + NAME);
  expect(back.map((c) => c.hist.length)).toEqual(book().map(() => 2));
});

test('a key typed while another long book is still being read stays in the book it was typed in', async ({ page, pageUrl }) => {
  const other = () => book().map((c) => ({ ...c, id: 'o_' + c.id, t: 'Autre ' + c.t }));
  await seed(page, { ...BASE, 'zemq:idx': [...BASE['zemq:idx'], { name: 'Autre', file: 'autre.js', type: 'livre' }], [KEY]: book(), 'zemq:ovr:autre.js': other() });
  // Reads of the card-by-card store wait while the test holds them, so the switch's window stays open.
  // A read's end is told by its transaction (or its requests): both wait for the gate.
  await page.addInitScript(() => {
    window.__hold = null;
    const transaction = IDBDatabase.prototype.transaction;
    IDBDatabase.prototype.transaction = function (names, mode, ...rest) {
      const tx = transaction.call(this, names, mode, ...rest);
      const gate = window.__hold;
      if (!gate || mode === 'readwrite' || ![].concat(names).includes('rec')) return tx;
      for (const type of ['complete', 'error', 'abort']) {
        let h = null;
        Object.defineProperty(tx, 'on' + type, { configurable: true, get: () => h, set: (f) => { h = f; } });
        tx.addEventListener(type, (e) => gate.then(() => h && h.call(tx, e)));
      }
      return tx;
    };
    const getAll = IDBObjectStore.prototype.getAll;
    IDBObjectStore.prototype.getAll = function (...a) {
      const rq = getAll.apply(this, a);
      if (this.name !== 'rec' || !window.__hold) return rq;
      const gate = window.__hold;
      let h = null;
      Object.defineProperty(rq, 'onsuccess', { configurable: true, get: () => h, set: (f) => { h = f; } });
      rq.addEventListener('success', (e) => gate.then(() => h && h.call(rq, e)));
      return rq;
    };
  });
  await openBook(page, pageUrl);
  // Both books kept card by card, the other one converted by its first opening.
  await page.locator('#projSel').selectOption('autre.js');
  await expect(page.locator('#list .ctitle').first()).toHaveText('Autre Chapitre 0', LONG);
  await page.locator('#list .card').nth(2).click();
  await page.locator('#e_t').fill('Autre deux');
  await flushSaves(page);
  await expect.poll(async () => ((await piled(page, 'autre.js')) || [])[2]?.t, LONG).toBe('Autre deux');
  await page.locator('#projSel').selectOption(FILE);
  await expect(page.locator('#list .ctitle').first()).toHaveText('Chapitre 0', LONG);
  await page.locator('#list .card').nth(7).click();

  await page.evaluate(() => { window.__hold = new Promise((r) => { window.__release = r; }); });
  await page.locator('#projSel').selectOption('autre.js');
  // Still the first book on the page: a key typed in its open card.
  await page.locator('#e_t').fill('Sept, tapé pendant le changement');
  await flushSaves(page);
  await page.evaluate(() => { window.__hold = null; window.__release(); });
  await expect(page.locator('#list .ctitle').nth(2)).toHaveText('Autre deux', LONG);
  await flushSaves(page);
  // The other book is whole and its own; the key went to the book it was typed in.
  await expect.poll(async () => ((await piled(page, 'autre.js')) || []).map((c) => c.t)[7], LONG).toBe('Autre Chapitre 7');
  expect((await piled(page, 'autre.js')).map((c) => c.id)).toEqual(other().map((c) => c.id));
  await expect.poll(async () => ((await piled(page)) || [])[7]?.t, LONG).toBe('Sept, tapé pendant le changement');
});

// One card as the card-by-card store holds it, with its versions (a whole book is slow to read back).
const pileCard = (page, slot, proj = FILE) => page.evaluate(([proj, slot]) => new Promise((res, rej) => {
  const rq = indexedDB.open('zemq-pile', 1);
  rq.onerror = () => rej(rq.error);
  rq.onsuccess = () => {
    const db = rq.result;
    const st = db.transaction('rec').objectStore('rec');
    const c = st.get([proj, 'c', slot]);
    const h = st.get([proj, 'h', slot]);
    h.onsuccess = () => { db.close(); res(c.result ? { ...c.result, hist: h.result } : null); };
  };
}), [proj, slot]);

// A real book (2,000 cards of 250 words, three versions and a note each), kept as the page
// keeps it, and a 20-card project beside it in local storage. Runs in the page.
const REAL_BOOK = () => (async () => {
  const words = (n, seed) => {
    const out = [];
    let x = seed * 2654435761 % 4294967296;
    for (let i = 0; i < n; i++) { x = (x * 1103515245 + 12345) % 2147483648; out.push('m' + (x % 40)); }
    return out;
  };
  const text = (seed) => '<p>' + words(250, seed).join(' ') + '.</p>';
  const cards = Array.from({ length: 2000 }, (_, i) => ({
    id: 'c_' + i, p: 'Partie ' + (1 + Math.floor(i / 200)), t: 'Chapitre ' + i, r: '', s: '[ESQUISSÉ]', x: '', full: text(i + 1),
    hist: [1, 2, 3].map((v) => ({ ts: 1.7e12 + i * 10 + 4 - v, full: text(i + 1 + v * 7919), notes: [] })),
    notes: [{ x: 'Note ' + i, ts: 1.7e12 + i }], shared: false,
  }));
  const db = await new Promise((res, rej) => {
    const rq = indexedDB.open('zemq-pile', 1);
    rq.onupgradeneeded = () => rq.result.createObjectStore('rec');
    rq.onsuccess = () => res(rq.result);
    rq.onerror = () => rej(rq.error);
  });
  await new Promise((res, rej) => {
    const tx = db.transaction('rec', 'readwrite');
    const st = tx.objectStore('rec');
    for (const c of cards) {
      const { hist, ...body } = c;
      st.put(body, ['roman.js', 'c', c.id]);
      st.put(hist, ['roman.js', 'h', c.id]);
    }
    st.put({ ids: cards.map((c) => c.id) }, ['roman.js', 'o', '']);
    tx.oncomplete = res;
    tx.onerror = () => rej(tx.error);
  });
  db.close();
  const small = Array.from({ length: 20 }, (_, i) => ({ id: 'p_' + i, p: 'I', t: 'Petit ' + i, s: '[ESQUISSÉ]', full: 'court', hist: [], notes: [] }));
  localStorage.setItem('zemq:ovr:petit.js', JSON.stringify(small));
  localStorage.setItem('zemq:pile:roman.js', '1');
  localStorage.setItem('zemq:idx', JSON.stringify([{ name: 'Roman', file: 'roman.js', type: 'livre' }, { name: 'Petit', file: 'petit.js', type: 'livre' }]));
  localStorage.setItem('zemq:cur', 'roman.js');
  return cards[15].hist.map((v) => v.full);
})();

test('a real book opens before its versions are read; a card edited and left meanwhile keeps its versions and note through a switch and back', async ({ page, pageUrl }) => {
  test.setTimeout(180000);
  // Reads of versions wait while the test holds them, from the page's first moment.
  await holdVersionReads(page);
  await page.goto(pageUrl);
  const stored = await page.evaluate(REAL_BOOK);
  await page.evaluate(() => sessionStorage.setItem('hold', '1'));
  await page.reload();
  const tiles = page.locator('#list .card');
  // The pile answers from its first tiles, and takes an edit with no version read.
  await tiles.nth(15).click();
  await expect(page.locator('#e_full')).toContainText('m');
  await page.locator('#e_full').click();
  await page.keyboard.press('Control+End');
  await page.keyboard.type(' ajouté');
  await tiles.nth(16).click();
  await flushSaves(page);
  await expect.poll(async () => ((await pileCard(page, 'c_15')) || {}).full || '', LONG).toContain('ajouté');
  // The versions on disk are untouched by the saves made without them.
  expect((await pileCard(page, 'c_15')).hist.map((v) => v.full)).toEqual(stored);

  await page.locator('#projSel').selectOption('petit.js');
  await expect(tiles).toHaveCount(20, LONG);
  await page.evaluate(() => { sessionStorage.removeItem('hold'); window.__release(); });
  // The version taken when the edited card was left goes in front of the stored three.
  await expect.poll(async () => (await pileCard(page, 'c_15'))?.hist.length, LONG).toBe(4);
  const after = await pileCard(page, 'c_15');
  expect(after.hist[0].full).toContain('ajouté');
  expect(after.hist.slice(1).map((v) => v.full)).toEqual(stored);
  expect(after.notes.map((n) => n.x)).toEqual(['Note 15']);
  expect((await pileCard(page, 'c_10')).hist).toHaveLength(3);

  await page.locator('#projSel').selectOption('roman.js');
  await expect(tiles.nth(15).locator('.ctitle')).toHaveText('Chapitre 15', LONG);
  await tiles.nth(15).click();
  await expect(page.locator('#e_full')).toContainText('ajouté');
  await expect(page.locator('#histN')).toHaveText('4', LONG);
  await tiles.nth(15).locator('.cver').click();
  await expect(page.locator('#list .vcard')).toHaveCount(4, LONG);
});

test('a real book left while its versions are being read, a key typed in the project switched to, and the book opened again: every version and note is there', async ({ page, pageUrl }) => {
  test.setTimeout(180000);
  // The first read of versions waits while the test holds it.
  await holdVersionReads(page);
  await page.goto(pageUrl);
  const stored = await page.evaluate(REAL_BOOK);
  await page.evaluate(() => sessionStorage.setItem('hold', '1'));
  await page.reload();
  const tiles = page.locator('#list .card');
  await expect(tiles.first().locator('.ctitle')).toHaveText('Chapitre 0', LONG);
  await expect.poll(() => page.evaluate(() => !!window.__held), LONG).toBe(true);

  // Left mid-read; a key typed in the small project before the book's reading is let go.
  await page.locator('#projSel').selectOption('petit.js');
  await expect(tiles).toHaveCount(20, LONG);
  await tiles.nth(3).click();
  await page.locator('#e_t').fill('Petit trois, tapé');
  await page.evaluate(() => { sessionStorage.removeItem('hold'); window.__release(); });
  await flushSaves(page);
  await expect.poll(() => page.evaluate(() => JSON.parse(localStorage.getItem('zemq:ovr:petit.js') || '[]')[3]?.t), LONG).toBe('Petit trois, tapé');

  await page.locator('#projSel').selectOption('roman.js');
  // Two thousand tiles come in slices: a while on a loaded machine.
  await expect(tiles).toHaveCount(2000, { timeout: 90000 });
  await expect(tiles.nth(1999).locator('.ctitle')).toHaveText('Chapitre 1999', LONG);
  // Cards read in the first piece of versions and in the last one alike.
  for (const n of [1999, 15]) {
    await tiles.nth(n).click();
    await expect(page.locator('#histN')).toHaveText('3', LONG);
  }
  await flushSaves(page);
  const c15 = await pileCard(page, 'c_15');
  expect(c15.hist.map((v) => v.full)).toEqual(stored);
  expect(c15.notes.map((x) => x.x)).toEqual(['Note 15']);
  // Left after a look, the last card took its text as a version in front of the stored three.
  expect((await pileCard(page, 'c_1999')).hist.slice(-3).map((v) => v.ts)).toEqual([3, 2, 1].map((v) => 1.7e12 + 19990 + v));
  expect(JSON.parse(await page.evaluate(() => localStorage.getItem('zemq:ovr:petit.js')))[3].t).toBe('Petit trois, tapé');
});
