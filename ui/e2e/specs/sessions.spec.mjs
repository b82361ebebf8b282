// The session views against a stand-in back end injected as the shell's host API.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, screenshot } from '../browser.mjs';
import { openWithBackend } from '../wizardHost.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

function record(id, name, status, platforms, path) {
  return {
    auto_reconnect: true,
    encoder: 'x264',
    id,
    name,
    stats: { bitrate_kbps: 0, dropped: 0, fps: 0, frames: 0, speed: 0, time_s: 0 },
    status,
    streams: platforms.map((platform, i) => ({
      bitrate: 6000,
      id: `${id}-${i}`,
      orientation: 'landscape',
      platform,
      proxy: null,
      rtmp_url: `rtmp://ingest.invalid/${platform}`,
      stream_key: 'k',
    })),
    video_source: { is_folder: false, loop_enabled: true, path },
  };
}

function sessionsBackend() {
  const sessions = [
    record('s-morning', 'Morning loop', 'Idle', ['youtube', 'twitch'], '/home/orvanto/videos/morning-loop-with-a-rather-long-name.mp4'),
    record('s-evening', 'Evening show', 'Streaming', ['youtube', 'facebook', 'kick'], '/home/orvanto/videos/evening.mkv'),
    record('s-broken', 'Broken source', { Error: 'ffmpeg exited with status 1' }, ['instagram'], '/home/orvanto/videos/missing.mp4'),
  ];
  const calls = [];
  let tick = 0;
  const find = (id) => sessions.find((s) => s.id === id);
  const start = (s) => {
    if (s.id === 's-broken') throw 'Video file does not exist';
    s.status = 'Streaming';
  };

  function handle(command, args) {
    switch (command) {
      case 'get_platforms':
        return {};
      case 'ffmpeg_check':
        throw 'failed to run ffmpeg: No such file or directory';
      case 'list_sessions':
        tick++;
        for (const s of sessions) {
          if (s.status !== 'Streaming') continue;
          s.stats = {
            bitrate_kbps: 5800 + ((tick * 137) % 400),
            dropped: tick > 3 ? 2 : 0,
            fps: 29 + ((tick * 7) % 10) / 10,
            frames: tick * 90,
            speed: 1.01,
            time_s: 3600 + tick * 3,
          };
        }
        return structuredClone(sessions);
      case 'get_logs':
        return ['ffmpeg process started', 'frame=  900 fps= 30 q=23.0 size=    2048kB time=00:00:30.00 bitrate=5800.0kbits/s speed=1.01x'];
      case 'start_stream': {
        const s = find(args.sessionId);
        if (!s) throw 'Session not found';
        start(s);
        return null;
      }
      case 'stop_stream': {
        const s = find(args.sessionId);
        if (s) s.status = 'Idle';
        return null;
      }
      case 'rename_session': {
        const s = find(args.sessionId);
        if (!s) throw 'Session not found';
        s.name = args.name.trim();
        return null;
      }
      case 'delete_session': {
        const at = sessions.findIndex((s) => s.id === args.sessionId);
        if (at < 0) throw 'Session not found';
        sessions.splice(at, 1);
        return null;
      }
      case 'start_all_streams':
        return sessions.map((s) => {
          try {
            start(s);
            return { id: s.id, ok: true, error: null };
          } catch (error) {
            return { id: s.id, ok: false, error: String(error) };
          }
        });
      default:
        return null;
    }
  }

  return {
    calls,
    commands: (name) => calls.filter((c) => c.command === name).map((c) => c.args),
    async invoke(command, args) {
      calls.push({ command, args });
      try {
        return { ok: true, value: handle(command, args ?? {}) };
      } catch (error) {
        return { ok: false, error: String(error) };
      }
    },
    pickPath: () => null,
  };
}

const card = (page, name) => page.locator('.stream-card', { has: page.locator('h3', { hasText: name }) });

async function dismissDialog(page, expected) {
  const dialog = page.locator('.dialog');
  await dialog.waitFor();
  assert.equal(await dialog.locator('.dialog-title').textContent(), expected.title);
  assert.equal(await dialog.locator('.dialog-message').textContent(), expected.message);
  await dialog.getByRole('button', { name: 'OK' }).click();
  await dialog.waitFor({ state: 'detached' });
}

