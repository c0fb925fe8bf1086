// The tools dock (opening, tabs, drop target) and the focus timer, on a fake clock.
import { test, expect, skipWelcome } from '../lib/fixtures.js';

test.use({ locale: 'fr-FR' });

async function boot(page, pageUrl, { paused = false } = {}) {
  await skipWelcome({ page });
  // Any blocking box would stop the page's own timers: record one if it ever shows.
  await page.addInitScript(() => {
    window.__alerts = [];
    window.alert = (m) => { window.__alerts.push(String(m)); };
  });
  await page.clock.install();
  await page.goto(pageUrl);
  await expect(page.locator('#list .card')).toHaveCount(1);
  // From here the clock moves only when the test says so. Animation frames stop
  // with it, so the timer tests press their buttons by a plain click event.
  if (paused) await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
}
const press = (page, sel) => page.locator(sel).dispatchEvent('click');

const timer = (page) => page.evaluate(() => ({
  time: document.getElementById('focusTime').textContent,
  len: document.getElementById('focusLen').textContent,
  state: document.getElementById('pomoState').textContent,
  start: document.getElementById('pomoStart').textContent,
  count: document.getElementById('pomoCount').textContent,
  ring: document.getElementById('frFg').getAttribute('stroke-dashoffset'),
  pill: getComputedStyle(document.getElementById('pomoPill')).display === 'none' ? null : document.getElementById('pomoPill').textContent,
  presets: [...document.querySelectorAll('.fpb.on')].map((b) => b.dataset.m),
}));

test('the dock opens and closes from the header, one pane at a time, closed at start', async ({ page, pageUrl, pageErrors }) => {
  await boot(page, pageUrl);
  const body = page.locator('body');
  await expect(body).toHaveClass(/noplayer/);
  await expect(page.locator('#toolsPane')).toBeHidden();
  await page.click('#outilsBtn');
  await expect(page.locator('#toolsPane')).toBeVisible();
  await expect(page.locator('#outilsBtn')).toHaveClass(/\bon\b/);
  // First opening: the timer, ready at 20:00 with the 20 preset marked.
  await expect(page.locator('#tp_focus')).toBeVisible();
  expect(await timer(page)).toMatchObject({ time: '20:00', len: '20 MIN', state: 'prêt', start: '▶ Démarrer', presets: ['20'], ring: '0.0', pill: null });

  const panes = ['focus', 'player', 'sources', 'refs', 'notes'];
  for (const t of panes) {
    await page.click(`.tpb[data-t="${t}"]`);
    const shown = await page.evaluate((names) => names.filter((n) => document.getElementById('tp_' + n).offsetParent !== null), panes);
    expect(shown).toEqual([t]);
    await expect(page.locator('.tpb.on')).toHaveAttribute('data-t', t);
  }
  await page.click('#toolsPane [title="Fermer"]');
  await expect(page.locator('#toolsPane')).toBeHidden();
  await expect(page.locator('#outilsBtn')).not.toHaveClass(/\bon\b/);
  await page.click('#outilsBtn');
  await page.click('#outilsBtn');
  await expect(body).toHaveClass(/noplayer/);
  expect(pageErrors).toEqual([]);
});

test('the notes and images panes redraw when shown; full-frame editing and the audit hide the dock', async ({ page, pageUrl }) => {
  await boot(page, pageUrl);
  await page.click('#outilsBtn');
  await page.click('.tpb[data-t="notes"]');
  // The notes pane is the core's project notes: adding one shows at once.
  await page.getByRole('button', { name: '＋ Note de projet' }).click();
  await expect(page.locator('#noteCount')).toHaveText('1 notes de projet');

  // The images pane redraws each time it is shown, the current tab again included.
  await page.click('.tpb[data-t="refs"]');
  await page.evaluate(() => { document.getElementById('tp_refs').textContent = 'stale'; });
  await page.click('.tpb[data-t="refs"]');
  await expect(page.locator('#tp_refs')).not.toHaveText('stale');

  for (const cls of ['edzen', 'audit-on']) {
    await page.evaluate((c) => document.body.classList.add(c), cls);
    await expect(page.locator('#toolsPane')).toBeHidden();
    await page.evaluate((c) => document.body.classList.remove(c), cls);
    await expect(page.locator('#toolsPane')).toBeVisible();
  }
});

