// Screenshots of every page, the wizard's steps and the dialogs at the window's usual and smallest
// sizes, and their comparison pixel for pixel: for a change that must leave the look as it is.
//   node e2e/screens.mjs shoot <built dist folder> <folder for the pictures>
//   node e2e/screens.mjs compare <folder before> <folder after>
// Animations are run to their end and the caret is hidden, so two shots of one build are equal.
import { spawnSync } from 'node:child_process';
import { mkdirSync, readdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { startStaticServer } from './server.mjs';

const SIZES = [
  { width: 1280, height: 800 },
  { width: 960, height: 640 },
];

function record(id, name, status, stats = {}) {
  return {
    auto_reconnect: true,
    encoder: 'x264',
    id,
    name,
    stats: { bitrate_kbps: 5800, dropped: 0, fps: 30, frames: 900, speed: 1.01, time_s: 3723, ...stats },
    status,
    streams: [
      {
        bitrate: 6000,
        id: `${id}-0`,
        orientation: 'landscape',
        platform: 'youtube',
        proxy: null,
        rtmp_url: 'rtmp://a.rtmp.youtube.example/live2',
        stream_key: 'k',
      },
      {
        bitrate: 6000,
        id: `${id}-1`,
        orientation: 'landscape',
        platform: 'twitch',
        proxy: null,
        rtmp_url: 'rtmp://live.twitch.example/app',
        stream_key: 'k',
      },
    ],
    video_source: { is_folder: false, loop_enabled: true, path: '/home/orvanto/videos/clip.mp4' },
  };
}

// A card in each status the page draws differently.
const SESSIONS = [
  record('s-live', 'Morning show', 'Streaming', {
    failed_destinations: [{ id: 's-live-1', error: 'Connection refused' }],
  }),
  record('s-starting', 'Evening news', 'Starting'),
  record('s-stopping', 'Late replay', 'Stopping'),
  record('s-error', 'Weekend marathon', { Error: 'ffmpeg ended: Input/output error' }),
  record('s-idle', 'Studio loop', 'Idle'),
];

async function shoot(dist, out) {
  mkdirSync(out, { recursive: true });
  const server = await startStaticServer(resolve(dist));
  process.env.ORVANTO_E2E_URL = server.url;
  const { chromium } = await import('playwright-core');
  const { makeBackend, openWithBackend } = await import('./wizardHost.mjs');
  // One raster thread and whole-tile raster: the blur behind the wizard and the dialogs is then
  // drawn to the same pixels every time.
  const browser = await chromium.launch({
    executablePath: process.env.ORVANTO_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      '--disable-quic',
      '--num-raster-threads=1',
      '--disable-partial-raster',
      '--force-color-profile=srgb',
    ],
  });
  let count = 0;
  try {
    for (const size of SIZES) {
      const backend = makeBackend();
      backend.sessions.push(...structuredClone(SESSIONS));
      const plain = backend.invoke;
      backend.invoke = async (command, args) => {
        if (command === 'get_logs') return { ok: true, value: ['ffmpeg process started', 'frame=  900 fps= 30'] };
        if (command === 'browse_folder') {
          return {
            ok: true,
            value: {
              path: '/home/orvanto',
              parent: '/home',
              folders: [{ name: 'Videos', path: '/home/orvanto/Videos' }],
              files: [{ name: 'intro.mp4', path: '/home/orvanto/intro.mp4' }],
            },
          };
        }
        return plain(command, args);
      };
      const { context, page } = await openWithBackend(browser, backend, size, { nativeDialog: false });
      // Until nothing moves: no animation or transition still running, two frames drawn after.
      const settle = async () => {
        const deadline = Date.now() + 10_000;
        while (Date.now() < deadline) {
          const moving = await page.evaluate(async () => {
            await new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
            return document
              .getAnimations()
              .some((a) => a.playState === 'running' && a.effect?.getTiming().iterations !== Infinity);
          });
          if (!moving) return;
        }
        throw new Error('the page kept moving for 10 s');
      };
      const take = async (name) => {
        await settle();
        await page.screenshot({
          path: join(out, `${size.width}x${size.height}-${name}.png`),
          animations: 'disabled',
          caret: 'hide',
        });
        count++;
      };
      // The pointer rests at the sidebar's foot, where nothing answers it.
      const still = async (name) => {
        await page.mouse.move(8, size.height - 8);
        await take(name);
      };
      const hovered = async (name, locator) => {
        await locator.hover();
        await take(name);
      };
      const nav = async (label) => {
        await page.locator('.nav-item', { hasText: label }).click();
        await page.locator('.page').first().waitFor();
        await settle();
      };

      await page.locator('.recent-stream-row').first().waitFor();
      await still('dashboard');
      await hovered('dashboard-hover-tile', page.locator('.stat-card').first());
      await hovered('dashboard-hover-panel', page.locator('.recent-stream-row').first());

      await nav('Streams');
      await page.locator('.stream-card').first().waitFor();
      await still('streams');
      await hovered('streams-hover-card', page.locator('.stream-card').nth(1));
      await page.locator('.stream-card').last().getByRole('button', { name: 'Logs' }).click();
      await page.locator('.log-line').first().waitFor();
      await page.locator('.stream-card').last().scrollIntoViewIfNeeded();
      await still('streams-log');
      await page.locator('.stream-card').last().getByRole('button', { name: 'Delete' }).click();
      await page.getByRole('alertdialog').or(page.getByRole('dialog')).first().waitFor();
      await still('dialog-delete');
      await page.keyboard.press('Escape');
      await page.locator('.dialog-backdrop').waitFor({ state: 'detached' });

      await nav('Settings');
      await still('settings');
      await page.locator('.app-main').evaluate((e) => e.scrollTo(0, e.scrollHeight));
      await still('settings-end');
      await page.locator('.app-main').evaluate((e) => e.scrollTo(0, 0));
      await nav('Analytics');
      await still('analytics');
      await nav('Help');
      await still('help');

      // The wizard over a freshly opened Dashboard: no page behind it scrolled or moving.
      await page.reload();
      await page.locator('.recent-stream-row').first().waitFor();
      await settle();
      await page.locator('.app-main').evaluate((e) => e.scrollTo(0, 0));
      await page
        .getByRole('button', { name: /New Stream/ })
        .first()
        .click();
      const wizard = page.getByRole('dialog', { name: 'New Stream' });
      await wizard.waitFor();
      await settle();
      await page.locator('.app-main').evaluate((e) => e.scrollTo(0, 0));
      await still('wizard-1');
      await wizard.getByRole('button', { name: 'Local Video' }).click();
      await page.locator('.browse-entry').first().waitFor();
      await still('dialog-browse');
      await page.keyboard.press('Escape');
      await page.locator('.dialog-backdrop').waitFor({ state: 'detached' });
      await wizard.getByRole('button', { name: 'Next Step' }).click();
      await page.waitForFunction(() => document.querySelector('.progress-step.active')?.textContent?.includes('2'));
      await still('wizard-2');
      await page.locator('.modal-body').evaluate((e) => e.scrollTo(0, e.scrollHeight));
      await still('wizard-2-end');
      await wizard.getByRole('button', { name: 'Next Step' }).click();
      await page.waitForFunction(() => document.querySelector('.progress-step.active')?.textContent?.includes('3'));
      await still('wizard-3');
      await page.locator('.modal-body').evaluate((e) => e.scrollTo(0, e.scrollHeight));
      await still('wizard-3-end');
      await wizard.getByRole('button', { name: /Add custom/i }).click();
      await page.locator('.dialog-fields').waitFor();
      await still('dialog-prompt');
      await page.keyboard.press('Escape');
      await page.locator('.dialog-backdrop').waitFor({ state: 'detached' });
      await wizard.getByRole('button', { name: 'Create Stream' }).click();
      await page.locator('.dialog-backdrop').waitFor();
      await still('dialog-alert');
      await context.close();
    }
  } finally {
    await browser.close();
    await server.close();
  }
  console.log(`${count} screenshots in ${out}`);
}

