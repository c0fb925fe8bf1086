// The real window holds still and fits its smallest size, under Xvfb against the real
// service: for a signed-in owner of a cloud project, every header control keeps the
// place it was first drawn at while the late ones (audit, collaboration, chat, bell)
// arrive, at 1280 × 820 and 1024 × 768, the bar on one row at 1280; at 960 × 640 a
// click on a card shows its text beside the pile; the folder test bar covers no tile
// and hides under a dialog; no start logs a console error.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { until, eventually, sandbox } from './lib/wait.mjs';
import { openCloudProject } from './lib/page.mjs';
import { startService, stopService, call, signUp, freshEmail } from '../service/harness.mjs';

const card = (id, t) => ({ id, p: 'I', t, r: '', s: '[ÉCRIT]', x: '', full: '<p>Texte de ' + t + '.</p>', hist: [], notes: [], shared: false });

// Samples, at every frame, where each header control is drawn (null while not drawn).
const SAMPLER = `(() => {
  window.__samples = [];
  const ids = ['projSel', 'projMenuBtn', 'fichesBtn', 'aiBtn', 'inviteBtn', 'notifBtn', 'chatBtn', 'outilsBtn', 'shopBtn', 'langBtn', 'logoutBtn', 'projTitle'];
  const look = () => {
    const s = { h: document.getElementById('top').getBoundingClientRect().height };
    for (const id of ids) {
      const el = document.getElementById(id);
      const r = el && el.getBoundingClientRect();
      const shown = el && r.width > 0 && getComputedStyle(el).visibility === 'visible';
      s[id] = shown ? Math.round(r.x) + ',' + Math.round(r.y) : null;
    }
    window.__samples.push(s);
    if (window.__samples.length < 100000) requestAnimationFrame(look);
  };
  look();
  return 1;
})()`;
const LATE = `['aiBtn', 'inviteBtn', 'chatBtn', 'notifBtn', 'logoutBtn'].every((id) => {
  const el = document.getElementById(id);
  return el && el.getBoundingClientRect().width > 0 && getComputedStyle(el).visibility === 'visible';
}) && document.querySelectorAll('#list .card').length === 12`;