test('a 20-minute countdown shows 00:00 for one second, then ends with an in-page notice', async ({ page, pageUrl }) => {
  test.slow(); // 1201 ticks of the page's own interval
  await boot(page, pageUrl, { paused: true });
  await press(page, '#outilsBtn');
  await press(page, '#pomoStart');
  expect(await timer(page)).toMatchObject({ time: '20:00', state: 'en cours', start: '⏸ Pause', pill: '🍅 20:00' });
  await page.clock.runFor(1000);
  // One second of 1200 gone: 540 × 1/1200 = 0.45.
  expect(await timer(page)).toMatchObject({ time: '19:59', ring: '0.5', pill: '🍅 19:59' });
  // The pill runs on while the dock is closed; a click opens the dock on the timer.
  await press(page, '.tpb[data-t="sources"]');
  await press(page, '#outilsBtn');
  await page.clock.runFor(599_000);
  expect(await timer(page)).toMatchObject({ time: '10:00', ring: '270.0', pill: '🍅 10:00' });
  await press(page, '#pomoPill');
  await expect(page.locator('#tp_focus')).toBeVisible();

  await page.clock.runFor(600_000);
  expect(await timer(page)).toMatchObject({ time: '00:00', ring: '540.0', state: 'en cours', count: '0' });
  await expect(page.locator('#pomoNotice')).toBeHidden();
  await page.clock.runFor(1000);
  await expect(page.locator('#pomoNotice')).toBeVisible();
  await expect(page.locator('#pomoNotice')).toContainText('⏰ Séance Focus terminée. Bien joué.');
  expect(await timer(page)).toMatchObject({ time: '20:00', ring: '0.0', state: 'prêt', start: '▶ Démarrer', count: '1', pill: null });

  // The notice blocks nothing: the page's timers keep firing while it shows, and
  // the interval is gone (no further tick changes the time).
  await page.evaluate(() => { window.__fired = false; setTimeout(() => { window.__fired = true; }, 5000); });
  await page.clock.runFor(5000);
  expect(await page.evaluate(() => window.__fired)).toBe(true);
  expect(await timer(page)).toMatchObject({ time: '20:00', count: '1' });
  expect(await page.evaluate(() => window.__alerts)).toEqual([]);
  await press(page, '#pomoNotice button');
  await expect(page.locator('#pomoNotice')).toBeHidden();
});

test('start, pause, resume and reset read as the timer states say', async ({ page, pageUrl }) => {
  await boot(page, pageUrl, { paused: true });
  await press(page, '#outilsBtn');
  const seen = [];
  const note = async () => { const t = await timer(page); seen.push([t.start, t.state]); };
  await note();
  await press(page, '#pomoStart'); await note();
  await page.clock.runFor(1000);
  await press(page, '#pomoStart'); await note();
  await press(page, '#pomoStart'); await note();
  expect(seen).toEqual([
    ['▶ Démarrer', 'prêt'], ['⏸ Pause', 'en cours'], ['▶ Reprendre', 'en pause'], ['⏸ Pause', 'en cours'],
  ]);
  // Paused before any tick of a new countdown: back to ready.
  await press(page, '[data-dock="reset"]');
  await press(page, '#pomoStart');
  await press(page, '#pomoStart');
  expect(await timer(page)).toMatchObject({ start: '▶ Démarrer', state: 'prêt', time: '20:00' });

  // Reset while running stops the tick, hides the pill and refills; the count stays.
  await press(page, '#pomoStart');
  await page.clock.runFor(3000);
  expect(await timer(page)).toMatchObject({ time: '19:57', pill: '🍅 19:57' });
  await press(page, '[data-dock="reset"]');
  await page.clock.runFor(3000);
  expect(await timer(page)).toMatchObject({ time: '20:00', state: 'prêt', pill: null, count: '0' });

  // Lengths: the 120 preset is not capped at 99 minutes; a paused timer given a
  // length goes back to ready with it.
  await press(page, '.fpb[data-m="120"]');
  expect(await timer(page)).toMatchObject({ time: '120:00', len: '120 MIN', presets: ['120'] });
  await press(page, '#pomoStart');
  await page.clock.runFor(2000);
  await press(page, '#pomoStart');
  await press(page, '.fpb[data-m="60"]');
  expect(await timer(page)).toMatchObject({ time: '60:00', len: '60 MIN', state: 'prêt', presets: ['60'], ring: '0.0' });
});

