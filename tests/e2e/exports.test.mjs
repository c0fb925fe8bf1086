// The book leaves the real window: the export dialog clicked in the host, the EPUB and the
// DOCX land in the Downloads folder under the project's slug (a second export beside the
// first, never over it), and real readers accept them (epubcheck, Python's zipfile).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, existsSync, readdirSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startHost } from './lib/host.mjs';
import { sleep, until } from './lib/wait.mjs';
import { reloadPage } from './lib/page.mjs';

const FILE = 'roman.js';
const CARDS = [
  { id: 'c_1', p: 'I', t: 'Été « premier » 🎭', s: '[ÉCRIT]', full: '<p>Ça commence &lt;script&gt; &amp;amp; fin.</p>' },
  { id: 'c_2', p: 'II', t: '', s: '[ÉCRIT]', full: '<p>Sans titre.</p>' },
];
// Seeds the stored project; the page is reloaded after.
const SETUP = `
  localStorage.clear();
  localStorage.setItem('zemq:lang', 'fr');
  localStorage.setItem('zemq:dsWelcomed', '1');
  localStorage.setItem('zemq:idx', JSON.stringify([{ name: 'Le Cœur', file: '${FILE}', type: 'livre', meta: { author: 'Anne' } }]));
  localStorage.setItem('zemq:cur', '${FILE}');
  localStorage.setItem('zemq:ovr:${FILE}', ${JSON.stringify(JSON.stringify(CARDS))});
`;
// The header runs its actions a moment after the click: wait for the dialog to show.
const EXPORT = (fmt) => `(async () => {
  document.getElementById('splash')?.classList.add('hide');
  const m = document.getElementById('exportModal');
  document.querySelector('button[data-act="formats.exportBook"]').click();
  for (let i = 0; i < 100 && !m.classList.contains('show'); i++) await new Promise((r) => setTimeout(r, 20));
  document.querySelector('input[name="exFmt"][value="${fmt}"]').click();
  document.getElementById('exBtn').click();
  return m.classList.contains('show');
})()`;

// The host reserves the name with an empty file; the engine writes the download beside it
// and renames it over the name once complete, so a non-empty file is a whole one.
async function landed(dir, name, ms = 60000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const f = join(dir, name);
    if (existsSync(f) && statSync(f).size > 0) return f;
    await sleep(100);
  }
  assert.fail(`${name} never landed; folder: ${existsSync(dir) ? readdirSync(dir) : '(none)'}`);
}

test('EPUB and DOCX exported in the real window land in Downloads and pass the readers', async (t) => {
  const home = mkdtempSync(join(tmpdir(), 'vellora-exports-'));
  let host = null;
  t.after(async () => {
    if (host) { host.kill(); await host.exitCode(); }
    rmSync(home, { recursive: true, force: true });
  });
  host = await startHost({ home });
  await reloadPage(host, SETUP);
  await until(() => host.evaluate(`document.querySelectorAll('#list .card').length === 2`), 'the two cards');
  const downloads = join(home, 'Downloads');

  assert.equal(await host.evaluate(EXPORT('epub')), false, 'the dialog closes');
  const epub = await landed(downloads, 'le-c-ur.epub');
  // A short run: the quick compiler alone and the serial collector take a third of the
  // CPU time of the defaults, which counts when every core is busy.
  const chk = spawnSync('java', ['-XX:TieredStopAtLevel=1', '-XX:+UseSerialGC', '-jar', '/usr/share/java/epubcheck.jar', '-q', '-w', epub], { encoding: 'utf8' });
  assert.equal(chk.status, 0, chk.stdout + chk.stderr);
  const first = execFileSync('python3', ['-c', 'import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); assert z.testzip() is None; i=z.infolist()[0]; print(i.filename, i.compress_type, len(i.extra))', epub], { encoding: 'utf8' });
  assert.equal(first.trim(), 'mimetype 0 0');

  await host.evaluate(EXPORT('docx'));
  const docx = await landed(downloads, 'le-c-ur.docx');
  const doc = execFileSync('python3', ['-c', 'import zipfile,sys; print(zipfile.ZipFile(sys.argv[1]).read("word/document.xml").decode())', docx], { encoding: 'utf8' });
  assert.match(doc, /&lt;script&gt; &amp;amp; fin\./);

  // The same export again keeps the first file and lands beside it.
  await host.evaluate(EXPORT('epub'));
  await landed(downloads, 'le-c-ur (1).epub');
  assert.deepEqual(readdirSync(downloads).sort(), ['le-c-ur (1).epub', 'le-c-ur.docx', 'le-c-ur.epub']);
});
