// Expressions for the host window's page, and opening a cloud project in it as a
// stored sign-in would.
import { until, sleep } from './wait.mjs';

const q = JSON.stringify;
export const text = (sel) => `(document.querySelector(${q(sel)}) || {}).textContent || ''`;
export const click = (sel) => `(document.querySelector(${q(sel)}).click(), true)`;

// Runs `before` (statements: storage to seed, say), then reloads the page; answers once the
// new document has replaced this one and finished loading. Until then a probe may reach the
// old page, or a document without a body: that counts as not yet.
export async function reloadPage(host, before = '', ms = 60000) {
  await host.run(`(() => { ${before}; globalThis.__e2eOld = 1; setTimeout(() => location.reload(), 0); return 1; })()`);
  const end = Date.now() + ms;
  for (;;) {
    const ok = await host.evaluate(`!globalThis.__e2eOld && document.readyState === 'complete' && !!document.body`, 5000).catch(() => false);
    if (ok) return;
    if (Date.now() > end) throw new Error('timed out waiting for the reloaded page');
    await sleep(100);
  }
}

// Seeds the session of `who` with project `pid` open, then reloads the page.
export async function openCloudProject(host, svc, who, pid, ms = 60000) {
  await until(() => host.evaluate(`document.readyState === 'complete'`), 'the page', ms);
  const seeds = {
    'zemq:api': svc.api, 'zemq:token': who.token, 'zemq:user': who.email, 'zemq:authprefix': '/auth',
    'zemq:cur': 'cloud:' + pid, 'zemq:dsWelcomed': '1', 'zemq:lang': 'fr', ['zemq:welcomed:' + who.email]: '1',
  };
  await reloadPage(host, `for (const [k, v] of Object.entries(${q(seeds)})) localStorage.setItem(k, v)`, ms);
}
