// Every page, wizard step and dialog against the public WCAG 2.1 A and AA rule set: no critical
// or serious violation may be found.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, screenshot } from '../browser.mjs';
import { makeAudit } from '../axe.mjs';
import { openWithBackend } from '../wizardHost.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const button = (scope, name) => scope.getByRole('button', { name, exact: true });
const card = (page, name) => page.locator('.stream-card', { has: page.locator('h3', { hasText: name }) });

function record(id, name, status, streams, extra = {}) {
  return {
    auto_reconnect: true,
    encoder: 'x264',
    id,
    name,
    stats: { bitrate_kbps: 0, dropped: 0, fps: 0, frames: 0, speed: 0, time_s: 0, failed_destinations: [] },
    status,
    streams: streams.map(([platform, rtmp_url, stream_key], i) => ({
      bitrate: 4500,
      id: `${id}-${i}`,
      orientation: 'landscape',
      platform,
      proxy: null,
      rtmp_url,
      stream_key,
    })),
    video_source: { is_folder: false, loop_enabled: true, path: '/home/orvanto/videos/clip.mp4' },
    ...extra,
  };
}

// One session in every status the cards show, with figures that move at every poll.
function auditBackend() {
  const sessions = [
    record('s-idle', 'Morning loop', 'Idle', [['youtube', 'rtmp://a.rtmp.youtube.example/live2', 'yt']]),
    record('s-live', 'Evening show', 'Streaming', [
      ['youtube', 'rtmp://a.rtmp.youtube.example/live2', 'yt'],
      ['custom', 'rtmp://relay.example/live', 'relay-key'],
    ]),
    record('s-starting', 'Night owl', 'Starting', [['twitch', 'rtmp://live.twitch.example/app', 'tw']]),
    record('s-error', 'Broken source', { Error: 'ffmpeg exited with code 1 after 5 retries' }, [
      ['custom', 'rtmp://127.0.0.1:1/live', 'dead'],
    ]),
  ];
  let tick = 0;
  const handle = (command, args) => {
    switch (command) {
      case 'get_platforms':
        return {};
      // The banner then shows above every page.
      case 'ffmpeg_check':
        throw 'failed to run ffmpeg: No such file or directory';
      case 'list_sessions': {
        tick++;
        const live = sessions[1];
        live.stats = {
          bitrate_kbps: 4400 + tick * 10,
          dropped: 0,
          fps: 29 + (tick % 3) / 10,
          frames: tick * 90,
          speed: 1.0,
          time_s: tick * 3,
          failed_destinations: [{ id: 's-live-1', error: 'Connection refused' }],
        };
        return structuredClone(sessions);
      }
      case 'get_logs':
        return ['ffmpeg process started'];
      case 'start_stream':
        throw 'Video file does not exist';
      case 'start_all_streams':
        return sessions.map((s) => ({
          id: s.id,
          ok: s.id !== 's-idle',
          error: s.id === 's-idle' ? 'Video file does not exist' : null,
        }));
      default:
        return args && null;
    }
  };
  return {
    async invoke(command, args) {
      try {
        return { ok: true, value: handle(command, args ?? {}) };
      } catch (error) {
        return { ok: false, error: String(error) };
      }
    },
    pickPath: () => null,
  };
}

async function wizardSteps(page, audit, mode) {
  const w = page.locator('.modal');
  await w.waitFor();
  await audit.check(`${mode} wizard, step 1`);
  await button(w, 'Next Step').click();
  await audit.check(`${mode} wizard, step 2`);
  await button(w, 'Next Step').click();
  await audit.check(`${mode} wizard, step 3`);
}

async function closeDialog(page, buttonName) {
  const dialog = page.locator('.dialog');
  await button(dialog, buttonName).click();
  await dialog.waitFor({ state: 'detached' });
}

test('mock mode, nothing stored: the empty pages', async () => {
  const { context, page } = await openPage(browser);
  await page.waitForSelector('.app-shell');
  const audit = makeAudit(page);
  for (const [nav, heading] of [
    ['Dashboard', 'Dashboard'],
    ['Streams', 'My Streams'],
    ['Analytics', 'Analytics'],
  ]) {
    await button(page, nav).click();
    await page.getByRole('heading', { level: 1, name: heading }).waitFor();
    await audit.check(`empty ${nav}`);
  }
  await context.close();
  assert.equal(audit.report(), '');
});

for (const size of [
  { width: 1280, height: 820 },
  { width: 960, height: 640 },
]) {
  test(
    `every page, card state, wizard step and dialog with sessions, at ${size.width} x ${size.height}`,
    { timeout: 120_000 },
    async () => {
      await auditEverything(size);
    },
  );
}

async function auditEverything(size) {
  const { context, page } = await openWithBackend(browser, auditBackend(), size);
  const audit = makeAudit(page);
  await page.locator('.banner').waitFor();
  await page.locator('.recent-stream-row').first().waitFor();
  await audit.check('Dashboard');

  await button(page, 'Streams').click();
  await card(page, 'Evening show').locator('.stream-charts').waitFor({ timeout: 10_000 });
  await audit.check('Streams, cards in every status');
  await screenshot(page, `streams-every-status-${size.width}`);
  await card(page, 'Broken source').scrollIntoViewIfNeeded();
  await screenshot(page, `streams-every-status-end-${size.width}`);
  await button(card(page, 'Evening show'), 'Logs').click();
  await card(page, 'Evening show').locator('.log-line').first().waitFor();
  await audit.check('Streams, a log panel open');
  await button(card(page, 'Morning loop'), 'Rename stream').click();
  await audit.check('Streams, renaming a card');
  await page.keyboard.press('Escape');

  await button(card(page, 'Morning loop'), 'Start').click();
  await page.locator('.dialog').waitFor();
  await audit.check('failure alert');
  await closeDialog(page, 'OK');
  await button(card(page, 'Morning loop'), 'Delete').click();
  await page.locator('.dialog').waitFor();
  await audit.check('delete confirmation');
  await closeDialog(page, 'Cancel');
  await button(page, 'Start All').click();
  await page.locator('.dialog').waitFor();
  await audit.check('Start All failure report');
  await closeDialog(page, 'OK');

  await button(page.locator('.page-header'), '+ New Stream').click();
  await wizardSteps(page, audit, 'New');
  await button(page.locator('.modal'), 'Add Custom').click();
  await page.locator('.dialog').waitFor();
  await audit.check('Add custom destination prompt');
  await closeDialog(page, 'Cancel');
  await button(page.locator('.modal'), 'Create Stream').click();
  await page.locator('.dialog').waitFor();
  await audit.check('warning over the wizard');
  await closeDialog(page, 'OK');
  await button(page.locator('.modal'), 'Cancel').click();

  await button(card(page, 'Morning loop'), 'Edit').click();
  await wizardSteps(page, audit, 'Edit');
  await button(page.locator('.modal'), 'Cancel').click();
  await button(card(page, 'Evening show'), 'Duplicate').click();
  await wizardSteps(page, audit, 'Duplicate');
  await button(page.locator('.modal'), 'Cancel').click();

  for (const [nav, heading] of [
    ['Settings', 'Settings'],
    ['Analytics', 'Analytics'],
    ['Help', 'Help'],
  ]) {
    await button(page, nav).click();
    await page.getByRole('heading', { level: 1, name: heading }).waitFor();
    await audit.check(nav);
  }
  await context.close();
  assert.equal(audit.report(), '');
}
