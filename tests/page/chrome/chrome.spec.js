// Palettes and interface languages in Chromium, through the built page.
import { test, expect } from '../lib/fixtures.js';
import { openWithModules, moduleScript } from '../lib/modules.js';

// Expected token values per palette ("·": same as Encre, the root values).
const TABLE = `
| token | Encre | Ardoise | Forêt | Papier | Agrumes | Brume | Améthyste | Ondine |
|---|---|---|---|---|---|---|---|---|
| --bg | #0b0d0c | #0c0f13 | #0a0f0a | #f7f4ec | #f3f1e4 | #eef1ea | #ece7f3 | #f4efe4 |
| --card | #141817 | #151a20 | #111a11 | #fffefa | #fefdf6 | #ffffff | #f6f2fb | #ffffff |
| --card2 | #191e1b | #1a2027 | #172117 | #f2ecdd | #f6f3e4 | #f5f7f1 | #efe9f6 | #f8efe0 |
| --line | #283029 | #28303a | #26331f | #e4d7c2 | #e4dfca | #dde3d6 | #ddd3e8 | #e7ddc9 |
| --line2 | #37423a | #39434f | #37472f | #cdbba3 | #ccc6a8 | #c6cebb | #c9bcda | #d6cbb2 |
| --ink | #f3f6f2 | #eef2f6 | #eef4ea | #4b3528 | #2f2e22 | #1b2118 | #37294f | #161922 |
| --ink2 | #8f9990 | #8b95a2 | #93a08c | #7a5f47 | #66644e | #5f6a58 | #685b80 | #65656b |
| --inkstrong | #ffffff | #ffffff | #ffffff | #3a281c | #20201a | #0f140d | #251638 | #0a0a0a |
| --grip | #4a544c | #4a5460 | #4c5844 | #b6a888 | #b3ae8e | #a7b09c | #a99cc0 | #b7ad97 |
| --track | #20261e | #1c2530 | #1c281a | #e4d7c2 | #e4dfca | #dde3d6 | #ddd3e8 | #e7ddc9 |
| --input-bg | #0e1210 | #0e131a | #0d130c | #fffefa | #fefdf6 | #fbfcf9 | #faf7fe | #fffdf8 |
| --btn | #161b18 | #161c22 | #151d13 | #fffefa | #fefdf6 | #ffffff | #f6f2fb | #ffffff |
| --btnhover | #ffffff | #ffffff | #ffffff | #4b3528 | #2f2e22 | #1b2118 | #37294f | #161922 |
| --lime | #c8f24e | #79d0b0 | #c8f24e | #7c634c | #53741c | #4b7615 | #7d4db9 | #0028b3 |
| --lime2 | #9dc23a | #4fae90 | #9dc23a | #7d6248 | #4e761a | #497512 | #6f4aa8 | #00228f |
| --limeink | #0c1004 | #04140f | #0c1004 | #faf1e6 | #ffffff | #ffffff | #ffffff | #ffffff |
| --limehi | #d6ff5e | #8fe0c0 | #d6ff5e | #80694c | #5f7f22 | #528014 | #8d5dc8 | #1a3fd0 |
| --warn | #e0764a | #e0764a | #e0764a | #a35428 | #a95319 | #ab5127 | #a24d25 | #a35428 |
| --info | #6fa4df | #6fa4df | #7fb0e8 | #54708d | #416ca6 | #366da5 | #4365a9 | #0028b3 |
| --ventre | #d05a48 | · | · | #bf5a3f | #e0762f | #c0402c | #c0527a | #c0402c |
| --dur | #9a4a40 | · | · | #8a4a36 | #c25a2a | #8a3a30 | #8a3a5e | #8a3a30 |
| --respir | #49b3a2 | · | · | #3f8f7a | #3f9a86 | #2f9384 | #3f9a92 | #2f8f84 |
| --rire | #d3a747 | · | · | #b58a2f | #d99a2f | #b8902f | #c08a2f | #b8902f |
| --portrait | #7fb0e8 | · | · | #5f86b0 | #5f88c0 | #4f86c8 | #6f7fd0 | #3f6fc8 |
| --ecrit | #c8f24e | · | · | #7d6248 | #547e1b | #4e7e14 | #6f4aa8 | #0028b3 |
| --esq | #e0a53a | · | · | #8a6520 | #9a6c1c | #9a6b18 | #9a6a2e | #9a6b18 |
| --dev | #7b857c | · | · | #766c5a | #767660 | #6c756d | #7a6e8c | #78736b |
| --add | #6fa4df | · | · | #4a6f97 | #4775b4 | #3b76bd | #5c6eca | #5f7b56 |
| --editor1 | #1a201c | #161d24 | #152014 | #fffefa | #fffef7 | #ffffff | #f7f3fc | #ffffff |
| --editor2 | #141816 | #12171d | #101710 | #f6f0e4 | #f5f2e2 | #f4f6f0 | #efe9f6 | #f8efe0 |
| --panel1 | #181d1a | #161d24 | #172117 | #fbf7ee | #fffef7 | #ffffff | #f7f3fc | #ffffff |
| --panel2 | #12160f | #0f141a | #0f160e | #fbf7ee | #fffef7 | #ffffff | #f7f3fc | #ffffff |
| --pop-bg | #12160f | #0f141a | #0f160e | #fbf7ee | #fffef7 | #ffffff | #f7f3fc | #ffffff |
| --pop-hover | #1e241b | #1c242d | #1e281a | #efe6d4 | #eef0d8 | #eef3e6 | #e9e0f4 | #f1e9d8 |
| --pop-hover-ink | #ffffff | #ffffff | #ffffff | #3a3222 | #2f2e22 | #1b2118 | #37294f | #161922 |
| --box-bg | #141a12 | #131a20 | #141d12 | #f2ecdd | #f1f3dd | #f2f6ec | #f0eaf8 | #f6efe0 |
| --header1 | #0b0d0c | #0c0f13 | #0a0f0a | #f2ecdd | #f3f1e4 | #eef1ea | #ece7f3 | #f4efe4 |
| --glow1 | #14201a | #132029 | #152a16 | #efe7d7 | #eef0d6 | #e2ecdd | #e3daf0 | #efe6d3 |
| --glow2 | #101613 | #0f151b | #0f1a10 | #f7f4ec | #f3f1e4 | #eef1ea | #ece7f3 | #f4efe4 |
| --tp-bg | #20261f | #1c242d | #1c281a | #efe7d7 | #ebe6cf | #e6ebde | #e6def2 | #efe7d6 |
| --tp-ink | #aeb7a9 | #a6b0bd | #a6b39c | #6f644f | #66644e | #5f6a58 | #685b80 | #65656b |
| --tp-line | #2c3329 | #2b333d | #2b3a24 | #ddd0b6 | #ddd8bf | #d5dccb | #d8ccea | #e2d8c3 |
| --scrim | #000a | · | · | #00000066 | #00000066 | #00000066 | #00000066 | #00000066 |
| --sp-l1 | #0f160e | #0f1620 | #0f180e | #f2ecdd | #f3f1e4 | #eef1ea | #ece7f3 | #f4efe4 |
| --sp-l2 | #0b0d0c | #0c0f13 | #0a0f0a | #ece2cf | #eae7d2 | #e4ebdd | #e3daf0 | #efe6d3 |
| --sp-right | #111614 | #111720 | #101710 | #fffefa | #fffef7 | #ffffff | #f7f3fc | #ffffff |
| --sp-ico | #182013 | #16202a | #182816 | #efe3cc | #eef0d6 | #eaf0e0 | #e9e0f4 | #f1e9d8 |
| --sp-quote | #0e140c | #0e141a | #0e150c | #f2ecdd | #f5f2e2 | #f0f4ee | #efe9f6 | #f8efe0 |
| --rem-bg | #3a1d1d | · | · | #f2dcd0 | #f7ded2 | #f6dede | #f6dee6 | #f6e6de |
| --rem-ink | #e8a6a6 | · | · | #9a4a2a | #a04b26 | #a33 | #a3345e | #a3452f |
| --dadd-bg | #1d3a22 | · | · | #e2eecb | #e6f0cb | #dff3e2 | #e3ecd9 | #e2ecd9 |
| --dadd-ink | #a6e6b0 | · | · | #4c6b1f | #4a721d | #276b31 | #456f2b | #3f6b2f |
| --sh-lg | #000b | · | · | #00000022 | #00000022 | #00000022 | #00000022 | #00000022 |
| --sh-md | #0009 | · | · | #00000022 | #00000022 | #00000022 | #00000022 | #00000022 |
| --sh-solid | #000 | · | · | #00000033 | #00000033 | #00000033 | #00000033 | #00000033 |
| --mark-edge | transparent | · | · | #0000001f | #0000001f | #0000001f | #0000001f | #0000001f |
| --wcx-done-bg | #1c2a18 | · | · | #e8eecb | #e9f1cf | #e7f2d8 | #eae1f6 | #e6ecf6 |
| --wcx-done-ink | #9dc23a | · | · | #5c6b12 | #4c7219 | #497611 | #6f4aa8 | #0028b3 |
| --wcx-done-line | #2f4a20 | · | · | #d3ddad | #d5e2ac | #cfe3b0 | #d9cbef | #cdd9ef |
| --wcx-todo-bg | #241f1b | · | · | #efe6d5 | #f1ecd9 | #efeae2 | #efe9f0 | #efeae2 |
| --wcx-todo-ink | #9a8671 | · | · | #6f644c | #71684a | #706554 | #6e627d | #706554 |
| --wcx-todo-line | #3a322c | · | · | #ddd0b6 | #ddd6bd | #ddd4c4 | #ddd4e4 | #ddd4c4 |
| --hl1 | rgba(157,194,58,.5) | · | · | rgba(122,150,54,.55) | · | · | · | · |
| --viz-bg | #000 | · | · | #efe7d7 | · | · | · | · |
| --viz-g0 | #1c6b2c | · | · | #cdbba3 | · | · | · | · |
| --viz-g1 | #7dff3a | · | · | #9c7c5f | · | · | · | · |
| --viz-g2 | #e8e21f | · | · | #7d6248 | · | · | · | · |
| --viz-g3 | #e8541f | · | · | #4b3528 | · | · | · | · |
| --viz-peak | #bfffcf | · | · | #4b3528 | · | · | · | · |
| --viz-big-bg | #040804 | · | · | #f2ecdd | · | · | · | · |
| --viz-trail | rgba(3,8,3,0.15) | · | · | rgba(247,244,236,.18) | · | · | · | · |
| --viz-wave | rgba(180,255,150,0.5) | · | · | rgba(75,53,40,.4) | · | · | · | · |

`;

