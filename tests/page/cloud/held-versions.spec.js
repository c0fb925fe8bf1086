// A cloud project reopened from the copy this machine kept opens its cards without their
// versions, which the copy keeps as records of their own and which come afterwards. What
// came meanwhile (a co-writer's edit and version, through the change list) and what was
// owed when the page went (an edit, pushed at the reopening) end exactly as with every
// version in memory: the history view shows each card's versions, the service keeps
// them all, and a later push carries only the card written in. A copy kept the older way
// (versions inside the cards) is read once as it is and written again in the new shape.
import { expect, skipWelcome } from '../lib/fixtures.js';
import { test } from '../lib/service.js';
import { openAs, stored, team, card, projectReads as reads, heldKept as kept, pushElsewhere as elsewhere } from '../lib/cloud.js';

test.use({ locale: 'fr-FR' });
test.describe.configure({ timeout: 120000 });
test.beforeEach(skipWelcome);

const tile = (page, i) => page.locator('#list .card').nth(i);

// A card whose text is its newest version, after two older ones.
const versioned = (id, t) => ({
  ...card(id, t, `<p>${t}3</p>`),
  hist: [3, 2, 1].map((v) => ({ ts: 1.7e12 + v * 1000, full: `<p>${t}${v}</p>`, notes: [] })),
});

// The kept copy as stored: its head's shape, each card record's versions when it holds
// any, and the versions records apart ('#h'), by card id.
const heldCopy = (page, pid) => page.evaluate((id) => new Promise((resolve, reject) => {
  const rq = indexedDB.open('vellora-held', 1);
  rq.onerror = () => reject(rq.error);
  rq.onsuccess = () => {
    const pk = localStorage.getItem('zemq:user') + '\u0000' + id;
    const tx = rq.result.transaction(['heads', 'recs']);
    const range = IDBKeyRange.bound([pk, ''], [pk, '\uffff']);
    const h = tx.objectStore('heads').get(pk);
    const k = tx.objectStore('recs').getAllKeys(range);
    const v = tx.objectStore('recs').getAll(range);
    tx.oncomplete = () => {
      const out = { shape: h.result ? h.result.shape || null : null, inCards: {}, apart: {}, cardRecords: 0 };
      k.result.forEach((key, i) => {
        const r = v.result[i];
        if (key[1] === 'json_data' && r && Array.isArray(r.hist)) out.inCards[key[2]] = r.hist.map((x) => x.full);
        if (key[1] === 'json_data') out.cardRecords += 1;
        if (key[1] === '#h') out.apart[key[2]] = r.map((x) => x.full);
      });
      rq.result.close();
      resolve(out);
    };
  };
}), pid);

// The versions the history view lists for tile `i`, oldest first, then the view closed.
async function historyOf(page, i) {
  await tile(page, i).hover();
  await tile(page, i).locator('.cver').click();
  const rows = page.locator('#list .histlist .vcard .vc-l3');
  await expect(rows.first()).toBeVisible();
  const out = (await rows.allTextContents()).map((x) => x.replace(/…$/, '').trim());
  await page.locator('#list .hist-close').click();
  await expect(page.locator('#list .card')).not.toHaveCount(0);
  return out;
}

