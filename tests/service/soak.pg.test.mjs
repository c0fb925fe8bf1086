// A randomised soak of three co-writers on two instances over one database:
// the owner and a second editor on one, an editor with outages on the other,
// each page driven through the page's own change-list module. Random
// sentences, moves, deletions and undos for a bounded time; at the end every
// sentence typed is findable whole in the store (a card, a version or a
// conflict copy), save those the owner deleted with her card while she held
// them, and every page shows what the store holds. A failure prints the seed
// and the sequence (VELLORA_SOAK_SEED replays one; VELLORA_SOAK_SECONDS sets
// the time).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startService, stopService, call, signUp, signIn, addMember, freshPgDatabase } from './harness.mjs';
import { Page, findable } from './pages.mjs';
import { histUnion } from '../../page/cloud/delta.js';

const SECONDS = Number(process.env.VELLORA_SOAK_SECONDS) || 60;
const SEED = Number(process.env.VELLORA_SOAK_SEED) || (Date.now() % 2 ** 31);

let a, b, owner, editor, third, reader;
before(async () => {
  const d = freshPgDatabase();
  const db = { db: d.address, pgName: d.name };
  [a, b] = await Promise.all([startService({ db }), startService({ db })]);
  [owner, editor, third] = await Promise.all([signUp(a), signUp(b), signUp(a)]);
  reader = await signIn(a, owner);
});
after(() => Promise.all([a, b].map((s) => stopService(s))));

// A small seeded generator (mulberry32), so that a seed replays its run.
function rng(seed) {
  let t = seed >>> 0;
  return () => {
    t = (t + 0x6d2b79f5) >>> 0;
    let r = Math.imul(t ^ (t >>> 15), 1 | t);
    r = (r + Math.imul(r ^ (r >>> 7), 61 | r)) ^ r;
    return ((r ^ (r >>> 14)) >>> 0) / 2 ** 32;
  };
}

const NAMES = ['Un', 'Deux', 'Trois', 'Quatre', 'Cinq', 'Six'];
const card = (id) => ({ id, p: 'I', t: id, r: '', s: '[À DÉVELOPPER]', x: '', full: '<p>' + id + '.</p>', hist: [], notes: [], shared: false });

