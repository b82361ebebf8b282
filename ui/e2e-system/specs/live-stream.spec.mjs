// One stream from the wizard to the ingest server and back to "Offline".
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser, openPage, SHOT_DIR } from '../../e2e/browser.mjs';
import {
  assertPlayable,
  button,
  chips,
  clearSessions,
  CLIP,
  expectNoDialog,
  newStream,
  pill,
  probe,
  RECORDINGS,
  RTMP,
  seconds,
  sessionNamed,
  waitFor,
  waitForPill,
} from '../system.mjs';

let browser;
before(async () => {
  await clearSessions();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await clearSessions();
});

test('a stream made in the wizard goes live, shows its figures and logs, reaches nginx and stops', { timeout: 180_000 }, async () => {
  const { page, foreign, errors } = await openPage(browser);
  await button(page, 'Streams').click();
  const streamCard = await newStream(page, {
    name: 'Rooftop cam',
    source: CLIP,
    loop: true,
    custom: [{ url: RTMP, key: 'rooftop' }],
  });
  assert.equal(await pill(streamCard), 'Offline');
  const meta = await streamCard.locator('.stream-meta').innerText();
  // Named by its address, without the key.
  assert.ok(meta.includes(`Platforms: ${RTMP}\n`), meta);
  assert.match(meta, /Bitrate: 4500 kbps/);

  const stored = await sessionNamed('Rooftop cam');
  assert.deepEqual(stored.video_source, { is_folder: false, loop_enabled: true, path: CLIP });
  assert.deepEqual(
    stored.streams.map((s) => [s.platform, s.rtmp_url, s.stream_key, s.proxy]),
    [['custom', RTMP, 'rooftop', null]],
  );

  await button(streamCard, 'Start').click();
  await waitForPill(streamCard, 'Live');
  await expectNoDialog(page);
  assert.ok(await button(streamCard, 'Edit').isDisabled());
  assert.ok(await button(streamCard, 'Delete').isDisabled());

  await button(page, 'Dashboard').click();
  await page.getByText('1 live right now.', { exact: true }).waitFor();
  const activeTile = page.locator('.stat-card', { hasText: 'Active Streams' });
  assert.equal(await activeTile.locator('.stat-value').textContent(), '1');
  await button(page, 'Streams').click();

  // The chips come with the first progress report; the refresh after that must show them moving.
  const first = await waitFor('the statistics chips', async () => {
    const values = await chips(streamCard);
    return values.fps && values.fps !== '—' && values.kbps !== '—' && seconds(values.time) > 0 ? values : null;
  });
  assert.deepEqual(Object.keys(first), ['fps', 'kbps', 'time', 'speed', 'drop']);
  const later = await waitFor('the time chip to advance', async () => {
    const values = await chips(streamCard);
    return seconds(values.time) > seconds(first.time) ? values : null;
  });
  assert.ok(Number(later.fps) > 0, `fps ${later.fps}`);
  // ffmpeg's tee muxer reports bitrate=N/A, which leaves the figure at 0: only a number is asked here.
  assert.match(later.kbps, /^\d+$/);

  const line = streamCard.locator('.stream-charts polyline');
  await waitFor('both sparklines', async () => (await line.count()) === 2);
  const fpsLine = line.nth(1);
  const points = await fpsLine.getAttribute('points');
  await waitFor('the fps sparkline to move', async () => (await fpsLine.getAttribute('points')) !== points);
  assert.deepEqual(await streamCard.locator('.sparkline-label').allTextContents(), ['bitrate kbps', 'fps']);

  await button(streamCard, 'Logs').click();
  const log = streamCard.getByRole('log');
  await waitFor('the log panel to show the start', async () =>
    (await log.locator('.log-line').allTextContents()).includes('ffmpeg process started'),
  );
  assert.equal(await button(streamCard, 'Hide Logs').getAttribute('aria-expanded'), 'true');

  // A viewer's player, straight from the ingest server while the stream runs.
  assertPlayable(await probe(`${RTMP}/rooftop`), 'the live stream');

  mkdirSync(SHOT_DIR, { recursive: true });
  await page.waitForTimeout(300); // the button transitions, for the picture only
  await streamCard.screenshot({ path: join(SHOT_DIR, 'system-live-card.png') });

  await button(streamCard, 'Stop').click();
  await waitForPill(streamCard, 'Offline');
  await expectNoDialog(page);
  assert.equal(await streamCard.locator('.stat-chip').count(), 0);
  assert.equal(await streamCard.locator('.stream-charts').count(), 0);
  await button(streamCard, 'Start').waitFor();
  await waitFor('the stop in the log', async () =>
    (await log.locator('.log-line').allTextContents()).includes('stream stopped'),
  );
  assert.equal((await sessionNamed('Rooftop cam')).status, 'Idle');

  const recording = join(RECORDINGS, 'rooftop.flv');
  assert.ok(existsSync(recording), 'nginx recorded nothing');
  const { video } = assertPlayable(await probe(recording, { countPackets: true }), recording);
  assert.ok(Number(video.nb_read_packets) >= 60, `only ${video.nb_read_packets} video packets recorded`);

  assert.deepEqual(foreign, []);
  assert.deepEqual(errors, []);
});
