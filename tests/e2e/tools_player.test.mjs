// The tools dock in the real host: the focus timer runs, and a dropped WAV file plays
// through the web engine's media stack with both visualizers drawing. The host may
// have no sound card: ALSA's null device takes the sound (an .asoundrc in the test's
// home). The engine plays only after a gesture, so the play button gets a real click.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtempSync, rmSync, readFileSync, writeFileSync } from 'node:fs';
import { promisify } from 'node:util';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startHost } from './lib/host.mjs';
import { eventually as waitFor } from './lib/wait.mjs';
import { reloadPage } from './lib/page.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const TONE = readFileSync(resolve(here, '../fixtures/audio/tone-left.wav')).toString('base64');
const run = promisify(execFile);

const eventually = (fn, ms) => waitFor(fn, ms, 150);

// A fingerprint of a canvas: its number of colours and a running sum of its pixels.
const frame = (id) => `(() => {
  const cv = document.getElementById(${JSON.stringify(id)});
  const d = cv.getContext('2d').getImageData(0, 0, cv.width, cv.height).data;
  const c = new Set(); let s = 0;
  for (let i = 0; i < d.length; i += 4) { c.add((d[i] << 16) | (d[i + 1] << 8) | d[i + 2]); s = (s * 31 + d[i] + d[i + 1] * 7 + d[i + 2] * 13) % 1e9; }
  return { colours: c.size, sum: s };
})()`;

test('the dock in the host: the timer counts down, a dropped tone plays, the visualizers move', async (t) => {
  const home = mkdtempSync(join(tmpdir(), 'vellora-tools-'));
  let host = null;
  t.after(async () => {
    if (host) { host.kill(); await host.exitCode(); }
    rmSync(home, { recursive: true, force: true });
  });
  writeFileSync(join(home, '.asoundrc'), 'pcm.!default { type null }\nctl.!default { type hw card 0 }\n');
  host = await startHost({ home });
  // French texts, and the folder welcome marked as seen (it would cover the page).
  await reloadPage(host, `localStorage.setItem('zemq:lang', 'fr'); localStorage.setItem('zemq:dsWelcomed', '1')`);
  assert.ok(await eventually(() => host.evaluate(`document.documentElement.lang === 'fr'`)), 'French after reload');
  assert.ok(await eventually(() => host.evaluate(`!!document.querySelector('#list .card')`)), 'the page is up');
  assert.equal(await host.evaluate(`document.body.classList.contains('noplayer')`), true, 'the dock starts closed');
  // The sign-in screen covers the page at every start without a session, and the real
  // click below would land on it: leave it as "→ Entrer en local" does.
  await host.evaluate(`(document.getElementById('splash').classList.add('hide'), true)`);

  await host.evaluate(`document.getElementById('outilsBtn').click()`);
  assert.equal(await host.evaluate(`getComputedStyle(document.getElementById('toolsPane')).display !== 'none'`), true);
  await host.evaluate(`document.getElementById('pomoStart').click()`);
  // Two ticks at least (a busy machine may read it a tick or two later); the pill shows the same time.
  const shown = await eventually(() => host.evaluate(`(() => {
    const t = document.getElementById('focusTime').textContent;
    return /^19:5[0-8]$/.test(t) && [t, document.getElementById('pomoPill').textContent];
  })()`));
  assert.ok(shown, 'two ticks');
  assert.equal(shown[1], '🍅 ' + shown[0]);
  await host.evaluate(`document.querySelector('[data-dock="reset"]').click()`);

  // A drop on the dock, as the writer's file manager would make it.
  await host.evaluate(`(() => {
    const bin = atob(${JSON.stringify(TONE)});
    const bytes = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    const dt = new DataTransfer();
    dt.items.add(new File([bytes], 'la 440.wav', { type: 'audio/wav' }));
    document.getElementById('toolsPane').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    document.querySelector('.tpb[data-t="player"]').click();
    document.getElementById('apRepBtn').click();
    return 1;
  })()`);
  assert.equal(await host.evaluate(`document.getElementById('apTitle').textContent`), '1. la 440');
  assert.ok(await eventually(() => host.evaluate(`document.getElementById('apRate').textContent === '00:02 · 44 kHz · stereo'`)), 'metadata read');
  // Script-made drops carry no gesture, so the engine refused to start: the track
  // is shown all the same, and the writer's press on ▶ starts it.
  assert.equal(await host.evaluate(`document.getElementById('audio').paused`), true);
  const rect = await host.evaluate(`(() => { const r = document.getElementById('apPlayBtn').getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; })()`);
  const win = await host.windowInfo();
  const env = { ...process.env, DISPLAY: host.display };
  await run('xdotool', ['mousemove', '--sync', String(Math.round(win.x + rect.x)), String(Math.round(win.y + rect.y))], { env });
  await run('xdotool', ['click', '1'], { env });
  // On repeat the two-second tone starts again, briefly paused in between: read both at once.
  assert.ok(await eventually(() => host.evaluate(`(() => {
    const a = document.getElementById('audio');
    return !a.paused && a.currentTime > 0.3 && document.getElementById('apPlayBtn').textContent === '⏸';
  })()`)), 'the tone plays and the button offers pause');

  // The mini visualizer draws from the analyser; the big one opens and moves.
  assert.ok(await eventually(async () => (await host.evaluate(frame('apViz'))).colours > 1), 'mini visualizer drawn');
  await host.evaluate(`document.getElementById('apBigBtn').click()`);
  assert.ok(await eventually(async () => (await host.evaluate(frame('apBigCv'))).colours > 3), 'big visualizer drawn');
  const a = await host.evaluate(frame('apBigCv'));
  assert.ok(await eventually(async () => (await host.evaluate(frame('apBigCv'))).sum !== a.sum), 'big visualizer moves');
  await host.screenshot(join(home, 'player.png')).catch(() => {});
});
