import { test, expect } from '../lib/fixtures.js';

test('the built page loads with its title', async ({ page, pageUrl, pageErrors }) => {
  await page.goto(pageUrl);
  await expect(page).toHaveTitle(/Vellora/);
  expect(pageErrors).toEqual([]);
});
