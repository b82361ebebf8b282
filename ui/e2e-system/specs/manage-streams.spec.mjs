// The life of several streams on the Streams page, in order: a looping folder, a destination
// behind tinyproxy, Start All with one that cannot start, Edit, Duplicate, rename and delete.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser, openPage } from '../../e2e/browser.mjs';
import {
  addDestinationInPrompt,
  assertLoopbackDestinations,
  assertPlayable,
  button,
  card,
  chips,
  clearSessions,
  CLIP,
  expectNoDialog,
  fillWizard,
  FOLDER,
  HOST_DATA,
  invoke,
  MEDIA,
  newStream,
  pill,
  probe,
  PROXY_LOG,
  PROXY_PORT,
  RECORDINGS,
  RTMP,
  seconds,
  sessionNamed,
  waitFor,
  waitForPill,
} from '../system.mjs';

const PROXY = { kind: 'http', host: '127.0.0.1', port: PROXY_PORT, username: null, password: null };
const VANISHING = join(MEDIA, 'vanishing');

let browser;
let page;
let pageProblems;
before(async () => {
  await clearSessions();
  browser = await launchBrowser();
  const opened = await openPage(browser);
  page = opened.page;
  pageProblems = opened;
  // The presets name public ingest servers and nothing here leaves 127.0.0.1, so the page is told
  // that YouTube ingests at the local nginx; the rest of the answer is the back end's own. On the
  // page, not the context: the page's own route would take the request first.
  await page.route('**/invoke/get_platforms', async (route) => {
    const response = await route.fetch();
    const platforms = await response.json();
    platforms.youtube.rtmp_url = RTMP;
    await route.fulfill({ response, json: platforms });
  });
  await page.reload();

  // A destination saved in Settings starts every wizard's custom list, also Edit's.
  await button(page, 'Settings').click();
  const panel = page.locator('.panel', { has: page.getByRole('heading', { name: 'Custom Destinations' }) });
  await button(panel, 'Add').click();
  await addDestinationInPrompt(page, RTMP, 'shared');
  await panel.getByText(RTMP).waitFor();
  await button(page, 'Streams').click();
});
after(async () => {
  await browser?.close();
  await clearSessions();
  rmSync(VANISHING, { recursive: true, force: true });
});

test('a looping folder plays past its end and reaches nginx', { timeout: 120_000 }, async () => {
  const folderCard = await newStream(page, { name: 'Folder loop', source: FOLDER, folder: true, loop: true });
  const stored = await sessionNamed('Folder loop');
  assert.deepEqual(stored.video_source, { is_folder: true, loop_enabled: true, path: FOLDER });
  assert.deepEqual(stored.streams.map((s) => [s.platform, s.rtmp_url, s.stream_key]), [['custom', RTMP, 'shared']]);

  await button(folderCard, 'Start').click();
  await waitForPill(folderCard, 'Live');
  assertPlayable(await probe(`${RTMP}/shared`), 'the folder stream');
  // Its two 4 s files make one pass of 8 s; a time past that is the second pass.
  await waitFor('the stream time to pass one folder pass', async () => seconds((await chips(folderCard)).time) > 9, {
    timeout: 40_000,
  });
  assert.equal(await pill(folderCard), 'Live');

  await button(folderCard, 'Stop').click();
  await waitForPill(folderCard, 'Offline');
  await expectNoDialog(page);
  const { video } = assertPlayable(await probe(join(RECORDINGS, 'shared.flv'), { countPackets: true }), 'shared.flv');
  assert.ok(Number(video.nb_read_packets) > 8 * 30, `only ${video.nb_read_packets} video packets recorded`);
});

test('a YouTube destination behind tinyproxy streams through the proxy', { timeout: 120_000 }, async () => {
  const proxyCard = await newStream(page, {
    name: 'Via proxy',
    source: CLIP,
    loop: true,
    keys: { YouTube: 'via-proxy' },
    proxy: { kind: 'http', address: `127.0.0.1:${PROXY_PORT}` },
    removeLast: 1,
  });
  const stored = await sessionNamed('Via proxy');
  assert.deepEqual(
    stored.streams.map((s) => [s.platform, s.rtmp_url, s.stream_key, s.proxy]),
    [['youtube', RTMP, 'via-proxy', PROXY]],
  );

  await button(proxyCard, 'Start').click();
  await waitForPill(proxyCard, 'Live');
  assertPlayable(await probe(`${RTMP}/via-proxy`), 'the proxied stream');
  const nginxPort = new URL(RTMP).port;
  assert.match(readFileSync(PROXY_LOG, 'utf8'), new RegExp(`CONNECT 127\\.0\\.0\\.1:${nginxPort}\\b`));

  await button(proxyCard, 'Stop').click();
  await waitForPill(proxyCard, 'Offline');
  await expectNoDialog(page);
});

test('Start All starts the others and reports the one that cannot start', { timeout: 120_000 }, async () => {
  mkdirSync(VANISHING, { recursive: true });
  copyFileSync(CLIP, join(VANISHING, 'only.mp4'));
  const vanishingCard = await newStream(page, { name: 'Vanishing', source: VANISHING, folder: true });
  rmSync(join(VANISHING, 'only.mp4'));

  await assertLoopbackDestinations();
  await button(page.locator('.page-header'), 'Start All').click();
  const alert = page.locator('.dialog');
  await alert.waitFor();
  assert.equal(await alert.locator('.dialog-title').textContent(), 'Started with 1 failure(s)');
  assert.equal(await alert.locator('.dialog-message').textContent(), 'Folder has no video files');
  await button(alert, 'OK').click();
  await alert.waitFor({ state: 'detached' });

  await waitForPill(card(page, 'Folder loop'), 'Live');
  await waitForPill(card(page, 'Via proxy'), 'Live');
  await waitForPill(vanishingCard, 'Error');
  assert.equal(await vanishingCard.locator('.status-pill').getAttribute('title'), 'Folder has no video files');
  await button(vanishingCard, 'Start').waitFor();

  await button(page.locator('.page-header'), 'Stop All').click();
  for (const name of ['Folder loop', 'Via proxy']) await waitForPill(card(page, name), 'Offline');
  await expectNoDialog(page);
  const statuses = (await page.locator('.stream-card .status-pill').allTextContents()).map((t) => t.trim()).sort();
  assert.deepEqual(statuses, ['Offline', 'Offline', 'Offline']);
});

