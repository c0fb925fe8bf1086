// The audio player with two small WAV tones (tests/fixtures/audio): playlist order,
// seek, volume and balance measured on the page's own audio graph, the visualizers.
import { test, expect, skipWelcome, pauseClock } from '../lib/fixtures.js';
import { openWithModules } from '../lib/modules.js';
import { readFileSync } from 'node:fs';
import { resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const LEFT = readFileSync(resolve(here, '../../fixtures/audio/tone-left.wav'));
const RIGHT = readFileSync(resolve(here, '../../fixtures/audio/tone-right.wav'));
const wav = (name, buffer) => ({ name, mimeType: 'audio/wav', buffer });

test.use({
  locale: 'fr-FR',
  launchOptions: {
    executablePath: resolve(here, '../lib/browser.sh'),
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--autoplay-policy=no-user-gesture-required'],
  },
});

// Keeps a hand on the page's audio context and its stereo panner, so the test can
// listen to what leaves the panner; the page itself is unchanged.
async function boot(page, pageUrl) {
  await skipWelcome({ page });
  await page.addInitScript(() => {
    const Orig = window.AudioContext;
    window.AudioContext = class extends Orig {
      createStereoPanner() {
        const p = super.createStereoPanner();
        window.__ctx = this;
        window.__pan = p;
        return p;
      }
    };
  });
  await page.goto(pageUrl);
  await expect(page.locator('#list .card')).toHaveCount(1);
}

// RMS of the left and right channels after the panner, over the analysers' window (~50 ms),
// read once the audio clock has gone past a whole window since the call.
const levels = async (page) => {
  const from = await page.evaluate(() => {
    const ctx = window.__ctx;
    if (!window.__meters) {
      const sp = ctx.createChannelSplitter(2);
      window.__pan.connect(sp);
      window.__meters = [0, 1].map((ch) => { const a = ctx.createAnalyser(); a.fftSize = 2048; sp.connect(a, ch); return a; });
    }
    return ctx.currentTime + 2 * window.__meters[0].fftSize / ctx.sampleRate;
  });
  await expect.poll(() => page.evaluate(() => window.__ctx.currentTime)).toBeGreaterThan(from);
  return page.evaluate(() => window.__meters.map((a) => {
    const buf = new Float32Array(a.fftSize);
    a.getFloatTimeDomainData(buf);
    return Math.sqrt(buf.reduce((s, x) => s + x * x, 0) / buf.length);
  }));
};

const title = (page) => page.locator('#apTitle');
const playing = (page) => page.evaluate(() => !document.getElementById('audio').paused);
// Near the end of the current track, so that it ends a moment later.
const nearEnd = (page) => page.locator('#apSeekBar').fill('985');

// Titles shown, in order, from now on (the same title again when a track restarts).
const watchTitles = (page) => page.evaluate(() => {
  window.__titles = [];
  if (window.__watching) return;
  window.__watching = true;
  new MutationObserver(() => window.__titles.push(document.getElementById('apTitle').textContent))
    .observe(document.getElementById('apTitle'), { childList: true, characterData: true, subtree: true });
});
const titles = (page) => page.evaluate(() => window.__titles);
// Opens the player with repeat on, so that a track plays on while the test looks.
async function holdOpen(page) {
  await page.click('#outilsBtn');
  await page.click('.tpb[data-t="player"]');
  await page.click('#apRepBtn');
  await expect(page.locator('#apRepBtn')).toHaveClass(/\bon\b/);
}

test('three tracks play in order, wrap round, repeat, and step back from the first to the last', async ({ page, pageUrl, pageErrors }) => {
  test.slow(); // real playback
  await boot(page, pageUrl);
  // Adding to an empty player opens the dock and plays the first track.
  await page.setInputFiles('#apFiles', [wav('a.b.wav', LEFT)]);
  await expect(page.locator('body')).not.toHaveClass(/noplayer/);
  await page.click('#outilsBtn');
  await holdOpen(page);
  await page.setInputFiles('#apFiles', [wav('gauche.wav', LEFT), wav('droite', RIGHT)]);
  await expect(page.locator('#apMsg')).toHaveText('3 titres');
  await expect(title(page)).toHaveText('1. a.b');
  await expect(page.locator('#apCount')).toHaveText('3');
  expect(await page.locator('#apList .ap-row').allTextContents()).toEqual(['1▶ a.b', '2gauche', '3droite']);
  await expect(page.locator('#apPlayBtn')).toHaveText('⏸');
  await expect(page.locator('#apRate')).toHaveText('00:02 · 44 kHz · stereo', { timeout: 20000 });
  await expect(page.locator('#apMarquee')).not.toHaveClass(/paused/);

  // Repeat on: the track restarts and nothing else plays.
  await watchTitles(page);
  await nearEnd(page);
  await expect.poll(() => titles(page), { timeout: 10000 }).toEqual(['1. a.b']);
  expect(await playing(page)).toBe(true);

  // Repeat off: each end starts the next track, the last one the first.
  await page.click('#apRepBtn');
  await watchTitles(page);
  await expect.poll(async () => (await titles(page)).slice(0, 3), { timeout: 20000 }).toEqual(['2. gauche', '3. droite', '1. a.b']);

  // Under repeat, ⏭ still moves on; ⏮ on the first track plays the last.
  await page.click('#apRepBtn');
  await page.click('#apList .ap-row >> nth=0');
  await expect(title(page)).toHaveText('1. a.b');
  await page.click('#tp_player [title="Suivant"]');
  await expect(title(page)).toHaveText('2. gauche');
  await page.click('#apList .ap-row >> nth=0');
  await expect(title(page)).toHaveText('1. a.b');
  await page.click('#tp_player [title="Précédent"]');
  await expect(title(page)).toHaveText('3. droite');
  await expect(page.locator('#apList .ap-row.cur')).toHaveText('3▶ droite');

  // Stop: a pause at position 0.
  await page.click('#tp_player [title="Stop"]');
  await expect(page.locator('#apPlayBtn')).toHaveText('▶');
  expect(await page.evaluate(() => [document.getElementById('audio').paused, document.getElementById('audio').currentTime])).toEqual([true, 0]);
  await expect(page.locator('#apMarquee')).toHaveClass(/paused/);
  await page.click('#apPlayBtn');
  await expect.poll(() => playing(page)).toBe(true);
  expect(pageErrors).toEqual([]);
});

test('seek, volume and balance as heard after the panner; the volume survives a reload', async ({ page, pageUrl }) => {
  test.slow(); // real playback
  await boot(page, pageUrl);
  // Nothing loaded: moving the seek slider changes nothing.
  await page.click('#outilsBtn');
  await page.click('.tpb[data-t="player"]');
  await page.locator('#apSeekBar').fill('500');
  expect(await page.evaluate(() => document.getElementById('audio').currentTime)).toBe(0);

  await page.click('#apRepBtn'); // keep the tone going while measuring
  await page.setInputFiles('#apFiles', [wav('gauche.wav', LEFT)]);
  await expect(page.locator('#apRate')).toHaveText('00:02 · 44 kHz · stereo', { timeout: 20000 });
  await page.locator('#apSeekBar').fill('500');
  const pos = await page.evaluate(() => document.getElementById('audio').currentTime);
  expect(pos).toBeGreaterThanOrEqual(0.95);
  expect(pos).toBeLessThan(1.6);

  // The tone reaches the panner a moment after the seek; on a busy machine, later.
  let l0 = 0, r0 = 0;
  await expect.poll(async () => { [l0, r0] = await levels(page); return l0; }).toBeGreaterThan(0.05);
  expect(r0).toBeLessThan(l0 / 20);

  await page.locator('#apBalBar').fill('1');
  await expect.poll(async () => { const [l, r] = await levels(page); return l < r / 20 && r > 0.03; }).toBe(true);
  await page.locator('#apBalBar').fill('0');
  await expect.poll(async () => (await levels(page))[1] < l0 / 20).toBe(true);

  await page.locator('#apVolBar').fill('0.2');
  await expect.poll(async () => { const [l] = await levels(page); return l / l0; }).toBeLessThan(0.3);
  expect(await page.evaluate(() => localStorage.getItem('apvol'))).toBe('0.2');

  await page.reload();
  await expect(page.locator('#apVolBar')).toHaveValue('0.2');
  await expect(page.locator('#apBalBar')).toHaveValue('0');
  expect(await page.evaluate(() => document.getElementById('audio').volume)).toBeCloseTo(0.2);
  await expect(page.locator('#apCount')).toHaveText('0');
});

test('drops: only audio files join, the message counts them; none leaves the list as it was', async ({ page, pageUrl }) => {
  test.slow(); // real playback
  await boot(page, pageUrl);
  const drop = (files) => page.evaluate((fs) => {
    const dt = new DataTransfer();
    for (const [name, type, bytes] of fs) dt.items.add(new File([new Uint8Array(bytes)], name, type ? { type } : {}));
    document.getElementById('toolsPane').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
  }, files);
  const bytes = [...LEFT];
  await drop([['notes.txt', 'text/plain', [1, 2]]]);
  await expect(page.locator('#apMsg')).toHaveText('fichiers audio uniquement');
  await expect(page.locator('#apCount')).toHaveText('0');
  await expect(page.locator('body')).toHaveClass(/noplayer/);
  await holdOpen(page);
  await page.click('#outilsBtn');
  await drop([['un.WAV', '', bytes], ['notes.txt', 'text/plain', [1]], ['deux', 'audio/wav', bytes]]);
  await expect(page.locator('#apMsg')).toHaveText('2 ajoutés');
  await expect(page.locator('body')).not.toHaveClass(/noplayer/);
  await expect(title(page)).toHaveText('1. un');
  await drop([['trois.mp3', '', bytes]]);
  await expect(page.locator('#apMsg')).toHaveText('1 ajouté');
  expect(await page.locator('#apList .ap-row .nm').allTextContents()).toEqual(['▶ un', 'deux', 'trois']);
  // The message goes after 2600 ms.
  await expect(page.locator('#apMsg')).toHaveText('', { timeout: 6000 });
});

// Counts the distinct colours of a canvas and fingerprints it.
const frame = (page, id) => page.evaluate((cid) => {
  const cv = document.getElementById(cid);
  const d = cv.getContext('2d').getImageData(0, 0, cv.width, cv.height).data;
  const colours = new Set();
  let sum = 0;
  for (let i = 0; i < d.length; i += 4) { colours.add((d[i] << 16) | (d[i + 1] << 8) | d[i + 2]); sum = (sum * 31 + d[i] + d[i + 1] * 7 + d[i + 2] * 13) % 1e9; }
  return { w: cv.width, h: cv.height, colours: colours.size, sum };
}, id);

test('the big visualizer moves before any playback; both draw changing frames while music plays', async ({ page, pageUrl }) => {
  test.slow(); // real playback
  // The page's clock runs at its own pace until the check of the closed visualizer.
  await page.clock.install();
  await boot(page, pageUrl);
  await page.click('#outilsBtn');
  await page.click('.tpb[data-t="player"]');
  await page.click('#apBigBtn');
  await expect(page.locator('#apBig')).toHaveClass(/show/);
  await expect(page.locator('#apBigBtn')).toHaveClass(/\bon\b/);
  // Opening it built the audio graph; the idle motion draws on a sized canvas.
  await expect.poll(() => page.evaluate(() => !!window.__pan)).toBe(true);
  await expect.poll(async () => (await frame(page, 'apBigCv')).colours).toBeGreaterThan(3);
  const idle = await frame(page, 'apBigCv');
  expect(idle.h).toBe(230);
  await expect.poll(async () => (await frame(page, 'apBigCv')).sum).not.toBe(idle.sum);

  await page.setInputFiles('#apFiles', [wav('droite.wav', RIGHT)]);
  await page.click('#apRepBtn');
  await expect.poll(() => playing(page)).toBe(true);
  await expect.poll(async () => (await frame(page, 'apViz')).colours).toBeGreaterThan(3);
  const a = await frame(page, 'apViz');
  expect([a.w, a.h]).toEqual([84, 40]);
  await page.locator('#apSeekBar').fill('200');
  await expect.poll(async () => (await frame(page, 'apViz')).sum).not.toBe(a.sum);
  const b1 = await frame(page, 'apBigCv');
  await expect.poll(async () => (await frame(page, 'apBigCv')).sum).not.toBe(b1.sum);

  // Closed, its loop stops: the picture no longer changes.
  await page.click('#apBigBtn');
  await expect(page.locator('#apBig')).not.toHaveClass(/show/);
  // Its frames come on the page's clock, held here: a frame asked for before the close
  // is run first, then as many as the loop would draw in 300 ms.
  await pauseClock(page);
  await page.clock.runFor(200);
  const c1 = await frame(page, 'apBigCv');
  await page.clock.runFor(300);
  expect((await frame(page, 'apBigCv')).sum).toBe(c1.sum);
  await page.clock.resume();
});

test('a slow file read never leaves another track playing than the one shown', async ({ page, pageUrl }) => {
  await openWithModules(page, pageUrl, { S: 'page/core/state.js', tools: 'page/tools/player.js' });
  const got = await page.evaluate(async (bytes) => {
    const { S } = window.__mod.S;
    const tools = window.__mod.tools;
    const file = new File([new Uint8Array(bytes)], 'x.wav', { type: 'audio/wav' });
    const fast = URL.createObjectURL(file);
    // A folder track whose file is read only once the other track is playing.
    let read;
    const slow = { getFile: () => new Promise((r) => { read = () => r(file); }) };
    S.pl = [{ name: 'lent', handle: slow }, { name: 'vite', url: fast }];
    const first = tools.apPlayIndex(0);
    await tools.apPlayIndex(1);
    read();
    await first;
    const au = document.getElementById('audio');
    return {
      src: au.src === fast, title: document.getElementById('apTitle').textContent,
      cur: [...document.querySelectorAll('#apList .ap-row.cur')].map((r) => r.textContent),
      slowUrlKept: typeof S.pl[0].url === 'string',
    };
  }, [...LEFT]);
  expect(got).toEqual({ src: true, title: '2. vite', cur: ['2▶ vite'], slowUrlKept: true });
});
