// The consistency audit from the real host under Xvfb against the real service: the
// page at vellora://localhost/ opens the audit pane of a cloud project, runs the
// pipeline with the service's own analyser, reads the findings that point at its
// cards, and gets the stored audit back after a reload.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, existsSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { until as waitUntil, sandbox } from './lib/wait.mjs';
import { text, click, openCloudProject, reloadPage } from './lib/page.mjs';
import { startService, stopService, call, signUp, freshEmail } from '../service/harness.mjs';

const NOVEL = JSON.parse(readFileSync(new URL('../fixtures/audit/novel.json', import.meta.url), 'utf8'));

const until = (fn, what, ms = 30000) => waitUntil(fn, what, ms);

test('the owner runs the audit in the host window and reads it again after a reload', async (t) => {
  const svc = await startService({});
  const { home, start } = sandbox(t, 'audit', { after: () => stopService(svc) });

  const owner = await signUp(svc, freshEmail('audit'));
  const pid = (await call(svc, 'POST', '/projects', { token: owner.token, body: NOVEL })).json.project.id;

  const host = await start();
  await openCloudProject(host, svc, owner, pid);
  await until(() => host.evaluate(`document.querySelectorAll('#list .card').length === 30`), 'the project');
  await until(() => host.evaluate(`((s) => s.display !== 'none' && s.visibility === 'visible')(getComputedStyle(document.getElementById('aiBtn')))`), 'the audit button');

  await host.evaluate(click('#aiBtn'));
  await until(() => host.evaluate(text('#aiBody')).then((s) => s.includes("Aucun audit pour l'instant")), 'the empty pane');
  await host.evaluate(click('#aiRunBtn'));
  await until(() => host.evaluate(text('#aiBody')).then((s) => s.includes('Victor Lambert réapparaît après sa mort')), 'the findings');
  assert.match(await host.evaluate(text('#aiMeta')), /analyse-locale-1/);
  // The remark's link leads to its card.
  await host.evaluate(`([...document.querySelectorAll('#aiBody .aifinding')].find((f) => f.textContent.includes('après sa mort')).querySelector('.ailink').click(), true)`);
  await until(() => host.evaluate(`!document.body.classList.contains('audit-on') && (document.getElementById('e_t') || {}).value === 'La cuisine'`), 'the card');

  await reloadPage(host);
  await until(() => host.evaluate(`document.querySelectorAll('#list .card').length === 30`), 'the project again');
  await until(() => host.evaluate(`((s) => s.display !== 'none' && s.visibility === 'visible')(getComputedStyle(document.getElementById('aiBtn')))`), 'the audit button again');
  await host.evaluate(click('#aiBtn'));
  await until(() => host.evaluate(text('#aiMeta')).then((s) => s.includes('Dernier audit')), 'the stored audit');
  assert.match(await host.evaluate(text('#aiBody')), /Élise Marchand : 29 ans dans le texte, 34 ans sur la fiche/);

  // The Word report from the web view: the timeline picture is in it, whichever way it was drawn.
  await host.evaluate(click('#aiTabTime'));
  await host.evaluate(click('#aiThreadsRun'));
  await until(() => host.evaluate(`document.querySelectorAll('#aiTimeSvg svg rect').length > 0`), 'the timeline');
  await host.evaluate(click('[data-a="exportReport"][data-arg="docx"]'));
  const downloads = join(home, 'Downloads');
  let docx = null;
  await until(() => {
    const f = existsSync(downloads) ? readdirSync(downloads).find((n) => /^le-magasin-du-quai-audit-\d{8}-\d{4}\.docx$/.test(n)) : null;
    docx = f ? join(downloads, f) : null;
    return !!docx;
  }, 'the Word report');
  await until(() => { try { execFileSync('unzip', ['-tq', docx]); return true; } catch { return false; } }, 'a whole archive');
  const png = execFileSync('unzip', ['-p', docx, 'word/media/timeline.png']);
  assert.equal(png.subarray(1, 4).toString(), 'PNG');
  assert.equal(png.readUInt32BE(16), 1520);
  assert.match(execFileSync('unzip', ['-p', docx, 'word/document.xml'], { encoding: 'utf8' }), /w:orient="landscape"/);

  // The pipeline ran with the pane open: its notification was removed.
  await until(async () => (await call(svc, 'GET', '/follows/notifs', { token: owner.token })).json.notifs
    .filter((n) => n.project_id === pid).length === 0, 'the acknowledgement');
});
