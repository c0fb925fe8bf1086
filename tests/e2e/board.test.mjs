// The collaboration board from the real host under Xvfb: the owner invites by e-mail
// from the board (the mail lands in the outbox), sees the pending invitation, removes
// a member, and writes to support, every request crossing origins.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { until, sandbox } from './lib/wait.mjs';
import { text, click, openCloudProject } from './lib/page.mjs';
import { startService, stopService, call, signUp, addMember, freshEmail, mails } from '../service/harness.mjs';

const q = JSON.stringify;

test('the owner invites from the board, removes a member and writes to support in the host window', async (t) => {
  const svc = await startService({});
  const { home, start } = sandbox(t, 'board', { after: () => stopService(svc) });

  const owner = await signUp(svc, freshEmail('hote'));
  const mate = await signUp(svc, freshEmail('membre'));
  const pid = (await call(svc, 'POST', '/projects', { token: owner.token, body: { nom: 'Tableau', type: 'roman', json_data: [{ id: 'c_un', t: 'Un', p: 'I' }] } })).json.project.id;
  addMember(svc, pid, mate.id, 'editor');

  const host = await start();
  await openCloudProject(host, svc, owner, pid);
  await until(() => host.evaluate(`document.body.classList.contains('cloud-proj')`), 'the cloud project');

  await host.evaluate(click('#inviteBtn'));
  await until(() => host.evaluate(`!!document.querySelector('#boardCollab table.cc-table .cc-chip')`), 'the board');
  assert.equal(await host.evaluate(text('#boardCollab .cc-chip .cc-name')), mate.email.split('@')[0]);

  const guest = freshEmail('invite');
  await host.evaluate(click('#boardCollab .cc-add'));
  await host.evaluate(`(document.getElementById('bcipEmail').value = ${q(guest)}, true)`);
  await host.evaluate(click('#bcipSend'));
  await until(() => host.evaluate(text('#bcipMsg')).then((s) => s === 'invitation envoyée ✓'), 'the invitation sent');
  await until(() => host.evaluate(`!!document.querySelector('#boardCollab .cc-chip.cc-pending')`), 'the pending chip');
  assert.ok(mails(svc).some((m) => m.to === guest && /[?&]invite=[0-9a-f]{64}/.test(m.body)), 'the invitation mail');
  await host.screenshot(join(home, 'board.png'));

  // Removing the member asks first, then the member has no access.
  await host.evaluate(click('#boardCollab .cc-chip:not(.cc-pending) .cc-ctl'));
  await until(() => host.evaluate(`document.getElementById('confirmModal').classList.contains('show')`), 'the confirmation');
  await host.evaluate(click('#confirmOk'));
  await until(async () => (await call(svc, 'GET', '/projects/' + pid, { token: mate.token })).status === 403, 'the removal');
  await until(() => host.evaluate(`!document.querySelector('#boardCollab .cc-chip:not(.cc-pending)')`), 'the board rebuilt');
  await host.evaluate(click('#collabModal .x'));

  // Support, from the help panel.
  await host.evaluate(click('[data-act="chrome.openHelp"]'));
  await host.evaluate(click('#helpSupportBtn'));
  await host.evaluate(`(document.getElementById('supMsg').value = 'Depuis la fenêtre', true)`);
  await host.evaluate(click('#supBtn'));
  await until(() => host.evaluate(text('#supResult')).then((s) => s === 'Message envoyé, merci ✓'), 'the support answer');
  assert.ok(mails(svc).some((m) => m.subject?.startsWith('[support]') && /Depuis la fenêtre/.test(m.body)));
});