const IDS = ['encre', 'ardoise', 'foret', 'papier', 'agrumes', 'brume', 'amethyste', 'ondine'];
const DAY = new Set(['papier', 'agrumes', 'brume', 'amethyste', 'ondine']);
const EXPECTED = (() => {
  const rows = TABLE.trim().split('\n').slice(2).map((l) => l.split('|').slice(1, -1).map((c) => c.trim()));
  const out = {};
  IDS.forEach((id, i) => {
    const t = {};
    for (const r of rows) t[r[0]] = r[i + 1] === '·' ? r[1] : r[i + 1];
    t['--header2'] = t['--header1'] + 'd9';
    t['--htop'] = '96px';
    t['--nm-r'] = '12px';
    t['--nm-l'] = DAY.has(id) ? 'rgba(255,255,255,.92)' : 'rgba(255,255,255,.05)';
    t['--nm-d'] = DAY.has(id) ? 'rgba(0,0,0,.14)' : 'rgba(0,0,0,.55)';
    // tokens built from other tokens, resolved where the palette class sits
    Object.assign(t, {
      '--wa-edge': t['--line'], '--wa-frame': t['--line2'], '--wa-body2': t['--panel2'],
      '--wa-lcd': t['--lime'], '--wa-accent': t['--lime2'], '--wa-on-ink': t['--limeink'],
      '--wa-text': t['--ink'], '--wa-x': t['--ink2'], '--wa-btn1': t['--btn'], '--wa-hi': t['--btnhover'],
      '--wa-x-hover-bg': t['--pop-hover'], '--wa-lcd-bg': t['--input-bg'], '--wa-btn-in': 'transparent',
      '--nm-out': `0 0 0 1px ${t['--line2']}, 0 6px 16px ${t['--scrim']}`,
      '--nm-out-sm': `0 0 0 1px ${t['--line']}, 0 1px 2px rgba(0,0,0,.20)`,
      '--nm-in': `inset 0 0 0 1px ${t['--line2']}`,
      '--nm-in-sm': `inset 0 0 0 1px ${t['--line']}`,
    });
    out[id] = t;
  });
  return out;
})();
const SOFT = (t) => ({
  '--nm-out': `-4px -4px 9px ${t['--nm-l']}, 5px 5px 13px ${t['--nm-d']}`,
  '--nm-out-sm': `-3px -3px 6px ${t['--nm-l']}, 4px 4px 9px ${t['--nm-d']}`,
  '--nm-in': `inset 3px 3px 7px ${t['--nm-d']}, inset -3px -3px 7px ${t['--nm-l']}`,
  '--nm-in-sm': `inset 2px 2px 4px ${t['--nm-d']}, inset -2px -2px 4px ${t['--nm-l']}`,
});

