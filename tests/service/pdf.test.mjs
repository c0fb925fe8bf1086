// PDF rendering over real HTTP: the bearer is required, the document becomes a PDF
// that poppler reads (page size, text in order), and a document that points outside
// (a local file, a loopback address, a remote font, an attachment) loads none of it:
// a loopback listener receives nothing and no file's content reaches the PDF.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startService, stopService, call, signUp } from './harness.mjs';

let svc, who, tmp;
before(async () => {
  svc = await startService();
  who = await signUp(svc);
  tmp = mkdtempSync(join(tmpdir(), 'vellora-pdf-test-'));
});
after(async () => { await stopService(svc); rmSync(tmp, { recursive: true, force: true }); });

async function render(html, token = who.token) {
  const res = await fetch(svc.api + '/pdf/render', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', ...(token ? { Authorization: 'Bearer ' + token } : {}) },
    body: JSON.stringify({ html }),
  });
  return { status: res.status, type: res.headers.get('content-type'), bytes: Buffer.from(await res.arrayBuffer()) };
}
function poppler(bytes, tool, ...args) {
  const f = join(tmp, 'doc-' + Math.random().toString(36).slice(2) + '.pdf');
  writeFileSync(f, bytes);
  return execFileSync(tool, [...args, f, ...(tool === 'pdftotext' ? ['-'] : [])], { encoding: 'utf8' });
}
const doc = (css, body) => `<!doctype html><html lang="fr"><head><meta charset="utf-8"><style>${css}</style></head><body>${body}</body></html>`;

test('without a valid bearer the render is refused; bad bodies get their status', async () => {
  assert.equal((await render(doc('', '<p>x</p>'), null)).status, 401);
  assert.equal((await render(doc('', '<p>x</p>'), 'f'.repeat(64))).status, 401);
  const notText = await call(svc, 'POST', '/pdf/render', { token: who.token, body: { html: 42 } });
  assert.equal(notText.status, 400);
  const empty = await call(svc, 'POST', '/pdf/render', { token: who.token, body: { html: '' } });
  assert.equal(empty.status, 400);
  const big = await call(svc, 'POST', '/pdf/render', { token: who.token, body: { html: 'x'.repeat(17 << 20) } });
  assert.equal(big.status, 413);
});

test('a paged document becomes a PDF: page size, page count and text in order', async () => {
  const body = '<section><h1>Le Cœur à l’ouvrage</h1></section>'
    + ['Un', 'Deux', 'Trois'].map((t) => `<section style="break-before:page"><h1>${t}</h1><p>Texte ${t} : été, 🎭 naïf.</p></section>`).join('');
  const r = await render(doc('@page{size:5.5in 8.5in;margin:.6in; @bottom-center{content:counter(page)}}', body));
  assert.equal(r.status, 200);
  assert.equal(r.type, 'application/pdf');
  assert.equal(r.bytes.subarray(0, 5).toString(), '%PDF-');
  const info = poppler(r.bytes, 'pdfinfo');
  assert.match(info, /Page size:\s+396 x 612 pts/);
  assert.match(info, /Pages:\s+4/);
  const text = poppler(r.bytes, 'pdftotext', '-layout');
  const at = ['Le Cœur à l’ouvrage', 'Un', 'Texte Un : été', 'Deux', 'Trois', 'Texte Trois'].map((w) => text.indexOf(w));
  assert.ok(at.every((i, k) => i >= 0 && (k === 0 || i > at[k - 1])), text);
});

test('nothing outside the document loads: no file, no loopback request, no remote font; inline data does', async () => {
  const hits = [];
  const spy = createServer((req, res) => { hits.push(req.url); res.end('p{color:red}'); });
  await new Promise((r) => spy.listen(0, '127.0.0.1', r));
  const port = spy.address().port;
  const png = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
  const css = `@page{size:A4} @font-face{font-family:Far;src:url(http://127.0.0.1:${port}/font.woff)} body{font-family:Far,serif}
    @import url(http://127.0.0.1:${port}/import.css);`;
  const body = `<link rel="stylesheet" href="http://127.0.0.1:${port}/style.css">
    <link rel="stylesheet" href="file:///etc/passwd">
    <p>Avant</p><img src="file:///etc/passwd"><img src="http://127.0.0.1:${port}/img.png">
    <iframe src="file:///etc/passwd"></iframe><object data="file:///etc/hostname"></object>
    <a rel="attachment" href="file:///etc/passwd">pièce jointe</a>
    <img src="data:image/png;base64,${png}" style="width:1in"><p>Après</p>`;
  const r = await render(doc(css, body));
  await new Promise((res) => spy.close(res));
  assert.equal(r.status, 200);
  assert.deepEqual(hits, [], 'the loopback listener received ' + hits.join(', '));
  const text = poppler(r.bytes, 'pdftotext');
  assert.match(text, /Avant[\s\S]*Après/);
  assert.doesNotMatch(text, /root:|nologin/);
  assert.doesNotMatch(r.bytes.toString('latin1'), /root:x:0:0/);
  assert.match(poppler(r.bytes, 'pdfdetach', '-list'), /^0 embedded files/);
  // The inline image is the one image of the PDF.
  const images = poppler(r.bytes, 'pdfimages', '-list').trim().split('\n').slice(2).filter((l) => l.trim().split(/\s+/)[2] === 'image');
  assert.equal(images.length, 1);
});

test('a document the engine cannot read is a failure, never an empty success', async () => {
  const r = await render('\u0000'.repeat(10));
  assert.ok(r.status === 200 ? r.bytes.subarray(0, 5).toString() === '%PDF-' : r.status >= 500, 'status ' + r.status);
});
