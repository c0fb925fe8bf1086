// Project images in the tools dock, signed in for real: the page in Chromium against
// the service on a free port. Pictures are made by the page's own canvas.
import { expect, seed, skipWelcome, aTask } from '../lib/fixtures.js';
import { logFetches, fetched } from '../lib/fetches.js';
import { testOwnAppUrl as test } from '../lib/service.js';
import { call, signUp, signIn, addMember } from '../../service/harness.mjs';

test.use({ locale: 'fr-FR' });
test.beforeEach(() => test.setTimeout(120000));

const card = (id, t) => ({ id, p: 'I', t, s: '[ÉCRIT]', x: '', full: '<p>' + t + '</p>', hist: [], notes: [] });

async function project(svc, owner) {
  const r = await call(svc, 'POST', '/projects', { token: owner.token, body: {
    nom: 'Atlas', type: 'livre', json_data: [card('c_a', 'Alpha'), card('c_b', 'Bravo')], notes: [], montages: [], meta: {} } });
  return r.json.project.id;
}

async function openAs(page, pageUrl, svc, who, pid) {
  await skipWelcome({ page });
  await seed(page, { 'zemq:lang': 'fr', 'zemq:api': svc.api, 'zemq:token': who.token, 'zemq:user': who.email,
    'zemq:authprefix': '/auth', 'zemq:cur': 'cloud:' + pid });
  await logFetches(page);
  await page.goto(pageUrl);
  await expect(page.locator('body')).toHaveClass(/\bcloud-on\b/);
  await expect(page.locator('#list .card')).toHaveCount(2);
}

const selectCard = (page, title) => page.locator('#list .card', { hasText: title }).click();
async function showImages(page) {
  await page.click('#outilsBtn');
  await page.click('#toolsPane .tpb[data-t="refs"]');
  await expect(page.locator('#tp_refs')).toBeVisible();
}

// A PNG of w × h drawn by the page, as bytes.
async function png(page, w, h) {
  const b64 = await page.evaluate(([w, h]) => {
    const c = document.createElement('canvas');
    c.width = w;
    c.height = h;
    const g = c.getContext('2d');
    g.fillStyle = '#3a6';
    g.fillRect(0, 0, w, h);
    g.fillStyle = '#a33';
    g.fillRect(0, 0, w / 2, h / 3);
    return c.toDataURL('image/png').split(',')[1];
  }, [w, h]);
  return Buffer.from(b64, 'base64');
}

// Width and height from a JPEG's frame header.
function jpegSize(buf) {
  let i = 2;
  while (i < buf.length) {
    const m = buf[i + 1];
    const len = buf.readUInt16BE(i + 2);
    if (m >= 0xc0 && m <= 0xcf && ![0xc4, 0xc8, 0xcc].includes(m)) return [buf.readUInt16BE(i + 7), buf.readUInt16BE(i + 5)];
    i += 2 + len;
  }
  return null;
}
const fromDataUrl = (u) => Buffer.from(u.split(',')[1], 'base64');

