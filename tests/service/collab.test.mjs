// Writing together: roles on every collaboration route, card locks, presence,
// chat, the bell and the event stream, against the real service.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startService, stopService, call, signUp, signIn, addMember, sql, ISO_MS } from './harness.mjs';

let svc, owner, editor, viewer, stranger;
before(async () => {
  svc = await startService();
  [owner, editor, viewer, stranger] = await Promise.all([signUp(svc), signUp(svc), signUp(svc), signUp(svc)]);
});
after(() => stopService(svc));

const card = (t) => ({ id: 'c_' + t, p: 'I', t, s: '[ÉCRIT]', x: '', full: '<p>' + t + '</p>', hist: [], notes: [] });

async function shared() {
  const r = await call(svc, 'POST', '/projects', {
    token: owner.token, body: { nom: 'Ensemble', type: 'roman', json_data: [card('a'), card('b'), card('c')], meta: {} },
  });
  assert.equal(r.status, 200, r.text);
  const id = r.json.project.id;
  addMember(svc, id, editor.id, 'editor');
  addMember(svc, id, viewer.id, 'viewer');
  return id;
}

const past = '2000-01-01T00:00:00.000Z';
const safeId = (id) => { if (!/^[pun]_[0-9a-f]+$/.test(id)) throw new Error('bad id'); return id; };

// An event stream read as frames; `next(pred, ms)` waits for a matching data frame.
async function openStream(ticket) {
  const ac = new AbortController();
  const res = await fetch(svc.api + '/events?ticket=' + encodeURIComponent(ticket), { signal: ac.signal });
  const s = { status: res.status, res, frames: [], ended: false, waiters: [], close: () => ac.abort() };
  if (res.status !== 200) { s.body = await res.text(); return s; }
  s.done = (async () => {
    const dec = new TextDecoder();
    let buf = '';
    try {
      for await (const chunk of res.body) {
        buf += dec.decode(chunk, { stream: true });
        let i;
        while ((i = buf.indexOf('\n\n')) >= 0) {
          const frame = buf.slice(0, i);
          buf = buf.slice(i + 2);
          s.frames.push(frame);
          s.waiters.forEach((w) => w());
        }
      }
    } catch { /* aborted */ }
    s.ended = true;
    s.waiters.forEach((w) => w());
  })();
  s.next = (pred, ms = 1000) => new Promise((resolve, reject) => {
    const t0 = Date.now();
    const check = () => {
      for (const f of s.frames) {
        if (!f.startsWith('data: ')) continue;
        const ev = JSON.parse(f.slice(6));
        if (pred(ev)) { s.waiters = s.waiters.filter((w) => w !== check); clearTimeout(timer); resolve({ ev, ms: Date.now() - t0 }); return; }
      }
    };
    const timer = setTimeout(() => { s.waiters = s.waiters.filter((w) => w !== check); reject(new Error('no event within ' + ms + ' ms: ' + JSON.stringify(s.frames))); }, ms);
    s.waiters.push(check);
    check();
  });
  s.endedWithin = (ms) => new Promise((resolve) => {
    if (s.ended) return resolve(true);
    const timer = setTimeout(() => resolve(false), ms);
    s.waiters.push(() => { if (s.ended) { clearTimeout(timer); resolve(true); } });
  });
  return s;
}

async function ticketFor(who) {
  const r = await call(svc, 'POST', '/events/ticket', { token: who.token });
  assert.equal(r.status, 200, r.text);
  assert.match(r.json.ticket, /^[0-9a-f]{64}$/);
  return r.json.ticket;
}

