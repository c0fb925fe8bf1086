import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import net from 'node:net';
import { startService, stopService, call, signUp, signIn } from './harness.mjs';

let svc, owner, project;
before(async () => {
  // A project push's limit as the test's bodies expect it; one account sends
  // a dozen bodies at once below.
  svc = await startService({ args: ['--max-project-body', '36'], env: { VELLORA_PUSHES_PER_ACCOUNT: '16' } });
  owner = await signUp(svc);
  project = (await call(svc, 'POST', '/projects', { token: owner.token, body: { nom: 'Limites' } })).json.project;
});
after(() => stopService(svc));

const rssKiB = (s) => Number(readFileSync(`/proc/${s.proc.pid}/status`, 'utf8').match(/VmRSS:\s+(\d+)/)[1]);

// A raw connection to the service; `got` holds what it answered so far.
async function rawConn(s) {
  const url = new URL(s.api);
  const sock = net.connect(Number(url.port), url.hostname);
  await new Promise((ok, ko) => { sock.once('connect', ok); sock.once('error', ko); });
  const c = { sock, got: '', closed: false };
  sock.on('data', (d) => { c.got += d.toString('latin1'); });
  sock.on('error', () => {});
  sock.on('close', () => { c.closed = true; });
  c.until = async (cond, what, ms = 10000) => {
    const t0 = Date.now();
    while (!cond(c)) {
      if (Date.now() - t0 > ms) throw new Error(`no ${what} within ${ms} ms; got: ${c.got.slice(0, 300)}`);
      await new Promise((r) => setTimeout(r, 10));
    }
  };
  return c;
}

const head = (method, path, length, token) => `${method} /api${path} HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n` +
  (token ? `Authorization: Bearer ${token}\r\n` : '') + `Content-Length: ${length}\r\n\r\n`;

test('slow bodies declaring 64 MiB cost the service no memory, and another client is answered at once', async () => {
  const before = rssKiB(svc);
  const conns = [];
  // Half are refused at their header (above every route's limit), half are
  // within a project push's limit and read as they come.
  for (let i = 0; i < 24; i++) {
    const c = await rawConn(svc);
    const refused = i % 2 === 0;
    c.sock.write(refused ? head('PUT', '/projects/' + project.id, 64 << 20, owner.token)
      : head('PUT', '/projects/' + project.id, 30 << 20, owner.token));
    c.sock.write('{"json_data": [' + ' '.repeat(64 << 10));
    c.refused = refused;
    conns.push(c);
  }
  for (const c of conns.filter((x) => x.refused)) {
    await c.until((x) => /\r\n\r\n[\s\S]*\}/.test(x.got), 'answer to a 64 MiB header');
    assert.match(c.got, /^HTTP\/1\.1 413 /);
    assert.match(c.got, /\r\nConnection: close\r\n/i);
    assert.match(c.got, /"code":"too_large"/);
    assert.match(c.got, /36 Mio au plus/);
  }
  const t0 = Date.now();
  const me = await call(svc, 'GET', '/auth/me', { token: owner.token });
  const took = Date.now() - t0;
  assert.equal(me.status, 200);
  assert.ok(took < 2000, `another client waited ${took} ms`);
  const grew = rssKiB(svc) - before;
  // Sized up front, the accepted dozen alone would take 360 MiB.
  assert.ok(grew < 48 * 1024, `the service grew by ${grew} KiB`);
  for (const c of conns) c.sock.destroy();
});

test('a body above its route\'s limit is refused before it is sent, and the connection closes', async () => {
  const cases = [
    // [what, method, path, length, token, limit text]
    ['unknown route', 'POST', '/no/such/route', 2 << 20, null, '1 Mio au plus'],
    ['sign-in', 'POST', '/auth/login', 2 << 20, null, '1 Mio au plus'],
    ['chat message', 'POST', '/projects/p_x/messages', 2 << 20, 'owner', '1 Mio au plus'],
    ['image upload', 'POST', '/media/p_x', 9 << 20, 'owner', '8 Mio au plus'],
    ['project push', 'PUT', '/projects/p_x', 37 << 20, 'owner', '36 Mio au plus'],
  ];
  for (const [what, method, path, length, token, limit] of cases) {
    const c = await rawConn(svc);
    c.sock.write(head(method, path, length, token && owner.token));
    await c.until((x) => /\r\n\r\n[\s\S]*\}/.test(x.got), `answer (${what})`);
    assert.match(c.got, /^HTTP\/1\.1 413 /, what);
    assert.match(c.got, /\r\nConnection: close\r\n/i, what);
    assert.ok(c.got.includes(limit), `${what}: ${c.got}`);
    c.sock.end();
    await c.until((x) => x.closed, `close (${what})`);
  }
  // Within the limit the same routes read their bodies.
  const pushed = await call(svc, 'PUT', '/projects/' + project.id, {
    token: owner.token, body: { json_data: [{ id: 'c_1', t: 'x'.repeat(2 << 20) }] } });
  assert.equal(pushed.status, 200, pushed.text);
});