test('a shorter length picked while running keeps the time, and pausing then reads paused', async ({ page, pageUrl }) => {
  await boot(page, pageUrl, { paused: true });
  await press(page, '#outilsBtn');
  await press(page, '.fpb[data-m="60"]');
  await press(page, '#pomoStart');
  await page.clock.runFor(5000);
  await press(page, '.fpb[data-m="20"]');
  // 3595 s left of a 20-minute length: the ring stays full, the time goes on.
  expect(await timer(page)).toMatchObject({ time: '59:55', len: '20 MIN', ring: '0.0', presets: ['20'], state: 'en cours' });
  await page.clock.runFor(2000);
  await press(page, '#pomoStart');
  expect(await timer(page)).toMatchObject({ time: '59:53', state: 'en pause', start: '▶ Reprendre' });
  await press(page, '#pomoStart');
  await page.clock.runFor(1000);
  expect(await timer(page)).toMatchObject({ time: '59:52', state: 'en cours' });
  // The next refill follows the new length.
  await press(page, '[data-dock="reset"]');
  expect(await timer(page)).toMatchObject({ time: '20:00', state: 'prêt' });
});

test('publisher view: "🎵 Lecteur" toggles the dock on the player, the one tab shown', async ({ page, pageUrl }) => {
  await boot(page, pageUrl);
  await page.evaluate(() => document.body.classList.add('ed-viewing'));
  await page.click('#edToolsBtn');
  await expect(page.locator('#tp_player')).toBeVisible();
  const tabs = await page.locator('.tpb').evaluateAll((bs) => bs.filter((b) => b.offsetParent !== null).map((b) => b.dataset.t));
  expect(tabs).toEqual(['player']);
  await page.click('#edToolsBtn');
  await expect(page.locator('body')).toHaveClass(/noplayer/);
});

test('the dock takes dragged files only: text dragged over it is neither marked nor accepted', async ({ page, pageUrl }) => {
  await boot(page, pageUrl);
  await page.click('#outilsBtn');
  const over = (kind) => page.evaluate((k) => {
    const dock = document.getElementById('toolsPane');
    const dt = new DataTransfer();
    if (k === 'files') dt.items.add(new File(['x'], 'x.txt', { type: 'text/plain' }));
    else dt.setData('text/plain', 'bonjour');
    const ev = new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true });
    dock.dispatchEvent(ev);
    const drop = new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true });
    dock.dispatchEvent(drop);
    return { accepted: ev.defaultPrevented, marked: dock.classList.contains('drag'), dropTaken: drop.defaultPrevented, msg: document.getElementById('apMsg').textContent };
  }, kind);
  expect(await over('text')).toEqual({ accepted: false, marked: false, dropTaken: false, msg: 'glisse tes fichiers audio ici ↑' });
  // Files: marked while over, the mark gone with the drop; a text file is no audio.
  expect(await over('files')).toEqual({ accepted: true, marked: false, dropTaken: true, msg: 'fichiers audio uniquement' });
  await page.evaluate(() => {
    const dock = document.getElementById('toolsPane');
    const dt = new DataTransfer();
    dt.items.add(new File(['x'], 'x.wav'));
    dock.dispatchEvent(new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true }));
  });
  await expect(page.locator('#toolsPane')).toHaveClass(/\bdrag\b/);
  await page.evaluate(() => document.getElementById('toolsPane').dispatchEvent(new DragEvent('dragleave', { bubbles: true })));
  await expect(page.locator('#toolsPane')).not.toHaveClass(/\bdrag\b/);
});