test('Edit saves the stream again under a new id', { timeout: 60_000 }, async () => {
  const before = await sessionNamed('Folder loop');
  await button(card(page, 'Folder loop'), 'Edit').click();
  const w = page.locator('.modal');
  assert.equal(await w.locator('.modal-title').textContent(), 'Edit Stream');
  assert.equal(await w.getByLabel('Stream Name').inputValue(), 'Folder loop');
  assert.equal(await w.locator('.video-pill').textContent(), 'folder (folder)');
  assert.ok(await w.getByLabel('Loop', { exact: true }).isChecked());
  await fillWizard(page, { name: 'Folder loop v2', submit: 'Save Changes' });

  await card(page, 'Folder loop v2').waitFor();
  await waitFor('the old card to go', async () => (await card(page, 'Folder loop').count()) === 0);
  const sessions = await invoke('list_sessions');
  assert.equal(sessions.length, 3);
  const after = sessions.find((s) => s.name === 'Folder loop v2');
  assert.notEqual(after.id, before.id);
  assert.ok(!sessions.some((s) => s.id === before.id));
  assert.deepEqual(after.video_source, before.video_source);
  assert.deepEqual(after.streams.map((s) => [s.platform, s.rtmp_url, s.stream_key]), [['custom', RTMP, 'shared']]);
  await expectNoDialog(page);
});

test('Duplicate makes a copy with the proxy and a new key, the original untouched', { timeout: 60_000 }, async () => {
  const original = await sessionNamed('Via proxy');
  await button(card(page, 'Via proxy'), 'Duplicate').click();
  const w = page.locator('.modal');
  assert.equal(await w.locator('.modal-title').textContent(), 'Duplicate Stream');
  assert.equal(await w.getByLabel('Stream Name').inputValue(), 'Via proxy (copy)');
  // The copy takes the stream's own custom destinations (none here), not the Settings list.
  await fillWizard(page, { keys: { YouTube: 'via-proxy-copy' } });

  await card(page, 'Via proxy (copy)').waitFor();
  const copy = await sessionNamed('Via proxy (copy)');
  assert.notEqual(copy.id, original.id);
  assert.deepEqual(copy.video_source, original.video_source);
  assert.deepEqual(
    copy.streams.map((s) => [s.platform, s.rtmp_url, s.stream_key, s.proxy]),
    [['youtube', RTMP, 'via-proxy-copy', PROXY]],
  );
  // stats left out: a run's last progress report may land after its stop.
  const stored = ({ id, name, streams, video_source, encoder }) => ({ id, name, streams, video_source, encoder });
  assert.deepEqual(stored(await sessionNamed('Via proxy')), stored(original));
});

test('rename from the card', { timeout: 60_000 }, async () => {
  const before = await sessionNamed('Via proxy (copy)');
  await button(card(page, 'Via proxy (copy)'), 'Rename stream').click();
  const field = page.getByLabel('Stream name', { exact: true });
  await field.fill('  Proxy spare ');
  await field.press('Enter');
  await card(page, 'Proxy spare').waitFor();
  const after = await sessionNamed('Proxy spare');
  assert.equal(after?.id, before.id);
  await expectNoDialog(page);
});

test('delete asks first; Cancel keeps the stream, Delete removes it', { timeout: 60_000 }, async () => {
  const doomed = card(page, 'Proxy spare');
  const { id } = await sessionNamed('Proxy spare');
  const confirm = page.locator('.dialog');
  for (const answer of ['Cancel', 'Delete']) {
    await button(doomed, 'Delete').click();
    await confirm.waitFor();
    assert.equal(await confirm.locator('.dialog-title').textContent(), 'Delete stream?');
    assert.equal(await confirm.locator('.dialog-message').textContent(), 'This will remove the stream "Proxy spare" permanently.');
    await button(confirm, answer).click();
    await confirm.waitFor({ state: 'detached' });
    if (answer === 'Cancel') {
      await page.waitForTimeout(500); // a delete sent by mistake would have come back by now
      assert.equal(await doomed.count(), 1);
    }
  }
  await doomed.waitFor({ state: 'detached' });
  const left = await invoke('list_sessions');
  assert.deepEqual(left.map((s) => s.name).sort(), ['Folder loop v2', 'Vanishing', 'Via proxy']);
  assert.ok(!left.some((s) => s.id === id));

  // Every change above reached the sessions file, not only the memory of the host.
  const file = readdirSync(HOST_DATA, { recursive: true }).find((name) => name.endsWith('sessions.json'));
  assert.ok(file, 'no sessions file');
  const saved = JSON.parse(readFileSync(join(HOST_DATA, file), 'utf8'));
  const summary = (list) => list.map((s) => [s.id, s.name, s.video_source.path]).sort();
  assert.deepEqual(summary(saved), summary(left));
  assert.deepEqual(pageProblems.foreign, []);
  assert.deepEqual(pageProblems.errors, []);
});
