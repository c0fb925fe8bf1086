// Project pushes may send a whole book (up to --max-project-body, 128 MiB by
// default): only a signed-in account that may push there gets to send one,
// it is asked before any of the body is read, an account has only a few
// in flight, and the memory a burst of them took is handed back.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { startService, stopService, call, signUp, addMember } from './harness.mjs';

const MiB = 1 << 20;
const status = (pid) => readFileSync(`/proc/${pid}/status`, 'utf8');
const rss = (pid) => Number(status(pid).match(/VmRSS:\s+(\d+) kB/)[1]) * 1024;
const peak = (pid) => Number(status(pid).match(/VmHWM:\s+(\d+) kB/)[1]) * 1024;
const resetPeak = (pid) => writeFileSync(`/proc/${pid}/clear_refs`, '5');
// The sanitizers' allocator keeps what is freed in quarantine: resident size says nothing there.
const measured = !process.env.VELLORA_SANITIZED;

let svc, owner, viewer, stranger, project;
before(async () => {
  svc = await startService({ env: { VELLORA_PUSHES_PER_ACCOUNT: '4' } });
  [owner, viewer, stranger] = [await signUp(svc), await signUp(svc), await signUp(svc)];
  project = (await call(svc, 'POST', '/projects', { token: owner.token, body: { nom: 'Gros livre' } })).json.project;
  addMember(svc, project.id, viewer.id, 'viewer');
});
after(() => stopService(svc));

// A raw connection; `got` holds what the service answered so far, `sent` the body bytes written.
async function open() {
  const url = new URL(svc.api);
  const sock = net.connect(Number(url.port), url.hostname);
  await new Promise((ok, ko) => { sock.once('connect', ok); sock.once('error', ko); });
  const c = { sock, got: '', sent: 0, closed: false, waiters: [] };
  const wake = () => { for (const w of c.waiters.splice(0)) w(); };
  sock.on('data', (d) => { c.got += d.toString('latin1'); wake(); });
  sock.on('error', () => {});
  sock.on('close', () => { c.closed = true; wake(); });
  sock.on('drain', wake);
  c.changed = () => new Promise((r) => c.waiters.push(r));
  c.until = async (cond) => { while (!cond(c) && !c.closed) await c.changed(); return cond(c); };
  return c;
}

// The whole answer once it is there (a final status, not a 100), else null.
const answer = (c) => {
  const text = c.got.replace(/^HTTP\/1\.1 100 Continue\r\n\r\n/, '');
  const m = text.match(/^HTTP\/1\.1 (\d+) [^\r]*\r\n([\s\S]*?)\r\n\r\n/);
  if (!m) return null;
  const length = Number((m[2].match(/^content-length: *(\d+)$/im) || [])[1] || 0);
  const body = text.slice(m[0].length);
  if (body.length < length) return null;
  return { status: Number(m[1]), head: m[2], json: length ? JSON.parse(body.slice(0, length)) : undefined };
};

const head = (method, path, length, { token, expect } = {}) =>
  `${method} /api${path} HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n` +
  (token ? `Authorization: Bearer ${token}\r\n` : '') + (expect ? 'Expect: 100-continue\r\n' : '') +
  `Content-Length: ${length}\r\n\r\n`;

// A portrait of `size` bytes in all: the body of a push sent in steps of a
// MiB as the socket takes them, never built whole; it stops early once the
// service has answered.
const filler = Buffer.alloc(MiB, 'A');
const prefix = '{"characters":[{"id":"ch1","portrait":"data:image/png;base64,';
const suffix = '"}]}';
async function sendBody(c, size) {
  const write = async (buf) => {
    if (c.closed || answer(c)) return false;
    c.sent += buf.length;
    if (!c.sock.write(buf)) await c.changed();
    return true;
  };
  let left = size - prefix.length - suffix.length;
  if (!(await write(Buffer.from(prefix)))) return;
  while (left > 0) {
    const n = Math.min(left, filler.length);
    if (!(await write(n === filler.length ? filler : filler.subarray(0, n)))) return;
    left -= n;
  }
  await write(Buffer.from(suffix));
}

