// A restart of the real host signed in, with a push owed, while the service stumbles
// once at start (a 503 to the session check, then to the project list): the owed edit
// reaches the service and the book that was open opens again, not the first listed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer, request } from 'node:http';
import { until, sandbox } from './lib/wait.mjs';
import { openCloudProject, reloadPage } from './lib/page.mjs';
import { startService, stopService, call, signUp, signIn, freshEmail } from '../service/harness.mjs';

const q = JSON.stringify;
const card = (id, t) => ({ id, p: 'I', t, r: '', s: '[À DÉVELOPPER]', x: '', full: '', hist: [], notes: [], shared: false });

// The service behind a relay that answers 503 where told: `once` (a GET path, the next
// time only) and `refuse` (every PUT to that path).
function relay(svc) {
  const target = new URL(svc.base);
  const rules = { once: null, refuse: null };
  const srv = createServer((req, res) => {
    const path = new URL(req.url, 'http://x').pathname;
    const fail = (req.method === 'GET' && path === rules.once && (rules.once = null, true))
      || (req.method === 'PUT' && path === rules.refuse);
    if (fail) {
      req.resume();
      res.writeHead(503, { 'Access-Control-Allow-Origin': '*', 'Content-Type': 'application/json' });
      res.end('{"error":"indisponible"}');
      return;
    }
    const up = request({ host: target.hostname, port: target.port, path: req.url, method: req.method, headers: req.headers }, (r) => {
      res.writeHead(r.statusCode, r.headers);
      r.pipe(res);
    });
    up.on('error', () => { res.destroy(); });
    req.pipe(up);
  });
  return { srv, rules };
}

test('a restart with a push owed and a stumbling service reopens the project that was open', async (t) => {
  const svc = await startService({});
  const { srv, rules } = relay(svc);
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  const { start } = sandbox(t, 'restart', { after: async () => { srv.closeAllConnections(); srv.close(); await stopService(svc); } });
  const api = `http://127.0.0.1:${srv.address().port}/api`;

  const who = await signUp(svc, freshEmail('reprise'));
  const reader = await signIn(svc, who);
  const make = async (nom, cards) => (await call(svc, 'POST', '/projects', {
    token: who.token, body: { nom, type: 'libre', json_data: cards, notes: [], montages: [], meta: {} },
  })).json.project.id;
  await make('Le premier listé', [card('d1', 'Ailleurs')]);
  const mine = await make('Mon roman', [card('m1', 'Un'), card('m2', 'Deux')]);
  const stored = async () => (await call(svc, 'GET', '/projects/' + mine, { token: reader.token })).json.project;

  const host = await start();
  await openCloudProject(host, { api }, who, mine);
  const open = (text) => `document.body.classList.contains('cloud-on') && document.getElementById('projTitle').textContent === 'Mon roman'
    && ((document.querySelector('#list .card') || {}).textContent || '').includes(${q(text)})`;
  await until(() => host.evaluate(open('Un')).catch(() => false), 'my book open');

  for (const [what, path] of [['the session check', '/api/auth/me'], ['the project list', '/api/projects']]) {
    const text = 'Avant : ' + what;
    // The edit's push is refused: it is owed, kept on disk, when the window restarts.
    rules.refuse = '/api/projects/' + mine;
    await host.evaluate(`(() => {
      document.querySelector('#list .card').click();
      const f = document.getElementById('e_t');
      f.value = ${q(text)};
      f.dispatchEvent(new Event('input', { bubbles: true }));
    })()`);
    await until(() => host.evaluate(`(localStorage.getItem(${q('zemq:owed:' + who.email)}) || '').includes(${q(text)})`), 'the push kept as owed: ' + what);
    rules.refuse = null;
    rules.once = path;
    await reloadPage(host);
    await until(() => host.evaluate(open(text)).catch(() => false), 'my book open again after ' + what + ' failed once');
    assert.equal(rules.once, null, what + ' was asked and failed');
    await until(async () => (await stored()).json_data[0].t === text, 'the owed edit on the service: ' + what);
    assert.equal(await host.evaluate(`localStorage.getItem('zemq:cur')`), 'cloud:' + mine);
  }
});