test('the role matrix over every collaboration route', async () => {
  const id = await shared();
  const P = `/projects/${id}`;
  const OK = 200, NO = 403;
  // [method, path, body, owner, editor, viewer, stranger]; each role on its own card.
  const rows = [
    ['POST', '/cards/{c}/lock', undefined, OK, OK, NO, NO],
    ['POST', '/cards/{c}/heartbeat', undefined, OK, OK, NO, NO],
    ['POST', '/cards/{c}/release', undefined, OK, OK, NO, NO],
    ['GET', '/locks', undefined, OK, OK, OK, NO],
    ['POST', '/presence', undefined, OK, OK, OK, NO],
    ['GET', '/presence', undefined, OK, OK, OK, NO],
    ['GET', '/messages', undefined, OK, OK, OK, NO],
    ['POST', '/messages', { text: 'bonjour' }, OK, OK, OK, NO],
  ];
  const people = { owner, editor, viewer, stranger };
  for (const [method, sub, body, ...want] of rows) {
    for (const [i, name] of Object.keys(people).entries()) {
      const r = await call(svc, method, P + sub.replace('{c}', 'c_' + name), { token: people[name].token, body });
      assert.equal(r.status, want[i], `${name} ${method} ${sub}: ${r.text}`);
      if (r.status === 403) {
        assert.equal(r.json.error, name === 'viewer' ? 'Lecture seule — rôle observateur' : 'accès refusé', `${name} ${sub}`);
      }
    }
  }
  // Without a session every route is 401; an unknown project is 403 like another's.
  for (const [method, sub] of rows) assert.equal((await call(svc, method, P + sub.replace('{c}', 'c_x'))).status, 401, sub);
  assert.equal((await call(svc, 'GET', '/projects/p_000000000000000000000000/locks', { token: owner.token })).status, 403);
  // The viewer's push carries the same wording; the editor's is accepted.
  const doc = (await call(svc, 'GET', P, { token: owner.token })).json.project;
  const vr = await call(svc, 'PUT', P, { token: viewer.token, body: { json_data: doc.json_data } });
  assert.equal(vr.status, 403);
  assert.equal(vr.json.error, 'Lecture seule — rôle observateur');
});

test('an editor push is accepted: content taken, structure (order, additions, removals) kept as stored', async () => {
  const id = await shared();
  const P = `/projects/${id}`;
  const ed = (await call(svc, 'GET', P, { token: editor.token })).json.project;
  const [a, b] = ed.json_data;
  const pushed = [{ ...b, full: '<p>b revu</p>' }, { ...a, p: 'II' }, card('new')];  // c removed, order swapped, one added
  const r = await call(svc, 'PUT', P, { token: editor.token, body: { json_data: pushed } });
  assert.equal(r.status, 200, r.text);
  const after = (await call(svc, 'GET', P, { token: owner.token })).json.project.json_data;
  assert.deepEqual(after.map((x) => x.id), ['c_a', 'c_b', 'c_c']);
  assert.equal(after[1].full, '<p>b revu</p>');
  assert.equal(after[0].p, 'I', 'the section is structure');
});

