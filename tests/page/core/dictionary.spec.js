// Every French text the page can show is a key of the English dictionary, or is
// deliberately left as it is (the writer's own words, marked translate="no"; the
// help body, which has its own English text; glyph labels). With English chosen
// nothing French is left, and French comes back whole.
import { test, expect, skipWelcome } from '../lib/fixtures.js';
import { EN } from '../../../page/core/dictionary.js';

const KEYS = [...new Map(EN).keys()];
const TRANS = [...new Map(EN)].map(([, en]) => en);

// Runs in the page: every text node, placeholder and title that the sweep would
// look at, with where it sits.
function collect() {
  const skip = 'script,style,textarea,input,[translate="no"],#helpBody';
  const out = [];
  const w = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  const where = (el) => el.tagName.toLowerCase() + (el.id ? '#' + el.id : '') + (el.className && typeof el.className === 'string' ? '.' + el.className.trim().split(/\s+/).join('.') : '');
  for (let n = w.nextNode(); n; n = w.nextNode()) {
    const p = n.parentElement;
    if (!p || p.closest(skip) || p.isContentEditable) continue;
    const t = n.nodeValue.trim();
    if (t) out.push({ text: t, where: where(p) });
  }
  for (const a of ['placeholder', 'title'])
    for (const el of document.body.querySelectorAll('[' + a + ']')) {
      if (el.closest('[translate="no"]')) continue;
      const t = el.getAttribute(a).trim();
      if (t) out.push({ text: t, where: where(el) + '@' + a });
    }
  return out;
}