test('a reopening reads the cards without their versions: the co-writer\'s change, the owed edit and every version end as the service keeps them', async ({ browser, pageUrl, svc }) => {
  const { owner, pid, reader } = await team(svc, 'Versions', [versioned('c_a', 'A'), versioned('c_b', 'B'), versioned('c_c', 'C')]);
  const ctx = await browser.newContext({ locale: 'fr-FR' });
  try {
    const busy = { status: 503, headers: { 'Access-Control-Allow-Origin': '*' }, contentType: 'application/json', body: '{"error":"occupé"}' };
    const projectUrl = (u) => /\/api\/projects\/[^/]+$/.test(new URL(u).pathname);
    const first = await openAs(ctx, svc, owner, pageUrl);
    await expect(first.locator('#list .card')).toHaveCount(3, { timeout: 30000 });
    await kept(first, pid);
    // Kept versions apart from their cards.
    const copy = await heldCopy(first, pid);
    expect(copy.shape).toBe(2);
    expect(copy.inCards).toEqual({});
    expect(copy.apart.c_a).toEqual(['<p>A3</p>', '<p>A2</p>', '<p>A1</p>']);

    // An edit the service refuses stays owed when the writer goes.
    await first.route(projectUrl, (r) => (r.request().method() === 'PUT' ? r.fulfill(busy) : r.fallback()));
    await tile(first, 0).click();
    await first.locator('#e_full p').first().click();
    await first.keyboard.press('End');
    await first.keyboard.type(' Hors ligne.');
    await first.waitForFunction((u) => (localStorage.getItem('zemq:owed:' + u) || '').includes('Hors ligne.'), owner.email);
    await first.close();
    // Meanwhile a co-writer rewrites B and keeps a version of it.
    await elsewhere(svc, owner, pid, (cards) => {
      cards[1].hist.unshift({ ts: 1.7e12 + 9000, full: '<p>B ailleurs, gardé</p>', notes: [] });
      cards[1].full = '<p>B ailleurs</p>';
    });

    let got = null;
    const o = await openAs(ctx, svc, owner, pageUrl, { init: (p) => { got = reads(p); } });
    await expect(o.locator('#list .card')).toHaveCount(3, { timeout: 30000 });
    expect(got).toEqual(['changes']);
    // What was owed goes at the reopening, merged with the co-writer's change.
    await expect.poll(async () => (await stored(svc, reader, pid)).json_data.map((c) => c.full))
      .toEqual(['<p>A3 Hors ligne.</p>', '<p>B ailleurs</p>', '<p>C3</p>']);
    const s = await stored(svc, reader, pid);
    expect(s.json_data[0].hist.map((v) => v.full)).toEqual(['<p>A3</p>', '<p>A2</p>', '<p>A1</p>']);
    expect(s.json_data[1].hist.map((v) => v.full)).toEqual(['<p>B ailleurs, gardé</p>', '<p>B3</p>', '<p>B2</p>', '<p>B1</p>']);

    // The history view lists what the copy kept and what came since (its own snapshot of
    // the current text last).
    expect(await historyOf(o, 0)).toEqual(['A1', 'A2', 'A3', 'A3 Hors ligne.']);
    expect(await historyOf(o, 1)).toEqual(['B1', 'B2', 'B3', 'B ailleurs, gardé', 'B ailleurs']);
    expect(await historyOf(o, 2)).toEqual(['C1', 'C2', 'C3']);

    // The snapshots those views took are pushed with every version of their cards.
    await expect.poll(async () => (await stored(svc, reader, pid)).json_data.map((c) => c.hist.length)).toEqual([4, 5, 3]);

    // Once every version is in, a push carries the card written in and nothing else.
    await tile(o, 2).click();
    const before = o.pushes.length;
    await o.locator('#e_full p').first().click();
    await o.keyboard.press('End');
    await o.keyboard.type(' Encore.');
    await expect.poll(async () => (await stored(svc, reader, pid)).json_data[2].full).toBe('<p>C3 Encore.</p>');
    const later = o.pushes.slice(before).filter((p) => p.body.changes && p.body.changes.json_data);
    expect(later.flatMap((p) => p.body.changes.json_data.put.map((c) => c.id))).toEqual(expect.arrayContaining(['c_c']));
    expect(later.flatMap((p) => p.body.changes.json_data.put.map((c) => c.id)).filter((id) => id !== 'c_c')).toEqual([]);
    const end = await stored(svc, reader, pid);
    expect(end.json_data.map((c) => c.hist.filter((v) => /[ABC][123]<|gardé/.test(v.full)).length)).toEqual([3, 4, 3]);
    // The copy keeps each card's versions apart, as they are now.
    await kept(o, pid);
    await expect.poll(async () => (await heldCopy(o, pid)).apart.c_b).toEqual(expect.arrayContaining(['<p>B ailleurs, gardé</p>', '<p>B1</p>']));
  } finally {
    await ctx.close();
  }
});