test('card locks: 409 names the holder; heartbeat and release act only on the caller\'s own lock', async () => {
  const id = await shared();
  const L = (c, what) => `/projects/${id}/cards/${encodeURIComponent(c)}/${what}`;
  const take = await call(svc, 'POST', L('c_a', 'lock'), { token: editor.token });
  assert.equal(take.status, 200);
  assert.equal(take.json.lock.card_id, 'c_a');
  assert.equal(take.json.lock.user_email, editor.email);
  assert.match(take.json.lock.expires_at, ISO_MS);
  const lease = Date.parse(take.json.lock.expires_at) - Date.now();
  assert.ok(lease > 30000 && lease <= 41000, 'a lease of about 40 s: ' + lease);

  const other = await call(svc, 'POST', L('c_a', 'lock'), { token: owner.token });
  assert.equal(other.status, 409);
  assert.equal(other.json.lock.user_email, editor.email);
  assert.equal(typeof other.json.error, 'string');

  // A non-holder's release and heartbeat change nothing.
  const rel = await call(svc, 'POST', L('c_a', 'release'), { token: owner.token });
  assert.equal(rel.status, 200);
  assert.equal(rel.json.released, false);
  assert.equal((await call(svc, 'POST', L('c_a', 'heartbeat'), { token: owner.token })).status, 409);
  const list = (await call(svc, 'GET', `/projects/${id}/locks`, { token: owner.token })).json.locks;
  assert.deepEqual(list.map((l) => [l.card_id, l.user_email, l.mine]), [['c_a', editor.email, false]]);
  const mine = (await call(svc, 'GET', `/projects/${id}/locks`, { token: editor.token })).json.locks;
  assert.equal(mine[0].mine, true);

  // The same account's other session is another writer.
  const editor2 = await signIn(svc, editor);
  assert.equal((await call(svc, 'POST', L('c_a', 'lock'), { token: editor2.token })).status, 409);

  // The holder renews, re-takes (a renewal) and releases; a card id with odd characters is one id.
  assert.equal((await call(svc, 'POST', L('c_a', 'heartbeat'), { token: editor.token })).status, 200);
  assert.equal((await call(svc, 'POST', L('c_a', 'lock'), { token: editor.token })).status, 200);
  assert.equal((await call(svc, 'POST', L('c_a', 'release'), { token: editor.token })).json.released, true);
  assert.equal((await call(svc, 'POST', L('c_a', 'heartbeat'), { token: editor.token })).status, 409, 'released: lost');
  assert.equal((await call(svc, 'POST', L('c_a', 'lock'), { token: owner.token })).status, 200);
  assert.equal((await call(svc, 'POST', L('c é?x&', 'lock'), { token: editor.token })).status, 200);
  const odd = (await call(svc, 'GET', `/projects/${id}/locks`, { token: owner.token })).json.locks;
  assert.ok(odd.some((l) => l.card_id === 'c é?x&'), JSON.stringify(odd));

  // A lapsed lease frees the card for others and is no longer renewed.
  sql(svc, `UPDATE card_locks SET expires_at = '${past}' WHERE project_id = '${safeId(id)}' AND card_id = 'c_a'`);
  assert.equal((await call(svc, 'POST', L('c_a', 'heartbeat'), { token: owner.token })).status, 409);
  assert.equal((await call(svc, 'POST', L('c_a', 'lock'), { token: editor.token })).status, 200);
  assert.equal((await call(svc, 'GET', `/projects/${id}/locks`, { token: viewer.token })).json.locks.find((l) => l.card_id === 'c_a').user_email, editor.email);
});

test('signing out drops the session\'s locks, so the next session of the same writer is not blocked', async () => {
  const id = await shared();
  const s1 = await signIn(svc, editor);
  const lock = `/projects/${id}/cards/c_b/lock`;
  assert.equal((await call(svc, 'POST', lock, { token: s1.token })).status, 200);
  const s2 = await signIn(svc, editor);
  assert.equal((await call(svc, 'POST', lock, { token: s2.token })).status, 409);
  assert.equal((await call(svc, 'POST', '/auth/logout', { token: s1.token })).status, 204);
  assert.equal((await call(svc, 'POST', lock, { token: s2.token })).status, 200);
});

test('presence: members beaten within the window, the list without a beat', async () => {
  const id = await shared();
  const beat = (who) => call(svc, 'POST', `/projects/${id}/presence`, { token: who.token });
  assert.deepEqual((await beat(owner)).json.present, [{ user_id: owner.id, user_email: owner.email }]);
  const both = (await beat(editor)).json.present.map((p) => p.user_id).sort();
  assert.deepEqual(both, [owner.id, editor.id].sort());
  sql(svc, `UPDATE presence SET seen_at = '${past}' WHERE user_id = '${safeId(owner.id)}'`);
  const now = (await call(svc, 'GET', `/projects/${id}/presence`, { token: viewer.token })).json.present;
  assert.deepEqual(now.map((p) => p.user_id), [editor.id], 'outside the window');
});