// ImageMagick's count of differing pixels; 0 where the two are the same to the pixel.
function compare(before, after) {
  const names = readdirSync(before).filter((n) => n.endsWith('.png')).sort();
  const afterNames = new Set(readdirSync(after).filter((n) => n.endsWith('.png')));
  let differing = 0;
  for (const name of names) {
    if (!afterNames.has(name)) {
      console.log(`${name}: missing after`);
      differing++;
      continue;
    }
    const run = spawnSync('compare', ['-metric', 'AE', join(before, name), join(after, name), 'null:'], {
      encoding: 'utf8',
    });
    const pixels = run.stderr.trim();
    if (pixels !== '0') differing++;
    console.log(`${name}: ${pixels === '0' ? 'equal' : `${pixels} pixels differ`}`);
  }
  for (const name of afterNames) if (!names.includes(name)) console.log(`${name}: only after`);
  console.log(`${names.length - differing} of ${names.length} equal`);
  return differing === 0 && names.length > 0 && afterNames.size === names.length;
}

const [mode, first, second] = process.argv.slice(2);
if (mode === 'shoot' && first && second) await shoot(first, second);
else if (mode === 'compare' && first && second) process.exit(compare(first, second) ? 0 : 1);
else {
  console.error('usage: node e2e/screens.mjs shoot <dist> <folder> | compare <before> <after>');
  process.exit(2);
}
