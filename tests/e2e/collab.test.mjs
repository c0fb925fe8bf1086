// Writing together from the real host under Xvfb: the page at vellora://localhost/
// holds a shared project of the real service while a co-writer works on it over the
// API. Every request crosses origins, the event stream included: the co-writer's
// lock shows as the banner, presence and roster show both, and a chat message
// reaches the window through the stream.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { until, sandbox } from './lib/wait.mjs';
import { text, openCloudProject } from './lib/page.mjs';
import { startService, stopService, call, signUp, addMember, freshEmail, sql } from '../service/harness.mjs';

test('a co-writer\'s lock, presence and chat reach the host window', async (t) => {
  const svc = await startService({});
  const { home, start } = sandbox(t, 'collab', { after: () => stopService(svc) });

  const owner = await signUp(svc, freshEmail('hote'));
  const mate = await signUp(svc, freshEmail('coauteur'));
  const cards = [{ id: 'c_un', t: 'Un', p: 'I' }, { id: 'c_deux', t: 'Deux', p: 'I' }];
  const pid = (await call(svc, 'POST', '/projects', { token: owner.token, body: { nom: 'À deux', type: 'roman', json_data: cards } })).json.project.id;
  addMember(svc, pid, mate.id, 'editor');
  const path = (p) => `/projects/${pid}${p}`;
  // The co-writer is on the project and writes card 1.
  assert.equal((await call(svc, 'POST', path('/presence'), { token: mate.token })).status, 200);
  assert.equal((await call(svc, 'POST', path('/cards/c_un/lock'), { token: mate.token })).status, 200);

  const host = await start();
  await openCloudProject(host, svc, owner, pid);
  await until(() => host.evaluate(`document.body.classList.contains('cloud-proj') && document.querySelectorAll('#list .card').length === 2`), 'the shared project');

  // The co-writer's card opens read-only with the banner.
  await until(() => host.evaluate(text('#list .card .lockbadge')).then((s) => s === '✍ ' + mate.email), 'the lock badge');
  await host.evaluate(`(document.querySelector('#list .card .ctitle').click(), true)`);
  await until(() => host.evaluate(text('#editor .roBanner')).then((s) => s === '✍ ' + mate.email + ' édite cette cartouche'), 'the banner');
  assert.equal(await host.evaluate(`document.getElementById('e_t').disabled`), true);

  // Both are counted: the indicator shows the other one, the roster both, greened.
  // Presence lasts 25 s from a beat: the co-writer beats as its page would, however long
  // the window took to get here.
  await until(async () => {
    await call(svc, 'POST', path('/presence'), { token: mate.token });
    return (await host.evaluate(text('#presenceInd'))) === '🟢 1';
  }, 'the presence indicator');
  assert.equal(await host.evaluate(`document.querySelectorAll('#collabRoster .cr-chip.on').length`), 2);

  // The stream is open from this origin, with a ticket: the page fetched one and the
  // service spent it, which it does when the stream's request arrives.
  await until(() => host.evaluate(`performance.getEntriesByType('resource').some((e) => e.name.includes('/events/ticket'))`)
    .then((asked) => asked && sql(svc, 'SELECT count(*) FROM stream_tickets') === '0'), 'the event stream');
  const r = await call(svc, 'POST', path('/messages'), { token: mate.token, body: { text: 'coucou <b>toi</b>' } });
  assert.equal(r.status, 200);
  const sent = Date.now();
  await until(() => host.evaluate(text('#chatBadge')).then((s) => s === '1'), 'the chat badge', 9000);
  const took = Date.now() - sent;
  await host.evaluate(`(document.getElementById('chatBtn').click(), true)`);
  await until(() => host.evaluate(text('#chatList .chat-msg.other .chat-text')).then((s) => s === 'coucou <b>toi</b>'), 'the message in the chat');
  await host.screenshot(join(home, 'collab.png'));

  // The co-writer gives the card back: the banner goes at the lock event.
  await host.evaluate(`(document.getElementById('chatClose').click(), true)`);
  assert.equal((await call(svc, 'POST', path('/cards/c_un/release'), { token: mate.token })).status, 200);
  await until(() => host.evaluate(`!document.querySelector('#editor .roBanner')`), 'the banner lifted', 9000);
  assert.equal(await host.evaluate(`document.getElementById('e_t').disabled`), false);
  assert.ok(took < 2500, 'the message came through the stream, not the 8 s poll (' + took + ' ms)');
});
