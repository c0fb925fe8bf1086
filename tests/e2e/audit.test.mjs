// The consistency audit from the real host under Xvfb against the real service: the
// page at vellora://localhost/ opens the audit pane of a cloud project, runs the
// pipeline with the service's own analyser, reads the findings that point at its
// cards, and gets the stored audit back after a reload.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startHost } from './lib/host.mjs';
import { startService, stopService, call, signUp, freshEmail } from '../service/harness.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const q = JSON.stringify;
const NOVEL = JSON.parse(readFileSync(new URL('../fixtures/audit/novel.json', import.meta.url), 'utf8'));

async function until(fn, what, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await sleep(100);
  }
}

const text = (sel) => `(document.querySelector(${q(sel)}) || {}).textContent || ''`;
const click = (sel) => `(document.querySelector(${q(sel)}).click(), true)`;

test('the owner runs the audit in the host window and reads it again after a reload', async (t) => {
  const svc = await startService({});
  const home = mkdtempSync(join(tmpdir(), 'vellora-e2e-audit-'));
  let host = null;
  t.after(async () => {
    if (host) { host.kill(); await Promise.race([host.exitCode(), sleep(5000)]); }
    await stopService(svc);
    rmSync(home, { recursive: true, force: true, maxRetries: 20, retryDelay: 250 });
  });

  const owner = await signUp(svc, freshEmail('audit'));
  const pid = (await call(svc, 'POST', '/projects', { token: owner.token, body: NOVEL })).json.project.id;

  host = await startHost({ home });
  await until(() => host.evaluate(`document.readyState === 'complete'`), 'the page');
  const seeds = {
    'zemq:api': svc.api, 'zemq:token': owner.token, 'zemq:user': owner.email, 'zemq:authprefix': '/auth',
    'zemq:cur': 'cloud:' + pid, 'zemq:dsWelcomed': '1', 'zemq:lang': 'fr', ['zemq:welcomed:' + owner.email]: '1',
  };
  await host.run(`(() => { for (const [k, v] of Object.entries(${q(seeds)})) localStorage.setItem(k, v); setTimeout(() => location.reload(), 0); return 1; })()`);
  await until(() => host.evaluate(`document.querySelectorAll('#list .card').length === 30`), 'the project');
  await until(() => host.evaluate(`getComputedStyle(document.getElementById('aiBtn')).display !== 'none'`), 'the audit button');

  await host.evaluate(click('#aiBtn'));
  await until(() => host.evaluate(text('#aiBody')).then((s) => s.includes("Aucun audit pour l'instant")), 'the empty pane');
  await host.evaluate(click('#aiRunBtn'));
  await until(() => host.evaluate(text('#aiBody')).then((s) => s.includes('Victor Lambert réapparaît après sa mort')), 'the findings');
  assert.match(await host.evaluate(text('#aiMeta')), /analyse-locale-1/);
  // The remark's link leads to its card.
  await host.evaluate(`([...document.querySelectorAll('#aiBody .aifinding')].find((f) => f.textContent.includes('après sa mort')).querySelector('.ailink').click(), true)`);
  await until(() => host.evaluate(`!document.body.classList.contains('audit-on') && (document.getElementById('e_t') || {}).value === 'La cuisine'`), 'the card');

  await host.run(`(() => { setTimeout(() => location.reload(), 0); return 1; })()`);
  await until(() => host.evaluate(`document.querySelectorAll('#list .card').length === 30`), 'the project again');
  await until(() => host.evaluate(`getComputedStyle(document.getElementById('aiBtn')).display !== 'none'`), 'the audit button again');
  await host.evaluate(click('#aiBtn'));
  await until(() => host.evaluate(text('#aiMeta')).then((s) => s.includes('Dernier audit')), 'the stored audit');
  assert.match(await host.evaluate(text('#aiBody')), /Élise Marchand : 29 ans dans le texte, 34 ans sur la fiche/);
  // The pipeline ran with the pane open: its notification was removed.
  await until(async () => (await call(svc, 'GET', '/follows/notifs', { token: owner.token })).json.notifs
    .filter((n) => n.project_id === pid).length === 0, 'the acknowledgement');
});