test('a 120 MiB push from anyone who may not push there is refused before its body is read, at no memory cost', async () => {
  const signedOut = (await call(svc, 'POST', '/auth/login', { body: { email: owner.email, password: owner.password } })).json.token;
  assert.equal((await call(svc, 'POST', '/auth/logout', { token: signedOut, raw: '' })).status, 204);
  const put = '/projects/' + project.id;
  const kinds = [
    // [what, method, path, token, status, code]
    ['no bearer', 'PUT', put, null, 401, 'unauthorized'],
    ['a made-up bearer', 'PUT', put, 'f'.repeat(64), 401, 'unauthorized'],
    ['a signed-out session', 'PUT', put, signedOut, 401, 'unauthorized'],
    ['a creation with no bearer', 'POST', '/projects', null, 401, 'unauthorized'],
    ['a viewer', 'PUT', put, viewer.token, 403, 'read_only'],
    ['an account not in the project', 'PUT', put, stranger.token, 403, 'not_member'],
  ];
  const size = 120 * MiB;
  // Warm: a first refusal of each kind, one at a time.
  for (const [what, method, path, token] of kinds) {
    const c = await open();
    c.sock.write(head(method, path, size, { token }));
    await sendBody(c, size);
    assert.ok(await c.until(answer), what);
    c.sock.destroy();
  }
  const before = rss(svc.proc.pid);
  resetPeak(svc.proc.pid);
  const conns = await Promise.all(Array.from({ length: 24 }, async (_, i) => {
    const c = await open();
    c.kind = kinds[i % kinds.length];
    const [, method, path, token] = c.kind;
    c.sock.write(head(method, path, size, { token }));
    await sendBody(c, size);
    await c.until(answer);
    return c;
  }));
  const grown = peak(svc.proc.pid) - before;
  for (const c of conns) {
    const [what, , , , want, code] = c.kind;
    const a = answer(c);
    assert.ok(a, `${what}: no answer`);
    assert.equal(a.status, want, `${what}: ${c.got.slice(0, 300)}`);
    assert.equal(a.json.code, code, what);
    // Answered from the header: what was sent is at most what the service drops after its
    // answer (64 MiB, then it stops reading) and what the sockets' buffers took on loopback
    // (kernel memory, not the service's), never the whole body.
    assert.ok(c.sent < 80 * MiB, `${what}: answered after ${(c.sent / MiB).toFixed(0)} MiB of the body`);
    assert.match(a.head, /^connection: close$/im, what);
    c.sock.destroy();
  }
  if (measured) assert.ok(grown < 24 * 2 * MiB, `resident memory rose by ${(grown / MiB).toFixed(0)} MiB for 24 refused bodies`);
  // A body within the small limit is read and answered by the route as before.
  const small = await call(svc, 'PUT', put, { token: viewer.token, body: { nom: 'x' } });
  assert.equal(small.status, 403);
  assert.equal(small.json.code, 'read_only');
});

test('one account\'s big pushes: a few in flight, the next answered 503 with Retry-After, the memory handed back', async () => {
  const size = 100 * MiB;
  const projects = [project.id];
  for (let i = 1; i < 8; i++)
    projects.push((await call(svc, 'POST', '/projects', { token: owner.token, body: { nom: 'Tome ' + i } })).json.project.id);
  // A first push of that size: the service as it runs once warm.
  const warm = await open();
  warm.sock.write(head('PUT', '/projects/' + projects[0], size, { token: owner.token }));
  await sendBody(warm, size);
  assert.ok(await warm.until(answer));
  assert.equal(answer(warm).status, 200, warm.got.slice(0, 300));
  warm.sock.destroy();
  const before = rss(svc.proc.pid);

  // Eight at once; each waits for its go before sending the body, so that the
  // admitted ones stay in flight while the others are answered.
  const conns = await Promise.all(projects.map(async (id) => {
    const c = await open();
    c.sock.write(head('PUT', '/projects/' + id, size, { token: owner.token, expect: true }));
    await c.until((x) => x.got.startsWith('HTTP/1.1 100 ') || answer(x));
    return c;
  }));
  const admitted = conns.filter((c) => c.got.startsWith('HTTP/1.1 100 '));
  const refused = conns.filter((c) => !admitted.includes(c));
  assert.equal(admitted.length, 4, 'pushes let in at once');
  for (const c of refused) {
    const a = answer(c);
    assert.equal(a.status, 503, c.got.slice(0, 300));
    assert.equal(a.json.code, 'too_many_pushes');
    assert.match(a.head, /^retry-after: *\d+$/im);
    assert.equal(typeof a.json.error, 'string');
    c.sock.destroy();
  }
  await Promise.all(admitted.map((c) => sendBody(c, size)));
  for (const c of admitted) {
    assert.ok(await c.until(answer), 'an answer to an admitted push');
    assert.equal(answer(c).status, 200, c.got.slice(0, 300));
    c.sock.destroy();
  }
  const grown = rss(svc.proc.pid) - before;
  if (measured) assert.ok(grown < 64 * MiB, `resident memory still ${(grown / MiB).toFixed(0)} MiB above its start after the pushes`);
  // The slots are free again: a push of the account goes through, and what was pushed is stored.
  const again = await call(svc, 'PUT', '/projects/' + projects[7], { token: owner.token, body: { nom: 'Tome 7' } });
  assert.equal(again.status, 200, again.text.slice(0, 300));
  const stored = (await call(svc, 'GET', '/projects/' + projects[0], { token: owner.token })).json.project;
  assert.equal(stored.characters[0].portrait.length, size - prefix.length - suffix.length + 'data:image/png;base64,'.length);
});
