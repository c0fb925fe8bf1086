// The launch rule between a linked folder's copy of a cloud project and the service's
// copy, in Chromium against the real service, with a double of the host's bridge: the
// newer copy opens, the older one is brought up to date, and neither is lost.
import { expect } from '../lib/fixtures.js';
import { test } from '../lib/service.js';
import { withBridge, fsState } from '../lib/bridge.js';
import { call, signUp, signIn, freshEmail, addMember } from '../../service/harness.mjs';
import { openAs, flashes, stored, listed, makeProject, card } from '../lib/cloud.js';

test.use({ locale: 'fr-FR' });
test.describe.configure({ timeout: 90000 });

const DIR = '/home/ecrivain/Projets';
const shift = (iso, ms) => new Date(Date.parse(iso) + ms).toISOString();
const fileDoc = (id, nom, cards, o) => JSON.stringify({ schema: 1, id, nom, type: 'libre', json_data: cards, notes: [], montages: [],
  characters: [], objects: [], timeline: [], meta: {}, editor_access: [], ...o }, null, 2);

// A signed-in author with one cloud project and a linked folder holding `file(id, cloudTime)`.
async function launch(browser, svc, pageUrl, file, { role } = {}) {
  const owner = await signUp(svc, freshEmail('lanceur'));
  const reader = await signIn(svc, owner);
  const id = await makeProject(svc, owner, 'Roman', [card('c_1', 'Du nuage')]);
  const [entry] = await listed(svc, reader);
  let who = owner;
  if (role) {
    who = await signUp(svc, freshEmail('membre'));
    addMember(svc, id, who.id, role);
  }
  const files = { [DIR + '/roman.vellora.json']: file(id, entry.updated_at) };
  const context = await browser.newContext({ locale: 'fr-FR' });
  const page = await openAs(context, svc, who, pageUrl, {
    init: (p) => withBridge(p, { dirs: [DIR], pick: DIR, files, storage: { 'zemq:folderpath': DIR } }),
  });
  return { page, context, id, reader, cloudAt: entry.updated_at };
}

const folderFiles = async (page) => {
  const { files } = await fsState(page);
  return Object.fromEntries(Object.entries(files).map(([k, v]) => [k.slice(DIR.length + 1), JSON.parse(v)]));
};

test('a folder copy newer than the cloud copy it was written from opens, is pushed at once, and records the new cloud time', async ({ browser, pageUrl, svc }) => {
  const { page, context, id, reader, cloudAt } = await launch(browser, svc, pageUrl, (id, at) =>
    fileDoc(id, 'Roman', [card('c_1', 'Du dossier'), card('c_2', 'Écrite hors ligne')], { updated_at: shift(at, 60000), cloud_updated_at: at }));
  await expect(page.locator('#list .card')).toHaveCount(2);
  await expect(page.locator('#list .card').first()).toContainText('Du dossier');
  expect(await flashes(page)).toContain('📂 Roman chargé');
  await expect.poll(async () => (await stored(svc, reader, id)).json_data.map((c) => c.t)).toEqual(['Du dossier', 'Écrite hors ligne']);
  // The next write of the mirror records the cloud time of that push (it comes a second
  // after the edit, before the edit's own push).
  const [pushed] = await listed(svc, reader);
  expect(Date.parse(pushed.updated_at)).toBeGreaterThan(Date.parse(cloudAt));
  await page.locator('#list .card').first().click();
  await page.fill('#e_t', 'Du dossier, suite');
  await expect.poll(async () => (await folderFiles(page))['roman.vellora.json'].json_data[0].t).toBe('Du dossier, suite');
  expect((await folderFiles(page))['roman.vellora.json'].cloud_updated_at).toBe(pushed.updated_at);
  await context.close();
});

test('a cloud copy newer than the folder copy opens, and the file is rewritten from it', async ({ browser, pageUrl, svc }) => {
  const { page, context, cloudAt } = await launch(browser, svc, pageUrl, (id, at) =>
    fileDoc(id, 'Roman', [card('c_1', 'Vieux dossier')], { updated_at: shift(at, -60000), cloud_updated_at: shift(at, -120000) }));
  await expect(page.locator('#list .card')).toHaveText([/Du nuage/]);
  await expect.poll(async () => (await folderFiles(page))['roman.vellora.json'].json_data.map((c) => c.t)).toEqual(['Du nuage']);
  const files = await folderFiles(page);
  expect(Object.keys(files)).toEqual(['roman.vellora.json']);
  expect(files['roman.vellora.json'].cloud_updated_at).toBe(cloudAt);
  await context.close();
});

test('a newer folder copy whose cloud copy changed since, or opened by a viewer, gives way and is kept beside it', async ({ browser, pageUrl, svc }) => {
  for (const [why, role, base] of [['the cloud copy changed since', undefined, -30000], ['a viewer', 'viewer', 0]]) {
    const { page, context, id, reader, cloudAt } = await launch(browser, svc, pageUrl, (id, at) =>
      fileDoc(id, 'Roman', [card('c_1', 'Du dossier')], { updated_at: shift(at, 60000), cloud_updated_at: shift(at, base) }), { role });
    await expect(page.locator('#list .card'), why).toHaveText([/Du nuage/]);
    await expect.poll(async () => Object.keys(await folderFiles(page)).length, why).toBe(2);
    const files = await folderFiles(page);
    const side = Object.keys(files).find((n) => n !== 'roman.vellora.json');
    expect(side, why).toMatch(/^roman-copie-\d{4}-\d\d-\d\d-\d{6}\.vellora\.json$/);
    expect(files[side], why).toMatchObject({ id: null, nom: 'Roman (copie du dossier)', json_data: [{ t: 'Du dossier' }] });
    expect(files['roman.vellora.json'].json_data.map((c) => c.t), why).toEqual(['Du nuage']);
    expect(files['roman.vellora.json'].cloud_updated_at, why).toBe(cloudAt);
    expect((await flashes(page)).some((t) => t.startsWith('📂 copie du dossier gardée à côté : roman-copie-')), why).toBe(true);
    // Nothing of the folder copy went to the service.
    expect((await stored(svc, reader, id)).json_data.map((c) => c.t), why).toEqual(['Du nuage']);
    await context.close();
  }
});