test('large bodies read into kept buffers each hold exactly their own bytes, in turn and at once', async () => {
  // A body's buffer passes to later ones: shorter after longer, longer again,
  // then several at once over other projects, each stored exactly as sent.
  const text = (ch, kib) => ch.repeat(kib << 10) + '·' + kib;
  const pushAndRead = async (id, t) => {
    const pushed = await call(svc, 'PUT', '/projects/' + id, { token: owner.token, body: { json_data: [{ id: 'c_big', t }] } });
    assert.equal(pushed.status, 200, pushed.text.slice(0, 300));
    const got = await call(svc, 'GET', '/projects/' + id, { token: owner.token });
    const card = got.json.project.json_data.find((c) => c.id === 'c_big');
    assert.ok(card && card.t === t, `stored ${card ? card.t.length : 'no'} characters for ${t.length} sent (${t.slice(-8)})`);
  };
  for (const [ch, kib] of [['a', 3072], ['b', 1024], ['c', 5120], ['d', 300]]) await pushAndRead(project.id, text(ch, kib));
  const others = [];
  for (let i = 0; i < 6; i++)
    others.push((await call(svc, 'POST', '/projects', { token: owner.token, body: { nom: 'Tampon ' + i } })).json.project.id);
  await Promise.all(others.map((id, i) => pushAndRead(id, text('efghij'[i], [4096, 512, 2048, 300, 3072, 1024][i]))));
});

test('a client still sending its refused body reads the 413, not a reset', async () => {
  const r = await call(svc, 'POST', '/auth/login', { raw: JSON.stringify({ email: 'x'.repeat(3 << 20) }) });
  assert.equal(r.status, 413);
  assert.equal(r.json.code, 'too_large');
  assert.equal(r.headers.get('connection'), 'close');
});

test('card ids that are not clean text are refused, and the lock list still answers', async () => {
  const base = `/projects/${project.id}/cards/`;
  const cases = [
    ['%FF', 400], ['c%FF1', 400], ['%C3%28', 400], ['%ED%A0%80', 400], ['%00', 400], ['c%0A1', 400],
    ['%7F', 400], ['%C2%85', 400], ['x'.repeat(201), 400],
    ['c_%C3%A9t%C3%A9', 200], ['x'.repeat(200), 200], ['%E2%9C%8E', 200],
  ];
  for (const [id, status] of cases) {
    const r = await call(svc, 'POST', base + id + '/lock', { token: owner.token, body: {} });
    assert.equal(r.status, status, `${id}: ${r.text}`);
    if (status === 400) assert.equal(r.json.code, 'bad_card', id);
  }
  const locks = await call(svc, 'GET', `/projects/${project.id}/locks`, { token: owner.token });
  assert.equal(locks.status, 200, locks.text);
  assert.deepEqual(locks.json.locks.map((l) => l.card_id).sort(), ['c_été', 'x'.repeat(200), '✎'].sort());
});

