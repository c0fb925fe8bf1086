// Project images over HTTP: who may list, upload, link and delete; what counts as a
// JPEG; how the stored bytes come back.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startService, stopService, call, signUp, addMember } from './harness.mjs';

let svc, owner, editor, viewer, stranger, pid;
before(async () => {
  svc = await startService();
  [owner, editor, viewer, stranger] = await Promise.all([signUp(svc), signUp(svc), signUp(svc), signUp(svc)]);
  const r = await call(svc, 'POST', '/projects', { token: owner.token, body: { nom: 'Images', type: 'livre', json_data: [], notes: [], montages: [], meta: {} } });
  pid = r.json.project.id;
  addMember(svc, pid, editor.id, 'editor');
  addMember(svc, pid, viewer.id, 'viewer');
});
after(() => stopService(svc));

// The structure a JPEG reader walks: start, a JFIF segment, a frame header with the
// size, some data and the end marker.
function jpeg(w, h, pad = 64) {
  const app0 = [0xff, 0xe0, 0x00, 0x10, 0x4a, 0x46, 0x49, 0x46, 0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00];
  const sof = [0xff, 0xc0, 0x00, 0x11, 0x08, h >> 8, h & 255, w >> 8, w & 255, 0x03, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1];
  return Buffer.concat([Buffer.from([0xff, 0xd8]), Buffer.from(app0), Buffer.from(sof), Buffer.alloc(pad, 0x55), Buffer.from([0xff, 0xd9])]);
}
const dataUrl = (buf, type = 'image/jpeg') => `data:${type};base64,` + buf.toString('base64');
const upload = (who, body, project = pid) => call(svc, 'POST', '/media/' + project, { token: who?.token, body });
const good = (extra = {}) => ({ full: dataUrl(jpeg(1200, 1600, 2000)), thumb: dataUrl(jpeg(270, 360)), name: 'photo.png', w: 1200, h: 1600, cards: [], ...extra });
const list = (who) => call(svc, 'GET', '/media/' + pid, { token: who?.token });
const file = (path) => fetch(svc.api + path);

test('an owner uploads; members list it; the bytes come back as a JPEG from an unguessable address', async () => {
  const r = await upload(owner, good({ name: '../../etc/passwd<b>', cards: ['c_1', 'c_1', 'c_2'] }));
  assert.equal(r.status, 200, r.text);
  const m = r.json.media;
  assert.match(m.id, /^m_[0-9a-f]+$/);
  assert.match(m.thumb, /^\/media\/f\/[0-9a-f]{32}\/thumb\.jpg$/);
  assert.equal(m.url, m.thumb.replace('thumb.jpg', 'full.jpg'));
  assert.equal(m.orig_name, '../../etc/passwd<b>'); // kept as text, never a path
  assert.deepEqual(m.cards, ['c_1', 'c_2']);
  assert.deepEqual([m.w, m.h], [1200, 1600]);

  for (const who of [owner, editor, viewer]) {
    const l = await list(who);
    assert.equal(l.status, 200);
    assert.deepEqual(l.json.media.map((x) => x.id), [m.id]);
  }
  for (const [path, bytes] of [[m.url, jpeg(1200, 1600, 2000)], [m.thumb, jpeg(270, 360)]]) {
    const f = await file(path);
    assert.equal(f.status, 200);
    assert.equal(f.headers.get('content-type'), 'image/jpeg');
    assert.equal(f.headers.get('x-content-type-options'), 'nosniff');
    // One caching rule for the image, not the API's no-store laid over it.
    assert.equal(f.headers.get('cache-control'), 'private, max-age=86400');
    assert.deepEqual(Buffer.from(await f.arrayBuffer()), bytes);
  }
  assert.equal((await list(owner)).headers.get('cache-control'), 'no-store', 'the API answers are never cached');
  // Other keys, other forms: nothing (dot segments fold into other routes, which want a session).
  for (const path of [m.url.replace(/[0-9a-f]{32}/, '0'.repeat(32)), '/media/f/' + m.id + '/full.jpg',
    m.url.replace('full.jpg', 'full.png'), '/media/f/../../service.db', '/media/f/%2e%2e/full.jpg']) {
    assert.ok([401, 404].includes((await file(path)).status), path);
  }
});

