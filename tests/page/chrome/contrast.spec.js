// Every palette keeps button labels legible: against its face (or what shows through a
// transparent one) a label has a contrast of at least 3, at rest and hovered; and the
// language switch's active label stays readable on its knob.
import { test, expect } from '../lib/fixtures.js';

test.use({ locale: 'fr-FR' });

const PALETTES = ['papier', 'encre', 'brume', 'amethyste', 'ondine', 'ardoise', 'foret', 'agrumes'];

// Colours as the engine computes them; contrast as WCAG defines it.
const MEASURE = () => {
  const rgba = (s) => {
    const m = String(s).match(/rgba?\(([^)]+)\)/);
    if (!m) return null;
    const [r, g, b, a = 1] = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
    return [r, g, b, a];
  };
  const lum = ([r, g, b]) => {
    const f = (c) => { c /= 255; return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4; };
    return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
  };
  const over = (top, under) => {
    const a = top[3];
    return [0, 1, 2].map((i) => top[i] * a + under[i] * (1 - a)).concat(1);
  };
  // The face: the element's ground over its ancestors' grounds.
  const face = (el) => {
    const layers = [];
    for (let e = el; e; e = e.parentElement) {
      const c = rgba(getComputedStyle(e).backgroundColor);
      if (c && c[3] > 0) { layers.push(c); if (c[3] >= 1) break; }
    }
    let f = [255, 255, 255, 1];
    for (const c of layers.reverse()) f = over(c, f);
    return f;
  };
  const ratio = (a, b) => { const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
  const out = [];
  for (const el of document.querySelectorAll('button, .mbtn, .hbtn, .fbtn, .vb, .addcard, .langsw .ls-lab')) {
    const r = el.getBoundingClientRect();
    if (!r.width || !r.height || getComputedStyle(el).visibility === 'hidden' || !el.textContent.trim()) continue;
    // A switch label lies over the knob when it is the active one.
    const sw = el.closest('.langsw');
    const active = sw && el.classList.contains(sw.classList.contains('en') ? 'ls-en' : 'ls-fr');
    const f = active ? over(rgba(getComputedStyle(sw.querySelector('.ls-knob')).backgroundColor), face(sw)) : face(el);
    const ink = over(rgba(getComputedStyle(el).color), f);
    out.push({ what: (el.id || el.className || el.tagName) + ' «' + el.textContent.trim().slice(0, 16) + '»', ratio: Math.round(ratio(ink, f) * 100) / 100 });
  }
  return out;
};

test('hovered or not, every button label keeps a contrast of 3 in every palette', async ({ page, pageUrl }) => {
  test.slow();
  const cdp = await page.context().newCDPSession(page);
  const bad = [];
  for (const pal of PALETTES) {
    await page.goto(pageUrl);
    await page.evaluate((pal) => {
      localStorage.setItem('zemq:palette', pal);
      localStorage.setItem('zemq:dsWelcomed', '1');
    }, pal);
    await page.reload();
    await expect(page.locator('#list .card')).toHaveCount(1);
    await page.locator('#list .card').first().click();
    await page.addStyleTag({ content: '*, *::before, *::after { transition: none !important; }' });
    const rest = await page.evaluate(MEASURE);
    await cdp.send('DOM.enable');
    await cdp.send('CSS.enable');
    const { root } = await cdp.send('DOM.getDocument', { depth: -1 });
    const { nodeIds } = await cdp.send('DOM.querySelectorAll', { nodeId: root.nodeId, selector: 'button, .mbtn, .hbtn, .fbtn, .vb, .addcard' });
    for (const nodeId of nodeIds) await cdp.send('CSS.forcePseudoState', { nodeId, forcedPseudoClasses: ['hover'] });
    const hover = await page.evaluate(MEASURE);
    for (const [state, rows] of [['rest', rest], ['hover', hover]])
      for (const r of rows) if (r.ratio < 3) bad.push(`${pal} ${state} ${r.what}: ${r.ratio}`);
    expect(rest.length, pal).toBeGreaterThan(10);
  }
  expect(bad).toEqual([]);
});