test('an owner uploads a large picture, links it, another device sees it, a viewer cannot add, the owner deletes it', async ({ page, browser, pageUrl, svc, pageErrors }) => {
  const owner = await signUp(svc);
  const viewer = await signUp(svc);
  const stranger = await signUp(svc);
  const pid = await project(svc, owner);
  addMember(svc, pid, viewer.id, 'viewer');
  // The page's clock runs at its own pace; the single click's check is run past a double click's span on it.
  await page.clock.install();
  const posts = [];
  page.on('request', (r) => { if (r.method() === 'POST' && r.url().includes('/api/media/')) posts.push(r.postDataJSON()); });

  await openAs(page, pageUrl, svc, owner, pid);
  await selectCard(page, 'Alpha');
  await showImages(page);
  await expect(page.locator('#refsCardTitle')).toHaveText('Références de la cartouche');
  await expect(page.locator('#refsCard')).toHaveText('Aucune référence. « ＋ Ajouter ici » lie une image à cette cartouche.');
  await expect(page.locator('#refsProj')).toHaveText('Aucune image dans le projet.');

  // "＋ Ajouter ici": shrunk to 1200 × 1600 with a 270 × 360 thumbnail, linked to the open card.
  await page.locator('#tp_refs .refs-head input[type=file]').setInputFiles({ name: 'grand.png', mimeType: 'image/png', buffer: await png(page, 3000, 4000) });
  await expect(page.locator('#refsCard .refcell')).toHaveCount(1, { timeout: 20000 });
  expect(posts).toHaveLength(1);
  expect([posts[0].w, posts[0].h, posts[0].name, posts[0].cards]).toEqual([1200, 1600, 'grand.png', ['c_a']]);
  expect(jpegSize(fromDataUrl(posts[0].full))).toEqual([1200, 1600]);
  expect(jpegSize(fromDataUrl(posts[0].thumb))).toEqual([270, 360]);
  const [m] = (await call(svc, 'GET', '/media/' + pid, { token: owner.token })).json.media;
  const thumb = await fetch(svc.api + m.thumb);
  expect(thumb.headers.get('content-type')).toBe('image/jpeg');
  expect(jpegSize(Buffer.from(await thumb.arrayBuffer()))).toEqual([270, 360]);
  // The tile shows the thumbnail as served, named by the file.
  await expect(page.locator('#refsCard .refcell img')).toHaveAttribute('src', svc.api + m.thumb);
  await expect(page.locator('#refsCard .refcell img')).toHaveAttribute('alt', 'grand.png');
  await expect.poll(() => page.locator('#refsCard .refcell img').evaluate((i) => i.naturalWidth)).toBe(270);

  // 🔗 unlinks then links again; the tile leaves and re-enters the card's grid.
  await page.locator('#refsProjWrap summary').click();
  const link = page.locator('#refsProj .reflink');
  await expect(link).toHaveClass(/\bon\b/);
  await link.click();
  await expect(page.locator('#refsCard .refcell')).toHaveCount(0);
  await expect(link).not.toHaveClass(/\bon\b/);
  await link.click();
  await expect(page.locator('#refsCard .refcell')).toHaveCount(1);
  expect((await call(svc, 'GET', '/media/' + pid, { token: owner.token })).json.media[0].cards).toEqual(['c_a']);

  // Another card: no request, its grid is empty.
  const lists = () => posts.length;
  let gets = 0;
  page.on('request', (r) => { if (r.method() === 'GET' && r.url().includes('/api/media/')) gets++; });
  await selectCard(page, 'Bravo');
  await expect(page.locator('#refsCard')).toHaveText(/Aucune référence/);
  await expect(page.locator('#refsProj .refcell')).toHaveCount(1);
  // With the dock closed the pane still follows the card: opening it shows the open card's images.
  await page.click('#toolsPane [data-dock="close"]');
  await selectCard(page, 'Alpha');
  await page.click('#outilsBtn');
  await expect(page.locator('#refsCard .refcell')).toHaveCount(1);
  await selectCard(page, 'Bravo');
  await expect(page.locator('#refsCard')).toHaveText(/Aucune référence/);
  expect([gets, lists()]).toEqual([0, 1]);

  // The viewer's device sees it, and its upload is refused by the service.
  const other = await browser.newContext({ locale: 'fr-FR' });
  try {
    const second = await other.newPage();
    await openAs(second, pageUrl, svc, viewer, pid);
    await selectCard(second, 'Alpha');
    await showImages(second);
    await expect(second.locator('#refsCard .refcell')).toHaveCount(1);
    const refused = second.waitForResponse((r) => r.request().method() === 'POST' && r.url().includes('/api/media/'));
    await second.locator('#tp_refs .refs-head input[type=file]').setInputFiles({ name: 'v.png', mimeType: 'image/png', buffer: await png(second, 40, 30) });
    expect((await refused).status()).toBe(403);
    await expect(second.locator('#refsCard .refcell')).toHaveCount(1);
    expect((await call(svc, 'GET', '/media/' + pid, { token: owner.token })).json.media).toHaveLength(1);
  } finally {
    await other.close();
  }
  // Someone outside the project gets nothing.
  expect((await call(svc, 'GET', '/media/' + pid, { token: stranger.token })).status).toBe(403);

  // The viewer opens the full image over the page; Escape and a click close it.
  await page.locator('#refsProj .refcell img').click();
  await expect(page.locator('#refLightbox')).toHaveClass(/\bon\b/);
  await expect(page.locator('#refLightbox img')).toHaveAttribute('src', svc.api + m.url);
  await page.keyboard.press('Escape');
  await expect(page.locator('#refLightbox')).not.toHaveClass(/\bon\b/);
  await page.locator('#refsProj .refcell img').click();
  await page.locator('#refLightbox img').click();
  await expect(page.locator('#refLightbox')).not.toHaveClass(/\bon\b/);

  // One click on 🗑 does nothing; a double click deletes it from both grids and the service.
  const del = page.locator('#refsProj .refdel');
  await del.click({ force: true });
  // Past the span of a double click, the page has sent all that one click sends: no deletion.
  await page.clock.runFor(600);
  await aTask(page);
  expect(await fetched(page, { method: 'DELETE' })).toEqual([]);
  await expect(page.locator('#refsProj .refcell')).toHaveCount(1);
  await del.dblclick({ force: true });
  await expect(page.locator('#refsProj')).toHaveText('Aucune image dans le projet.');
  expect((await call(svc, 'GET', '/media/' + pid, { token: owner.token })).json.media).toEqual([]);
  expect((await fetch(svc.api + m.url)).status).toBe(404);
  expect(pageErrors).toEqual([]);
});

