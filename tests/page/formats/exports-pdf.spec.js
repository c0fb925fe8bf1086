// The print PDF end to end: the page signed in against the real service (fresh database,
// free port) sends its print document to /pdf/render; each trim gives a PDF whose page
// size poppler reports as asked, with the book's text in order. Answers that are not a
// PDF are failures with their message, never a saved file.
import { execFileSync } from 'node:child_process';
import { expect, seed, skipWelcome } from '../lib/fixtures.js';
import { testOwnAppUrl as test } from '../lib/service.js';
import { call, signUp } from '../../service/harness.mjs';

test.use({ locale: 'fr-FR' });
test.beforeEach(() => test.slow());

const card = (i, p, t, full) => ({ id: 'c' + i, p, t, r: '', s: '[ÉCRIT]', x: '', full, hist: [], notes: [], shared: false });
const CARDS = [
  card(0, 'I', 'Le départ', '<p>Élise part à l’aube 🎭.</p><p>&lt;script&gt; reste du texte.</p>'),
  card(1, 'I', 'La route', '<p>Une longue route, déjà.</p>'),
  card(2, 'II', 'Le retour', '<p>Fin du voyage.</p>'),
];

// A cloud project of a signed-in author, opened at start as the remembered project.
async function openSignedIn(page, pageUrl, svc) {
  const who = await signUp(svc);
  const r = await call(svc, 'POST', '/projects', { token: who.token,
    body: { nom: 'Voyage d’hiver', type: 'livre', json_data: CARDS, notes: [], montages: [], meta: { author: 'Anne' } } });
  expect(r.status, r.text).toBe(200);
  await skipWelcome({ page });
  await seed(page, { 'zemq:api': svc.api, 'zemq:token': who.token, 'zemq:user': who.email, 'zemq:authprefix': '/auth',
    ['zemq:welcomed:' + who.email]: '1', 'zemq:cur': 'cloud:' + r.json.project.id });
  await page.goto(pageUrl);
  await expect(page.locator('body')).toHaveClass(/\bcloud-on\b/);
  await expect(page.locator('#projTitle')).toHaveText('Voyage d’hiver');
  await expect(page.locator('#list .card')).toHaveCount(3);
}

async function pdfVia(page, fmt, trim) {
  await page.click('button[data-act="formats.exportBook"]');
  await page.check(`input[name="exFmt"][value="${fmt}"]`);
  if (trim) await page.selectOption('#exTrim', trim);
  const dl = page.waitForEvent('download', { timeout: 60000 });
  await page.click('#exBtn');
  return dl;
}

const SIZES = [['pdf', '5x8', '360 x 576'], ['pdf', '5.25x8', '378 x 576'], ['pdf', '5.5x8.5', '396 x 612'], ['pdf', '6x9', '432 x 648'], ['pdfsimple', null, '595.276 x 841.89']];

test('each trim gives a PDF of that page size with the book in order', async ({ page, pageUrl, svc }, info) => {
  await openSignedIn(page, pageUrl, svc);
  for (const [fmt, trim, size] of SIZES) {
    const download = await pdfVia(page, fmt, trim);
    expect(download.suggestedFilename()).toBe('voyage-d-hiver.pdf');
    const file = info.outputPath((trim || 'a4') + '.pdf');
    await download.saveAs(file);
    await expect(page.locator('#flashToast')).toHaveText(fmt === 'pdf' ? 'PDF broché exporté ✓' : 'PDF exporté ✓');
    const meta = execFileSync('pdfinfo', [file], { encoding: 'utf8' });
    expect(meta).toMatch(new RegExp('Page size:\\s+' + size.replace(/\./g, '\\.') + ' pts'));
    const pages = Number(meta.match(/Pages:\s+(\d+)/)[1]);
    expect(pages).toBeGreaterThanOrEqual(4); // title page and one page per chapter at least
    const text = execFileSync('pdftotext', [file, '-'], { encoding: 'utf8' });
    let at = 0;
    for (const w of ['Voyage d’hiver', 'Anne', 'Le départ', 'Élise part à l’aube', '<script> reste du texte.', 'La route', 'Le retour', 'Fin du voyage.']) {
      const i = text.indexOf(w, at);
      expect(i, w).toBeGreaterThanOrEqual(0);
      at = i;
    }
    if (fmt === 'pdf') {
      // Running heads: the chapter title on right pages, the book title on left ones.
      const pageText = (n) => execFileSync('pdftotext', ['-f', String(n), '-l', String(n), file, '-'], { encoding: 'utf8' });
      expect(pageText(1)).not.toMatch(/\b1\b/); // no folio on the title page
      expect(pageText(2)).toMatch(/^\s*Voyage d’hiver[\s\S]*Le départ[\s\S]*\b2\s*$/);
      expect(pageText(3).match(/La route/g)).toHaveLength(2);
    }
  }
});

test('answers that are not a PDF are reported and saved nowhere', async ({ page, pageUrl, svc }) => {
  await openSignedIn(page, pageUrl, svc);
  let downloads = 0;
  page.on('download', () => { downloads++; });
  const cases = [
    [{ status: 200, contentType: 'text/html', body: '<html>portail</html>' }, 'PDF : la réponse du service n’est pas un PDF'],
    [{ status: 422, contentType: 'application/json', body: JSON.stringify({ error: 'document refusé' }) }, 'PDF : document refusé'],
    [{ status: 502, contentType: 'text/html', body: 'Bad gateway' }, 'PDF : HTTP 502'],
    [null, 'service PDF injoignable'],
  ];
  for (const [answer, message] of cases) {
    await page.route('**/pdf/render', (route) => (answer ? route.fulfill(answer) : route.abort()));
    await page.click('button[data-act="formats.exportBook"]');
    await page.check('input[name="exFmt"][value="pdfsimple"]');
    await page.click('#exBtn');
    await expect(page.locator('#flashToast')).toHaveText(message);
    await page.unroute('**/pdf/render');
  }
  expect(downloads).toBe(0);
  // The real service without a valid bearer: refused, and the session is kept.
  await page.route('**/pdf/render', (route) => route.continue({ headers: { ...route.request().headers(), authorization: 'Bearer ' + 'f'.repeat(64) } }));
  await page.click('button[data-act="formats.exportBook"]');
  await page.click('#exBtn');
  await expect(page.locator('#flashToast')).toHaveText(/^PDF : /);
  expect(downloads).toBe(0);
  await expect(page.locator('body')).toHaveClass(/\bcloud-on\b/);
});