test('roles: viewers and strangers cannot write, strangers cannot read, on every route', async () => {
  const mine = (await upload(editor, good())).json.media;
  assert.ok(mine, 'an editor uploads');
  const cases = [
    // [who, method, path, body, status]
    [viewer, 'POST', '/media/' + pid, good(), 403],
    [stranger, 'POST', '/media/' + pid, good(), 403],
    [null, 'POST', '/media/' + pid, good(), 401],
    [stranger, 'GET', '/media/' + pid, undefined, 403],
    [null, 'GET', '/media/' + pid, undefined, 401],
    [stranger, 'GET', '/media/p_unknown', undefined, 403],
    [viewer, 'PATCH', `/media/${mine.id}/links`, { cards: ['c_9'] }, 403],
    [stranger, 'PATCH', `/media/${mine.id}/links`, { cards: ['c_9'] }, 403],
    [viewer, 'DELETE', '/media/' + mine.id, undefined, 403],
    [stranger, 'DELETE', '/media/' + mine.id, undefined, 403],
    [owner, 'DELETE', '/media/m_unknown', undefined, 403],
    [null, 'DELETE', '/media/' + mine.id, undefined, 401],
  ];
  for (const [who, method, path, body, status] of cases) {
    const r = await call(svc, method, path, { token: who?.token, body });
    assert.equal(r.status, status, `${method} ${path} as ${who ? who.email : 'nobody'}: ${r.text}`);
  }
  const still = (await list(owner)).json.media.find((x) => x.id === mine.id);
  assert.deepEqual(still.cards, []);

  // Links: the editor sets the whole list; the viewer sees it.
  const p = await call(svc, 'PATCH', `/media/${mine.id}/links`, { token: editor.token, body: { cards: ['c_3'] } });
  assert.equal(p.status, 200, p.text);
  assert.deepEqual((await list(viewer)).json.media.find((x) => x.id === mine.id).cards, ['c_3']);
  for (const cards of ['c_3', [1], [''], ['x'.repeat(129)], null]) {
    const bad = await call(svc, 'PATCH', `/media/${mine.id}/links`, { token: owner.token, body: { cards } });
    assert.equal(bad.status, 400, JSON.stringify(cards));
  }

  const d = await call(svc, 'DELETE', '/media/' + mine.id, { token: editor.token });
  assert.equal(d.status, 204);
  assert.equal((await file(mine.url)).status, 404);
  assert.equal((await list(owner)).json.media.some((x) => x.id === mine.id), false);
});

test('only a JPEG within the caps is kept', async () => {
  const png = Buffer.from('89504e470d0a1a0a0000000d49484452', 'hex');
  const cases = [
    ['a PNG', { full: dataUrl(png, 'image/png') }, 415],
    ['a PNG called JPEG', { full: dataUrl(png) }, 415],
    ['text called JPEG', { full: dataUrl(Buffer.from('<svg onload=alert(1)>')) }, 415],
    ['not base64', { full: 'data:image/jpeg;base64,@@@@' }, 415],
    ['a plain address', { full: 'https://example.test/a.jpg' }, 415],
    ['no end marker', { full: dataUrl(jpeg(10, 10).subarray(0, -2)) }, 415],
    ['no frame header', { full: dataUrl(Buffer.from([0xff, 0xd8, 0xff, 0xd9])) }, 415],
    ['thumbnail a PNG', { thumb: dataUrl(png) }, 415],
    ['full too heavy', { full: dataUrl(jpeg(1200, 1600, 5 << 20)) }, 413],
    ['full too wide', { full: dataUrl(jpeg(5000, 100)) }, 413],
    ['thumbnail too big', { thumb: dataUrl(jpeg(1200, 1600)) }, 413],
    ['no full image', { full: undefined }, 400],
    ['cards not a list', { cards: 'c_1' }, 400],
  ];
  const before = (await list(owner)).json.media.length;
  for (const [why, extra, status] of cases) {
    const r = await upload(owner, good(extra));
    assert.equal(r.status, status, `${why}: ${r.text}`);
  }
  assert.equal((await list(owner)).json.media.length, before);
});

test('deleting the project takes its images along', async () => {
  const r = await call(svc, 'POST', '/projects', { token: owner.token, body: { nom: 'Court', type: 'livre', json_data: [], notes: [], montages: [], meta: {} } });
  const other = r.json.project.id;
  const m = (await upload(owner, good(), other)).json.media;
  assert.equal((await file(m.thumb)).status, 200);
  assert.equal((await call(svc, 'DELETE', '/projects/' + other, { token: owner.token })).status, 204);
  assert.equal((await file(m.thumb)).status, 404);
});
