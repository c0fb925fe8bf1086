// Time, longest task and memory of the manuscript exports and imports in Chromium: DOCX,
// ODT and EPUB of a pile of N cards (default 2,000 cards, 500,000 words) and of 200
// cards, so the growth shows, then the DOCX and ODT written read back by the import
// (paragraphs, styles and emphasis, then the cut into cards).
// Floor: the JSON export of the same pile (serialise + encode), measured in the same run.
// Longest task: the longest stretch the page's thread ran without giving the page back
// (a zero-delay timer's lateness, sampled while the job runs), against the floor's.
// Memory: the JS heap after the export against the heap before it (garbage included,
// nothing collected in between) and the growth of the committed heap, which V8 does not
// give back at once, so it stands for the peak. Downloads are caught, not written.
// Usage: node bench/exports/bench.mjs [cards] [words per card]; not run by CI.
import { chromium } from '@playwright/test';
import { moduleScript } from '../../tests/page/lib/modules.js';

const CARDS = Number(process.argv[2] || 2000);
const WORDS = Number(process.argv[3] || 250);

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--js-flags=--expose-gc', '--enable-precise-memory-info'],
});
const page = await browser.newPage();
const cdp = await page.context().newCDPSession(page);
await cdp.send('Performance.enable');
await page.setContent('<!DOCTYPE html><body></body>');
await page.addScriptTag({ content: await moduleScript({
  S: 'page/core/state.js', f: ['page/formats/office.js', 'page/formats/epub.js', 'page/formats/import.js'],
}) });
await page.evaluate(() => {
  window.__blobs = [];
  const make = URL.createObjectURL.bind(URL);
  URL.createObjectURL = (b) => { window.__blobs.push(b); return make(b); };
  HTMLAnchorElement.prototype.click = function () {};
});

const committed = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'JSHeapTotalSize').value;

async function run(n, words) {
  await page.evaluate(([n, words]) => {
    const { S } = window.__mod.S;
    const lorem = 'le chat dort près du feu où l’été rêve encore et déjà la nuit tombe sur Élise'.split(' ');
    S.CUR_TYPE = 'livre';
    S.EXP_TP = { subtitle: 'Sous-titre', copyright: '© 2026' };
    S.EXP_BIBLE = { fiche: false, univers: false, perso: false, notes: false };
    S.beats = Array.from({ length: n }, (_, i) => {
      const w = Array.from({ length: words }, (_, k) => lorem[(i + k) % lorem.length]);
      const paras = [];
      for (let k = 0; k < w.length; k += 50) paras.push('<p>' + w.slice(k, k + 50).join(' ').replace(/^(\S+)/, '<b>$1</b>') + '.</p>');
      return { id: 'c' + i, p: 'Partie ' + (1 + Math.floor(i / 100)), t: 'Chapitre ' + i, full: paras.join('') };
    });
  }, [n, words]);
  const out = {};
  const jobs = {
    floor: async () => { const { S } = window.__mod.S; return new TextEncoder().encode(JSON.stringify({ title: 'T', cards: S.beats }, null, 2)).length; },
    docx: async () => { await window.__mod.f.exportDOCX('Le livre', 'Auteur', 'card'); window.__docx = window.__blobs.pop(); return window.__docx.size; },
    odt: async () => { await window.__mod.f.exportODT('Le livre', 'Auteur', 'card'); window.__odt = window.__blobs.pop(); return window.__odt.size; },
    epub: async () => { await window.__mod.f.exportEPUB('Le livre', 'Auteur', 'card'); return window.__blobs.pop().size; },
    'import docx': async () => {
      const { f } = window.__mod;
      const paras = await f.readDocParas(new File([window.__docx], 'livre.docx'));
      return f.buildFromDoc(paras, { mode: 'level', level: 1 }).length;
    },
    'import odt': async () => {
      const { f } = window.__mod;
      const paras = await f.readDocParas(new File([window.__odt], 'livre.odt'));
      return f.buildFromDoc(paras, { mode: 'level', level: 1 }).length;
    },
  };
  for (const [name, fn] of Object.entries(jobs)) {
    const runs = [];
    for (let k = 0; k < 3; k++) {
      await page.evaluate(() => { gc(); gc(); });
      const c0 = await committed();
      const r = await page.evaluate(async (src) => {
        const fn = new Function('return (' + src + ')')();
        let longest = 0;
        let last = performance.now();
        let on = true;
        const tick = () => { const now = performance.now(); longest = Math.max(longest, now - last); last = now; if (on) setTimeout(tick, 0); };
        setTimeout(tick, 0);
        const h0 = performance.memory.usedJSHeapSize;
        const t0 = performance.now();
        const size = await fn();
        const ms = performance.now() - t0;
        const heap = performance.memory.usedJSHeapSize - h0;
        on = false;
        longest = Math.max(longest, performance.now() - last);
        return { ms, size, heap, longest };
      }, fn.toString());
      r.committed = (await committed()) - c0;
      runs.push(r);
    }
    runs.sort((a, b) => a.ms - b.ms);
    out[name] = runs[1];
    out[name].peak = Math.max(...runs.map((r) => Math.max(r.heap, r.committed)));
  }
  return out;
}

const mb = (b) => (b / 1048576).toFixed(1) + ' MB';
for (const [n, words] of [[CARDS, WORDS], [200, WORDS]]) {
  const r = await run(n, words);
  console.log(`\n${n} cards, ${(n * words).toLocaleString('en')} words (median of 3)`);
  console.log(`floor (JSON export)  ${r.floor.ms.toFixed(0).padStart(6)} ms  ${mb(r.floor.size)}  longest task ${r.floor.longest.toFixed(0)} ms`);
  for (const k of ['docx', 'odt', 'epub', 'import docx', 'import odt']) {
    const x = r[k];
    const target = k === 'docx' ? ' (target ≤ 1500 ms)' : k === 'epub' ? ' (target ≤ 1000 ms)' : '';
    const out = k.startsWith('import') ? `${x.size} cards` : `file ${mb(x.size)}`;
    console.log(`${k.padEnd(20)} ${x.ms.toFixed(0).padStart(6)} ms  ×${(x.ms / r.floor.ms).toFixed(1)} of the floor  ${out}  longest task ${x.longest.toFixed(0)} ms (×${(x.longest / r.floor.longest).toFixed(1)})  heap after ${mb(x.heap)}  peak ≈ ${mb(x.peak)}${target}`);
  }
}
await browser.close();