test('chat: private messages seen only by their two members, since strictly after, unique increasing times', async () => {
  const id = await shared();
  const M = `/projects/${id}/messages`;
  const send = (who, body) => call(svc, 'POST', M, { token: who.token, body });
  const read = async (who, since) => {
    const r = await call(svc, 'GET', M + (since ? '?since=' + encodeURIComponent(since) : ''), { token: who.token });
    assert.equal(r.status, 200, r.text);
    return r.json;
  };
  const all = await send(owner, { text: 'à tous', from_id: viewer.id });
  assert.equal(all.status, 200, all.text);
  assert.equal(all.json.message.from_id, owner.id, 'the sender is the session, never the body');
  assert.equal(all.json.message.to_id, null);
  const priv = await send(owner, { text: 'rien que pour toi', to: editor.id });
  assert.equal(priv.json.message.to_id, editor.id);
  await send(editor, { text: 'réponse', to: owner.id });

  const texts = async (who) => (await read(who)).messages.map((m) => m.text);
  assert.deepEqual(await texts(owner), ['à tous', 'rien que pour toi', 'réponse']);
  assert.deepEqual(await texts(editor), ['à tous', 'rien que pour toi', 'réponse']);
  assert.deepEqual(await texts(viewer), ['à tous'], 'a third member sees no private message');
  const m0 = (await read(viewer)).messages[0];
  assert.deepEqual(Object.keys(m0).sort(), ['created_at', 'from_email', 'from_id', 'id', 'text', 'to_id']);
  assert.equal(m0.from_email, owner.email);

  // A burst: every time distinct and increasing, and `since` each one strictly after.
  await Promise.all(Array.from({ length: 12 }, (_, i) => send(viewer, { text: 'rafale ' + i })));
  const { messages, server_time } = await read(viewer);
  assert.match(server_time, ISO_MS);
  const times = messages.map((m) => m.created_at);
  for (let i = 1; i < times.length; i++) assert.ok(times[i] > times[i - 1], `${times[i - 1]} < ${times[i]}`);
  for (let i = 0; i < times.length; i++) {
    const after = (await read(viewer, times[i])).messages.map((m) => m.created_at);
    assert.deepEqual(after, times.slice(i + 1));
  }
  assert.deepEqual((await read(viewer, server_time)).messages, [], 'the service time as marker');

  const refused = [
    [{ text: '   ' }, 400], [{}, 400], [{ text: 5 }, 400], [{ text: 'x'.repeat(4001) }, 400],
    [{ text: 'hors projet', to: stranger.id }, 400], [{ text: 'à moi', to: owner.id }, 400],
  ];
  for (const [body, status] of refused) assert.equal((await send(owner, body)).status, status, JSON.stringify(body).slice(0, 60));
  assert.equal((await call(svc, 'GET', M + '?since=hier', { token: owner.token })).status, 400);
});

test('the bell: notifications per recipient, read-all, delete one or all', async () => {
  const ins = (who, nid, type, at) => sql(svc, `INSERT INTO notifications (id, user_id, type, project_id, card_id, from_email, text, is_read, created_at)
    VALUES ('${safeId(nid)}', '${safeId(who.id)}', '${type}', 'p_1', 'c_1', 'ed@example.test', '<b>note</b>', 0, '${at}')`);
  ins(viewer, 'n_01', 'editor_note', '2026-01-01T10:00:00.000Z');
  ins(viewer, 'n_02', 'audit_done', '2026-01-02T10:00:00.000Z');
  ins(stranger, 'n_03', 'update', '2026-01-03T10:00:00.000Z');
  const list = async (who) => (await call(svc, 'GET', '/follows/notifs', { token: who.token })).json;
  const v = await list(viewer);
  assert.equal(v.unread, 2);
  assert.deepEqual(v.notifs.map((n) => n.id), ['n_02', 'n_01'], 'newest first, only the recipient\'s');
  assert.deepEqual(v.notifs[1], { id: 'n_01', type: 'editor_note', project_id: 'p_1', card_id: 'c_1',
    from_email: 'ed@example.test', text: '<b>note</b>', read: false, created_at: '2026-01-01T10:00:00.000Z' });

  assert.equal((await call(svc, 'POST', '/follows/notifs/read', { token: viewer.token, body: {} })).status, 200);
  const r = await list(viewer);
  assert.equal(r.unread, 0);
  assert.ok(r.notifs.every((n) => n.read));
  assert.equal((await list(stranger)).unread, 1, 'another account\'s stay unread');

  const del = (who, body) => call(svc, 'DELETE', '/follows/notifs', { token: who.token, body });
  assert.equal((await del(viewer, { id: 'n_03' })).json.deleted, 0, 'not the caller\'s');
  assert.equal((await list(stranger)).notifs.length, 1);
  assert.equal((await del(viewer, { id: 'n_01' })).json.deleted, 1);
  assert.deepEqual((await list(viewer)).notifs.map((n) => n.id), ['n_02']);
  assert.equal((await del(viewer, { id: 7 })).status, 400);
  assert.equal((await del(viewer, {})).json.deleted, 1);
  assert.deepEqual((await list(viewer)).notifs, []);
  assert.equal((await call(svc, 'GET', '/follows/notifs')).status, 401);
});

