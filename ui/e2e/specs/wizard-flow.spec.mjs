import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, screenshot } from '../browser.mjs';
import { makeBackend, MISSING_VIDEO, openWithBackend, PLATFORMS } from '../wizardHost.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const wizard = (page) => page.locator('.modal');
const button = (scope, name) => scope.getByRole('button', { name, exact: true });

async function streamNames(page) {
  return page.locator('.stream-card .stream-card-head h3').allTextContents();
}

// The 3000 ms poll runs beside the actions, and an answer sent before an action may land after
// it (the page applies answers as they come), so the list is given a few polls to settle.
async function expectNames(page, expected) {
  const deadline = Date.now() + 8000;
  let names;
  for (;;) {
    names = (await streamNames(page)).sort();
    if (JSON.stringify(names) === JSON.stringify([...expected].sort()) || Date.now() > deadline) break;
    await page.waitForTimeout(100);
  }
  assert.deepEqual(names, [...expected].sort());
}

test('create, edit and duplicate a stream through the wizard', async () => {
  const backend = makeBackend();
  const { context, page, foreign, errors } = await openWithBackend(browser, backend);
  await button(page, 'Streams').click();
  await button(page.locator('.page-header'), '+ New Stream').click();

  // step 1
  const w = wizard(page);
  await w.getByRole('heading', { level: 3, name: 'Stream Name' }).waitFor();
  assert.equal(await w.locator('.modal-title').textContent(), 'New Stream');
  await page.keyboard.type('Morning Show');
  backend.setPick('/videos/morning/intro.mp4');
  await button(w, 'Local Video').click();
  await w.locator('.video-pill').getByText('intro.mp4').waitFor();
  await w.getByLabel('Loop').check();
  await screenshot(page, 'wizard-step1');
  await button(w, 'Next Step').click();

  // step 2
  await w.getByLabel('Facebook', { exact: true }).uncheck();
  await w.getByLabel('Twitch', { exact: true }).check();
  await w.getByPlaceholder('YouTube Stream Key').fill('yt-secret');
  await w.getByPlaceholder('Twitch Stream Key').fill('tw-secret');
  await w.getByLabel('Video Bitrate (kbps):').selectOption({ label: '6000 kbps' });
  await screenshot(page, 'wizard-step2');
  await button(w, 'Next Step').click();

  // step 3
  await w.getByLabel('Use Proxy').check();
  await w.getByLabel('Proxy type').selectOption('socks5');
  await w.getByLabel('Proxy address').fill('127.0.0.1:1080:me:pw');
  await button(w, 'Test').click();
  await w.locator('.proxy-test-status.proxy-test-ok').getByText('OK — 37 ms').waitFor();
  assert.deepEqual(backend.commands('test_proxy'), [
    { proxy: { kind: 'socks5', host: '127.0.0.1', port: 1080, username: 'me', password: 'pw' } },
  ]);

  await button(w, 'Add Custom').click();
  const prompt = page.locator('.dialog');
  await prompt.getByPlaceholder('rtmp://server/app').fill('rtmp://relay.local/live');
  await prompt.getByPlaceholder('stream-key').fill('relay-key');
  await button(prompt, 'Add').click();
  await w.locator('.dest-row').getByText('rtmp://relay.local/live').waitFor();
  await page.waitForTimeout(400); // let the buttons' transitions settle for the picture
  await screenshot(page, 'wizard-step3');
  await button(w, 'Create Stream').click();
  await w.waitFor({ state: 'detached' });

  const [created] = backend.commands('create_stream_session');
  const proxy = { kind: 'socks5', host: '127.0.0.1', port: 1080, username: 'me', password: 'pw' };
  assert.deepEqual(
    { ...created, streams: created.streams.map(({ id, ...rest }) => (assert.match(id, /^[0-9a-z]{1,9}$/), rest)) },
    {
      name: 'Morning Show', videoPath: '/videos/morning/intro.mp4', isFolder: false, loopEnabled: true, encoder: 'x264',
      streams: [
        { platform: 'youtube', stream_key: 'yt-secret', rtmp_url: PLATFORMS.youtube.rtmp_url, bitrate: 6000, orientation: 'auto', proxy },
        { platform: 'twitch', stream_key: 'tw-secret', rtmp_url: PLATFORMS.twitch.rtmp_url, bitrate: 6000, orientation: 'auto', proxy },
        { platform: 'custom', stream_key: 'relay-key', rtmp_url: 'rtmp://relay.local/live', bitrate: 6000, orientation: 'auto' },
      ],
    },
  );
  await expectNames(page, ['Morning Show']);
  const originalId = backend.sessions[0].id;

  // edit: the form comes back filled; the save replaces the stream
  await button(page.locator('.stream-card'), 'Edit').click();
  assert.equal(await w.locator('.modal-title').textContent(), 'Edit Stream');
  const name = w.getByRole('textbox', { name: 'Stream Name' });
  assert.equal(await name.inputValue(), 'Morning Show');
  await name.fill('Morning Show HD');
  await button(w, 'Next Step').click();
  assert.equal(await w.getByPlaceholder('Twitch Stream Key').inputValue(), 'tw-secret');
  await button(w, 'Next Step').click();
  assert.equal(await w.getByLabel('Proxy address').inputValue(), '127.0.0.1:1080:me:pw');
  const creates = backend.commands('create_stream_session').length;
  // a double press saves once: one create, one delete
  await button(w, 'Save Changes').dblclick();
  await w.waitFor({ state: 'detached' });
  await expectNames(page, ['Morning Show HD']);
  assert.equal(backend.commands('create_stream_session').length, creates + 1);
  assert.deepEqual(backend.commands('delete_session'), [{ sessionId: originalId }]);
  assert.ok(!backend.sessions.some((s) => s.id === originalId), 'the edited stream was replaced');
  // the edit keeps the stream's own custom destination
  const edited = backend.commands('create_stream_session').at(-1);
  assert.deepEqual(edited.streams.filter((s) => s.platform === 'custom').map((s) => [s.stream_key, s.rtmp_url]), [
    ['relay-key', 'rtmp://relay.local/live'],
  ]);

  // duplicate: same settings, keys to type again
  await button(page.locator('.stream-card'), 'Duplicate').click();
  assert.equal(await w.locator('.modal-title').textContent(), 'Duplicate Stream');
  assert.equal(await w.getByRole('textbox', { name: 'Stream Name' }).inputValue(), 'Morning Show HD (copy)');
  await button(w, 'Next Step').click();
  assert.equal(await w.getByPlaceholder('YouTube Stream Key').inputValue(), '');
  assert.equal(await w.getByPlaceholder('Twitch Stream Key').inputValue(), '');
  await w.getByPlaceholder('Twitch Stream Key').fill('tw-second');
  await button(w, 'Next Step').click();
  // every destination that had a key needs one again, the custom one included
  await button(w, 'Create Stream').click();
  const warning = page.locator('.dialog');
  await warning.getByText('Enter a stream key for YouTube and rtmp://relay.local/live, or leave them out.').waitFor();
  await button(warning, 'OK').click();
  await warning.waitFor({ state: 'detached' });
  // the wizard is back on the step of the first key to type, in that field
  const youtubeKey = w.getByPlaceholder('YouTube Stream Key');
  await page.waitForFunction(() => document.activeElement?.getAttribute('placeholder') === 'YouTube Stream Key');
  assert.equal(await youtubeKey.inputValue(), '');
  await w.getByLabel('YouTube', { exact: true }).uncheck();
  await button(w, 'Next Step').click();
  await w.getByLabel('rtmp://relay.local/live Stream Key').fill('relay-second');
  await button(w, 'Create Stream').click();
  await w.waitFor({ state: 'detached' });
  await expectNames(page, ['Morning Show HD', 'Morning Show HD (copy)']);
  const copy = backend.commands('create_stream_session').at(-1);
  assert.deepEqual(copy.streams.map((s) => [s.platform, s.stream_key, s.bitrate, s.proxy?.host ?? null]), [
    ['twitch', 'tw-second', 6000, '127.0.0.1'],
    ['custom', 'relay-second', 6000, null],
  ]);

  assert.deepEqual(foreign, []);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a failed edit keeps the stream and the form; warnings show above the wizard', async () => {
  const backend = makeBackend();
  const { context, page, errors } = await openWithBackend(browser, backend);
  await button(page, 'Streams').click();
  await button(page.locator('.page-header'), '+ New Stream').click();
  const w = wizard(page);

  // the warn alert of a submit without a source lies above the wizard and takes the clicks; the
  // second press of a double press lands on its backdrop and leaves it open
  await button(w, 'Next Step').click();
  await button(w, 'Next Step').click();
  await button(w, 'Create Stream').dblclick();
  const alert = page.locator('.dialog');
  await alert.getByText('Video source required').waitFor();
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  assert.equal(await alert.count(), 1, 'the warning stays open until it is dismissed');
  const box = await alert.boundingBox();
  const onTop = await page.evaluate(([x, y]) => !!document.elementFromPoint(x, y)?.closest('.dialog'),
    [box.x + box.width / 2, box.y + box.height / 2]);
  assert.ok(onTop, 'the dialog is the topmost element at its centre');
  await button(alert, 'OK').click();
  await alert.waitFor({ state: 'detached' });

  backend.setPick('/videos/keep.mp4');
  await button(w, 'Back').click();
  await button(w, 'Back').click();
  await w.getByRole('textbox', { name: 'Stream Name' }).fill('Keeper');
  await button(w, 'Local Video').click();
  await button(w, 'Next Step').click();
  await w.getByLabel('Facebook', { exact: true }).uncheck();
  await w.getByPlaceholder('YouTube Stream Key').fill('yt');
  await button(w, 'Next Step').click();
  await button(w, 'Create Stream').click();
  await w.waitFor({ state: 'detached' });
  await expectNames(page, ['Keeper']);

  await button(page.locator('.stream-card'), 'Edit').click();
  await w.getByRole('textbox', { name: 'Stream Name' }).fill('Keeper renamed');
  backend.setPick(MISSING_VIDEO);
  await button(w, 'Local Video').click();
  await button(w, 'Next Step').click();
  await button(w, 'Next Step').click();
  await button(w, 'Save Changes').click();
  await alert.getByText('Failed to save stream').waitFor();
  assert.equal(await alert.locator('.dialog-message').textContent(), 'Video file does not exist');
  await button(alert, 'OK').click();

  // the wizard is still open with what was typed, and the stream is still there
  assert.equal(await w.locator('.modal-title').textContent(), 'Edit Stream');
  await button(w, 'Back').click();
  await button(w, 'Back').click();
  assert.equal(await w.getByRole('textbox', { name: 'Stream Name' }).inputValue(), 'Keeper renamed');
  assert.deepEqual(backend.sessions.map((s) => s.name), ['Keeper']);
  assert.equal(backend.commands('delete_session').length, 0);

  await button(w, 'Cancel').click();
  await w.waitFor({ state: 'detached' });
  await expectNames(page, ['Keeper']);
  assert.deepEqual(errors, []);
  await context.close();
});
