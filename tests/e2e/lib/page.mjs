// Expressions for the host window's page, and opening a cloud project in it as a
// stored sign-in would.
import { until } from './wait.mjs';

const q = JSON.stringify;
export const text = (sel) => `(document.querySelector(${q(sel)}) || {}).textContent || ''`;
export const click = (sel) => `(document.querySelector(${q(sel)}).click(), true)`;

// Seeds the session of `who` with project `pid` open, then reloads the page.
export async function openCloudProject(host, svc, who, pid, ms = 20000) {
  await until(() => host.evaluate(`document.readyState === 'complete'`), 'the page', ms);
  const seeds = {
    'zemq:api': svc.api, 'zemq:token': who.token, 'zemq:user': who.email, 'zemq:authprefix': '/auth',
    'zemq:cur': 'cloud:' + pid, 'zemq:dsWelcomed': '1', 'zemq:lang': 'fr', ['zemq:welcomed:' + who.email]: '1',
  };
  await host.run(`(() => { for (const [k, v] of Object.entries(${q(seeds)})) localStorage.setItem(k, v); setTimeout(() => location.reload(), 0); return 1; })()`);
}
