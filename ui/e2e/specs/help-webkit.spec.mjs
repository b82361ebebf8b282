// The Help page in WebKitGTK at the window's smallest size: its text runs below the fold, and a
// keyboard user must be able to reach it. Unlike chromium, WebKit makes no scrolling area
// focusable by itself.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { KEY, launchWebKit } from '../webkit.mjs';

let webkit;
before(async () => {
  webkit = await launchWebKit();
});
after(async () => {
  await webkit?.close();
});

const focusedText = () => {
  const e = document.activeElement;
  return e === null || e === document.body ? '' : `${e.tagName.toLowerCase()}.${e.className}: ${e.textContent.trim().slice(0, 20)}`;
};

// Tab, at most `limit` times, until the focused element matches `selector`.
async function tabTo(session, selector, limit) {
  const seen = [];
  for (let i = 0; i < limit; i++) {
    await session.press(KEY.Tab);
    if (await session.evaluate((s) => document.activeElement?.matches(s) === true, selector)) return;
    seen.push(await session.evaluate(focusedText));
  }
  assert.fail(`Tab never reached ${selector}; it went through:\n  ${seen.join('\n  ')}`);
}

const scrollOf = () => {
  const main = document.querySelector('main.app-main');
  return { top: Math.round(main.scrollTop), max: main.scrollHeight - main.clientHeight };
};

test('Help scrolls by Tab, Page Down, Space and End in WebKitGTK at 960 x 640', { timeout: 90_000 }, async () => {
  const session = await webkit.newSession();
  try {
    assert.deepEqual(await session.setViewport(960, 640), [960, 640]);
    await session.open('/');
    await session.waitFor('the sidebar', () => document.querySelectorAll('.nav-item').length === 5);

    await tabTo(session, '.nav-item:last-child', 12);
    await session.press(KEY.Enter);
    await session.waitFor('the Help page', () => document.querySelector('main h1')?.textContent === 'Help');
    const { max } = await session.evaluate(scrollOf);
    assert.ok(max > 200, `Help overflows by only ${max} px: nothing to test at this size`);

    await tabTo(session, 'main.app-main', 12);
    await session.press(KEY.PageDown);
    await session.waitFor('Page Down to scroll', () => document.querySelector('main.app-main').scrollTop > 100);
    await session.press(KEY.End);
    await session.waitFor(
      'End to reach the bottom',
      () => {
        const main = document.querySelector('main.app-main');
        return main.scrollTop >= main.scrollHeight - main.clientHeight - 1;
      },
    );
    await session.screenshot('webkit-help-end');
    await session.execute("document.querySelector('main.app-main').scrollTo({ top: 0, behavior: 'instant' })");
    await session.press(KEY.Space);
    await session.waitFor('Space to scroll', () => document.querySelector('main.app-main').scrollTop > 100);
  } finally {
    await session.close();
  }
});
