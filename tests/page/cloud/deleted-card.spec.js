// A card the owner deletes while an editor writes in it, through the interface of two
// real pages: the editor is told at once and his words come back with the card, the
// owner is told it is back, and her Ctrl+Z then restores the card as it is stored,
// never her old copy beside it.
import { expect, skipWelcome } from '../lib/fixtures.js';
import { test } from '../lib/service.js';
import { call } from '../../service/harness.mjs';
import { Page } from '../../service/pages.mjs';
import { openAs, stored, card, team } from '../lib/cloud.js';

test.use({ locale: 'fr-FR' });
test.describe.configure({ timeout: 180000 });
test.beforeEach(skipWelcome);

const tile = (page, i) => page.locator('#list .card').nth(i);

test('the owner deletes the card an editor writes in: every sentence comes back with it, both are told, and her undo keeps it as stored', async ({ browser, pageUrl, svc }) => {
  const { owner, editor, pid, reader } = await team(svc, 'Suppression', [card('c_a', 'Alpha', '<p>A.</p>'), card('c_d', 'Delta', '<p>Début.</p>')]);
  const delta = async () => (await stored(svc, reader, pid)).json_data.find((c) => c.id === 'c_d');
  const ctxO = await browser.newContext({ locale: 'fr-FR' });
  const ctxE = await browser.newContext({ locale: 'fr-FR' });
  try {
    const o = await openAs(ctxO, svc, owner, pageUrl);
    const e = await openAs(ctxE, svc, editor, pageUrl);
    await tile(e, 1).click();
    await e.locator('#e_full p').first().click();
    await e.keyboard.press('End');
    await e.keyboard.type(' E1 avant.');
    await expect.poll(async () => (await delta()).full).toContain('E1 avant.');

    await expect(tile(o, 1)).toContainText('Delta');
    // Her ✕ shows under the pointer; a tile redrawn by his edit arriving is pointed at again.
    await expect(async () => {
      await tile(o, 1).hover();
      await tile(o, 1).locator('[title="Supprimer la cartouche"]').click({ timeout: 2000 });
    }).toPass({ timeout: 30000 });
    await expect(o.locator('#list .card')).toHaveCount(1);
    await expect.poll(delta).toBeUndefined();

    // His page is told at once: the card stays, marked, with his text.
    await expect(tile(e, 1)).toHaveClass(/\bgone\b/, { timeout: 20000 });
    await expect(e.locator('#syncConflict')).toContainText('a été supprimée par un co-auteur');
    // He writes on: his page keeps his text and sends it again.
    const sentences = [' E2 pendant.', ' E3 après.', ' E4 encore.'];
    for (const s of sentences) {
      await e.keyboard.type(s);
      await expect.poll(async () => ((await delta()) || {}).full || '', { timeout: 20000 }).toContain(s.trim());
    }
    await expect(e.locator('#syncConflict')).toContainText('« Delta »');
    await expect(e.locator('#syncConflict')).toContainText('elle revient avec ton texte');
    await expect(tile(e, 1)).not.toHaveClass(/\bgone\b/);
    const d = await delta();
    for (const s of ['E1 avant.', ...sentences.map((x) => x.trim())]) expect(d.full).toContain(s);

    // The owner sees it back, and is told why.
    await expect(o.locator('#list .card')).toHaveCount(2, { timeout: 20000 });
    await expect(o.locator('#syncConflict')).toContainText('que tu avais supprimée revient', { timeout: 40000 });
    // Her Ctrl+Z restores the card as it stands, not a second copy of her old one.
    await o.locator('#list').click({ position: { x: 2, y: 2 } });
    await o.keyboard.press('Control+z');
    await expect(o.locator('#list .card')).toHaveCount(2);
    await e.keyboard.type(' E5 fin.');
    await expect.poll(async () => (await delta()).full, { timeout: 20000 }).toContain('E5 fin.');
    const p = await stored(svc, reader, pid);
    expect(p.json_data.map((c) => c.id)).toEqual(['c_a', 'c_d']);
    expect(p.json_data[1].full).toContain('E1 avant.');
    await expect(o.locator('#list .card')).toHaveCount(2);
  } finally {
    await ctxO.close();
    await ctxE.close();
  }
});

