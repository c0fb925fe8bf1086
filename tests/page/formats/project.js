// Opens a local project of a given work type holding `cards`, through local storage
// as a writer's own machine would hold it; the montage is kept closed so the card
// editor fills the pane.
import { expect } from '../lib/fixtures.js';

export const FILE = 'piece.js';
export const KEY = 'zemq:ovr:' + FILE;

export const card = (id, full, more = {}) => ({ id, p: 'I', t: 'Carte ' + id, s: '[ESQUISSÉ]', r: '', x: '', full, ...more });

export async function bootProject(page, pageUrl, type, cards, extra = {}) {
  await page.goto(pageUrl);
  await page.evaluate(([file, type, cards, extra]) => {
    // The page being left would write its open project over the seed when it hides.
    for (const t of [window, document]) {
      for (const ev of ['pagehide', 'visibilitychange']) t.addEventListener(ev, (e) => e.stopImmediatePropagation(), true);
    }
    localStorage.clear();
    localStorage.setItem('zemq:dsWelcomed', '1');
    localStorage.setItem('zemq:idx', JSON.stringify([{ name: 'Pièce', file, type }]));
    localStorage.setItem('zemq:cur', file);
    localStorage.setItem('zemq:ovr:' + file, JSON.stringify(cards));
    localStorage.setItem('zemq:mtprimary:' + file, '0');
    for (const [k, v] of Object.entries(extra)) localStorage.setItem(k, v);
  }, [FILE, type, cards, extra]);
  await page.reload();
  await expect(page.locator('#list .card')).toHaveCount(cards.length);
}

// Page hide flushes the coalesced overlay write, so storage holds the last keystroke.
export const storedCards = (page) => page.evaluate((k) => {
  window.dispatchEvent(new PageTransitionEvent('pagehide'));
  return JSON.parse(localStorage.getItem(k));
}, KEY);
export const openCard = (page, i) => page.locator('#list .card').nth(i).click();

// The blocks of the editing area as [type, text] pairs.
export const blocks = (page) => page.evaluate(() => [...document.getElementById('e_full').children]
  .map((b) => [b.className.replace(/^el-/, ''), b.textContent]));

// The blocks of a stored `full`, read by the browser's own parser.
export const storedBlocks = (page, full) => page.evaluate((full) => {
  const d = new DOMParser().parseFromString(full, 'text/html').body;
  return [...d.children].map((b) => [b.className.replace(/^el-/, ''), b.textContent]);
}, full);