// Brand and language labels; "OK" reads the same in both languages.
const ALLOWED = new Set(['VELLORA', 'FR', 'EN', 'OK']);
const SEP = /^[\s\d·/%()«»—–:,.+×=↔→←↑↓✓✕✗▾▸#\-]+/u;

/**
 * Splits a text into dictionary keys, numbers and separators (the way composite
 * texts are built, piece by piece); null when some piece is neither.
 */
export function pieces(text, keys) {
  const memo = new Map();
  const go = (i) => {
    if (i === text.length) return [];
    if (memo.has(i)) return memo.get(i);
    memo.set(i, null);
    let res = null;
    const sep = text.slice(i).match(SEP);
    if (sep) { const rest = go(i + sep[0].length); if (rest) res = rest; }
    if (!res) {
      for (const k of keys) {
        if (!text.startsWith(k, i)) continue;
        const j = i + k.length;
        // A key ends at a word boundary.
        if (j < text.length && /[\p{L}\p{N}]/u.test(text[j]) && /[\p{L}\p{N}]/u.test(text[j - 1])) continue;
        const rest = go(j);
        if (rest) { res = [k, ...rest]; break; }
      }
    }
    memo.set(i, res);
    return res;
  };
  return go(0);
}

const keysByLength = [...KEYS].sort((a, b) => b.length - a.length);
const letters = (t) => t.replace(/[^\p{L}]/gu, '').length;

// French texts that are neither keys nor built from keys.
export function untranslated(items) {
  const bad = new Set();
  for (const { text, where } of items) {
    if (ALLOWED.has(text) || letters(text) <= 2) continue; // glyph labels: G, I, S, T×, roman numerals
    if (!pieces(text, keysByLength)) bad.add(`${text}  [${where}]`);
  }
  return [...bad];
}

const FRENCH_ONLY = new Set(KEYS.filter((k) => !TRANS.includes(k)));
// English texts that still hold a French key whose English differs.
function frenchLeft(items) {
  const bad = new Set();
  for (const { text, where } of items) {
    if (ALLOWED.has(text) || letters(text) <= 2) continue;
    const p = pieces(text, keysByLength);
    if (p && p.some((k) => FRENCH_ONLY.has(k))) bad.add(`${text}  [${where}]`);
  }
  return [...bad];
}

// Opens every built view and dialog in turn; `look` gathers what each shows.
async function walk(page, look) {
  await look('page');
  await page.locator('#list .card').first().click();
  await look('editor');
  await page.click('#secBtn'); await look('section menu'); await page.click('#secBtn');
  await page.click('#filterBtn'); await look('status menu'); await page.click('#filterBtn');
  await page.click('#projMenuBtn'); await look('project menu'); await page.click('#projMenuBtn');
  await page.click('#fichesBtn'); await look('sheets menu'); await page.click('#fichesBtn');
  await page.locator('#list .cver').first().click(); await look('history');
  await page.locator('.hist-close').click();
  await page.click('#projMenuBtn');
  await page.click('#projMenuBtn + .mlist button[data-act="projects.newProject"][data-arg="false"]');
  await expect(page.locator('#npName')).toBeFocused();
  await look('new project');
  await page.locator('#newProjModal .pclose').click();
  await page.click('#fichesBtn'); await page.locator('#fichesBtn + .mlist button').first().click();
  await expect(page.locator('#projInfoModal')).toHaveClass(/show/);
  await look('project sheet');
  await page.locator('#projInfoModal .pclose').click();
  await page.click('[data-act="chrome.openPrefs"]');
  await page.click('#themeSelBtn'); await look('preferences');
  await page.click('#themeSelBtn');
  await page.locator('#prefs .pclose').click();
  await page.click('[data-act="chrome.openHelp"]'); await look('help');
  await page.click('#helpCloseBtn');
  await page.click('#localProjBtn'); await look('folder projects');
}

async function open(page, pageUrl, lang) {
  test.setTimeout(180000); // a walk through every view
  await skipWelcome({ page });
  await page.addInitScript((l) => { if (!sessionStorage.getItem('lang-set')) { sessionStorage.setItem('lang-set', '1'); localStorage.setItem('zemq:lang', l); } }, lang);
  await page.goto(pageUrl);
  await expect(page.locator('#list .card').first()).toBeVisible();
}

test('every French text of every view is a dictionary key or built from keys; a planted one is caught', async ({ page, pageUrl, pageErrors }) => {
  await open(page, pageUrl, 'fr');
  const bad = new Map(); // text → the first view that shows it
  await walk(page, async (view) => {
    for (const b of untranslated(await page.evaluate(collect))) if (!bad.has(b)) bad.set(b, view);
  });
  expect([...bad].map(([b, view]) => `${view}: ${b}`)).toEqual([]);

  // A new text without a translation fails the check, wherever it sits.
  await page.evaluate(() => {
    const s = document.createElement('span');
    s.textContent = 'Texte planté sans traduction';
    s.title = 'Info-bulle plantée';
    document.getElementById('editor').appendChild(s);
    const own = document.createElement('span');
    own.setAttribute('translate', 'no');
    own.textContent = 'Les mots de l’auteur';
    document.body.appendChild(own);
  });
  expect(untranslated(await page.evaluate(collect))).toEqual([
    'Texte planté sans traduction  [span]',
    'Info-bulle plantée  [span@title]',
  ]);
  expect(pageErrors).toEqual([]);
});

test('composite texts are split into keys, numbers and signs', () => {
  const cases = [
    ['0/12 écrits · 50 %', ['écrits ·']],
    ['Roman / Livre — « Partie »', ['Roman / Livre', 'Partie']],
    ['· à écrire', ['à écrire']],
    ['Chapitre 12', ['Chapitre']],
    ['Chapitres', null], // a key must end at a word boundary
    ['Texte planté', null],
  ];
  for (const [text, want] of cases) expect(pieces(text, keysByLength), text).toEqual(want);
});

test('in English no French is left in any view, and French comes back whole', async ({ page, pageUrl, pageErrors }) => {
  await open(page, pageUrl, 'fr');
  // The notes pane is drawn once the project has loaded: both readings wait for it.
  const loaded = () => expect(page.locator('#tp_notes [data-act="padd"]')).toHaveCount(1);
  await loaded();
  const before = await page.evaluate(collect);
  // The starter card's title is the writer's: a word that is no key keeps
  // composite texts that carry it (the history head) out of the way.
  await page.locator('#list .card').first().click();
  await page.fill('#e_t', 'Zéphyr');
  await page.click('#langBtn');
  await expect(page.locator('html')).toHaveAttribute('lang', 'en');
  // Texts assembled from pieces follow the language when their view is next
  // built: walk a page that starts in English.
  await page.reload();
  await expect(page.locator('#langBtn')).toHaveClass(/\ben\b/);
  const bad = new Map();
  await walk(page, async (view) => {
    for (const b of frenchLeft(await page.evaluate(collect))) if (!bad.has(b)) bad.set(b, view);
  });
  expect([...bad].map(([b, view]) => `${view}: ${b}`)).toEqual([]);

  // Back to French: every whole text of the page reads as it did, except the
  // keys that share their English with a key written before them, which come
  // back as that first key ("ℹ️ Fiche projet" as "ℹ️ Fiche du projet").
  await page.reload();
  await expect(page.locator('#list .card').first()).toBeVisible();
  await page.click('#langBtn');
  await expect(page.locator('html')).toHaveAttribute('lang', 'fr');
  await loaded();
  const after = await page.evaluate(collect);
  const en = new Map(EN);
  const rev = new Map();
  for (const [fr, t] of en) if (!rev.has(t)) rev.set(t, fr);
  const place = (w) => w.replace(/\.[^@]*/, ''); // tag and id: classes change with state
  const notice = /^(div#flashToast|span#save)/; // passing notices, not part of the page
  const text = (items, back) => items.filter((i) => en.has(i.text) && !notice.test(i.where))
    .map((i) => `${place(i.where)}: ${back ? rev.get(en.get(i.text)) : i.text}`).sort();
  expect(text(after, false)).toEqual(text(before, true));
  expect(pageErrors).toEqual([]);
});
