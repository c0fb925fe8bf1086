// The resources shelf over HTTP: administrators write, everyone reads the active
// entries; the pre-fill fetches only public addresses.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startService, stopService, restartService, call, signUp, freshEmail } from './harness.mjs';

let svc, admin, writer;
before(async () => {
  const email = freshEmail('admin');
  svc = await startService({ admin: email });
  admin = await signUp(svc, email);
  writer = await signUp(svc);
  // The administrator flag is set at start-up for an existing account.
  await restartService(svc);
});
after(() => stopService(svc));

const entry = (extra = {}) => ({ title: 'Méthode « <b>" »', creator: 'A. Auteur', url: 'https://example.test/livre',
  image: 'https://example.test/c.jpg', blurb: 'Court.', badge: 'Partenaire', order: 2, category: 'livre',
  featured: false, active: true, ...extra });
const add = (who, body) => call(svc, 'POST', '/shop', { token: who?.token, body });

test('an administrator adds and features an entry; a writer and a visitor see it as stored', async () => {
  const r = await add(admin, entry());
  assert.equal(r.status, 200, r.text);
  const id = r.json.item.id;
  assert.match(id, /^sh_[0-9a-f]+$/);
  assert.equal(r.json.amazonNoTag, false);
  const f = await call(svc, 'PUT', '/shop/' + id, { token: admin.token, body: { featured: true } });
  assert.equal(f.status, 200, f.text);
  for (const who of [writer, null]) {
    const items = (await call(svc, 'GET', '/shop', { token: who?.token })).json.items;
    const it = items.find((x) => x.id === id);
    assert.deepEqual({ ...it, id: undefined, created_at: undefined, updated_at: undefined },
      { ...entry({ featured: true }), id: undefined, created_at: undefined, updated_at: undefined });
  }
});

test('a toggle of one field keeps a newer edit of the others; inactive entries only in the full list', async () => {
  const id = (await add(admin, entry({ title: 'Ancien' }))).json.item.id;
  await call(svc, 'PUT', '/shop/' + id, { token: admin.token, body: { title: 'Nouveau', blurb: 'Revu.' } });
  await call(svc, 'PUT', '/shop/' + id, { token: admin.token, body: { featured: true } });
  const all = (await call(svc, 'GET', '/shop/all', { token: admin.token })).json.items;
  const it = all.find((x) => x.id === id);
  assert.deepEqual([it.title, it.blurb, it.featured], ['Nouveau', 'Revu.', true]);

  await call(svc, 'PUT', '/shop/' + id, { token: admin.token, body: { active: false } });
  assert.equal((await call(svc, 'GET', '/shop')).json.items.some((x) => x.id === id), false);
  assert.equal((await call(svc, 'GET', '/shop/all', { token: admin.token })).json.items.find((x) => x.id === id).active, false);
  assert.equal((await call(svc, 'PUT', '/shop/sh_nothing', { token: admin.token, body: { featured: true } })).status, 404);
});

test('every shop write and the full list are refused to anyone but an administrator', async () => {
  const id = (await add(admin, entry())).json.item.id;
  const routes = [
    ['POST', '/shop', entry()],
    ['PUT', '/shop/' + id, { title: 'pris' }],
    ['DELETE', '/shop/' + id, undefined],
    ['GET', '/shop/all', undefined],
    ['POST', '/shop/scrape', { url: 'https://example.test/' }],
  ];
  for (const [method, path, body] of routes) {
    assert.equal((await call(svc, method, path, { token: writer.token, body })).status, 403, `${method} ${path}`);
    assert.equal((await call(svc, method, path, { body })).status, 401, `${method} ${path} without a session`);
  }
  const all = (await call(svc, 'GET', '/shop/all', { token: admin.token })).json.items;
  assert.equal(all.find((x) => x.id === id).title, entry().title);
  assert.equal((await call(svc, 'DELETE', '/shop/' + id, { token: admin.token })).status, 204);
  assert.equal((await call(svc, 'DELETE', '/shop/' + id, { token: admin.token })).status, 404);
});