const tokensOf = (page, sel, names) => page.evaluate(([sel, names]) => {
  const cs = getComputedStyle(document.querySelector(sel));
  return Object.fromEntries(names.map((n) => [n, cs.getPropertyValue(n).trim()]));
}, [sel, names]);

const palClasses = (page) => page.evaluate(() => [...document.querySelectorAll('[class*="pal-"]:not(.thsw)')]
  .map((e) => e.tagName.toLowerCase() + ':' + [...e.classList].filter((c) => c.startsWith('pal-')).join(' ')));

const CHROME = ['page/core/lang.js', 'page/chrome/palettes.js', 'page/chrome/theme.js', 'page/chrome/prefs.js'];

test.use({ locale: 'fr-FR' });

// The page's markup and styles with the chrome modules alone, storage preset;
// `call` names the start-up steps to run (as the page's start-up does).
async function openChrome(page, pageUrl, store = {}, call = []) {
  await openWithModules(page, pageUrl, CHROME);
  await preset(page, store);
  for (const fn of call) await page.evaluate((fn) => window.__mod[fn](), fn);
}
const preset = (page, store) => page.evaluate((store) => {
  localStorage.clear();
  for (const [k, v] of Object.entries(store)) localStorage.setItem(k, v);
}, store);

test('setPalette gives every token of every palette its value on the body, relief included', async ({ page, pageUrl, pageErrors }) => {
  await openChrome(page, pageUrl, {}, ['initSettings']);
  const ids = [...IDS, 'encre', 'papier']; // the last two switch back live
  const names = Object.keys(EXPECTED.encre);
  // --htop is measured from the header by the dock, not a palette token: back to its default.
  await page.evaluate(() => document.documentElement.style.removeProperty('--htop'));
  const got = await page.evaluate(([ids, names]) => ids.map((id) => {
    const b = document.body;
    const read = () => { const cs = getComputedStyle(b); return Object.fromEntries(names.map((n) => [n, cs.getPropertyValue(n).trim()])); };
    b.classList.remove('relief-soft');
    window.__mod.setPalette(id);
    const flat = read();
    b.classList.add('relief-soft');
    const soft = read();
    const pal = [...document.querySelectorAll('[class*="pal-"]:not(.thsw)')].map((e) => e.tagName.toLowerCase() + '.' + e.className.match(/pal-\S+/)[0]);
    return { id, pal, stored: localStorage.getItem('zemq:palette'), flat, soft };
  }), [ids, names]);
  for (const { id, pal, stored, flat, soft } of got) {
    expect(pal, id).toEqual(['body.pal-' + id]);
    expect(stored, id).toBe(id);
    expect(flat, id).toEqual(EXPECTED[id]);
    expect(soft, id + ' soft').toEqual({ ...EXPECTED[id], ...SOFT(EXPECTED[id]) });
  }
  expect(pageErrors).toEqual([]);
});

