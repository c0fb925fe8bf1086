// The sanitiser and the text metrics, run on the web view's own parser.
import { test, expect } from '../lib/fixtures.js';
import { openWithModules } from '../lib/modules.js';

test.use({ locale: 'fr-FR' });

const REL = 'rel="noopener noreferrer nofollow"';

const SANITISE = [
  // scripts, handlers, resources
  ['<p onclick="x()">a<script>b</script><img src="x.png">c</p>', '<p>ac</p>'],
  ['<form>f<input value="v"><button>b</button></form>après', 'après'],
  ['<svg><a href="https://x.org"><text>t</text></a></svg><math><mi>m</mi></math>z', 'z'],
  ['<iframe src="https://x.org"></iframe><video src="v"></video><template><p>t</p></template>ok', 'ok'],
  ['a<!-- note -->b', 'ab'],
  // named controls and `is` must not fool the walk or come back through the serialiser
  ['<form onsubmit="x()"><input onfocus="x()" name="nodeType">f</form>y', 'y'],
  ['<form><input name="tagName"><input name="attributes"></form><b is="foo" class="k">b</b>', '<b class="k">b</b>'],
  ['<img name="body"><p>p</p>', '<p>p</p>'],
  ['<title>t</title><p>x</p>', '<p>x</p>'],
  // unwrapped elements keep their (sanitised) content in place
  ['<table><tr><td>un</td><td>deux</td></tr><tr><td><script>x</script>trois</td></tr></table>', 'undeuxtrois'],
  ['<section><label>l</label><custom-el><b onmouseover="x">c</b></custom-el></section>', 'l<b>c</b>'],
  // attributes
  ['<p title="a&quot;b" class="c" id="i" data-x="1">p</p>', '<p title="a&quot;b" class="c">p</p>'],
  ['<font color="red" face="Arial" size="3" class="k">f</font>', '<font class="k">f</font>'],
  ['<span href="https://x.org" target="_top">s</span>', '<span>s</span>'],
  // links
  ['<a href="javascript:alert(1)">j</a>', `<a ${REL}>j</a>`],
  ['<a href="data:text/html,x">d</a>', `<a ${REL}>d</a>`],
  ['<a href="&#106;avascript:alert(1)">e</a>', `<a ${REL}>e</a>`],
  ['<a href=" https://x.org/">s</a>', `<a href=" https://x.org/" ${REL}>s</a>`],
  ['<a target="_top" HREF="/p" title="t" rel="opener">t</a>', `<a target="_blank" href="/p" title="t" ${REL}>t</a>`],
  ['<a href="MAILTO:a@b.fr">m</a><a href="#n">n</a><a href="ftp://x">f</a>', `<a href="MAILTO:a@b.fr" ${REL}>m</a><a href="#n" ${REL}>n</a><a ${REL}>f</a>`],
  // style filter, escapes and entities included
  ['<span style="color: red; font-weight: bold">r</span>', '<span style="color: red; font-weight: bold">r</span>'],
  ['<span style="background: URL (x.png)">u</span>', '<span>u</span>'],
  ['<span style="background:\\75rl(x.png)">u</span>', '<span>u</span>'],
  ['<span style="background:\\000055 RL(x.png)">u</span>', '<span>u</span>'],
  ['<span style="background:u\\rl(x.png)">u</span>', '<span>u</span>'],
  ['<span style="background:url&#40;x.png)">u</span>', '<span>u</span>'],
  ['<span style="background-image:image-set(&quot;x.png&quot; 1x)">i</span>', '<span>i</span>'],
  ['<span style="background:-webkit-\\69mage-set(\'x.png\' 1x)">i</span>', '<span>i</span>'],
  ['<span style="width:expression(alert(1))">e</span>', '<span>e</span>'],
  ['<span style="behaviour: x; color: red">b</span><span style="-x: javascript:1">j</span><span style="@import \'a\'">i</span>', '<span>b</span><span>j</span><span>i</span>'],
  // text comes back escaped
  ['Tom & Jerry <3', 'Tom &amp; Jerry &lt;3'],
  ['a &amp; b &lt;c&gt;&nbsp;d', 'a &amp; b &lt;c&gt;&nbsp;d'],
  ['', ''],
  [null, ''],
];

test('the sanitiser keeps formatting and nothing else', async ({ page, pageUrl }) => {
  await openWithModules(page, pageUrl, 'page/core/text.js');
  const got = await page.evaluate((rows) => rows.map(([i]) => window.__mod._sanitizeHTML(i)), SANITISE);
  expect(got).toEqual(SANITISE.map((r) => r[1]));
});

const NBSP = '\u00a0';
// Plain texts that look like markup to a careless reader.
const HOSTILE = ['<<Bonjour>>', 'a<b et x>y', 'a < b', 'R&D', '<script>', '&amp;', '<jean@example.org>', '1 < 2 > 0', '<file.patch'];

