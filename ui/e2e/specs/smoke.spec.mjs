import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage } from '../browser.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

test('the built page loads from its own origin only', async () => {
  const { context, page, foreign, errors } = await openPage(browser);
  await page.waitForSelector('.app-shell');
  assert.deepEqual(foreign, []);
  assert.deepEqual(errors, []);
  await context.close();
});
