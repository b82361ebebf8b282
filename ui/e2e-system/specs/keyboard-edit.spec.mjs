// An Edit made by keyboard alone against the real back end: however much the user tabs about,
// the save replaces the stream and never leaves a second one beside it.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage } from '../../e2e/browser.mjs';
import { clearSessions, CLIP, expectNoDialog, invoke, RTMP, waitFor } from '../system.mjs';

let browser;
before(async () => {
  await clearSessions();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await clearSessions();
});

const focused = (page) =>
  page.evaluate(() => {
    const e = document.activeElement;
    return { name: (e?.getAttribute('aria-label') || e?.textContent || '').trim(), inWizard: e?.closest('.modal') !== null };
  });

async function tabTo(page, name, limit = 40) {
  for (let i = 0; i < limit; i++) {
    await page.keyboard.press('Tab');
    if ((await focused(page)).name === name) return;
  }
  assert.fail(`Tab never reached "${name}"`);
}

test('Edit by keyboard: Tab never leaves the wizard, and Save Changes leaves one stream under a new id', { timeout: 120_000 }, async () => {
  const originalId = await invoke('create_stream_session', {
    name: 'Quay cam',
    videoPath: CLIP,
    isFolder: false,
    loopEnabled: true,
    encoder: 'x264',
    streams: [{ id: 'q1', platform: 'custom', stream_key: 'quay', rtmp_url: RTMP, bitrate: 4500, orientation: 'auto' }],
  });
  const { context, page, errors } = await openPage(browser);
  await page.waitForSelector('.app-shell');
  await tabTo(page, 'Streams');
  await page.keyboard.press('Enter');
  await page.locator('.stream-card').waitFor();
  await tabTo(page, 'Edit');
  await page.keyboard.press('Enter');
  const w = page.locator('.modal');
  await w.waitFor();

  // A user looking for the save button tabs round; should a press reach "+ New Stream" behind
  // the wizard, they would press it.
  for (let i = 0; i < 40; i++) {
    await page.keyboard.press('Tab');
    const now = await focused(page);
    assert.ok(now.inWizard, `Tab left the wizard for "${now.name}"`);
  }
  assert.equal(await w.locator('.modal-title').textContent(), 'Edit Stream');

  await tabTo(page, 'Next Step');
  await page.keyboard.press('Enter');
  await page.keyboard.press('Enter');
  await tabTo(page, 'Save Changes');
  await page.keyboard.press('Enter');
  await w.waitFor({ state: 'detached', timeout: 15_000 });

  const sessions = await waitFor('the edit to be saved', async () => {
    const list = await invoke('list_sessions');
    return list.length === 1 && list[0].id !== originalId ? list : null;
  });
  assert.deepEqual(
    sessions.map((s) => [s.name, s.streams.map((d) => [d.rtmp_url, d.stream_key])]),
    [['Quay cam', [[RTMP, 'quay']]]],
  );
  await expectNoDialog(page);
  assert.deepEqual(errors, []);
  await context.close();
});