// The replay of a sentence cut in two among three writers: the open card is patched
// with a co-writer's change before the caret and another after it, between two keys.
test('the open card patched with changes before and after the caret: the writer\'s next keys follow her own words', async ({ browser, pageUrl, svc }) => {
  const { owner, editor, pid, reader } = await team(svc, 'Épissure', [card('c_a', 'Trois', '<p>Un.</p><p>Deux.</p><p>Trois.</p>')]);
  const full = async () => (await stored(svc, reader, pid)).json_data[0].full;
  const ctx = await browser.newContext({ locale: 'fr-FR' });
  try {
    // No lock: the co-writer may write in the card while she does.
    await ctx.route(/\/locks?(\/|$)|\/lock$|\/heartbeat$/, (r) => r.abort());
    const o = await openAs(ctx, svc, owner, pageUrl);
    await tile(o, 0).click();
    await o.locator('#e_full p').nth(1).click();
    await o.keyboard.press('End');
    await o.keyboard.type(' H11 ecrit dans Troi');
    await expect.poll(full).toContain('H11 ecrit dans Troi');
    // The co-writer's push, from a page of his own: the first and last paragraphs.
    const ed = await new Page(svc, editor, pid).open();
    ed.card('c_a').full = ed.card('c_a').full.replace('<p>Un.</p>', '<p>Un. Ajout premier du co-auteur.</p>')
      .replace('<p>Trois.</p>', '<p>Trois. Ajout dernier du co-auteur, assez long.</p>');
    expect((await ed.push()).status).toBe(200);
    await expect(o.locator('#e_full')).toContainText('assez long', { timeout: 20000 });
    await o.keyboard.type('s numero 111273.');
    await expect.poll(full, { timeout: 20000 }).toContain('111273.');
    const text = (await full()).replace(/&nbsp;|\u00a0/g, ' ');
    expect(text).toContain('H11 ecrit dans Trois numero 111273.');
    expect(text).toContain('Ajout dernier du co-auteur, assez long.');
  } finally {
    await ctx.close();
  }
});

test('a removed editor\'s last words are kept once and the owner is told; his next ones are refused and kept on his machine', async ({ browser, pageUrl, svc }) => {
  const { owner, editor, pid, reader } = await team(svc, 'Retrait', [card('c_a', 'Alpha', '<p>A.</p>')]);
  const alpha = async () => (await stored(svc, reader, pid)).json_data[0];
  const ctxO = await browser.newContext({ locale: 'fr-FR' });
  const ctxE = await browser.newContext({ locale: 'fr-FR' });
  try {
    const o = await openAs(ctxO, svc, owner, pageUrl);
    const e = await openAs(ctxE, svc, editor, pageUrl);
    await tile(e, 0).click();
    await e.locator('#e_full p').first().click();
    await e.keyboard.press('End');
    const gone = await call(svc, 'DELETE', `/projects/${pid}/members/${editor.id}`, { token: owner.token });
    expect(gone.status).toBe(200);
    await e.keyboard.type(' Dernier mot gardé.');
    await expect(e.locator('#syncWarn')).toContainText('tes derniers textes y sont gardés', { timeout: 20000 });
    await expect.poll(async () => (await alpha()).hist.some((v) => v.conflict && v.full.includes('Dernier mot gardé.'))).toBe(true);
    await expect(o.locator('#syncConflict')).toContainText('retiré du projet', { timeout: 40000 });
    await expect(o.locator('#syncConflict')).toContainText(editor.email);
    // Later words are refused and stay on his machine, never stored.
    await e.keyboard.type(' Mot refusé.');
    await expect(e.locator('#syncWarn')).toContainText('le service refuse tes modifications', { timeout: 20000 });
    const a = await alpha();
    expect(a.full).toBe('<p>A.</p>');
    expect(a.hist.filter((v) => v.conflict)).toHaveLength(1);
  } finally {
    await ctxO.close();
    await ctxE.close();
  }
});
