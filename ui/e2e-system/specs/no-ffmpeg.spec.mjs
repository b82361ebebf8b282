// A test host whose PATH holds no ffmpeg and that has no side-car beside it.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import {
  BARE_HOST_SECRET,
  BARE_HOST_URL,
  button,
  clearSessions,
  CLIP,
  expectNoDialog,
  newStream,
  RECORDINGS,
  RTMP,
  sessionNamed,
  waitFor,
  waitForPill,
} from '../system.mjs';

// browser.mjs takes its page address and secret from the environment when it is loaded.
process.env.ORVANTO_E2E_URL = BARE_HOST_URL;
process.env.ORVANTO_E2E_SECRET = BARE_HOST_SECRET;
const { launchBrowser, openPage } = await import('../../e2e/browser.mjs');

let browser;
before(async () => {
  await clearSessions(BARE_HOST_URL);
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await clearSessions(BARE_HOST_URL);
});

test('without ffmpeg the banner shows and a start fails with the spawn error', { timeout: 90_000 }, async () => {
  const { page, foreign, errors } = await openPage(browser);
  const banner = page.locator('.banner[role="alert"]');
  await banner.waitFor();
  assert.equal(await banner.locator('strong').textContent(), 'FFmpeg not available.');
  assert.match(await banner.textContent(), /^FFmpeg not available\. Streaming will fail until a bundled ffmpeg is detected\./);
  assert.match(await banner.locator('.banner-detail').textContent(), /^ \(failed to run ffmpeg: .+\)$/);

  await button(page, 'Streams').click();
  const streamCard = await newStream(page, { name: 'No encoder', source: CLIP, custom: [{ url: RTMP, key: 'no-ffmpeg' }] });
  await button(streamCard, 'Start').click();

  const alert = page.locator('.dialog');
  await alert.waitFor();
  assert.equal(await alert.locator('.dialog-title').textContent(), 'Failed to start stream');
  const message = await alert.locator('.dialog-message').textContent();
  assert.match(message, /^ffmpeg spawn failed: .+/);
  await button(alert, 'OK').click();
  await expectNoDialog(page);

  // The next three-second refresh shows the failure on the card.
  await waitForPill(streamCard, 'Error');
  assert.equal(await streamCard.locator('.status-pill').getAttribute('title'), message);
  assert.deepEqual((await sessionNamed('No encoder', BARE_HOST_URL)).status, { Error: message });
  await button(streamCard, 'Start').waitFor();

  await button(streamCard, 'Logs').click();
  const detail = message.slice('ffmpeg spawn failed: '.length);
  await waitFor('the spawn error in the log', async () =>
    (await streamCard.getByRole('log').locator('.log-line').allTextContents()).includes(`spawn error: ${detail}`),
  );
  assert.ok(!existsSync(join(RECORDINGS, 'no-ffmpeg.flv')));
  assert.deepEqual(foreign, []);
  assert.deepEqual(errors, []);
});
