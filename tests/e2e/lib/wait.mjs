// Waiting on the host window: its page answers over the inspector, so state is polled.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startHost } from './host.mjs';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The first truthy value of `fn`; throws naming `what` once `ms` have passed.
export async function until(fn, what, ms = 60000, step = 100) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await sleep(step);
  }
}

// The first truthy value of `fn`, or its last one after `ms`; a throw counts as not yet
// (the page may be reloading).
export async function eventually(fn, ms = 60000, step = 100) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn().catch(() => null);
    if (v || Date.now() > end) return v;
    await sleep(step);
  }
}

// A private home for one test; at its end the hosts started in it are killed, then
// `after` runs (a service to stop, say), then the home goes.
export function sandbox(t, name, { after } = {}) {
  const home = mkdtempSync(join(tmpdir(), `vellora-e2e-${name}-`));
  const hosts = [];
  t.after(async () => {
    for (const h of hosts) h.kill();
    await Promise.race([Promise.all(hosts.map((h) => h.exitCode())), sleep(5000)]);
    if (after) await after();
    // The engine's helper processes may still be writing their caches for a moment.
    rmSync(home, { recursive: true, force: true, maxRetries: 20, retryDelay: 250 });
  });
  return { home, start: async (opts) => { const h = await startHost({ home, ...opts }); hosts.push(h); return h; } };
}