test('a swatch carrying a palette class shows that palette inside another', async ({ page, pageUrl }) => {
  await openChrome(page, pageUrl, { 'zemq:palette': 'brume' }, ['initSettings']);
  await page.evaluate(() => {
    for (const id of ['encre', 'ondine']) {
      const d = document.createElement('div');
      d.id = 'sw-' + id;
      d.className = 'pal-' + id;
      document.body.append(d);
    }
  });
  const names = ['--bg', '--lime', '--lime2', '--ventre', '--respir', '--line2', '--wa-lcd', '--wa-frame'];
  for (const id of ['encre', 'ondine']) {
    const want = Object.fromEntries(names.map((n) => [n, EXPECTED[id][n]]));
    expect(await tokensOf(page, '#sw-' + id, names), id).toEqual(want);
  }
  expect(await palClasses(page)).toEqual(['body:pal-brume', 'div:pal-encre', 'div:pal-ondine']);
});

test('the stored palette decides at start-up; nothing stored gives Papier; a stray id shows the root values', async ({ page, pageUrl }) => {
  const cases = [
    // [stored value or null, class on the body, value stored afterwards, palette whose values show]
    [null, 'pal-papier', 'papier', 'papier'],
    ['', 'pal-papier', 'papier', 'papier'],
    ['agrumes', 'pal-agrumes', 'agrumes', 'agrumes'],
    ['foret', 'pal-foret', 'foret', 'foret'],
    ['nimbus', 'pal-nimbus', 'nimbus', 'encre'],
    ['dark mode', null, 'dark mode', 'encre'], // cannot be a class: no palette class, no failure
  ];
  await openChrome(page, pageUrl);
  for (const [stored, cls, after, shows] of cases) {
    await preset(page, stored === null ? {} : { 'zemq:palette': stored });
    await page.evaluate(() => { document.body.className = ''; window.__mod.initSettings(); });
    expect(await palClasses(page), String(stored)).toEqual(cls ? ['body:' + cls] : []);
    expect(await page.evaluate(() => localStorage.getItem('zemq:palette'))).toBe(after);
    const names = ['--bg', '--nm-l', '--wa-lcd'];
    expect(await tokensOf(page, 'body', names)).toEqual(Object.fromEntries(names.map((n) => [n, EXPECTED[shows][n]])));
  }
});

