// The page by keyboard alone: an Edit stays one edit, the focus stays in the top layer while it is
// open and comes back to what opened it.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from '../browser.mjs';
import { makeBackend, openWithBackend } from '../wizardHost.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// What has the focus: its accessible text, and the layer it lies in.
const focusNow = (page) =>
  page.evaluate(() => {
    const e = document.activeElement;
    const name = (e?.getAttribute('aria-label') || e?.textContent || '').trim();
    const layer = e?.closest('.dialog') ? 'dialog' : e?.closest('.modal') ? 'wizard' : 'page';
    return { name, layer, tag: e?.tagName.toLowerCase() ?? '' };
  });

// Presses Tab (or Shift+Tab) until the focus is on `name`, at most `limit` times.
async function tabTo(page, name, { limit = 40, back = false } = {}) {
  const seen = [];
  for (let i = 0; i < limit; i++) {
    await page.keyboard.press(back ? 'Shift+Tab' : 'Tab');
    const now = await focusNow(page);
    if (now.name === name) return now;
    seen.push(`${now.layer}: ${now.name}`);
  }
  assert.fail(`Tab never reached "${name}"; it went through: ${seen.join(' | ')}`);
}

// Every stop Tab and Shift+Tab make, `presses` of each, lies in `layer`.
async function assertTabStaysIn(page, layer, presses) {
  for (const key of ['Tab', 'Shift+Tab']) {
    for (let i = 0; i < presses; i++) {
      await page.keyboard.press(key);
      const now = await focusNow(page);
      assert.equal(now.layer, layer, `${key} #${i + 1} left the ${layer} for "${now.name}" (${now.tag})`);
    }
  }
}

const STREAM = {
  name: 'Harbour cam',
  videoPath: '/videos/harbour.mp4',
  isFolder: false,
  loopEnabled: true,
  encoder: 'x264',
  streams: [
    { id: 'd1', platform: 'youtube', stream_key: 'yt-key', rtmp_url: 'rtmp://a.rtmp.youtube.example/live2', bitrate: 4500, orientation: 'auto' },
  ],
};

async function streamsPageByKeyboard() {
  const backend = makeBackend();
  await backend.invoke('create_stream_session', STREAM);
  const originalId = backend.sessions[0].id;
  const { context, page, errors } = await openWithBackend(browser, backend);
  await tabTo(page, 'Streams');
  await page.keyboard.press('Enter');
  await page.locator('.stream-card').waitFor();
  return { backend, originalId, context, page, errors };
}

test('Edit by keyboard: Tab never leaves the wizard, nothing behind it opens, and the save replaces the stream', { timeout: 120_000 }, async () => {
  const { backend, originalId, context, page, errors } = await streamsPageByKeyboard();
  await tabTo(page, 'Edit');
  await page.keyboard.press('Enter');
  const w = page.locator('.modal');
  await w.waitFor();
  assert.equal((await focusNow(page)).layer, 'wizard', 'the focus stayed behind the wizard');
  await assertTabStaysIn(page, 'wizard', 25);
  assert.equal(await w.locator('.modal-title').textContent(), 'Edit Stream');

  // Next Step twice keeps the focus on the footer's button; Back to step 1 keeps it in the wizard.
  await tabTo(page, 'Next Step');
  await page.keyboard.press('Enter');
  await page.keyboard.press('Enter');
  await w.getByRole('button', { name: 'Save Changes' }).waitFor();
  await tabTo(page, 'Back', { back: true });
  await page.keyboard.press('Enter');
  await page.keyboard.press('Enter');
  await w.getByRole('textbox', { name: 'Stream Name' }).waitFor();
  assert.equal((await focusNow(page)).layer, 'wizard', 'Back to step 1 dropped the focus');

  // A prompt closed by Escape gives the focus back to the button that opened it.
  await tabTo(page, 'Next Step');
  await page.keyboard.press('Enter');
  await page.keyboard.press('Enter');
  await tabTo(page, 'Add Custom');
  await page.keyboard.press('Enter');
  await page.locator('.dialog').waitFor();
  await page.waitForFunction(() => document.activeElement?.closest('.dialog') !== null);
  await assertTabStaysIn(page, 'dialog', 6);
  await page.keyboard.press('Escape');
  await page.locator('.dialog').waitFor({ state: 'detached' });
  assert.deepEqual(await focusNow(page), { name: 'Add Custom', layer: 'wizard', tag: 'button' });

  await tabTo(page, 'Save Changes');
  await page.keyboard.press('Enter');
  await w.waitFor({ state: 'detached' });
  await page.locator('.stream-card').waitFor();
  assert.deepEqual(
    backend.sessions.map((s) => s.name),
    ['Harbour cam'],
  );
  assert.deepEqual(backend.commands('delete_session'), [{ sessionId: originalId }]);
  assert.notEqual((await focusNow(page)).tag, 'body', 'the focus was lost when the wizard closed');
  assert.deepEqual(errors, []);
  await context.close();
});

test('Duplicate and Delete by keyboard: the focus goes into each layer and back to its button', { timeout: 120_000 }, async () => {
  const { backend, context, page } = await streamsPageByKeyboard();
  await tabTo(page, 'Duplicate');
  await page.keyboard.press('Enter');
  await page.locator('.modal').waitFor();
  assert.equal((await focusNow(page)).layer, 'wizard');
  await tabTo(page, 'Cancel');
  await page.keyboard.press('Enter');
  await page.locator('.modal').waitFor({ state: 'detached' });
  assert.deepEqual(await focusNow(page), { name: 'Duplicate', layer: 'page', tag: 'button' });

  await tabTo(page, 'Delete', { back: true });
  await page.keyboard.press('Enter');
  await page.locator('.dialog').waitFor();
  await page.waitForFunction(() => document.activeElement?.closest('.dialog') !== null);
  await assertTabStaysIn(page, 'dialog', 4);
  await page.keyboard.press('Escape');
  await page.locator('.dialog').waitFor({ state: 'detached' });
  assert.deepEqual(await focusNow(page), { name: 'Delete', layer: 'page', tag: 'button' });
  assert.equal(backend.sessions.length, 1);
  await context.close();
});
