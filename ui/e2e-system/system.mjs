// What the system specs share: the peers run.mjs started, the test host's command interface, and
// a driver for the page's wizard.
import { execFile } from 'node:child_process';
import { basename } from 'node:path';
import assert from 'node:assert/strict';

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run the specs through "node ui/e2e-system/run.mjs"`);
  return value;
}

export const HOST_URL = required('ORVANTO_E2E_URL');
export const HOST_SECRET = required('ORVANTO_E2E_SECRET');
export const BARE_HOST_URL = required('ORVANTO_SYS_BARE_URL');
export const BARE_HOST_SECRET = required('ORVANTO_SYS_BARE_SECRET');
export const HOST_DATA = required('ORVANTO_SYS_HOST_DATA');
export const RTMP = required('ORVANTO_SYS_RTMP');
export const RECORDINGS = required('ORVANTO_SYS_RECORDINGS');
export const PROXY_PORT = Number(required('ORVANTO_SYS_PROXY_PORT'));
export const PROXY_LOG = required('ORVANTO_SYS_PROXY_LOG');
export const MEDIA = required('ORVANTO_SYS_MEDIA');
export const CLIP = required('ORVANTO_SYS_CLIP');
export const FOLDER = required('ORVANTO_SYS_FOLDER');

// Every call carries the secret of the host it goes to, as the page's host script sends it.
function callHeaders(base) {
  return { 'Content-Type': 'application/json', 'X-Orvanto-Secret': base === BARE_HOST_URL ? BARE_HOST_SECRET : HOST_SECRET };
}

export async function invoke(command, args = {}, base = HOST_URL) {
  const response = await fetch(`${base}/invoke/${encodeURIComponent(command)}`, {
    method: 'POST',
    headers: callHeaders(base),
    body: JSON.stringify(args),
  });
  const text = await response.text();
  if (!response.ok) throw new Error(text);
  return text === '' ? null : JSON.parse(text);
}

// What the host's open dialog answers next.
export async function setPick(path, base = HOST_URL) {
  const response = await fetch(`${base}/test/pick`, {
    method: 'POST',
    headers: callHeaders(base),
    body: JSON.stringify({ path }),
  });
  assert.equal(response.status, 200, await response.text());
}

export async function clearSessions(base = HOST_URL) {
  await invoke('stop_all_streams', {}, base);
  for (const session of await invoke('list_sessions', {}, base)) {
    await invoke('delete_session', { sessionId: session.id }, base);
  }
}

// Checked before a start of several streams: every address of every session is this machine's.
export async function assertLoopbackDestinations(base = HOST_URL) {
  for (const session of await invoke('list_sessions', {}, base)) {
    for (const stream of session.streams) assert.match(stream.rtmp_url, /^rtmp:\/\/127\.0\.0\.1:\d+\//, session.name);
  }
}

export async function sessionNamed(name, base = HOST_URL) {
  return (await invoke('list_sessions', {}, base)).find((s) => s.name === name);
}

// Polls until check() gives a truthy value and returns it; fails with the last value seen.
export async function waitFor(what, check, { timeout = 30_000, interval = 250 } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) assert.fail(`timed out waiting for ${what}; last: ${last instanceof Error ? last.message : JSON.stringify(last)}`);
    await new Promise((ok) => setTimeout(ok, interval));
  }
}

// ffprobe's view of a recording or a live RTMP URL: the streams with their packet counts.
export function probe(target, { countPackets = false } = {}) {
  const args = ['-v', 'error', '-of', 'json', '-show_entries', 'stream=codec_type,codec_name,width,height,nb_read_packets'];
  if (countPackets) args.push('-count_packets');
  if (target.startsWith('rtmp://')) args.push('-rw_timeout', '15000000');
  args.push(target);
  return new Promise((ok, fail) => {
    execFile('/usr/bin/ffprobe', args, { timeout: 30_000 }, (error, stdout, stderr) => {
      if (error) fail(new Error(`ffprobe ${target}: ${stderr || error.message}`));
      else ok(JSON.parse(stdout).streams ?? []);
    });
  });
}

// A playable H.264 picture of the clips' size with its AAC sound.
export function assertPlayable(streams, target) {
  const video = streams.find((s) => s.codec_type === 'video');
  const audio = streams.find((s) => s.codec_type === 'audio');
  assert.ok(video && audio, `${target}: ${JSON.stringify(streams)}`);
  assert.equal(video.codec_name, 'h264');
  assert.deepEqual([video.width, video.height], [320, 240]);
  assert.equal(audio.codec_name, 'aac');
  return { video, audio };
}

export const button = (scope, name) => scope.getByRole('button', { name, exact: true });

export function card(page, name) {
  return page.locator('.stream-card').filter({ has: page.getByRole('heading', { level: 3, name, exact: true }) });
}

export async function pill(cardLocator) {
  return (await cardLocator.locator('.status-pill').textContent())?.trim();
}

export async function waitForPill(cardLocator, label, timeout = 30_000) {
  await waitFor(`the pill to read "${label}"`, async () => (await pill(cardLocator)) === label, { timeout });
}

export async function chips(cardLocator) {
  const values = {};
  for (const chip of await cardLocator.locator('.stat-chip').all()) {
    values[await chip.locator('.stat-chip-label').textContent()] = await chip.locator('.stat-chip-value').textContent();
  }
  return values;
}

// "m:ss" or "h:mm:ss" as seconds.
export function seconds(text) {
  return String(text)
    .split(':')
    .reduce((sum, part) => sum * 60 + Number(part), 0);
}

export async function addDestinationInPrompt(page, url, key) {
  const prompt = page.locator('.dialog');
  await prompt.getByPlaceholder('rtmp://server/app').fill(url);
  if (key) await prompt.getByPlaceholder('stream-key').fill(key);
  await button(prompt, 'Add').click();
  await prompt.waitFor({ state: 'detached' });
}

export const PLATFORM_LABELS = ['YouTube', 'Twitch', 'Facebook', 'Instagram', 'TikTok', 'Kick'];

// Chooses the wizard's video source as the user would: through the host's open dialog (played by
// the test host), or, where the host has none (orvanto-server), by pasting the path into the
// page's own browse dialog.
export async function chooseSource(page, path, folder = false) {
  const w = page.locator('.modal');
  if (await page.evaluate(() => window.orvantoHost?.nativeDialog !== false)) {
    await setPick(path, new URL(page.url()).origin);
    await button(w, folder ? 'Folder' : 'Local Video').click();
    return;
  }
  await button(w, folder ? 'Folder' : 'Local Video').click();
  const dialog = page.getByRole('dialog', { name: folder ? 'Choose a folder' : 'Choose a video file' });
  const field = dialog.getByRole('textbox', { name: 'Folder' });
  await field.fill(path);
  await field.press('Enter');
  if (folder) {
    await dialog.getByRole('listbox', { name: `Contents of ${path}` }).waitFor();
    await button(dialog, 'Choose This Folder').click();
  }
  await dialog.waitFor({ state: 'detached' });
}

// Fills the open wizard page by page and submits it. Fields left out keep what the wizard shows.
export async function fillWizard(page, options) {
  const w = page.locator('.modal');
  await w.getByLabel('Stream Name').waitFor();
  if (options.name !== undefined) await w.getByLabel('Stream Name').fill(options.name);
  if (options.source) {
    await chooseSource(page, options.source, options.folder);
    await w.locator('.video-pill').getByText(basename(options.source)).waitFor();
  }
  if (options.loop !== undefined) await w.getByLabel('Loop', { exact: true }).setChecked(options.loop);
  await button(w, 'Next Step').click();

  // A ticked platform without a key saves nothing, so a new stream ticks exactly the ones given.
  if (options.platforms) {
    for (const label of PLATFORM_LABELS) {
      await w.getByRole('checkbox', { name: label, exact: true }).setChecked(options.platforms.includes(label));
    }
  }
  for (const [label, key] of Object.entries(options.keys ?? {})) {
    await w.getByPlaceholder(`${label} Stream Key`).fill(key);
  }
  await button(w, 'Next Step').click();

  if (options.proxy) {
    await w.getByLabel('Use Proxy').check();
    await w.getByLabel('Proxy type').selectOption(options.proxy.kind);
    await w.getByLabel('Proxy address').fill(options.proxy.address);
  }
  for (let i = 0; i < (options.removeLast ?? 0); i++) await button(w, 'Remove Last').click();
  for (const { url, key } of options.custom ?? []) {
    await button(w, 'Add Custom').click();
    await addDestinationInPrompt(page, url, key);
  }
  await button(w, options.submit ?? 'Create Stream').click();
  await w.waitFor({ state: 'detached', timeout: 15_000 });
}

export async function newStream(page, options) {
  await button(page.locator('.page-header'), '+ New Stream').click();
  await fillWizard(page, { platforms: Object.keys(options.keys ?? {}), ...options });
  const created = card(page, options.name);
  await created.waitFor({ timeout: 15_000 });
  return created;
}

// Any alert still open at the end of a step would hide the next failure.
export async function expectNoDialog(page) {
  assert.equal(await page.locator('.dialog').count(), 0, await page.locator('.dialog').allTextContents().then(String));
}