test('bodies with bad text, bad syntax or numbers beyond a double answer 400 in our words, and the service goes on', async () => {
  const bytes = (...parts) => Buffer.concat(parts.map((p) => (typeof p === 'string' ? Buffer.from(p) : Buffer.from(p))));
  const bodies = [
    ['invalid UTF-8 in a string', bytes('{"email": "a', [0xff, 0xfe], '@b.cc", "password": "x"}')],
    ['a lone continuation byte', bytes('{"email": "', [0x80], '"}')],
    ['an overlong form', bytes('{"email": "', [0xc0, 0xaf], '"}')],
    ['1e400', bytes('{"email": "a@b.cc", "password": "x", "n": 1e400}')],
    ['-1e400', bytes('{"n": -1e400}')],
    ['cut short', bytes('{"email": "a@b.cc", "pass')],
    ['a trailing comma', bytes('{"nom": "x",}')],
    ['a bare word', bytes('{"nom": nul}')],
    ['content after the object', bytes('{"nom": "x"} {}')],
  ];
  const routes = [
    ['POST', '/auth/login', null],
    ['POST', `/projects/${project.id}/messages`, owner.token],
    ['POST', '/auth/theme', owner.token],
    ['PUT', `/projects/${project.id}`, owner.token],
    ['POST', '/projects', owner.token],
  ];
  // The parsers' own texts (English, with their internal names) never reach the client.
  const parserText = /exception|parse_error|simdjson|\berror\b|\binvalid\b|unexpected|syntax|literal|document|\bwhile\b/i;
  for (const [method, path, token] of routes)
    for (const [what, raw] of bodies) {
      const r = await call(svc, method, path, { token, raw });
      const where = `${method} ${path}, ${what}`;
      assert.equal(r.status, 400, `${where}: ${r.text}`);
      assert.equal(r.json.code, 'bad_json', where);
      assert.equal(r.json.error, 'JSON invalide', where);
      assert.equal(typeof r.json.detail, 'string', where);
      assert.doesNotMatch(r.json.detail, parserText, where);
    }
  assert.equal((await call(svc, 'GET', '/auth/me', { token: owner.token })).status, 200);
});

test('connections from one address are capped; the next is told 503 and a freed place is taken again', async () => {
  const capped = await startService({ args: ['--max-conns-per-peer', '4'] });
  try {
    const ask = (c) => c.sock.write('GET /api/auth/editor-agreement HTTP/1.1\r\nHost: x\r\n\r\n');
    const held = [];
    for (let i = 0; i < 4; i++) {
      const c = await rawConn(capped);
      ask(c);
      await c.until((x) => /^HTTP\/1\.1 200 /.test(x.got), 'answer on a held connection');
      held.push(c);
    }
    const extra = await rawConn(capped);
    ask(extra);
    await extra.until((x) => x.closed, 'refusal');
    assert.match(extra.got, /^HTTP\/1\.1 503 /);
    assert.match(extra.got, /"code":"too_many"/);
    held.pop().sock.destroy();
    // The freed place is taken once the service has seen the close.
    let answer = '';
    for (const t0 = Date.now(); !/^HTTP\/1\.1 200 /.test(answer) && Date.now() - t0 < 10000;) {
      const c = await rawConn(capped);
      ask(c);
      await c.until((x) => x.closed || /^HTTP\/1\.1 200 /.test(x.got), 'an answer');
      answer = c.got;
      c.sock.destroy();
    }
    assert.match(answer, /^HTTP\/1\.1 200 /);
    for (const c of held) c.sock.destroy();
  } finally {
    await stopService(capped);
  }
});

test('the request log times every exchange a handler answered, suspended or streamed, and none refused unread', async () => {
  const from = svc.log.length;
  // The log line of `method path status`, once the service has written it.
  const logged = async (method, path, status) => {
    const line = new RegExp(`^\\S+ ${method} ${path} ${status} (\\S+)$`, 'm');
    for (const t0 = Date.now(); !line.test(svc.log.slice(from));) {
      if (Date.now() - t0 > 10000) throw new Error(`no log line for ${method} ${path} ${status}:\n${svc.log.slice(from)}`);
      await new Promise((r) => setTimeout(r, 10));
    }
    return svc.log.slice(from).match(line)[1];
  };
  // The password check lets its worker go; the answer is made on another.
  await signIn(svc, owner);
  assert.match(await logged('POST', '/api/auth/login', 200), /^\d+\.\dms$/);
  // Sent while it is made: the line is written as its head goes out.
  const book = (await call(svc, 'POST', '/projects', { token: owner.token,
    body: { nom: 'Journal', json_data: [{ id: 'a', t: 'Un', full: '<p>Marie part.</p>' }] } })).json.project;
  const streamed = await call(svc, 'POST', '/ai/extract/' + book.id, { token: owner.token, body: {} });
  assert.equal(streamed.status, 200);
  assert.ok(streamed.json.extract);
  assert.match(await logged('POST', '/api/ai/extract/\\S+', 200), /^\d+\.\dms$/);
  // Refused at its header: no handler ran, no time to give.
  const c = await rawConn(svc);
  c.sock.write(head('POST', '/auth/login', 2 << 20));
  await c.until((x) => /^HTTP\/1\.1 413 /.test(x.got), 'the 413');
  c.sock.destroy();
  assert.equal(await logged('POST', '/api/auth/login', 413), '-');
});