test('stream tickets: one use each, short-lived, bound to a live session; the stream address is never logged', async () => {
  assert.equal((await call(svc, 'POST', '/events/ticket')).status, 401);
  const t = await ticketFor(viewer);
  const s = await openStream(t);
  assert.equal(s.status, 200);
  assert.match(s.res.headers.get('content-type'), /^text\/event-stream/);
  const again = await openStream(t);
  assert.equal(again.status, 401, 'a ticket opens one stream');
  assert.equal(JSON.parse(again.body).code, 'bad_ticket');
  s.close();

  const late = await ticketFor(viewer);
  sql(svc, `UPDATE stream_tickets SET expires_at = '${past}'`);
  assert.equal((await openStream(late)).status, 401, 'expired');
  assert.equal((await openStream(viewer.token)).status, 401, 'a session token is no ticket');
  assert.equal((await openStream('')).status, 401);

  const gone = await signIn(svc, viewer);
  const orphan = await ticketFor(gone);
  await call(svc, 'POST', '/auth/logout', { token: gone.token });
  assert.equal((await openStream(orphan)).status, 401, 'its session ended');
  assert.ok(!svc.log.includes(t) && !svc.log.includes(late) && !svc.log.includes('ticket='), 'no query in the log');
});

test('the stream carries chat and lock events to the members concerned, within a second', async () => {
  const id = await shared();
  const [so, se, sv] = await Promise.all([owner, editor, viewer].map(async (w) => openStream(await ticketFor(w))));
  try {
    const chatOf = (ev) => ev.type === 'chat' && ev.project_id === id;
    const send = call(svc, 'POST', `/projects/${id}/messages`, { token: owner.token, body: { text: 'coucou' } });
    const [{ ms }] = await Promise.all([se.next(chatOf, 1000), sv.next(chatOf, 1000), send]);
    assert.ok(ms < 1000);

    // A private message wakes its two members only.
    sv.frames.length = 0;
    se.frames.length = 0;
    await call(svc, 'POST', `/projects/${id}/messages`, { token: owner.token, body: { text: 'psst', to: editor.id } });
    await se.next(chatOf, 1000);
    await new Promise((r) => setTimeout(r, 300));
    assert.ok(!sv.frames.some((f) => f.startsWith('data: ')), 'the third member is not told: ' + sv.frames);

    const lockOf = (ev) => ev.type === 'lock' && ev.project_id === id && ev.card_id === 'c_c';
    await Promise.all([so.next(lockOf, 1000), call(svc, 'POST', `/projects/${id}/cards/c_c/lock`, { token: editor.token })]);
    so.frames.length = 0;
    await Promise.all([so.next(lockOf, 1000), call(svc, 'POST', `/projects/${id}/cards/c_c/release`, { token: editor.token })]);
  } finally {
    for (const s of [so, se, sv]) s.close();
  }
});

test('streams close at sign-out and at account deletion; the sign-out announces the dropped locks', async () => {
  const id = await shared();
  const s1 = await signIn(svc, editor);
  await call(svc, 'POST', `/projects/${id}/cards/c_a/lock`, { token: s1.token });
  const mine = await openStream(await ticketFor(s1));
  const watch = await openStream(await ticketFor(owner));
  try {
    const released = watch.next((ev) => ev.type === 'lock' && ev.card_id === 'c_a', 1000);
    assert.equal((await call(svc, 'POST', '/auth/logout', { token: s1.token })).status, 204);
    assert.ok(await mine.endedWithin(1000), 'the signed-out session\'s stream ends');
    await released;
    assert.deepEqual((await call(svc, 'GET', `/projects/${id}/locks`, { token: owner.token })).json.locks, []);

    const doomed = await signUp(svc);
    const ds = await openStream(await ticketFor(doomed));
    assert.equal((await call(svc, 'DELETE', '/auth/account', { token: doomed.token, body: { password: doomed.password } })).status, 204);
    assert.ok(await ds.endedWithin(1000), 'the deleted account\'s stream ends');
  } finally {
    mine.close();
    watch.close();
  }
});
