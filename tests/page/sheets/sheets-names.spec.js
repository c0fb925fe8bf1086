// Names in the story sheets are matched literally, whatever characters they hold: a
// co-writer's hyphenated name never keeps the sheets from opening for anyone.
import { expect } from '../lib/fixtures.js';
import { test } from '../lib/service.js';
import { openAs, stored, card } from '../lib/cloud.js';
import { call, signUp, addMember, freshEmail } from '../../service/harness.mjs';

test.use({ locale: 'fr-FR' });
test.describe.configure({ timeout: 120000 });

const CARDS = [
  card('c1', 'Arrivée', '<p>Jean-Pierre ouvre la porte. Le Porte-plume est sur la table.</p>'),
  card('c2', 'Le bal', '<p>Zoé [2] danse avec M. Dupont ; (Le) Roi regarde. C++ ou x|y : a$b^ ? A/B.</p>'),
  card('c3', 'Fin', '<p>Jean, Pierre et la plume.</p>'),
];

async function sheet(page, entry) {
  await page.click('#fichesBtn');
  await page.locator('#fichesBtn + .mlist button', { hasText: entry }).click();
}

test('names with hyphens and other signs: the sheets open and each name counts the cards that hold it', async ({ browser, pageUrl, svc }) => {
  const owner = await signUp(svc, freshEmail('proprio'));
  const writer = await signUp(svc, freshEmail('coauteur'));
  const odd = ['Zoé [2]', 'M. Dupont', '(Le) Roi', 'C++', 'x|y', 'a$b^', 'A/B'];
  const r = await call(svc, 'POST', '/projects', { token: owner.token, body: {
    nom: 'Bal', type: 'roman', json_data: CARDS, notes: [], montages: [], meta: {},
    characters: odd.map((name, i) => ({ id: 'k' + i, name })) } });
  const pid = r.json.project.id;
  addMember(svc, pid, writer.id, 'editor');

  // The co-writer types a hyphenated character and object; both are pushed.
  const ctxW = await browser.newContext({ locale: 'fr-FR' });
  const W = await openAs(ctxW, svc, writer, pageUrl);
  await expect(W.locator('#list .card')).toHaveCount(CARDS.length);
  const errors = [];
  W.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  for (const [entry, body, name] of [['🎭 Personnages', '#charsBody', 'Jean-Pierre'], ['🎒 Objets', '#objectsBody', 'Porte-plume']]) {
    await sheet(W, entry);
    await W.locator(body + ' .ch-add').click();
    await W.locator(body + ' .ch-card .ch-name').last().fill(name);
    await expect(W.locator(body + ' .ch-card').last().locator('.ch-badge')).toHaveText('👁 1');
    await W.locator(body + ' ~ .fiche-foot [data-sheet-close]').click();
  }
  await expect.poll(async () => {
    const p = await stored(svc, owner, pid);
    return [(p.characters || []).map((k) => k.name).at(-1), (p.objects || []).map((o) => o.name).at(-1)];
  }, { timeout: 15000 }).toEqual(['Jean-Pierre', 'Porte-plume']);

  // The owner opens both sheets: every name is there with the cards that hold it, literally.
  const ctxO = await browser.newContext({ locale: 'fr-FR' });
  const O = await openAs(ctxO, svc, owner, pageUrl);
  await expect(O.locator('#list .card')).toHaveCount(CARDS.length);
  O.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  await sheet(O, '🎭 Personnages');
  await expect(O.locator('#charsModal')).toHaveClass(/\bshow\b/);
  const names = await O.locator('#charsBody .ch-card .ch-name').evaluateAll((els) => els.map((e) => e.value));
  expect(names).toEqual([...odd, 'Jean-Pierre']);
  // "Jean-Pierre" is the first card's, not the last one's "Jean, Pierre".
  await expect(O.locator('#charsBody .ch-card .ch-badge')).toHaveText([...odd.map(() => '👁 1'), '👁 1']);
  await O.locator('#charsModal .pclose').click();
  await sheet(O, '🎒 Objets');
  await expect(O.locator('#objectsModal')).toHaveClass(/\bshow\b/);
  await expect(O.locator('#objectsBody .ch-card .ch-name')).toHaveValue('Porte-plume');
  await expect(O.locator('#objectsBody .ch-card .ch-badge')).toHaveText('👁 1');
  expect(errors).toEqual([]);
  await ctxW.close();
  await ctxO.close();
});
