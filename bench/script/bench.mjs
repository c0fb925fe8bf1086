// Write-back of a script card on each key press, in Chromium: a card of N blocks
// (default 600, some 6,000 words) with one block edited per press. Floor: reading the
// editing area's markup, which any write-back pays. Printed: the stored form as the
// editor builds it (sanitised block by block, unchanged blocks remembered) and the
// whole area sanitised at every press, each as a ratio to the floor.
// Usage: node bench/script/bench.mjs [blocks] [presses]; not run by CI.
import { chromium } from '@playwright/test';
import { moduleScript } from '../../tests/page/lib/modules.js';

const BLOCKS = Number(process.argv[2] || 600);
const PRESSES = Number(process.argv[3] || 200);

const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu'] });
const page = await browser.newPage();
await page.setContent('<!DOCTYPE html><div id="e_scriptbar"></div><div id="e_full" contenteditable="true"></div>');
await page.addScriptTag({ content: await moduleScript({ S: 'page/core/state.js', f: 'page/formats/script.js', t: 'page/core/text.js' }) });
const r = await page.evaluate(([n, presses]) => {
  const { S } = window.__mod.S, { f, t } = window.__mod;
  S.CUR_TYPE = 'scenario';
  S.RO = true; // the card is written back, the stores are left alone
  const ed = document.getElementById('e_full');
  ed.innerHTML = Array.from({ length: n }, (_, i) => `<div class="el-${i % 2 ? 'dialog' : 'character'}">Réplique ${i} : des mots qui <b>disent</b> des choses.</div>`).join('');
  S.beats = [{ id: 'c_1', p: 'I', t: 'x', full: '' }];
  S.sel = 0;
  const time = (fn) => {
    const t0 = performance.now();
    for (let i = 0; i < presses; i++) {
      ed.children[(i * 7) % n].firstChild.appendData('x');
      fn();
    }
    return (performance.now() - t0) / presses;
  };
  let sink = 0;
  const floor = time(() => { sink += ed.innerHTML.length; });
  f.saveScript(); // first press of an opened card: every block is new
  const blocks = time(() => { f.saveScript(); sink += S.beats[0].full.length; });
  const whole = time(() => { sink += t._sanitizeHTML(ed.innerHTML).length; });
  f.saveScript();
  return { floor, blocks, whole, same: S.beats[0].full === t._sanitizeHTML(ed.innerHTML), sink };
}, [BLOCKS, PRESSES]);
await browser.close();
const ms = (v) => v.toFixed(3) + ' ms';
console.log(`script card of ${BLOCKS} blocks, ${PRESSES} presses`);
console.log(`floor (read the area)      ${ms(r.floor)}`);
console.log(`stored form, block by block ${ms(r.blocks)}  ×${(r.blocks / r.floor).toFixed(1)} of the floor (saveScript, no list or count on this page)`);
console.log(`whole area sanitised        ${ms(r.whole)}  ×${(r.whole / r.floor).toFixed(1)} of the floor`);
console.log(`same stored form: ${r.same}`);