test('dashboard, cards with statistics and logs, and analytics', async () => {
  const backend = sessionsBackend();
  const { context, page, foreign, errors } = await openWithBackend(browser, backend);
  const banner = page.locator('.banner.banner-danger');
  await banner.waitFor();
  assert.match(await banner.textContent(), /FFmpeg not available\. ?Streaming will fail until a bundled ffmpeg is detected\. \(failed to run ffmpeg: No such file or directory\)/);
  await page.locator('.recent-stream-row').first().waitFor();
  assert.equal(await page.locator('.hero-subtitle').textContent(), '1 live right now.');
  assert.deepEqual(await page.locator('.recent-stream-name').allTextContents(), ['Morning loop', 'Evening show', 'Broken source']);
  await page.waitForTimeout(650);
  await screenshot(page, 'dashboard-sessions');

  await page.locator('.nav-item', { hasText: 'Streams' }).click();
  const evening = card(page, 'Evening show');
  await evening.getByRole('button', { name: 'Logs' }).click();
  await evening.locator('.log-line').first().waitFor();
  // Charts need two different samples: the next 3000 ms poll brings them.
  await evening.locator('.stream-charts .sparkline').first().waitFor({ timeout: 8000 });
  assert.deepEqual(await evening.locator('.stat-chip-label').allTextContents(), ['fps', 'kbps', 'time', 'speed', 'drop']);
  assert.equal(await card(page, 'Broken source').locator('.status-pill').getAttribute('title'), 'ffmpeg exited with status 1');
  assert.equal(
    await card(page, 'Morning loop').locator('.stream-meta div').first().textContent(),
    'Source: /home/orvanto/videos/morning-loop-with-a-rathe...',
  );
  await page.waitForTimeout(300);
  await screenshot(page, 'streams-cards');
  await evening.locator('.log-box').scrollIntoViewIfNeeded();
  await screenshot(page, 'streams-logs');

  await page.locator('.nav-item', { hasText: 'Analytics' }).click();
  await page.locator('.bar-row').first().waitFor();
  assert.deepEqual(await page.locator('.bar-label').allTextContents(), ['YouTube', 'Twitch', 'Facebook', 'kick', 'instagram']);
  await page.waitForTimeout(1000);
  await screenshot(page, 'analytics-sessions');

  assert.deepEqual(foreign, []);
  assert.deepEqual(errors, []);
  await context.close();
});

test('start, rename, delete and Start All through the cards and dialogs', async () => {
  const backend = sessionsBackend();
  const { context, page } = await openWithBackend(browser, backend);
  await page.locator('.nav-item', { hasText: 'Streams' }).click();
  await card(page, 'Morning loop').waitFor();

  await card(page, 'Broken source').getByRole('button', { name: 'Start' }).click();
  await dismissDialog(page, { title: 'Failed to start stream', message: 'Video file does not exist' });

  const morning = card(page, 'Morning loop');
  await morning.getByRole('button', { name: 'Rename stream' }).click();
  // The field replaces the heading, so it is found on the page, not by the card's name.
  const nameInput = page.locator('.name-input');
  await nameInput.fill('  Sunrise loop  ');
  await nameInput.press('Enter');
  await card(page, 'Sunrise loop').waitFor();
  assert.deepEqual(backend.commands('rename_session'), [{ sessionId: 's-morning', name: 'Sunrise loop' }]);

  const sunrise = card(page, 'Sunrise loop');
  await sunrise.getByRole('button', { name: 'Delete' }).click();
  let dialog = page.locator('.dialog');
  await dialog.waitFor();
  assert.equal(await dialog.locator('.dialog-title').textContent(), 'Delete stream?');
  await page.waitForTimeout(300);
  await screenshot(page, 'dialog-delete');
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  await sunrise.getByRole('button', { name: 'Delete' }).click();
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  assert.deepEqual(backend.commands('delete_session'), []);

  await sunrise.getByRole('button', { name: 'Start' }).click();
  await sunrise.getByRole('button', { name: 'Stop' }).waitFor();
  assert.equal(await sunrise.getByRole('button', { name: 'Delete' }).isDisabled(), true);
  await sunrise.getByRole('button', { name: 'Stop' }).click();
  await sunrise.getByRole('button', { name: 'Start' }).waitFor();

  await sunrise.getByRole('button', { name: 'Delete' }).click();
  dialog = page.locator('.dialog');
  await dialog.getByRole('button', { name: 'Delete' }).click();
  await sunrise.waitFor({ state: 'detached' });
  assert.deepEqual(backend.commands('delete_session'), [{ sessionId: 's-morning' }]);

  await page.getByRole('button', { name: 'Start All' }).click();
  await dismissDialog(page, { title: 'Started with 1 failure(s)', message: 'Video file does not exist' });
  await context.close();
});