test('plain text, word counts and validated words', async ({ page, pageUrl }) => {
  await openWithModules(page, pageUrl, 'page/core/text.js');
  const cases = {
    toText: [
      ['', ''], [null, ''],
      ['a &amp; b', 'a &amp; b'], [`a${NBSP}b`, `a${NBSP}b`],
      ['un<br>deux &amp; trois', 'un\ndeux & trois'],
      ['a<BR>b<br/>c<BR >d', 'a\nb\nc\nd'],
      ['a<br class="x">b', 'ab'],
      ['<p>un</p><p>deux</p>', 'un\ndeux\n'],
      ['<h2>T</h2><LI>i</LI><blockquote>q</blockquote><div>d</div>', 'T\ni\nq\nd\n'],
      // Not markup as the page writes it: plain text, every character kept.
      ['<p>a</ p>b', '<p>a</ p>b'], ['a< BR />b', 'a< BR />b'],
      ...HOSTILE.map((t) => [t, t]), ['Il dit : <<Bonjour>>\n\nx', 'Il dit : <<Bonjour>>\n\nx'],
      ['<div>a</div><div></div><div></div><div>b</div>', 'a\n\nb\n'],
      ['<p>a \t</p><p>b&nbsp;c</p>', 'a\nb c\n'],
      ['<p>a<span hidden="">b</span><em>c</em><img src="x"></p>', 'abc\n'],
      ['<p>a<span hidden>b</span><script>c</script></p>', '<p>a<span hidden>b</span><script>c</script></p>'],
      // A block's start separates it from the text before it, once.
      ['Titre web<div>Un paragraphe</div>', 'Titre web\nUn paragraphe\n'],
      ['<b>Titre</b><p class="x">suite</p>', 'Titre\nsuite\n'],
      ['a<h3>b</h3>c<ul><li>d</li><li>e</li></ul>', 'a\nb\nc\nd\ne\n'],
      ['<div>a<div>b</div></div>', 'a\nb\n\n'],
      ['x<pre>y</pre>', 'xy'],
    ],
    nwords: [
      ['', 0], [null, 0], ['  ', 0], ['<p> </p>', 0],
      ['<p>un deux</p><p>trois</p>', 3],
      [`un${NBSP}deux`, 2], ['un\u202fdeux\u3000trois\ufeffquatre\u2009cinq', 5],
      ['a — b', 3], ['<p>un</p>deux', 2], ['un<b>deux</b>', 1],
      ['Titre web<div>Un paragraphe</div>', 4], ['un<br>deux', 2], ['<li>un</li><li>deux</li>', 2],
      ['Il dit : <<Bonjour>> et partit, a<b et x>y', 9], ['<file.patch et la suite', 4],
    ],
    valwords: [
      [null, 0], ['un deux', 0],
      ['<span style="background-color: rgb(255, 230, 0)">un deux trois</span> quatre', 3],
      ['<mark>un deux</mark>', 0],
      ['<mark style="background:#ff0">un deux</mark>', 2],
      ['<span style="background-color: transparent">a b</span>', 0],
      ['<span style="background: rgba(0, 0, 0, 0)">a</span>', 0],
      ['<span style="background-image: none">a</span>', 0],
      ['<span style="BACKGROUND-COLOR: red">a</span>', 0],
      ['<span style="background:red">   </span>', 0],
      ['<span style="background:red">a <span style="background:blue">b c</span></span>', 5],
      // a background spelled with a CSS escape or a character reference still counts
      ['<mark style="b\\61 ckground: red">a b</mark>', 2],
      ['<mark style="&#98;ackground-color: red">a b c</mark>', 3],
    ],
  };
  const got = await page.evaluate((cases) => Object.fromEntries(Object.entries(cases)
    .map(([fn, rows]) => [fn, rows.map(([i]) => window.__mod[fn](i))])), cases);
  for (const [fn, rows] of Object.entries(cases)) expect(got[fn], fn).toEqual(rows.map((r) => r[1]));
});

// Pieces of edited markup, and of the rarer things the parser alone must read.
const PIECES = ['<p>', '</p>', '<div class="x">', '</div>', '<span style="color: red">', '</span>', '<b>', '</b>',
  '<br>', '</br>', '<BR/>', '<li>', '</li>', '<ul>', '</ul>', '<a href="/x?a=1&amp;b">', '</a>', '<h2>', '</h2>',
  '<H3 CLASS=q>', '</H3>', '<font face="Arial">', '<mark>', '</mark>', '<hr>', '<sub>', '<strike>', '</span  >',
  '<p title="a>b">', "<p title='<b>'>", '<p a=b>', '<p a = "b" c>', '<p/x>', '<p\ntitle="y">', '<span title="a\nb">',
  ' ', '  ', '\n', '\t', '\f', 'mot', 'é', '\u00a0', '\ue000',
  '&amp;', '&lt;', '&gt;', '&nbsp;', '&#233;', '&#x1F600;', '&quot;', '&apos;', 'AT&T', '& ', '&', '&eacute;', '&#0;', '&#x80;',
  '<!-- c -->', '<table>', '<td>', 'x<3', '<', '>', '"', "'", '<pre>', '\r\n', '<p a="open', '<i', '</ p>', '<xmp>', '<b a="1"b="2">'];

