// The page's own open dialog, for a host without one: chosen by keyboard alone, with the reason
// of a folder that cannot be read, and no WCAG violation in any of its states.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, screenshot } from '../browser.mjs';
import { makeAudit } from '../axe.mjs';
import { makeBackend, openWithBackend } from '../wizardHost.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// What browse_folder answers for each folder of a small disk, or the reason it gives.
const DISK = {
  '/home/orvanto': {
    path: '/home/orvanto',
    parent: '/home',
    folders: [
      { name: 'Music', path: '/home/orvanto/Music' },
      { name: 'Videos', path: '/home/orvanto/Videos' },
    ],
    files: [{ name: 'intro.mp4', path: '/home/orvanto/intro.mp4' }],
  },
  '/home/orvanto/Videos': {
    path: '/home/orvanto/Videos',
    parent: '/home/orvanto',
    folders: [],
    files: [
      { name: 'evening.mkv', path: '/home/orvanto/Videos/evening.mkv' },
      { name: 'morning.webm', path: '/home/orvanto/Videos/morning.webm' },
    ],
  },
  '/home/orvanto/Music': { path: '/home/orvanto/Music', parent: '/home/orvanto', folders: [], files: [] },
  '/home': { path: '/home', parent: '/', folders: [{ name: 'orvanto', path: '/home/orvanto' }], files: [] },
  '/root': 'Cannot read /root: Permission denied (os error 13)',
};

async function openBrowsing() {
  const backend = makeBackend();
  const plain = backend.invoke;
  backend.invoke = async (command, args) => {
    if (command !== 'browse_folder') return plain(command, args);
    backend.calls.push({ command, args });
    const found =
      DISK[args?.path ?? '/home/orvanto'] ?? `Cannot read ${args.path}: No such file or directory (os error 2)`;
    return typeof found === 'string' ? { ok: false, error: found } : { ok: true, value: found };
  };
  const opened = await openWithBackend(browser, backend, undefined, { nativeDialog: false });
  const { page } = opened;
  await page
    .getByRole('button', { name: /New Stream/ })
    .first()
    .click();
  await page.getByRole('dialog', { name: 'New Stream' }).waitFor();
  return { ...opened, backend };
}

const focused = (page) =>
  page.evaluate(() => {
    const a = document.activeElement;
    return a ? a.getAttribute('aria-label') || a.textContent.trim() || a.tagName : null;
  });

// Presses Tab until the element with that accessible text has the focus, at most `limit` times.
async function tabTo(page, text, limit = 12) {
  for (let i = 0; i < limit; i++) {
    if ((await focused(page)) === text) return;
    await page.keyboard.press('Tab');
  }
  assert.fail(`Tab never reached ${text}; the focus is on ${await focused(page)}`);
}

test('a video file and a folder are chosen by keyboard alone, and the focus comes back', async () => {
  const { page, context, backend } = await openBrowsing();
  try {
    await tabTo(page, 'Local Video');
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('dialog', { name: 'Choose a video file' });
    await dialog.waitFor();
    const field = dialog.getByRole('textbox', { name: 'Folder' });
    await assert.doesNotReject(() => page.waitForFunction(() => document.activeElement?.tagName === 'INPUT'));
    // The home folder's answer fills the field and the list together; it may come after the focus.
    await dialog.getByRole('option', { name: 'intro.mp4' }).waitFor();
    assert.equal(await field.inputValue(), '/home/orvanto');
    assert.deepEqual(await dialog.getByRole('option').allTextContents(), ['Music', 'Videos', 'intro.mp4']);

    // Into the list (after the field, Open and Up), down to Videos, in; to the last file, chosen.
    for (let i = 0; i < 3; i++) await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('role')), 'listbox');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('.browse-path input')?.value === '/home/orvanto/Videos');
    await page.keyboard.press('End');
    await page.keyboard.press('Enter');
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await page.locator('.video-preview').textContent(), 'morning.webm');
    assert.equal(await focused(page), 'Local Video');

    // A folder: typed into the path field, chosen with the footer's button, Escape elsewhere.
    await tabTo(page, 'Folder');
    await page.keyboard.press('Enter');
    const folders = page.getByRole('dialog', { name: 'Choose a folder' });
    await folders.waitFor();
    await page.waitForFunction(() => document.activeElement?.closest('.browse-path') !== null);
    await page.keyboard.press('Control+A');
    await page.keyboard.type('/home/orvanto/Videos');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('.browse-path input')?.value === '/home/orvanto/Videos');
    await tabTo(page, 'Choose This Folder');
    await page.keyboard.press('Enter');
    await folders.waitFor({ state: 'detached' });
    assert.match(await page.locator('.video-preview').textContent(), /\(folder\)/);
    assert.equal(await focused(page), 'Folder');

    await page.keyboard.press('Enter');
    await folders.waitFor();
    await page.keyboard.press('Escape');
    await folders.waitFor({ state: 'detached' });
    // Escape closed the browse dialog only: the wizard stays, with the focus on its button.
    await page.getByRole('dialog', { name: 'New Stream' }).waitFor();
    assert.equal(await focused(page), 'Folder');
    assert.equal(backend.commands('<pickPath>').length, 0);
  } finally {
    await context.close();
  }
});

test('a folder that cannot be read shows its reason, and every state passes the accessibility check', async () => {
  const { page, context } = await openBrowsing();
  const audit = makeAudit(page);
  try {
    await page.getByRole('button', { name: 'Local Video' }).click();
    const dialog = page.getByRole('dialog', { name: 'Choose a video file' });
    await dialog.getByRole('option', { name: 'intro.mp4' }).waitFor();
    await audit.check('browse dialog, home folder');
    await dialog.getByRole('option', { name: 'intro.mp4' }).click();
    await audit.check('browse dialog, a file selected');

    const field = dialog.getByRole('textbox', { name: 'Folder' });
    await field.fill('/root');
    await field.press('Enter');
    const reason = dialog.getByRole('alert');
    await reason.waitFor();
    assert.equal(await reason.textContent(), 'Cannot read /root: Permission denied (os error 13)');
    // The path stays as typed, to be mended; the list still shows the folder last read.
    assert.equal(await field.inputValue(), '/root');
    await audit.check('browse dialog, a folder that cannot be read');
    await screenshot(page, 'browse-unreadable');

    await field.fill('/home/orvanto/Music');
    await dialog.getByRole('button', { name: 'Open', exact: true }).click();
    await reason.waitFor({ state: 'detached' });
    await dialog.getByText('No sub-folders or video files here').waitFor();
    await audit.check('browse dialog, an empty folder');
    assert.equal(audit.report(), '');
  } finally {
    await context.close();
  }
});