test('a copy kept with the versions inside its cards opens as it is, loses none, and is kept apart from then on', async ({ browser, pageUrl, svc }) => {
  const { owner, pid } = await team(svc, 'Ancien', [versioned('c_a', 'A'), versioned('c_b', 'B')]);
  const ctx = await browser.newContext({ locale: 'fr-FR' });
  try {
    const first = await openAs(ctx, svc, owner, pageUrl);
    await expect(first.locator('#list .card')).toHaveCount(2, { timeout: 30000 });
    await kept(first, pid);
    await first.close();
    // The copy as an earlier version of the page wrote it: versions in the card records,
    // none apart, a head without shape. Rewritten from a page of the same origin without the app.
    const blank = await ctx.newPage();
    await blank.route(pageUrl + 'vide', (r) => r.fulfill({ contentType: 'text/html', body: '<!doctype html><title>vide</title>' }));
    await blank.goto(pageUrl + 'vide');
    await blank.evaluate((id) => new Promise((resolve, reject) => {
      const rq = indexedDB.open('vellora-held', 1);
      rq.onerror = () => reject(rq.error);
      rq.onsuccess = () => {
        const db = rq.result;
        const pk = localStorage.getItem('zemq:user') + '\u0000' + id;
        const tx = db.transaction(['heads', 'recs'], 'readwrite');
        const recs = tx.objectStore('recs');
        const heads = tx.objectStore('heads');
        const range = IDBKeyRange.bound([pk, ''], [pk, '\uffff']);
        const k = recs.getAllKeys(range);
        const v = recs.getAll(range);
        const h = heads.get(pk);
        v.onsuccess = () => {
          const apart = new Map();
          k.result.forEach((key, i) => { if (key[1] === '#h') apart.set(key[2], v.result[i]); });
          k.result.forEach((key, i) => {
            if (key[1] === '#h') recs.delete(key);
            if (key[1] !== 'json_data') return;
            // One record per card, its versions inside.
            recs.delete(key);
            for (const c of v.result[i]) recs.put({ ...c, hist: apart.get(c.id) || [] }, [pk, 'json_data', c.id]);
          });
        };
        h.onsuccess = () => { const head = { ...h.result }; delete head.shape; heads.put(head, pk); };
        tx.oncomplete = () => { db.close(); resolve(); };
        tx.onerror = () => reject(tx.error);
      };
    }), pid);
    const old = await heldCopy(blank, pid);
    expect(old.shape).toBe(null);
    expect(old.apart).toEqual({});
    expect(old.inCards.c_b).toEqual(['<p>B3</p>', '<p>B2</p>', '<p>B1</p>']);
    expect(old.cardRecords).toBe(2);
    await blank.close();

    let got = null;
    const o = await openAs(ctx, svc, owner, pageUrl, { init: (p) => { got = reads(p); } });
    await expect(o.locator('#list .card')).toHaveCount(2, { timeout: 30000 });
    expect(got).toEqual(['changes']);
    expect(await historyOf(o, 1)).toEqual(['B1', 'B2', 'B3']);
    // Written again, versions apart, and trusted.
    await expect.poll(async () => (await heldCopy(o, pid)).shape).toBe(2);
    await kept(o, pid);
    const now = await heldCopy(o, pid);
    expect(now.inCards).toEqual({});
    expect(now.apart).toEqual({ c_a: ['<p>A3</p>', '<p>A2</p>', '<p>A1</p>'], c_b: ['<p>B3</p>', '<p>B2</p>', '<p>B1</p>'] });
    await o.close();

    // The next reopening reads the new shape, versions apart, and they are all there.
    let got2 = null;
    const o2 = await openAs(ctx, svc, owner, pageUrl, { init: (p) => { got2 = reads(p); } });
    await expect(o2.locator('#list .card')).toHaveCount(2, { timeout: 30000 });
    expect(got2).toEqual(['changes']);
    expect(await historyOf(o2, 0)).toEqual(['A1', 'A2', 'A3']);
  } finally {
    await ctx.close();
  }
});