test('the remembered palette is on the document element before the first paint', async ({ page, pageUrl }) => {
  // Served without its module, the page shows what the first paint has: pre-paint script and sheet.
  await openChrome(page, pageUrl);
  for (const [stored, cls] of [['ondine', 'pal-ondine'], [null, 'pal-papier'], ['dark mode', null]]) {
    await preset(page, stored === null ? {} : { 'zemq:palette': stored });
    await page.reload();
    const id = cls ? cls.slice(4) : 'encre';
    expect(await palClasses(page), String(stored)).toEqual(cls ? ['html:' + cls] : []);
    expect(await tokensOf(page, 'body', ['--bg', '--nm-out'])).toEqual({ '--bg': EXPECTED[id]['--bg'], '--nm-out': EXPECTED[id]['--nm-out'] });
  }
});

// Interface texts as the page shows them, and what the two sweeps must make of them.
const LANG_FIXTURE = `
  <p id="t1">Tout</p><p id="t2">Tout </p><p id="t3">Fermer</p>
  <p id="t4">✓ Écrit</p><p id="t5">Chapitre 1</p>
  <p id="t6">Montage</p><p id="t7">Personnage</p><p id="t8">🎵 Player</p><p id="t9">Chronologie</p>
  <select id="t10"><option value="[ÉCRIT]">[ÉCRIT]</option></select>
  <button id="t11" title=" Aide ">x</button>
  <input id="t12" placeholder="Fermer" value="Fermer" title="Aide">
  <textarea id="t13" placeholder="Fermer">Fermer</textarea>
  <div id="t14" contenteditable="true"><p>Fermer</p><span title="Aide">Fermer</span></div>
  <style id="t15">/* Fermer */</style>
  <p id="t16" translate="no"><span title="Aide">Fermer</span></p>`;
