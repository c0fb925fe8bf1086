// Benchmark of the planning views in Chromium, on piles of 200 and 2,000 cards of 250
// words each (50,000 and 500,000 words):
//   - one search keystroke (the search run at the end of the debounce), for a rare
//     word, a word in about a tenth of the cards and a word in every card;
//   - the statistics strip after one keystroke in the editor (the typed card changed);
//   - the montage boxes after one keystroke (the in-place refresh) and a full redraw
//     of the track at the current scale.
// Each figure is the median of the runs, printed beside a floor measured in the same
// run on the same pile: a bare lower-case substring scan of the plain texts (search),
// one word count of the typed card (strip), and writing as many empty positioned
// boxes into the track as the montage draws (montage); the ratio is figure / floor.
//
//   node bench/planning/bench.mjs [runs]      (default 15; needs dist/index.html)
//
// Not run by CI.
import { chromium } from '@playwright/test';
import { readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { moduleScript } from '../../tests/page/lib/modules.js';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const RUNS = Number(process.argv[2] || 15);
const URL = 'http://bench.invalid/';

const html = readFileSync(resolve(root, 'dist/index.html'), 'utf8').replace(/<script type="module">[\s\S]*?<\/script>/, '');
const js = await moduleScript({
  planning: ['page/planning/montage.js', 'page/planning/stats.js', 'page/planning/search.js'],
  core: 'page/core/index.js',
  state: 'page/core/state.js',
});

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run'],
});
const page = await browser.newPage({ viewport: { width: 1280, height: 820 } });
await page.route(URL, (r) => r.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: html }));
await page.goto(URL);
await page.addScriptTag({ content: js });

async function measure(n, runs) {
  return page.evaluate(([n, runs]) => {
    const { planning: P, core: C, state: { S } } = window.__mod;
    let seed = 7;
    // The low bits of this generator repeat quickly: words come from its high bits.
    const rnd = (k) => { seed = (seed * 1103515245 + 12345) & 0x7fffffff; return (seed >>> 12) % k; };
    const lex = ('le la les un une des et nuit jour mer vent ciel terre feu marche regarde tombe dort parle '
      + 'écrit lit rêve porte fenêtre rue ville forêt rivière lampe couloir escalier voiture').split(' ');
    S.beats = Array.from({ length: n }, (_, i) => {
      const w = [];
      for (let k = 0; k < 250; k++) w.push(k === 125 && i % 10 === 3 ? 'dixième' : k === 60 && i === n - 5 ? 'zéphyr' : lex[rnd(lex.length)]);
      const full = '<p>' + w.slice(0, 125).join(' ') + '</p><p>' + w.slice(125).join(' ') + '</p>';
      return C.normCard({ id: 'c' + i, p: 'S' + Math.floor(i / 50), t: 'Scène ' + i, x: 'résumé ' + i, full, s: i % 3 ? '[ÉCRIT]' : '[ESQUISSÉ]' });
    });
    S.CUR_TYPE = 'scenario';
    S.PROJ_FILE = 'bench.js';
    S.sel = 7;
    S.montageOpen = true;
    S.montageOrder = S.beats.map((_, i) => i);
    C.editor();
    P.renderMontage(true);
    P.renderStatStrip();
    P._runSearch('zz'); // fills the text cache, as the first strip of a load does
    // The clock is coarse (0.1 ms) here: a sample repeats its case until 5 ms have passed.
    const med = (f) => {
      const t = [];
      for (let r = 0, i = 0; r < runs; r++) {
        const t0 = performance.now();
        let k = 0;
        do { f(i++); k++; } while (performance.now() - t0 < 5);
        t.push((performance.now() - t0) / k);
      }
      t.sort((a, b) => a - b);
      return t[t.length >> 1];
    };
    const box = document.getElementById('searchResults');
    const search = (q) => {
      const ms = med(() => { P._runSearch(q); void box.offsetHeight; });
      if (!box.querySelector('.sr-item')) throw new Error('no card holds ' + q);
      return ms;
    };
    const plains = S.beats.map((c) => (c.x + ' ' + C.toText(c.full)).toLowerCase());
    const scanFloor = (q) => med(() => { let k = 0; for (const s of plains) if (s.includes(q)) k++; return k; });
    const typed = S.beats[S.sel];
    const key = (r) => { typed.full = typed.full.replace('</p>', (r % 2 ? ' a' : ' b') + '</p>'); };
    const strip = med((r) => { key(r); P.renderStatStrip(); });
    const stripFloor = med((r) => { key(r); C.nwords(typed.full); });
    const live = med((r) => { key(r); typed.t = 'Scène ' + r; P._mtLiveSync(); });
    const track = document.getElementById('mtTrack');
    const redraw = med(() => { P.renderMontage(false); void track.offsetWidth; });
    // Past a few hundred boxes only those near the view are drawn: the floor writes as many.
    const drawn = track.querySelectorAll('.mt-card').length;
    const boxFloor = med(() => {
      let h = '';
      for (let k = 0; k < drawn; k++) h += '<div style="position:absolute;left:' + k * 30 + 'px;top:66px;width:28px;height:68px"></div>';
      track.innerHTML = h;
      void track.offsetWidth;
    });
    P.renderMontage(false);
    const hits = (q) => P.searchPile(q).length;
    return {
      words: S.beats.reduce((a, c) => a + C.nwords(c.full), 0),
      hits: ['zéphyr', 'dixième', 'nuit'].map((q) => q + ' ' + hits(q)).join(', '),
      rows: [
        ['search, rare word ("zéphyr")', search('zéphyr'), scanFloor('zéphyr')],
        ['search, a tenth of the cards ("dixième")', search('dixième'), scanFloor('dixième')],
        ['search, every card ("nuit")', search('nuit'), scanFloor('nuit')],
        ['strip after one keystroke', strip, stripFloor],
        ['montage boxes after one keystroke', live, stripFloor],
        ['montage redraw at the current scale (' + drawn + ' boxes drawn)', redraw, boxFloor],
      ],
    };
  }, [n, runs]);
}

for (const n of [200, 2000]) {
  const r = await measure(n, RUNS);
  console.log(`\n${n} cards, ${r.words.toLocaleString('en-US')} words (median of ${RUNS} runs; cards found: ${r.hits})`);
  for (const [label, ms, floor] of r.rows)
    console.log(`  ${label.padEnd(56)} ${ms.toFixed(2).padStart(8)} ms   floor ${floor.toFixed(2).padStart(7)} ms   × ${(ms / Math.max(floor, 0.01)).toFixed(1)}`);
}
await browser.close();
