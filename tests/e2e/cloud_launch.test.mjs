// The launch rule between a folder file and its cloud copy, in the real host under Xvfb
// against the real service: a folder copy newer than the cloud copy it was written from
// opens and reaches the service; the next start, with a cloud copy changed since on
// another device, opens the cloud copy and rewrites the file from it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync, readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { sleep, until, sandbox } from './lib/wait.mjs';
import { startService, stopService, call, signUp, signIn, freshEmail } from '../service/harness.mjs';

const q = JSON.stringify;

const card = (id, t) => ({ id, p: 'I', t, r: '', s: '[À DÉVELOPPER]', x: '', full: '', hist: [], notes: [], shared: false });
const titles = `[...document.querySelectorAll('#list .card')].map((c) => c.querySelector('.ctitle, .t, b')?.textContent || c.textContent)`;
const shift = (iso, ms) => new Date(Date.parse(iso) + ms).toISOString();

test('at launch the newer of the folder file and the cloud copy opens; the older one is brought up to date', async (t) => {
  const svc = await startService({});
  const { home, start } = sandbox(t, 'launch', { after: () => stopService(svc) });
  const quit = async (h) => {
    await h.close();
    const end = await Promise.race([h.exitCode(), sleep(60000).then(() => null)]);
    assert.ok(end, 'the host quit');
    assert.equal(end.code, 0, end.stderr);
  };

  const who = await signUp(svc, freshEmail('lancement'));
  const reader = await signIn(svc, who);
  const made = await call(svc, 'POST', '/projects', {
    token: who.token, body: { nom: 'Roman', type: 'libre', json_data: [card('c_1', 'Du nuage')], notes: [], montages: [], meta: {} },
  });
  const id = made.json.project.id;
  const cloudAt = (await call(svc, 'GET', '/projects', { token: reader.token })).json.projects[0].updated_at;
  const stored = async () => (await call(svc, 'GET', '/projects/' + id, { token: reader.token })).json.project;

  // The folder holds the project as written from that cloud copy, then edited offline.
  const dir = join(home, 'Projets');
  mkdirSync(dir);
  const file = join(dir, 'roman.vellora.json');
  writeFileSync(file, JSON.stringify({
    schema: 1, id, nom: 'Roman', type: 'libre', json_data: [card('c_1', 'Du dossier'), card('c_2', 'Écrite hors ligne')],
    notes: [], montages: [], characters: [], objects: [], timeline: [], meta: {}, editor_access: [],
    updated_at: shift(cloudAt, 5), cloud_updated_at: cloudAt,
  }, null, 2));

  // A stored sign-in and a linked folder, as a previous run leaves them.
  const host = await start();
  await until(() => host.evaluate(`document.readyState === 'complete'`), 'the page');
  await host.run(`(() => {
    const set = (k, v) => localStorage.setItem(k, v);
    set('zemq:dsWelcomed', '1'); set('zemq:folderpath', ${q(dir)}); set('zemq:api', ${q(svc.api)});
    set('zemq:authprefix', '/auth'); set('zemq:token', ${q(who.token)}); set('zemq:user', ${q(who.email)});
    setTimeout(() => location.reload(), 0);
    return 1;
  })()`);
  // An evaluation sent just before the reload takes over is lost with the old page: ask again.
  await until(() => host.evaluate(`document.body.classList.contains('cloud-on') && ${titles}.length === 2`, 3000).catch(() => false), 'the folder copy opened');
  assert.match((await host.evaluate(titles))[0], /Du dossier/);
  assert.equal(await host.evaluate(`localStorage.getItem('zemq:cur')`), 'cloud:' + id);
  // Pushed at once: the service's copy is brought up to date.
  await until(async () => (await stored()).json_data.length === 2, 'the push of the folder copy');
  assert.deepEqual((await stored()).json_data.map((c) => c.t), ['Du dossier', 'Écrite hors ligne']);
  await host.screenshot(join(home, 'folder-copy.png'));
  await quit(host);

  // Meanwhile another device rewrites the first card: the cloud copy is newer now.
  const other = await signIn(svc, who);
  const seen = (await call(svc, 'GET', '/projects/' + id, { token: other.token })).json.project;
  seen.json_data[0] = { ...seen.json_data[0], t: 'Récrite ailleurs' };
  const put = await call(svc, 'PUT', '/projects/' + id, { token: other.token, body: {
    json_data: seen.json_data, notes: seen.notes, montages: seen.montages, characters: seen.characters, objects: seen.objects,
    timeline: seen.timeline, type: seen.type, meta: seen.meta, editor_access: seen.editor_access,
  } });
  assert.equal(put.status, 200);
  const fileAt = JSON.parse(readFileSync(file, 'utf8')).updated_at;
  assert.ok(Date.parse(put.json.updated_at) > Date.parse(fileAt), 'the cloud copy is the newer one');

  const again = await start();
  await until(() => again.evaluate(`document.body.classList.contains('cloud-on') && ${titles}.length === 2
    && /Récrite ailleurs/.test(${titles}[0])`), 'the cloud copy opened');
  // The file follows the cloud copy and records its time; no side copy was needed.
  await until(() => /Récrite ailleurs/.test(readFileSync(file, 'utf8')), 'the file rewritten from the cloud copy');
  const d = JSON.parse(readFileSync(file, 'utf8'));
  assert.deepEqual(d.json_data.map((c) => c.t), ['Récrite ailleurs', 'Écrite hors ligne']);
  assert.equal(d.cloud_updated_at, put.json.updated_at);
  // A write in flight shows as a hidden ".part" file beside it; only real files count.
  assert.deepEqual(readdirSync(dir).filter((n) => !n.endsWith('.part')), ['roman.vellora.json']);
  await again.screenshot(join(home, 'cloud-copy.png'));
});