const text = (page) => page.evaluate(() => {
  const q = (id) => document.getElementById(id);
  const r = {};
  for (let i = 1; i <= 9; i++) r['t' + i] = q('t' + i).textContent;
  r.option = q('t10').options[0].textContent;
  r.optionValue = q('t10').value;
  r.title = q('t11').title;
  r.inputPlaceholder = q('t12').placeholder;
  r.inputValue = q('t12').value;
  r.inputTitle = q('t12').title;
  r.areaPlaceholder = q('t13').placeholder;
  r.area = q('t13').value;
  r.editable = q('t14').textContent;
  r.editableTitle = q('t14').querySelector('span').title;
  r.style = q('t15').textContent;
  r.ownWords = q('t16').textContent;
  r.ownWordsTitle = q('t16').querySelector('span').title;
  r.lang = document.documentElement.lang;
  r.switchEn = [...document.querySelectorAll('.langsw')].map((e) => e.classList.contains('en'));
  r.stored = localStorage.getItem('zemq:lang');
  return r;
});
const FR = {
  t1: 'Tout', t2: 'Tout ', t3: 'Fermer', t4: '✓ Écrit', t5: 'Chapitre 1',
  t6: 'Montage', t7: 'Personnage', t8: '🎵 Player', t9: 'Chronologie',
  option: '[ÉCRIT]', optionValue: '[ÉCRIT]', title: ' Aide ',
  inputPlaceholder: 'Fermer', inputValue: 'Fermer', inputTitle: 'Aide',
  areaPlaceholder: 'Fermer', area: 'Fermer', editable: 'FermerFermer', editableTitle: 'Aide',
  style: '/* Fermer */', ownWords: 'Fermer', ownWordsTitle: 'Aide', lang: 'fr', switchEn: [false], stored: null,
};
const EN = {
  ...FR, t1: 'All', t2: 'All ', t3: 'Close', t6: 'Timeline', t7: 'Character', t9: 'Timeline',
  option: '[WRITTEN]', title: 'Help', inputPlaceholder: 'Close', inputTitle: 'Help',
  areaPlaceholder: 'Close', editableTitle: 'Help', lang: 'en', switchEn: [true], stored: 'en',
};
// Back in French, a shared translation restores the key written first.
const BACK = {
  ...FR, title: 'Aide', t6: 'Chronologie', t7: 'Caractère', t8: '🎵 Lecteur', lang: 'fr', stored: 'fr',
};

// Translations shared by several French keys: back in French, each shows the key written first.
const SHARED = [
  // [English, French key restored, other French key]
  ['Add note', 'Noter', 'Ajouter la note'],
  ['Project sheet', 'Fiche projet', 'Fiche du projet'],
  ['ℹ️ Project sheet', 'ℹ️ Fiche du projet', 'ℹ️ Fiche projet'],
  ['Audit failed', "Échec de l'audit", 'Audit échoué'],
  ['Timeline', 'Chronologie', 'Montage'],
  ['Analysing', 'Analyse de', 'Analyse'],
  ['open', 'en suspens', 'ouvrir'],
  ['Character', 'Caractère', 'Personnage'],
  ['🌍 World', '🌍 Monde', '🌍 Univers'],
  ['🎵 Player', '🎵 Lecteur', '🎵 Player'],
  ['collaborator email', 'e-mail du collaborateur', 'mail collaborateur'],
];

test('every shared translation comes back as the French key written first', async ({ page, pageUrl }) => {
  await openChrome(page, pageUrl, {}, ['initLang', 'applyLang']);
  const read = () => page.evaluate(() => [...document.querySelectorAll('#shared p')].map((p) => p.textContent));
  await page.evaluate((rows) => {
    const d = document.createElement('div');
    d.id = 'shared';
    for (const [, first, other] of rows) for (const t of [first, other]) d.append(Object.assign(document.createElement('p'), { textContent: t }));
    document.body.append(d);
  }, SHARED);
  await page.evaluate(() => window.__mod.setLang('en'));
  expect(await read()).toEqual(SHARED.flatMap(([en]) => [en, en]));
  await page.evaluate(() => window.__mod.setLang('fr'));
  expect(await read()).toEqual(SHARED.flatMap(([, first]) => [first, first]));
});