test('the header holds still for a signed-in owner, the card text is beside the pile at 960 × 640', async (t) => {
  const svc = await startService({});
  const { home, start } = sandbox(t, 'layout', { after: () => stopService(svc) });
  const who = await signUp(svc, freshEmail('fenetre'));
  const made = await call(svc, 'POST', '/projects', {
    token: who.token,
    body: { nom: 'Roman de la fenêtre', type: 'libre', json_data: Array.from({ length: 12 }, (_, i) => card('c' + i, 'Carte ' + (i + 1))), notes: [], montages: [], meta: {} },
  });
  const pid = made.json.project.id;
  const host = await start();
  // From here on the page's console is collected, the fresh profile's start replayed.
  await host.consoleMessages();

  for (const [w, h] of [[1280, 820], [1024, 768]]) {
    await host.resize(w, h);
    await until(async () => (await host.windowInfo()).width === w, 'the window at ' + w);
    await until(() => host.evaluate(`innerWidth === ${w}`), 'the page at ' + w);
    await openCloudProject(host, svc, who, pid);
    await host.run(SAMPLER);
    await until(() => host.evaluate(LATE).catch(() => false), 'the late buttons at ' + w);
    // A few frames more after the last of them.
    await host.evaluate(`new Promise((r) => { const n = window.__samples.length + 5; const f = () => (window.__samples.length >= n ? r(1) : requestAnimationFrame(f)); f(); })`);
    const samples = await host.evaluate('window.__samples');
    assert.ok(samples.length > 5, 'frames were sampled');
    const moved = [];
    for (const key of Object.keys(samples[0])) {
      const drawn = samples.map((s) => s[key]).filter((v) => v !== null);
      if (new Set(drawn).size > 1) moved.push(key + ': ' + [...new Set(drawn)].join(' → '));
    }
    assert.deepEqual(moved, [], `at ${w} px nothing moves once drawn`);
    if (w === 1280) {
      const oneRow = await host.evaluate(`(() => {
        const mid = (id) => { const r = document.getElementById(id).getBoundingClientRect(); return (r.top + r.bottom) / 2; };
        return Math.abs(mid('projSel') - mid('logoutBtn')) < 4;
      })()`);
      assert.equal(oneRow, true, 'one row at 1280 px');
    }
    await host.screenshot(join(home, `header-${w}.png`));
  }
  // Neither the fresh profile's start nor the signed-in ones logged an error. Each start
  // names its build: three of them say the console was heard across the reloads.
  const logged = await host.consoleMessages();
  assert.ok(logged.filter((m) => /Tessara build/.test(m.text)).length >= 3, JSON.stringify(logged.map((m) => m.text)));
  // The page being reloaded sends the open project as it goes; the engine cuts that
  // request short with the page, and says so in these words: not a start's error.
  const leaving = /^Fetch API cannot load \S+\/api\/projects\/[\w-]+ due to access control checks\.$/;
  assert.deepEqual(logged.filter((m) => m.level === 'error' && !leaving.test(m.text)).map((m) => m.text), [], 'no console error at start');

  // The smallest window: a click on the fourth card shows its text beside the pile.
  await host.resize(960, 640);
  await until(() => host.evaluate('innerWidth === 960 && innerHeight === 640'), 'the page at 960 × 640');
  await host.evaluate(`(document.querySelectorAll('#list .card')[3].click(), true)`);
  await until(() => host.evaluate(`(document.getElementById('e_t') || {}).value === 'Carte 4'`), 'card 4 in the editor');
  // The first line of its text, once the window has scrolled to it (the pile stays).
  const FIRST_LINE = `(() => {
    const ed = document.getElementById('e_full');
    const walker = document.createTreeWalker(ed, NodeFilter.SHOW_TEXT);
    let t = walker.nextNode();
    while (t && !t.nodeValue.trim()) t = walker.nextNode();
    const range = document.createRange();
    range.selectNodeContents(t);
    const r = range.getClientRects()[0];
    const head = document.getElementById('top').getBoundingClientRect().bottom;
    const tile = document.querySelector('#list .card.sel').getBoundingClientRect();
    return { top: r.top, bottom: r.bottom, right: r.right, head, tile: tile.top, tileBottom: tile.bottom, text: ed.textContent };
  })()`;
  const place = await eventually(async () => {
    const p = await host.evaluate(FIRST_LINE);
    return p.top >= p.head && p.bottom <= 640 && p.right <= 960 && p;
  });
  assert.ok(place, JSON.stringify(await host.evaluate(FIRST_LINE)));
  assert.ok(place.tile >= place.head && place.tileBottom <= 640, 'the card stays in sight in the pile');
  assert.match(place.text, /Texte de Carte 4/);
  await host.screenshot(join(home, 'card-960.png'));

  // The folder test bar: above no tile once the pile is scrolled to its end, under a dialog.
  const bar = await eventually(() => host.evaluate(`(() => {
    const l = document.getElementById('list');
    l.scrollTop = l.scrollHeight;
    const b = document.getElementById('dsTestBar').getBoundingClientRect();
    const wc = [...document.querySelectorAll('#list .card .wcx')].at(-1).getBoundingClientRect();
    return wc.bottom <= b.top && { wc: wc.bottom, bar: b.top };
  })()`));
  assert.ok(bar, 'the last word count is above the test bar');
  await host.evaluate(`(document.querySelector('[data-act="chrome.openHelp"]').click(), true)`);
  await until(() => host.evaluate(`getComputedStyle(document.getElementById('dsTestBar')).display === 'none'`), 'the test bar under the help dialog');
});
