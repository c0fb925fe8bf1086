// The sources search against fabricated answers: every request to the outside is
// intercepted here, nothing leaves the machine.
import { test, expect, skipWelcome } from '../lib/fixtures.js';
import { logFetches, fetched } from '../lib/fetches.js';

test.use({ locale: 'fr-FR' });

const OFFLINE = "Pas d'accès réseau (Wikipédia nécessite une connexion).";
const json = (body) => ({ status: 200, contentType: 'application/json', body: JSON.stringify(body) });

// Answers the services' requests with `answer(url)` (a route.fulfill record, 'abort',
// or a promise of either); every other outside address is refused. Requests are logged.
async function serve(page, answer) {
  const seen = [];
  await page.route(/^https?:\/\/(?!127\.0\.0\.1)/, async (route) => {
    const url = new URL(route.request().url());
    seen.push(url);
    const a = await answer(url);
    if (!a || a === 'abort') await route.abort('internetdisconnected');
    else await route.fulfill(a);
  });
  return seen;
}

async function boot(page, pageUrl) {
  await skipWelcome({ page });
  await page.goto(pageUrl);
  await expect(page.locator('#list .card')).toHaveCount(1);
  await page.click('#outilsBtn');
  await page.click('.tpb[data-t="sources"]');
}

async function search(page, q, src = 'wp') {
  await page.selectOption('#srcSel', src);
  await page.fill('#wikiQ', q);
  await page.press('#wikiQ', 'Enter');
}

const hits = (page) => page.locator('#wikiRes .wikin').evaluateAll((bs) => bs.map((b) => ({
  title: b.querySelector('b').textContent, sn: b.querySelector('.sn').textContent,
  link: b.querySelector('.ex a') ? b.querySelector('.ex a').href : null,
})));

test('wiki search: the request, hits as text, snippets stripped of markup and decoded', async ({ page, pageUrl }) => {
  const seen = await serve(page, (u) => (u.pathname === '/w/api.php' ? json({
    query: {
      search: [
        { title: '<img src=x onerror="window.__pwned=1">Hugo', snippet: '<span class="searchmatch">Victor</span> &amp; &lt;b&gt;co&lt;/b&gt;' },
        { title: 'Les Misérables', snippet: 'roman <script>window.__pwned=2</script>' },
      ],
    },
  }) : 'abort'));
  await boot(page, pageUrl);
  for (const [src, host] of [['wp', 'fr.wikipedia.org'], ['ws', 'fr.wikisource.org'], ['wt', 'fr.wiktionary.org']]) {
    await search(page, '  Victor Hugo & co ', src);
    await expect(page.locator('#wikiRes .wikin')).toHaveCount(2);
    const u = seen.at(-1);
    expect(u.origin).toBe('https://' + host);
    expect(u.search).toBe('?action=query&list=search&srsearch=Victor%20Hugo%20%26%20co&srlimit=6&format=json&origin=*');
  }
  expect(await hits(page)).toEqual([
    { title: '<img src=x onerror="window.__pwned=1">Hugo', sn: 'Victor & <b>co</b>…', link: null },
    { title: 'Les Misérables', sn: 'roman window.__pwned=2…', link: null },
  ]);
  expect(await page.locator('#wikiRes img, #wikiRes script, #wikiRes b b').count()).toBe(0);
  expect(await page.evaluate(() => window.__pwned)).toBeUndefined();
  // The button searches too; a query the service knows nothing of says so.
  await page.unrouteAll();
  await serve(page, () => json({ query: { search: [] } }));
  await page.fill('#wikiQ', 'zzzz');
  await page.click('[data-src="go"]');
  await expect(page.locator('#wikiRes')).toHaveText('Aucun résultat.');
});

test('a blank query clears the results without asking anything', async ({ page, pageUrl }) => {
  const seen = await serve(page, () => json({ query: { search: [{ title: 'A', snippet: '' }] } }));
  await boot(page, pageUrl);
  await search(page, 'a');
  await expect(page.locator('#wikiRes .wikin')).toHaveCount(1);
  const n = seen.length;
  await search(page, '   ');
  await expect(page.locator('#wikiRes')).toBeEmpty();
  expect(seen.length).toBe(n);
});

test('a wiki hit opens its summary in place, closes on a second click, retries after a failure', async ({ page, pageUrl }) => {
  const titles = ['Aujourd\'hui "entre" \\ guillemets', 'Sans lien', 'Lien piégé', 'En panne'];
  let failNext = true;
  const seen = await serve(page, (u) => {
    if (u.pathname === '/w/api.php') return json({ query: { search: titles.map((title) => ({ title, snippet: 's' })) } });
    const t = decodeURIComponent(u.pathname.replace('/api/rest_v1/page/summary/', ''));
    if (t === titles[0]) return json({ extract: 'Un <b>extrait</b>.', content_urls: { desktop: { page: 'https://fr.wikipedia.org/wiki/X' } } });
    if (t === titles[1]) return json({ extract: '' });
    if (t === titles[2]) return json({ extract: 'e', content_urls: { desktop: { page: 'javascript:alert(1)' } } });
    if (failNext) { failNext = false; return { status: 200, contentType: 'text/html', body: '<html>pas du JSON</html>' }; }
    return json({ extract: 'revenu' });
  });
  await boot(page, pageUrl);
  await search(page, 'x');
  const box = (i) => page.locator('#wikiRes .wikin').nth(i);
  const ex = (i) => box(i).locator('.ex');

  await box(0).click();
  await expect(ex(0)).toHaveText('Un <b>extrait</b>. ↗ ouvrir');
  expect(seen.at(-1).pathname).toBe('/api/rest_v1/page/summary/' + encodeURIComponent(titles[0]));
  const a = ex(0).locator('a');
  expect(await a.evaluate((el) => [el.href, el.target, el.rel])).toEqual(['https://fr.wikipedia.org/wiki/X', '_blank', 'noopener']);
  // A click on the link leaves the summary open; one on the box closes it.
  await box(0).locator('b').click();
  await expect(ex(0)).toBeEmpty();

  // No address, or one that is not http(s): the host's own page of the title.
  for (const i of [1, 2]) {
    await box(i).click();
    await expect(ex(i).locator('a')).toHaveAttribute('href', 'https://fr.wikipedia.org/wiki/' + encodeURIComponent(titles[i]));
  }
  await expect(ex(1)).toHaveText("(pas d'extrait) ↗ ouvrir");

  await box(3).click();
  await expect(ex(3)).toHaveText('(extrait indisponible)');
  await box(3).click();
  await expect(ex(3)).toHaveText('revenu ↗ ouvrir');
  // The other boxes were left as they were.
  await expect(ex(1)).toHaveText("(pas d'extrait) ↗ ouvrir");
});

