import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { addTestStyle, launchBrowser, openPage, screenshot } from '../browser.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const button = (scope, name) => scope.getByRole('button', { name, exact: true });

test('the Settings page edits and keeps the preferences (mock mode)', async () => {
  const { context, page, foreign, errors } = await openPage(browser);
  await button(page, 'Settings').click();
  await page.getByRole('heading', { level: 1, name: 'Settings' }).waitFor();

  await page.getByRole('combobox', { name: 'Default Encoder' }).selectOption({ label: 'NVIDIA NVENC' });
  await page.locator('.settings-row', { hasText: 'Auto-start streams' }).locator('.toggle').click();
  assert.equal(await page.getByRole('switch', { name: 'Auto-start streams' }).isChecked(), true);
  await button(page, 'Add').click();
  const prompt = page.locator('.dialog');
  await prompt.getByPlaceholder('rtmp://server/app').fill('rtmp://backup.local/live');
  await prompt.getByPlaceholder('stream-key').fill('backup-key');
  await button(prompt, 'Add').click();
  await page.locator('.destinations-box.tall .dest-row').getByText('rtmp://backup.local/live').waitFor();
  await page.mouse.move(0, 0);
  await page.waitForTimeout(400);
  await screenshot(page, 'settings-page-bottom');
  await page.locator('.app-main').evaluate((el) => el.scrollTo({ top: 0, behavior: 'instant' }));
  await screenshot(page, 'settings-page');

  // a new wizard starts from these preferences
  await button(page, 'Dashboard').click();
  await button(page, '+ New Stream').click();
  const w = page.locator('.modal');
  await button(w, 'Next Step').click();
  assert.equal(await w.getByLabel('Encoder:').inputValue(), 'nvenc');
  await button(w, 'Next Step').click();
  assert.deepEqual(await w.locator('.dest-row').allTextContents(), ['rtmp://backup.local/live••••••']);
  // mock mode has no open dialog: Local Video leaves the source empty
  await button(w, 'Back').click();
  await button(w, 'Back').click();
  await button(w, 'Local Video').click();
  assert.equal(await w.locator('.video-preview').textContent(), 'No source selected');
  await button(w, 'Cancel').click();

  // and a reload brings them back
  await page.reload();
  await button(page, 'Settings').click();
  const encoder = page.getByRole('combobox', { name: 'Default Encoder' });
  await encoder.waitFor();
  assert.equal(await encoder.inputValue(), 'nvenc');
  assert.deepEqual(await page.locator('.dest-row .dest-url').allTextContents(), ['rtmp://backup.local/live']);
  // Auto-start is the back end's (mock mode's, here), never the page's stored preferences.
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('orvanto.settings')));
  assert.equal(stored.autoStart, false);

  assert.deepEqual(foreign, []);
  assert.deepEqual(errors, []);
  await context.close();
});

test('the layout narrows at 900 px and below', async () => {
  for (const [width, sidebar, columns] of [[1280, 260, 4], [901, 260, 4], [900, 220, 2], [760, 220, 2]]) {
    const { context, page } = await openPage(browser, { width, height: 800 });
    await page.locator('.stat-grid').waitFor();
    const measured = await page.evaluate(() => ({
      sidebar: document.querySelector('.sidebar').getBoundingClientRect().width,
      columns: getComputedStyle(document.querySelector('.stat-grid')).gridTemplateColumns.split(' ').length,
      padding: getComputedStyle(document.querySelector('.app-main')).padding,
    }));
    assert.deepEqual([measured.sidebar, measured.columns], [sidebar, columns], `at ${width} px`);
    assert.equal(measured.padding, width <= 900 ? '32px 24px' : '48px 56px');
    await context.close();
  }
});

test('a disabled button neither lifts nor shrinks; an enabled one lifts on hover and shrinks when pressed', async () => {
  const { context, page } = await openPage(browser);
  await button(page, 'Dashboard').click();
  await button(page, '+ New Stream').click();
  const w = page.locator('.modal');
  await button(w, 'Next Step').click();
  await button(w, 'Next Step').click();
  // the end states of hover and press, without waiting for transitions
  await addTestStyle(page, '*, *::before, *::after { transition: none !important; }');
  const removeLast = button(w, 'Remove Last');
  assert.equal(await removeLast.isDisabled(), true);
  const transformOf = (locator) => locator.evaluate((el) => getComputedStyle(el).transform);
  // Hover and press states reach the computed style a frame or two later on a busy machine.
  const settledTransform = async (locator, expected) => {
    const deadline = Date.now() + 3000;
    let seen = await transformOf(locator);
    while (seen !== expected && Date.now() < deadline) {
      await new Promise((resolve) => setTimeout(resolve, 50));
      seen = await transformOf(locator);
    }
    return seen;
  };

  await removeLast.hover({ force: true });
  assert.equal(await transformOf(removeLast), 'none');
  await page.mouse.down();
  assert.equal(await transformOf(removeLast), 'none');
  await page.mouse.up();

  const addCustom = button(w, 'Add Custom');
  await addCustom.hover();
  assert.equal(await settledTransform(addCustom, 'matrix(1, 0, 0, 1, 0, -2)'), 'matrix(1, 0, 0, 1, 0, -2)');
  // pressed while hovered (as with any mouse press) it shrinks
  await page.mouse.down();
  assert.equal(await settledTransform(addCustom, 'matrix(0.96, 0, 0, 0.96, 0, 0)'), 'matrix(0.96, 0, 0, 0.96, 0, 0)');
  await page.mouse.up();
  await context.close();
});
