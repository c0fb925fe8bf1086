// The mind map of a cloud project, against the real service on a free port: the map
// travels in the project's meta with every push, a co-writer never gets the assistant,
// and the deployment reaches the service's copy.
import { expect, skipWelcome, projMenu } from '../lib/fixtures.js';
import { test } from '../lib/service.js';
import { openAs, stored } from '../lib/cloud.js';
import { signUp, freshEmail, addMember } from '../../service/harness.mjs';

test.use({ locale: 'fr-FR' });
test.describe.configure({ timeout: 120000 });
test.beforeEach(skipWelcome);

const metaOf = (p) => (typeof p.meta === 'string' ? JSON.parse(p.meta) : p.meta) || {};
const cardsOf = (p) => (typeof p.json_data === 'string' ? JSON.parse(p.json_data) : p.json_data) || [];
// The map a push carries: a change list names it among the meta keys it puts or drops,
// a whole document holds it in its meta.
const mapSent = (b) => {
  if (!b.delta) return b.meta && 'mindmap' in b.meta ? b.meta.mindmap : undefined;
  const m = (b.changes && b.changes.meta) || {};
  if (m.put && 'mindmap' in m.put) return m.put.mindmap;
  return (m.del || []).includes('mindmap') ? null : undefined;
};

test('a cloud draft: the map goes with each push, a co-writer sees the plain workspace, the deployment reaches the service', async ({ browser, svc, pageUrl }) => {
  const owner = await signUp(svc, freshEmail('carte'));
  const ctx = await browser.newContext();
  const page = await openAs(ctx, svc, owner, pageUrl);
  await projMenu(page, 'via carte mentale');
  await page.fill('#npName', 'Saga');
  await page.locator('#newProjModal button', { hasText: 'Créer' }).click();
  await expect(page.locator('#mapModal')).toHaveClass(/mm-on/);
  await expect(page.locator('#mmStage .mm-node .tt')).toHaveText(['Saga', 'I', 'Chapitre 1']);
  await page.locator('#mmStage .mm-node.root [data-a="add"]').click();
  await expect(page.locator('#mmStage .mm-node.section')).toHaveCount(2);

  // The push carries the map whole, in the project's meta, and the service stores it.
  const id = (await page.inputValue('#projSel')).replace(/^cloud:/, '');
  const titles = ['Saga', 'I', 'Chapitre 1', '2'];
  await expect.poll(async () => (metaOf(await stored(svc, owner, id)).mindmap || { nodes: [] }).nodes.map((n) => n.title), { timeout: 8000 })
    .toEqual(titles);
  const sent = page.pushes.filter((p) => p.id === id && mapSent(p.body) !== undefined);
  expect(sent.length).toBeGreaterThan(0);
  expect(mapSent(sent.at(-1).body).nodes.map((n) => n.title)).toEqual(titles);
  expect(metaOf(await stored(svc, owner, id)).mindmap.deployed).toBe(false);
  expect(cardsOf(await stored(svc, owner, id))).toEqual([]);
  await expect(page.locator('#projSel option:checked')).toHaveText('Saga · 🧭');

  // A co-writer opens the draft: no assistant and no draft hint; the map is not theirs.
  const writer = await signUp(svc, freshEmail('coauteur'));
  addMember(svc, id, writer.id, 'editor');
  const ctx2 = await browser.newContext();
  // The end of the load asks for the roster right after arming the reopening of a
  // draft's map: a timer armed once that request is seen fires after the reopening's.
  // The start may open the draft already, as the writer's only project.
  const roster = ctx2.waitForEvent('request', (r) => new URL(r.url()).pathname === '/api/projects/' + id + '/members');
  const other = await openAs(ctx2, svc, writer, pageUrl);
  await other.selectOption('#projSel', 'cloud:' + id);
  await roster;
  await expect(other.locator('#projTitle')).toHaveText('Saga');
  await other.evaluate(() => new Promise((r) => { setTimeout(r, 400); }));
  await expect(other.locator('#mapModal')).not.toHaveClass(/mm-on/);
  await expect(other.locator('body')).not.toHaveClass(/\bmm-draft\b/);
  expect(other.pushes.filter((p) => p.id === id && mapSent(p.body) !== undefined)).toEqual([]);
  expect((metaOf(await stored(svc, owner, id)).mindmap || { nodes: [] }).nodes.length).toBe(4);

  // The owner deploys: the service holds the pile and a map marked deployed.
  await page.click('#mmDeploy');
  await page.click('#confirmOk');
  await expect(page.locator('#list .card')).toHaveCount(1);
  await expect.poll(async () => cardsOf(await stored(svc, owner, id)).map((c) => [c.p, c.t, c.s]), { timeout: 8000 })
    .toEqual([['I', 'Chapitre 1', '[À AJOUTER]']]);
  expect(metaOf(await stored(svc, owner, id)).mindmap.deployed).toBe(true);
  await ctx.close();
  await ctx2.close();
});