test('plain text read without the parser is the parser\'s own', async ({ page, pageUrl }) => {
  await openWithModules(page, pageUrl, 'page/core/text.js');
  const r = await page.evaluate((pieces) => {
    const parsed = (s) => new DOMParser().parseFromString(s, 'text/html').body.textContent;
    const wrong = [];
    let quick = 0;
    let x = 12345;
    const rnd = (k) => { x = (x * 1103515245 + 12345) % 2147483648; return x % k; };
    for (let k = 0; k < 20000; k++) {
      let s = '';
      for (let j = 1 + rnd(12); j > 0; j--) s += pieces[rnd(pieces.length)];
      const q = window.__mod._quickText(s);
      if (q == null) continue;
      quick++;
      if (q !== parsed(s) && wrong.length < 10) wrong.push(s);
    }
    const novel = '<p>' + 'mot '.repeat(50) + '</p><div>Un <b>deux</b>&nbsp;trois</div>';
    return { wrong, quick, novel: window.__mod._quickText(novel) === parsed(novel) };
  }, PIECES);
  expect(r.wrong).toEqual([]);
  // The common case is read without the parser, or the comparison proves nothing.
  expect(r.quick).toBeGreaterThan(5000);
  expect(r.novel).toBe(true);
});

// Markup whose tags are balanced (toText reads the others as plain text): pairs of tags
// around runs of text, references, line breaks and odd tags.
const PAIRS = [['<p>', '</p>'], ['<div class="x">', '</div>'], ['<b>', '</b>'], ['<li>', '</li>'], ['<h2>', '</h2>'],
  ['<span style="color: red">', '</span>'], ['<P>', '</P>'], ['<p title="a>b">', '</p>'], ['<p a=b>', '</p >'],
  ['<blockquote>', '</blockquote>'], ['<H3 CLASS=q>', '</H3>'], ['<p\tclass=x>', '</p>'], ['<ul>', '</ul>'], ['<i>', '</i>']];
const INNER = ['mot', 'é', ' ', '  ', '\n', '\t', '\u00a0', '\u202f', '<br>', '<BR/>', '< br >', '<br >', '</br>', '<hr>',
  '&amp;', '&lt;', '&nbsp;', '&#233;', '&#32;', '&#9;', '&#x20;', '&#x1F600;', 'AT&T', '& ', '&eacute;', '&#0;', '\r',
  '<!-- c -->', '<table>', '<span a=x<br>y>', '\ue000', 'x<3', '<img src=x>'];

test('a long pile\'s word counts made in one pass are those of its plain text', async ({ page, pageUrl }) => {
  await openWithModules(page, pageUrl, 'page/core/text.js');
  const r = await page.evaluate(([pairs, inner]) => {
    const { _quickWords, toText, wordCount, isMarkup } = window.__mod;
    const wrong = [];
    let quick = 0;
    let x = 54321;
    const rnd = (k) => { x = (x * 1103515245 + 12345) % 2147483648; return x % k; };
    const run = (depth) => {
      let s = '';
      for (let j = rnd(5); j >= 0; j--) {
        if (depth < 2 && rnd(3) === 0) { const [a, b] = pairs[rnd(pairs.length)]; s += a + run(depth + 1) + b; }
        else s += inner[rnd(inner.length)];
      }
      return s;
    };
    for (let k = 0; k < 20000; k++) {
      const s = run(0);
      if (!isMarkup(s)) continue;
      const n = _quickWords(s);
      if (n == null) continue;
      quick++;
      if (n !== wordCount(toText(s)) && wrong.length < 10) wrong.push([s, n, wordCount(toText(s))]);
    }
    const card = '<p>' + 'mot '.repeat(50) + '</p><div>Un <b>deux</b>&nbsp;trois<br>quatre</div><h2>cinq</h2>six';
    return { wrong, quick, card: _quickWords(card) };
  }, [PAIRS, INNER]);
  expect(r.wrong).toEqual([]);
  // The common case is counted in one pass, or the comparison proves nothing.
  expect(r.quick).toBeGreaterThan(1000);
  expect(r.card).toBe(56);
});

test('the open card\'s word and page count', async ({ page, pageUrl }) => {
  await openWithModules(page, pageUrl, { text: 'page/core/text.js', core: 'page/core/state.js' });
  const got = await page.evaluate(() => {
    const { text, core: { S } } = window.__mod;
    const el = document.createElement('span');
    el.id = 'wc';
    el.textContent = 'avant';
    document.body.append(el);
    const out = [];
    S.sel = null;
    text.wc();
    out.push(el.textContent);
    for (const n of [0, 1, 275, 276, 551]) {
      S.beats = [{ full: '<p>' + Array(n).fill('mot').join(' ') + '</p>' }];
      S.sel = 0;
      text.wc();
      out.push(el.textContent);
    }
    return out;
  });
  expect(got).toEqual(['avant', '· à écrire', '· 1 mots · ≈ 1 page(s)', '· 275 mots · ≈ 1 page(s)',
    '· 276 mots · ≈ 2 page(s)', '· 551 mots · ≈ 3 page(s)']);
});