test('a small picture keeps its size; files that are not images never leave; an unreadable one says so', async ({ page, pageUrl, svc }) => {
  const owner = await signUp(svc);
  const pid = await project(svc, owner);
  const posts = [];
  page.on('request', (r) => { if (r.method() === 'POST' && r.url().includes('/api/media/')) posts.push(r.postDataJSON()); });
  await openAs(page, pageUrl, svc, owner, pid);
  await showImages(page);
  // No card selected: the card grid is empty and "＋ Ajouter ici" uploads unlinked.
  await expect(page.locator('#refsCardTitle')).toHaveText('Ouvre une cartouche');
  const input = page.locator('#tp_refs .refs-head input[type=file]');
  await input.setInputFiles([
    { name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('pas une image') },
    { name: 'petit.png', mimeType: 'image/png', buffer: await png(page, 300, 200) },
  ]);
  await page.locator('#refsProjWrap summary').click();
  await expect(page.locator('#refsProj .refcell')).toHaveCount(1, { timeout: 20000 });
  expect(posts.map((p) => [p.name, p.w, p.h, p.cards])).toEqual([['petit.png', 300, 200, []]]);
  expect(jpegSize(fromDataUrl(posts[0].thumb))).toEqual([300, 200]);

  await page.locator('#refsProjWrap input[type=file]').setInputFiles({ name: 'faux.png', mimeType: 'image/png', buffer: Buffer.from('not a png at all') });
  await expect(page.locator('#flashToast')).toHaveText('image illisible');
  expect(posts).toHaveLength(1);
});

test('a local project only invites to open a cloud project, and adding asks for one without a request', async ({ page, pageUrl }) => {
  const calls = [];
  page.on('request', (r) => { if (r.url().includes('/media/')) calls.push(r.url()); });
  await skipWelcome({ page });
  await seed(page, { 'zemq:lang': 'fr' });
  await page.goto(pageUrl);
  await showImages(page);
  await expect(page.locator('#refsCard')).toHaveText('Ouvre un projet cloud pour ajouter des références.');
  await expect(page.locator('#refsProj')).toHaveText('');
  await page.locator('#refsProjWrap summary').click();
  await page.locator('#refsProjWrap input[type=file]').setInputFiles({ name: 'a.png', mimeType: 'image/png', buffer: await png(page, 20, 20) });
  await expect(page.locator('#flashToast')).toHaveText('projet cloud requis');
  expect(calls).toEqual([]);
  // The editor's 🖼 opens and closes the dock on this pane.
  await page.click('#toolsPane [data-dock="close"]');
  await page.locator('#list .card').first().click();
  await page.locator('[data-act="refs"]').click();
  await expect(page.locator('#tp_refs')).toBeVisible();
  await page.locator('[data-act="refs"]').click();
  await expect(page.locator('body')).toHaveClass(/\bnoplayer\b/);
});