test('three co-writers with outages, deletions, undos and moves lose no sentence, and every page ends as the store', async () => {
  const made = await call(a, 'POST', '/projects', { token: owner.token, body: { nom: 'Soak', type: 'roman', json_data: NAMES.map(card) } });
  assert.equal(made.status, 200, made.text);
  const id = made.json.project.id;
  addMember(a, id, editor.id, 'editor');
  addMember(a, id, third.id, 'editor');
  const pages = {
    O: await new Page(a, owner, id).open(),
    E: await new Page(b, editor, id).open(),
    H: await new Page(a, third, id).open(),
  };
  const random = rng(SEED);
  const pick = (list) => list[Math.floor(random() * list.length)];
  const log = [];
  const typed = new Map();  // sentence -> {page, card}
  const excused = new Set();  // sentences the owner deleted with a card she held them in
  const undo = [];  // the owner's deleted cards: {card, index}
  let offline = 0;  // steps the editor's page has left without the service
  const counts = {};
  const say = (s) => { log.push(s); counts[s.split(' ')[1]] = (counts[s.split(' ')[1]] || 0) + 1; };

  const sync = async (name, p) => {
    if (name === 'E' && offline > 0) return;
    const r = await p.push();
    if (r && r.status !== 200) throw new Error(`${name} push ${r.status} ${r.text}`);
    for (const c of r ? r.json.conflicts : []) log.push(`${step} conflict ${name} ${c.id} ${c.field} ${c.outcome}`);
    if (random() < 0.3) await p.pull();
    // The others hear of it by their event streams, most of them at once.
    if (r) {
      for (const [other, q] of Object.entries(pages)) {
        if (other === name || (other === 'E' && offline > 0) || random() < 0.3) continue;
        await q.pull();
      }
    }
  };

  const deadline = Date.now() + SECONDS * 1000;
  let step = 0;
  try {
    while (Date.now() < deadline) {
      step++;
      const name = pick(['O', 'E', 'H']);
      const p = pages[name];
      const cards = p.doc.json_data;
      const r = random();
      if (name === 'E' && offline === 0 && random() < 0.02) {
        offline = 10 + Math.floor(random() * 25);
        say(`${step} outage E ${offline}`);
      }
      if (offline > 0) offline--;
      if (!p.sel || !p.card(p.sel) || r < 0.15) {
        p.sel = pick(cards).id;
        say(`${step} open ${name} ${p.sel}`);
      } else if (name === 'O' && r < 0.2 && cards.length > 3) {
        const i = cards.findIndex((c) => c.id === pick(cards.filter((c) => c.id !== p.sel)).id);
        const [c] = cards.splice(i, 1);
        const held = JSON.stringify([c.full, c.hist]);
        for (const [s] of typed) if (held.includes(s)) excused.add(s);
        undo.push({ card: c, index: i });
        say(`${step} delete O ${c.id}`);
      } else if (name === 'O' && r < 0.22 && undo.length) {
        // As the page's undo: the card already back is kept as it is; else its old copy goes back.
        const e = undo.pop();
        const back = p.card(e.card.id);
        if (!back) cards.splice(Math.min(e.index, cards.length), 0, e.card);
        else back.hist = histUnion(back.hist, [{ ts: Date.now(), full: e.card.full, notes: [] }, ...(e.card.hist || [])]);
        // Its sentences are owed again.
        const held = JSON.stringify([e.card.full, e.card.hist]);
        for (const s of [...excused]) if (held.includes(s)) excused.delete(s);
        say(`${step} undo O ${e.card.id}`);
      } else if (name === 'O' && r < 0.26) {
        const i = Math.floor(random() * cards.length);
        const [c] = cards.splice(i, 1);
        cards.splice(Math.floor(random() * (cards.length + 1)), 0, c);
        say(`${step} move O ${c.id}`);
      } else {
        const c = p.card(p.sel);
        const s = `${name}${step} ecrit dans ${c.id} numero ${Math.floor(random() * 1e6)}.`;
        if (p.gone().has(c.id)) counts.into_deleted = (counts.into_deleted || 0) + 1;
        // Typed at the end of the card: in a paragraph of one's own, or a new one; now and
        // then at the end of another's paragraph, where two writers meet in a conflict.
        const last = (c.full || '').lastIndexOf('<p>');
        const own = last >= 0 && c.full.startsWith('<p>' + name, last);
        if (last >= 0 && ((own && random() < 0.5) || random() < 0.02)) c.full = c.full.replace(/<\/p>$/, ' ' + s + '</p>');
        else c.full = (c.full || '') + '<p>' + s + '</p>';
        typed.set(s, { page: name, card: c.id });
        say(`${step} write ${name} ${c.id} ${s}`);
      }
      await sync(name, p);
    }
    // Everyone back and settled: pushes and pulls until nothing moves.
    offline = 0;
    for (let round = 0; round < 6; round++) {
      for (const [, p] of Object.entries(pages)) { await p.push(); await p.pull(); }
    }
    const doc = (await call(a, 'GET', '/projects/' + id, { token: reader.token })).json.project;
    const texts = findable(doc);
    const lost = [...typed.keys()].filter((s) => !excused.has(s) && !texts.some((t) => t.includes(s)));
    for (const s of lost) {
      const held = Object.entries(pages).filter(([, p]) => findable(p.doc).some((t) => t.includes(s))).map(([n]) => n);
      log.push(`lost ${s} (still on pages: ${held.join(', ') || 'none'})`);
    }
    assert.deepEqual(lost, [], 'every sentence typed is findable whole');
    const shown = (d, gone) => d.json_data.filter((c) => !gone.has(c.id)).map((c) => [c.id, c.full, c.t, c.x, c.s]);
    for (const [name, p] of Object.entries(pages)) {
      assert.deepEqual(shown(p.doc, p.gone()), shown(doc, new Set()), `page ${name} shows what the store holds`);
      assert.deepEqual(p.refusals, [], `page ${name} was refused nothing`);
    }
    for (const c of doc.json_data) {
      assert.ok(c.hist.filter((v) => !v.conflict).length <= 25 && c.hist.filter((v) => v.conflict).length <= 25, 'versions capped');
    }
    const restored = Object.values(pages).reduce((n, p) => n + p.conflicts.filter((c) => c.outcome === 'restored').length, 0);
    const copies = doc.json_data.reduce((n, c) => n + c.hist.filter((v) => v.conflict).length, 0);
    console.log(`soak seed ${SEED}: ${step} steps, ${typed.size} sentences, ${excused.size} deleted with their card, ` +
      `${restored} cards brought back by a co-writer's words, ${copies} conflict copies, ` + JSON.stringify(counts));
  } catch (e) {
    console.log(`soak failed, seed ${SEED} (VELLORA_SOAK_SEED=${SEED} replays it), ${step} steps:\n` + log.join('\n'));
    throw e;
  }
});
