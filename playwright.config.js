import { defineConfig } from '@playwright/test';
import { availableParallelism } from 'node:os';
import { fileURLToPath } from 'node:url';

export default defineConfig({
  testDir: 'tests/page',
  testMatch: /.*\.spec\.js$/,
  fullyParallel: true,
  // Most of a test's time is the page's own delays (a push 1.5 s after typing, a notice's
  // two seconds), not work: on CI, one browser per core.
  workers: process.env.CI ? Math.max(2, availableParallelism()) : undefined,
  // A test passes on its first run or it fails: a retry would hide the races it finds.
  retries: 0,
  reporter: [['list']],
  timeout: process.env.CI ? 60_000 : 30_000,
  // How long an expectation waits for its condition: a busy machine may take a few
  // seconds to boot a page; a condition met sooner ends the wait sooner.
  expect: { timeout: process.env.CI ? 15_000 : 5_000 },
  use: {
    headless: true,
    viewport: { width: 1280, height: 820 },
    launchOptions: {
      // $CHROMIUM or /usr/bin/chromium, each worker's on a core of its own.
      executablePath: fileURLToPath(new URL('tests/page/lib/browser.sh', import.meta.url)),
      args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    },
  },
});
