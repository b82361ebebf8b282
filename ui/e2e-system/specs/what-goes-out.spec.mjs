// What the card tells of a stream that cannot go out: a dead ingest never reads "Live" and ends
// in a red error told on the card; of two ingests, the one killed is named on the card with its
// reason while the stream goes on to the other.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, openPage, SHOT_DIR } from '../../e2e/browser.mjs';
import { freePort, portOpen } from '../../e2e/net.mjs';
import { nginxRtmpConfig } from '../peers.mjs';
import { assertPlayable, button, card, clearSessions, CLIP, invoke, pill, probe, RTMP, waitFor, waitForPill } from '../system.mjs';

let browser;
let page;
const work = mkdtempSync(join(tmpdir(), 'orvanto-what-goes-out-'));
before(async () => {
  await clearSessions();
  browser = await launchBrowser();
  ({ page } = await openPage(browser));
  await button(page, 'Streams').click();
});
after(async () => {
  await browser?.close();
  await clearSessions();
  rmSync(work, { recursive: true, force: true });
});

// A second ingest server of this spec's own, stopped by its pid.
async function startIngest(name) {
  const dir = join(work, name);
  mkdirSync(dir, { recursive: true });
  for (let attempt = 0; attempt < 3; attempt++) {
    const port = await freePort();
    const config = join(dir, 'nginx.conf');
    writeFileSync(
      config,
      nginxRtmpConfig({ port, errorLog: join(dir, 'error.log'), pid: join(dir, 'nginx.pid'), workerConnections: 64 }),
    );
    const child = spawn('/usr/sbin/nginx', ['-p', dir, '-e', join(dir, 'error.log'), '-c', config], { stdio: 'ignore' });
    const exited = new Promise((ok) => child.on('exit', ok));
    try {
      await waitFor(`${name} to listen`, async () => child.exitCode === null && (await portOpen(port)), { timeout: 10_000 });
      return { url: `rtmp://127.0.0.1:${port}/live`, kill: async () => (child.kill('SIGKILL'), await exited) };
    } catch {
      child.kill('SIGKILL');
      await exited;
    }
  }
  throw new Error(`${name} did not start`);
}

const session = (name, streams) =>
  invoke('create_stream_session', {
    name,
    videoPath: CLIP,
    isFolder: false,
    loopEnabled: true,
    encoder: 'x264',
    streams: streams.map(([rtmp_url, stream_key], i) => ({
      id: `${name}-${i}`,
      platform: 'custom',
      stream_key,
      rtmp_url,
      bitrate: 4500,
      orientation: 'auto',
    })),
  });

test('a dead ingest reads Connecting…, never green Live, and ends in a red error told on the card', { timeout: 150_000 }, async () => {
  const dead = `rtmp://127.0.0.1:${await freePort()}/live`;
  await session('Dead ingest', [[dead, 'nobody-listens']]);
  const streamCard = card(page, 'Dead ingest');
  await streamCard.waitFor();
  await button(streamCard, 'Start').click();

  const seen = new Set();
  await waitFor(
    'the card to read Error',
    async () => {
      const [label, green] = await streamCard
        .locator('.status-pill')
        .evaluate((e) => [e.textContent.trim(), getComputedStyle(e).color === 'rgb(16, 185, 129)']);
      seen.add(label);
      assert.ok(label !== 'Live' && !green, `a stream that sends nothing read "${label}"${green ? ' in green' : ''}`);
      return label === 'Error';
    },
    { timeout: 120_000, interval: 200 },
  );
  assert.ok(seen.has('Connecting…'), `the card read ${[...seen].join(', ')}`);
  const pillLook = await streamCard.locator('.status-pill').evaluate((e) => getComputedStyle(e).color);
  assert.equal(pillLook, 'rgb(252, 165, 165)', 'the Error pill is not red');
  const reason = await streamCard.locator('.status-pill').getAttribute('title');
  assert.ok(reason, 'the error has no text');
  assert.equal((await streamCard.locator('.stream-problem').textContent()).trim(), reason);
  await button(streamCard, 'Start').waitFor();
  mkdirSync(SHOT_DIR, { recursive: true });
  await streamCard.screenshot({ path: join(SHOT_DIR, 'system-dead-ingest-card.png') });
});

test('of two ingests, the one killed is named on the card with its reason; the other goes on', { timeout: 150_000 }, async () => {
  const fragile = await startIngest('fragile');
  try {
    await session('Two ingests', [
      [RTMP, 'steady'],
      [fragile.url, 'fragile-key'],
    ]);
    const streamCard = card(page, 'Two ingests');
    await streamCard.waitFor();
    await button(streamCard, 'Start').click();
    await waitForPill(streamCard, 'Live', 60_000);
    assert.equal(await streamCard.getByRole('list', { name: 'Destinations not reached' }).count(), 0);

    await fragile.kill();
    const failures = streamCard.getByRole('list', { name: 'Destinations not reached' });
    await failures.waitFor({ timeout: 60_000 });
    const lines = await failures.locator('li').allTextContents();
    assert.equal(lines.length, 1, JSON.stringify(lines));
    assert.ok(lines[0].startsWith(`${fragile.url}: `), lines[0]);
    assert.ok(lines[0].length > `${fragile.url}: `.length, 'no reason given');
    assert.doesNotMatch(lines[0], /fragile-key/);
    assert.equal(await pill(streamCard), 'Live');
    assertPlayable(await probe(`${RTMP}/steady`), 'the ingest that still runs');
    await streamCard.screenshot({ path: join(SHOT_DIR, 'system-failed-destination-card.png') });
  } finally {
    await fragile.kill();
  }
  await button(card(page, 'Two ingests'), 'Stop').click();
  await waitForPill(card(page, 'Two ingests'), 'Offline');
});