test('entries are checked field by field', async () => {
  const cases = [
    [{ title: undefined }, 400], [{ title: '   ' }, 400], [{ url: undefined }, 400],
    [{ url: 'javascript:alert(1)' }, 400], [{ url: 'data:text/html,x' }, 400], [{ url: '/relative' }, 400],
    [{ image: 'javascript:x' }, 400], [{ title: 'x'.repeat(141) }, 400], [{ creator: 'x'.repeat(121) }, 400],
    [{ url: 'https://e.test/' + 'x'.repeat(490) }, 400], [{ blurb: 'x'.repeat(401) }, 400], [{ badge: 'x'.repeat(41) }, 400],
    [{ category: 'film' }, 400], [{ order: '3' }, 400], [{ order: 1.5 }, 400], [{ featured: 'yes' }, 400],
    [{ title: 'é'.repeat(140), url: 'HTTPS://E.TEST/', image: '' }, 200],
  ];
  for (const [extra, status] of cases) {
    const r = await add(admin, entry(extra));
    assert.equal(r.status, status, JSON.stringify(extra).slice(0, 60) + ' ' + r.text);
  }
});

test('store links: without a tag the answer says so; with the tag setting the tag is added', async () => {
  const cases = [
    ['https://www.amazon.fr/dp/B000', true],
    ['https://amazon.co.uk/dp/B000?tag=mine-21', false],
    ['https://notamazon.fr/dp/B000', false],
    ['https://amazon.fr.evil.test/dp/B000', false],
  ];
  for (const [url, noTag] of cases) assert.equal((await add(admin, entry({ url }))).json.amazonNoTag, noTag, url);

  process.env.AMAZON_ASSOC_TAG = 'vellora-21';
  try {
    await restartService(svc);
  } finally {
    delete process.env.AMAZON_ASSOC_TAG;
  }
  const r = await add(admin, entry({ url: 'https://www.amazon.fr/dp/B000?ref=x#top' }));
  assert.equal(r.json.amazonNoTag, false);
  assert.equal(r.json.item.url, 'https://www.amazon.fr/dp/B000?ref=x&tag=vellora-21#top');
  const kept = await add(admin, entry({ url: 'https://www.amazon.fr/dp/B000?tag=theirs-21' }));
  assert.equal(kept.json.item.url, 'https://www.amazon.fr/dp/B000?tag=theirs-21');
});

test('the pre-fill refuses loopback, private and link-local addresses and other schemes', async () => {
  const refused = ['http://127.0.0.1:' + new URL(svc.base).port + '/api/shop', 'http://localhost/', 'http://[::1]/',
    'http://10.1.2.3/', 'http://172.16.0.1/', 'http://192.168.1.1/', 'http://169.254.169.254/latest/meta-data',
    'http://[fe80::1]/', 'http://[fd00::1]/', 'http://[::ffff:127.0.0.1]/', 'http://0.0.0.0/', 'http://2130706433/',
    'http://100.64.0.1/', 'ftp://example.test/', 'file:///etc/passwd', 'http://user:pw@example.test/', 'example.test'];
  for (const url of refused) {
    const r = await call(svc, 'POST', '/shop/scrape', { token: admin.token, body: { url } });
    assert.equal(r.status, 400, url + ' ' + r.text);
    assert.equal(r.json.code, 'refused_address', url);
  }
  // A host that does not resolve: an empty answer with a note, as without network.
  const none = await call(svc, 'POST', '/shop/scrape', { token: admin.token, body: { url: 'https://nothing.invalid/x' } });
  assert.equal(none.status, 200, none.text);
  assert.deepEqual([none.json.title, none.json.image, none.json.blurb, none.json.creator], ['', '', '', '']);
  assert.match(none.json.note, /remplis à la main/);
});
