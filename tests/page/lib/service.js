// The real service on a free port, one per worker, for the specs that sign in to it.
import { test as base } from './fixtures.js';
import { startService, stopService } from '../../service/harness.mjs';

const serviceAt = (appUrl, admin) => [async ({ pageUrl }, use) => {
  const svc = await startService({ ...(appUrl ? { appUrl: pageUrl } : {}), ...(admin ? { admin } : {}) });
  await use(svc);
  await stopService(svc);
}, { scope: 'worker' }];

// The service's mails link back to the page under test.
export const test = base.extend({ svc: serviceAt(true) });
// The service keeps its default app address (no mail link is followed).
export const testOwnAppUrl = base.extend({ svc: serviceAt(false) });
// The service names `admin` its administrator: the account signed up under that address.
export const testWithAdmin = (admin) => base.extend({ svc: serviceAt(true, admin) });
