// Signing in from the real host under Xvfb against the real service: the page runs at
// vellora://localhost/, so every request crosses origins with its preflight and its
// bearer header. An account is created on the sign-in screen, signed out, signed in
// again by password, and the session outlives a restart of the program.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { sleep, until, sandbox } from './lib/wait.mjs';
import { click } from './lib/page.mjs';
import { startService, stopService, call, freshEmail } from '../service/harness.mjs';

const q = JSON.stringify;

const shown = (id) => `(() => { const e = document.getElementById(${q(id)}); return !!e && getComputedStyle(e).display !== 'none'; })()`;
const signedIn = `document.body.classList.contains('cloud-on')`;

test('an account made on the sign-in screen signs out, back in, and stays across a restart', async (t) => {
  const email = freshEmail('hote');
  const svc = await startService({ admin: email });
  const { home, start } = sandbox(t, 'signin', { after: () => stopService(svc) });

  const host = await start();
  assert.equal(await host.evaluate('location.origin + location.pathname'), 'vellora://localhost/index.html');
  // The first-launch folder welcome lies above the splash: later.
  await until(() => host.evaluate(`!!document.getElementById('dsWelLater')`), 'the folder welcome');
  await host.evaluate(click('#dsWelLater'));
  await until(() => host.evaluate(shown('splash')), 'the splash');

  // The service's address typed in the advanced row, as a user pointing the app at it would.
  await host.evaluate(`(() => {
    document.querySelector('#splash .sp-adv').click();
    const set = (id, v) => { document.getElementById(id).value = v; };
    set('spApi', ${q(svc.api)});
    set('spEmail', ${q(email)});
    set('spPass', 'long enough pw');
    document.querySelector('#spLoginBox .sp-link').click();
    document.querySelector('#spRegBox .sp-main').click();
    return true;
  })()`);
  await until(() => host.evaluate(signedIn), 'cloud mode after the sign-up');
  assert.equal(await host.evaluate(shown('splash')), false);
  assert.equal(await host.evaluate(`localStorage.getItem('zemq:api')`), svc.api);
  const token = await host.evaluate(`localStorage.getItem('zemq:token')`);
  assert.match(token, /^[0-9a-f]{64}$/);
  // Only the profile, fetched with the bearer, knows this account is the administrator.
  await until(() => host.evaluate(`document.body.classList.contains('is-admin')`), 'the profile');
  assert.equal(await host.evaluate(`document.getElementById('userWho').textContent`), email + ' · ');
  await host.screenshot(join(home, 'signed-in.png'));

  await host.evaluate(click('#logoutBtn'));
  await until(() => host.evaluate(shown('splash')), 'the splash after signing out');
  assert.equal(await host.evaluate(`localStorage.getItem('zemq:token')`), null);
  await until(async () => (await call(svc, 'GET', '/auth/me', { token })).status === 401, 'the session ended on the service');

  // The notice of the sign-in lasts a few seconds: what the status line shows is recorded
  // as it shows, since a busy machine may read it after it went.
  await host.evaluate(`(() => {
    const save = document.getElementById('save');
    globalThis.__e2eNotices = [];
    new MutationObserver(() => __e2eNotices.push(save.textContent)).observe(save, { childList: true, characterData: true, subtree: true });
    document.querySelector('#spRegBox .sp-link').click();
    document.querySelector('#spLoginBox .sp-main').click();
    return true;
  })()`);
  await until(() => host.evaluate(signedIn), 'cloud mode after the sign-in');
  await until(() => host.evaluate(`__e2eNotices.includes('connecté (/auth/login)')`), 'the sign-in notice');
  const second = await host.evaluate(`localStorage.getItem('zemq:token')`);
  assert.ok(second && second !== token);

  await host.close();
  const end = await Promise.race([host.exitCode(), sleep(60000).then(() => null)]);
  assert.ok(end, 'the host quit');
  assert.equal(end.code, 0, end.stderr);

  // Next start: the stored session is checked and opens cloud mode without the splash.
  const again = await start();
  await until(() => again.evaluate(signedIn), 'cloud mode at the next start');
  assert.equal(await again.evaluate(shown('splash')), false);
  assert.equal(await again.evaluate(`localStorage.getItem('zemq:token')`), second);
  assert.equal((await call(svc, 'GET', '/auth/me', { token: second })).status, 200);
});
