// What the wizard lets through to the back end: a proxy that is not on the first destination
// survives an edit, a proxy address that does not parse saves nothing, and no destination the user
// chose is saved without its key or dropped. Checked in what the test host stores.
import { after, before, beforeEach, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage } from '../../e2e/browser.mjs';
import {
  button,
  card,
  clearSessions,
  CLIP,
  expectNoDialog,
  fillWizard,
  invoke,
  newStream,
  PROXY_PORT,
  RTMP,
  sessionNamed,
  chooseSource,
  waitFor,
} from '../system.mjs';

let browser;
let page;
before(async () => {
  browser = await launchBrowser();
  ({ page } = await openPage(browser));
  await button(page, 'Streams').click();
});
beforeEach(async () => {
  await clearSessions();
  await page.reload();
  await button(page, 'Streams').click();
  await page.locator('.empty-state').waitFor();
});
after(async () => {
  await browser?.close();
  await clearSessions();
});

const summary = (streams) => streams.map((s) => [s.platform, s.stream_key, s.proxy]);

async function alertSays(title, message) {
  const alert = page.locator('.dialog');
  await alert.waitFor();
  assert.equal(await alert.locator('.dialog-title').textContent(), title);
  assert.equal(await alert.locator('.dialog-message').textContent(), message);
  await button(alert, 'OK').click();
  await alert.waitFor({ state: 'detached' });
}

test('Facebook + TikTok with the proxy on TikTok, edited and saved unchanged, keeps the proxy and its user name', { timeout: 60_000 }, async () => {
  await newStream(page, {
    name: 'Two ingests',
    source: CLIP,
    keys: { Facebook: 'fb-key', TikTok: 'tt-key' },
    // a user name with an empty password
    proxy: { kind: 'socks5', address: `127.0.0.1:${PROXY_PORT}:user:` },
  });
  const created = await sessionNamed('Two ingests');
  const [facebook, tiktok] = created.streams;
  assert.deepEqual([facebook.platform, facebook.proxy], ['facebook', null]);
  assert.equal(tiktok.platform, 'tiktok');
  assert.equal(tiktok.proxy.username, 'user');
  assert.equal(tiktok.proxy.port, PROXY_PORT);

  await button(card(page, 'Two ingests'), 'Edit').click();
  await fillWizard(page, { submit: 'Save Changes' });
  const edited = await waitFor('the edited stream', async () => {
    const sessions = await invoke('list_sessions');
    return sessions.length === 1 && sessions[0].id !== created.id && sessions[0];
  });
  assert.deepEqual(summary(edited.streams), summary(created.streams));
  await expectNoDialog(page);
});

test('with Use Proxy on, an address that does not parse saves nothing', { timeout: 60_000 }, async () => {
  await button(page.locator('.page-header'), '+ New Stream').click();
  const w = page.locator('.modal');
  for (const address of ['127.0.0.1', `127.0.0.1:${PROXY_PORT}:user`, '127.0.0.1:70000']) {
    await w.getByLabel('Stream Name').waitFor();
    await fillWizardRefused(w, address);
    await alertSays('Invalid proxy address', 'Invalid format. Use host:port or host:port:user:pass.');
    assert.deepEqual(await invoke('list_sessions'), []);
    await button(w, 'Back').click();
    await button(w, 'Back').click();
  }
  await button(w, 'Cancel').click();
  await w.waitFor({ state: 'detached' });
  await expectNoDialog(page);
});

async function fillWizardRefused(w, address) {
  await w.getByLabel('Stream Name').fill('Never saved');
  await chooseSource(page, CLIP);
  await w.locator('.video-pill').waitFor();
  await button(w, 'Next Step').click();
  await w.getByRole('checkbox', { name: 'Facebook', exact: true }).setChecked(false);
  await w.getByPlaceholder('YouTube Stream Key').fill('yt-key');
  await button(w, 'Next Step').click();
  await w.getByLabel('Use Proxy').check();
  await w.getByLabel('Proxy address').fill(address);
  await button(w, 'Create Stream').click();
}

test('Duplicate of YouTube + Facebook + custom asks for every key and saves nothing keyless', { timeout: 60_000 }, async () => {
  await invoke('create_stream_session', {
    name: 'Three ingests',
    videoPath: CLIP,
    isFolder: false,
    loopEnabled: false,
    encoder: 'x264',
    streams: [
      { id: 'yt1', platform: 'youtube', stream_key: 'yt-key', rtmp_url: RTMP, bitrate: 4500, orientation: 'auto' },
      { id: 'fb1', platform: 'facebook', stream_key: 'fb-key', rtmp_url: RTMP, bitrate: 4500, orientation: 'auto' },
      { id: 'cu1', platform: 'custom', stream_key: 'own-key', rtmp_url: RTMP, bitrate: 4500, orientation: 'auto' },
    ],
  });
  await card(page, 'Three ingests').waitFor();
  await button(card(page, 'Three ingests'), 'Duplicate').click();
  const w = page.locator('.modal');
  await w.getByLabel('Stream Name').waitFor();
  await button(w, 'Next Step').click();
  await button(w, 'Next Step').click();
  await button(w, 'Create Stream').click();
  await alertSays('Stream key required', `Enter a stream key for YouTube, Facebook and ${RTMP}, or leave them out.`);
  assert.deepEqual((await invoke('list_sessions')).map((s) => s.name), ['Three ingests']);

  // The wizard is back on the step of the first key to type, in its field.
  await page.waitForFunction(() => document.activeElement?.getAttribute('aria-label') === 'YouTube Stream Key');
  await w.getByLabel('YouTube Stream Key').fill('yt-copy\t');
  await w.getByLabel('Facebook Stream Key').fill('fb-copy');
  await button(w, 'Next Step').click();
  await w.getByLabel(`${RTMP} Stream Key`).fill(' own-copy ');
  await button(w, 'Create Stream').click();
  await w.waitFor({ state: 'detached', timeout: 15_000 });
  const copy = await waitFor('the copy', () => sessionNamed('Three ingests (copy)'));
  assert.deepEqual(summary(copy.streams), [
    ['youtube', 'yt-copy', null],
    ['facebook', 'fb-copy', null],
    ['custom', 'own-copy', null],
  ]);
  await expectNoDialog(page);
});