test('book search: author and year, the work link, no click action on the box', async ({ page, pageUrl }) => {
  const seen = await serve(page, (u) => (u.origin === 'https://openlibrary.org' && u.pathname === '/search.json' ? json({
    docs: [
      { title: 'Notre-Dame de Paris', author_name: ['Victor Hugo', 'X'], first_publish_year: 1831, key: '/works/OL1W' },
      { title: 'Sans date', author_name: ['Anonyme'], key: '/works/OL2W' },
      { title: 'Sans auteur', first_publish_year: 1900, key: '/works/OL3W' },
      { title: '<i>4</i>', key: 'works/OL4W' }, { title: '5', key: '/5' }, { title: '6', key: '/6' }, { title: '7', key: '/7' },
    ],
  }) : 'abort'));
  await boot(page, pageUrl);
  await search(page, 'hugo', 'ol');
  await expect(page.locator('#wikiRes .wikin')).toHaveCount(6);
  expect(seen.at(-1).search).toBe('?limit=6&fields=title,author_name,first_publish_year,key&q=hugo');
  expect((await hits(page)).slice(0, 4)).toEqual([
    { title: 'Notre-Dame de Paris', sn: 'Victor Hugo · 1831', link: 'https://openlibrary.org/works/OL1W' },
    { title: 'Sans date', sn: 'Anonyme', link: 'https://openlibrary.org/works/OL2W' },
    { title: 'Sans auteur', sn: ' · 1900', link: 'https://openlibrary.org/works/OL3W' },
    { title: '<i>4</i>', sn: '', link: 'https://openlibrary.org/works/OL4W' },
  ]);
  const n = seen.length;
  await page.locator('#wikiRes .wikin').first().locator('b').click();
  await expect(page.locator('#wikiRes .wikin').first().locator('.ex')).toHaveText('↗ ouvrir');
  expect(seen.length).toBe(n);
});

test('no network, a refused call or an answer that is not JSON: one message, the query kept', async ({ page, pageUrl }) => {
  let mode = 'abort';
  await serve(page, () => (mode === 'abort' ? 'abort'
    : mode === 'html' ? { status: 200, contentType: 'text/html', body: '<p>portail captif</p>' }
      : { status: 503, contentType: 'text/plain', body: 'indisponible' }));
  await boot(page, pageUrl);
  for (const [m, src] of [['abort', 'wp'], ['html', 'wt'], ['503', 'ol'], ['abort', 'ol']]) {
    mode = m;
    await search(page, 'Zola', src);
    await expect(page.locator('#wikiRes')).toHaveText(OFFLINE);
    await expect(page.locator('#wikiQ')).toHaveValue('Zola');
  }
});

test('answers are taken in order, and a silent service gives up after 10 s', async ({ page, pageUrl }) => {
  const pending = [];
  await serve(page, (u) => {
    const q = u.searchParams.get('srsearch');
    if (q === 'lent') return new Promise((r) => pending.push(() => r(json({ query: { search: [{ title: 'Ancien', snippet: '' }] } }))));
    if (q === 'muet') return new Promise(() => {});
    return json({ query: { search: [{ title: 'Récent', snippet: '' }] } });
  });
  await page.clock.install();
  await logFetches(page);
  await boot(page, pageUrl);
  await search(page, 'lent');
  await expect(page.locator('#wikiRes')).toHaveText('recherche…');
  await expect.poll(() => pending.length).toBe(1);
  await search(page, 'vite');
  await expect(page.locator('#wikiRes .wikin b')).toHaveText('Récent');
  pending[0]();
  // The late answer of the earlier search arrives, is read, and is dropped.
  const late = async () => (await fetched(page, { path: /\/w\/api\.php$/, done: true })).filter((f) => /srsearch=lent&/.test(f.search));
  await expect.poll(async () => (await late()).length).toBe(1);
  await expect(page.locator('#wikiRes .wikin b')).toHaveText('Récent');

  await search(page, 'muet');
  await expect(page.locator('#wikiRes')).toHaveText('recherche…');
  await page.clock.runFor(9000);
  await expect(page.locator('#wikiRes')).toHaveText('recherche…');
  await page.clock.runFor(1500);
  await expect(page.locator('#wikiRes')).toHaveText(OFFLINE);
});