test('the switch turns the interface to English and back, stored values and fields untouched', async ({ page, pageUrl, pageErrors }) => {
  await openChrome(page, pageUrl, {}, ['initLang', 'applyLang']);
  await page.evaluate((html) => {
    const d = document.createElement('div');
    d.id = 'fixture';
    d.innerHTML = html;
    document.body.append(d);
  }, LANG_FIXTURE);
  expect(await text(page)).toEqual(FR);
  await page.click('#langBtn');
  expect(await text(page)).toEqual(EN);
  await page.focus('#langBtn');
  await page.keyboard.press('Enter');
  expect(await text(page)).toEqual(BACK);
  await page.keyboard.press(' ');
  expect((await text(page)).t1).toBe('All');
  // English again while in English: nothing changes, nothing is written.
  await page.evaluate(() => { localStorage.setItem('zemq:lang', 'kept'); window.__mod.setLang('en'); window.__mod.setLang('xx'); });
  expect(await text(page)).toEqual({ ...EN, stored: 'kept' });
  await page.evaluate(() => localStorage.setItem('zemq:lang', 'en'));
  await page.reload();
  await page.addScriptTag({ content: await moduleScript(CHROME) });
  await page.evaluate(() => { window.__mod.initLang(); window.__mod.applyLang(); });
  expect(await page.evaluate(() => [document.documentElement.lang, document.getElementById('langBtn').classList.contains('en')]))
    .toEqual(['en', true]);
  expect(pageErrors).toEqual([]);
});

test('the language at load: the stored choice, else the browser language, else French', async ({ browser, pageUrl }) => {
  const cases = {
    // browser language: [[stored value or null, language chosen], ...]
    'en-GB': [[null, 'en'], ['de', 'en'], ['fr', 'fr'], ['unreadable', 'fr']],
    'es-ES': [[null, 'fr'], ['de', 'fr'], ['en', 'en']],
  };
  for (const [locale, rows] of Object.entries(cases)) {
    const ctx = await browser.newContext({ locale });
    const page = await ctx.newPage();
    await openChrome(page, pageUrl);
    for (const [stored, want] of rows) {
      const got = await page.evaluate((stored) => {
        localStorage.clear();
        if (stored === 'unreadable') Storage.prototype.getItem = () => { throw new Error('denied'); };
        else if (stored !== null) localStorage.setItem('zemq:lang', stored);
        return window.__mod.initLang();
      }, stored);
      expect(got, `${locale} ${stored}`).toBe(want);
    }
    await ctx.close();
  }
});

test('the started page remembers the palette and the language', async ({ page, pageUrl, pageErrors }) => {
  await page.goto(pageUrl);
  await page.evaluate(() => { localStorage.clear(); localStorage.setItem('zemq:palette', 'amethyste'); });
  await page.reload();
  const state = () => page.evaluate(() => ({
    pal: [...document.querySelectorAll('[class*="pal-"]:not(.thsw)')].map((e) => e.tagName + '.' + e.className.match(/pal-\S+/)[0]),
    lang: document.documentElement.lang,
    sw: document.getElementById('langBtn').classList.contains('en'),
    title: document.getElementById('langBtn').title,
  }));
  expect(await state()).toEqual({ pal: ['BODY.pal-amethyste'], lang: 'fr', sw: false, title: 'Language / Langue' });
  await page.click('#langBtn');
  await page.reload();
  expect(await state()).toEqual({ pal: ['BODY.pal-amethyste'], lang: 'en', sw: true, title: 'Language / Langue' });
  await expect(page.locator('#projMenuBtn')).toHaveText('Project ▾');
  expect(pageErrors).toEqual([]);
});
