// The page in mock mode, as an ordinary browser opens it: sidebar, pages and the dialog layer.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, screenshot } from '../browser.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const PAGES = [
  ['Dashboard', 'Dashboard', 'dashboard'],
  ['Streams', 'My Streams', 'streams-empty'],
  ['Settings', 'Settings', 'settings'],
  ['Analytics', 'Analytics', 'analytics-empty'],
  ['Help', 'Help', 'help'],
];

test('mock mode: every page through the sidebar, from the page origin only', async () => {
  const { context, page, foreign, errors } = await openPage(browser);
  await page.waitForSelector('.app-shell');
  assert.equal(await page.title(), 'Orvanto — Multi-Platform Streaming');
  assert.equal(await page.locator('.banner').count(), 0);
  assert.equal(await page.locator('.sidebar-brand img').getAttribute('alt'), 'Orvanto');
  assert.equal(await page.locator('.sidebar-brand img').evaluate((img) => img.naturalWidth > 0), true);

  for (const [label, heading, shot] of PAGES) {
    await page.locator('.nav-item', { hasText: label }).click();
    await page.locator('h1', { hasText: heading }).first().waitFor();
    assert.deepEqual(await page.locator('.nav-item.active').allTextContents(), [label]);
    await page.waitForTimeout(650); // the page's entry animation
    await screenshot(page, shot);
  }

  await page.locator('.nav-item', { hasText: 'Streams' }).click();
  assert.equal(await page.locator('.empty-state h2').textContent(), 'No streams yet');
  assert.equal(await page.getByRole('button', { name: 'Start All' }).count(), 0);

  await page.locator('.nav-item', { hasText: 'Dashboard' }).click();
  assert.equal(await page.locator('.hero-subtitle').textContent(), '0 live right now.');
  assert.deepEqual(await page.locator('.stat-value').allTextContents(), ['0', '0', '0h', '0MB']);
  assert.equal(await page.locator('.empty-line').textContent(), 'No recent streams.');
  await page.getByRole('button', { name: 'View Analytics' }).click();
  await page.locator('h1', { hasText: 'Analytics' }).waitFor();

  assert.deepEqual(foreign, []);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a dialog raised over the wizard lies above it and takes the input', async () => {
  const { context, page } = await openPage(browser);
  await page.getByRole('button', { name: '+ New Stream' }).click();
  await page.locator('.modal').waitFor();
  await page.getByRole('button', { name: 'Next Step' }).click();
  await page.getByRole('button', { name: 'Next Step' }).click();
  await page.getByRole('button', { name: 'Create Stream' }).click();

  const dialog = page.locator('.dialog');
  await dialog.waitFor();
  assert.equal(await dialog.locator('.dialog-title').textContent(), 'Video source required');
  await page.waitForTimeout(300);
  const onTop = await page.evaluate(() => {
    const box = document.querySelector('.dialog').getBoundingClientRect();
    const hit = document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2);
    return hit !== null && hit.closest('.dialog') !== null;
  });
  assert.equal(onTop, true);
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'OK');
  await screenshot(page, 'dialog-over-wizard');

  // Enter works through the focused confirm button; the wizard stays.
  await page.keyboard.press('Enter');
  await dialog.waitFor({ state: 'detached' });
  assert.equal(await page.locator('.modal').count(), 1);
  await context.close();
});

test('stream keys of custom destinations are stored sealed and survive a reload', async () => {
  const { context, page, errors } = await openPage(browser);
  await page.waitForSelector('.app-shell');
  await page.evaluate(() =>
    localStorage.setItem(
      'orvanto.settings',
      JSON.stringify({ encoder: 'nvenc', customDestinations: [{ url: 'rtmp://relay.invalid/live', key: 'plain-older-key' }] }),
    ),
  );
  await page.reload();
  await page.waitForSelector('.app-shell');
  const stored = async () => page.evaluate(() => localStorage.getItem('orvanto.settings'));
  for (let i = 0; i < 50 && (await stored()).includes('plain-older-key'); i++) await page.waitForTimeout(100);
  const record = JSON.parse(await stored());
  assert.equal(record.encoder, 'nvenc');
  assert.equal(record.customDestinations[0].url, 'rtmp://relay.invalid/live');
  assert.equal(record.customDestinations[0].key.sealed, 'aes-gcm');
  assert.doesNotMatch(await stored(), /plain-older-key/);

  // Unsealed again after a reload: the list shows the key as set.
  await page.reload();
  await page.locator('.nav-item', { hasText: 'Settings' }).click();
  const row = page.locator('.dest-row', { hasText: 'rtmp://relay.invalid/live' });
  await row.waitFor();
  assert.equal(await row.locator('.dest-key').textContent(), '••••••');
  assert.deepEqual(errors, []);
  await context.close();
});
