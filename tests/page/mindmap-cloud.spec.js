// The mind map of a cloud project, against the real service on a free port: the map
// travels in the project's meta with every push, a co-writer never gets the assistant,
// and the deployment reaches the service's copy.
import { expect, skipWelcome, projMenu } from './fixtures.js';
import { test } from './lib/service.js';
import { openAs, stored } from './lib/cloud.js';
import { signUp, freshEmail, addMember } from '../service/harness.mjs';

test.use({ locale: 'fr-FR' });
test.describe.configure({ timeout: 120000 });
test.beforeEach(skipWelcome);

const metaOf = (p) => (typeof p.meta === 'string' ? JSON.parse(p.meta) : p.meta) || {};
const cardsOf = (p) => (typeof p.json_data === 'string' ? JSON.parse(p.json_data) : p.json_data) || [];

test.fixme('a cloud draft: the map goes with each push, a co-writer sees the plain workspace, the deployment reaches the service', async ({ browser, svc, pageUrl }) => {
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

  // The push carries the map whole, in the project's meta.
  await expect.poll(() => {
    const last = page.pushes.at(-1);
    return last && last.body.meta && last.body.meta.mindmap ? last.body.meta.mindmap.nodes.map((n) => n.title) : null;
  }, { timeout: 8000 }).toEqual(['Saga', 'I', 'Chapitre 1', '2']);
  const id = page.pushes.at(-1).id;
  await expect.poll(async () => (metaOf(await stored(svc, owner, id)).mindmap || { nodes: [] }).nodes.length, { timeout: 8000 }).toBe(4);
  expect(cardsOf(await stored(svc, owner, id))).toEqual([]);
  await expect(page.locator('#projSel option:checked')).toHaveText('Saga · 🧭');

  // A co-writer opens the draft: no assistant and no draft hint; the map is not theirs.
  const writer = await signUp(svc, freshEmail('coauteur'));
  addMember(svc, id, writer.id, 'editor');
  const ctx2 = await browser.newContext();
  const other = await openAs(ctx2, svc, writer, pageUrl);
  await other.selectOption('#projSel', 'cloud:' + id);
  await expect(other.locator('#projTitle')).toHaveText('Saga');
  await other.waitForTimeout(600);
  await expect(other.locator('#mapModal')).not.toHaveClass(/mm-on/);
  await expect(other.locator('body')).not.toHaveClass(/\bmm-draft\b/);
  expect(other.pushes.filter((p) => p.id === id && p.body.meta && p.body.meta.mindmap && p.body.meta.mindmap.nodes.length !== 4)).toEqual([]);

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
