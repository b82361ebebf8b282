// Layout faults users met: long names, the window's smallest size, the wizard's see-through
// parts and the scroll position kept across pages.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, screenshot } from '../browser.mjs';
import { openWithBackend } from '../wizardHost.mjs';

const SMALLEST = { width: 960, height: 640 };
const LONG_NAME = 'Weekend marathon WWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWW';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

function record(id, name, status) {
  return {
    auto_reconnect: true,
    encoder: 'x264',
    id,
    name,
    stats: { bitrate_kbps: 5800, dropped: 0, fps: 30, frames: 900, speed: 1.01, time_s: 30 },
    status,
    streams: [{ bitrate: 6000, id: `${id}-0`, orientation: 'landscape', platform: 'youtube', proxy: null, rtmp_url: 'rtmp://ingest.invalid/live2', stream_key: 'k' }],
    video_source: { is_folder: false, loop_enabled: true, path: '/home/orvanto/videos/clip.mp4' },
  };
}

// Answers from a fixed list; every other command succeeds with nothing.
function listBackend(sessions) {
  const answers = {
    get_platforms: {},
    ffmpeg_check: 'ffmpeg version 5.1 (test host)',
    list_sessions: sessions,
    get_logs: ['ffmpeg process started'],
  };
  return {
    invoke: async (command) => ({ ok: true, value: structuredClone(answers[command] ?? null) }),
    pickPath: () => null,
  };
}

const inside = (inner, outer) =>
  inner.left >= outer.left - 0.5 && inner.right <= outer.right + 0.5 && inner.top >= outer.top - 0.5 && inner.bottom <= outer.bottom + 0.5;

// Every box named by `parts` (selectors within each container) lies inside its container.
async function boxes(page, container, parts) {
  return page.locator(container).evaluateAll((elements, parts) => elements.map((element) => {
    const rect = (e) => { const r = e.getBoundingClientRect(); return { left: r.left, right: r.right, top: r.top, bottom: r.bottom }; };
    const found = {};
    for (const part of parts) found[part] = [...element.querySelectorAll(part)].map(rect);
    return { box: rect(element), parts: found };
  }), parts);
}

async function streamsPage(page) {
  await page.locator('.nav-item', { hasText: 'Streams' }).click();
  await page.locator('.stream-card').first().waitFor();
  await page.waitForTimeout(700); // the page's entrance
}

test('a long name ends in an ellipsis with the whole name as its tooltip; every control stays inside', async () => {
  const sessions = [record('s-long', LONG_NAME, 'Idle'), record('s-live', `${LONG_NAME} live`, 'Streaming')];
  for (const size of [{ width: 1280, height: 820 }, SMALLEST]) {
    const { context, page } = await openWithBackend(browser, listBackend(sessions), size);
    await page.locator('.recent-stream-row').first().waitFor();
    for (const row of await boxes(page, '.recent-stream-row', ['.status-dot', '.recent-stream-name', '.recent-stream-meta'])) {
      for (const [part, rects] of Object.entries(row.parts)) {
        for (const r of rects) assert.ok(inside(r, row.box), `${part} outside its Recent Streams row at ${size.width}`);
      }
    }
    const panel = await page.locator('.panel', { hasText: 'Recent Streams' }).boundingBox();
    for (const row of await page.locator('.recent-stream-row').all()) {
      const r = await row.boundingBox();
      assert.ok(r.x + r.width <= panel.x + panel.width, `a Recent Streams row runs out of its panel at ${size.width}`);
    }
    const name = page.locator('.recent-stream-name').first();
    assert.equal(await name.getAttribute('title'), LONG_NAME);
    assert.equal(await name.evaluate((e) => getComputedStyle(e).textOverflow), 'ellipsis');

    await streamsPage(page);
    for (const card of await boxes(page, '.stream-card', ['button', 'h3', '.status-pill'])) {
      for (const [part, rects] of Object.entries(card.parts)) {
        for (const r of rects) assert.ok(inside(r, card.box), `${part} outside its card at ${size.width}`);
      }
      const [title] = card.parts.h3;
      const pencilAndDelete = card.parts.button.slice(0, 2);
      for (const b of pencilAndDelete) assert.ok(title.right <= b.left + 0.5, `the title runs into a button at ${size.width}`);
    }
    const heading = page.locator('.stream-card h3').first();
    assert.equal(await heading.getAttribute('title'), LONG_NAME);
    assert.ok(await heading.evaluate((e) => e.scrollWidth > e.clientWidth), 'the long name is cut');
    // The pencil can still be pressed.
    await page.locator('.stream-card').first().getByRole('button', { name: 'Rename stream' }).click();
    await page.locator('.name-input').waitFor();
    await page.keyboard.press('Escape');
    await screenshot(page, `long-names-${size.width}`);
    await context.close();
  }
});

test('at the smallest window every card keeps its actions on one line', async () => {
  const sessions = [record('s-idle', 'Idle one', 'Idle'), record('s-live', 'Live one', 'Streaming'), record('s-start', 'Starting one', 'Starting')];
  const { context, page } = await openWithBackend(browser, listBackend(sessions), SMALLEST);
  await streamsPage(page);
  // The widest case too: an open log panel reads "Hide Logs".
  await page.locator('.stream-card', { hasText: 'Live one' }).getByRole('button', { name: 'Logs' }).click();
  await page.locator('.log-box').waitFor();
  await page.mouse.move(0, 0); // a hovered button lifts
  await page.waitForTimeout(400);
  for (const card of await page.locator('.stream-card').all()) {
    const tops = await card.locator('.stream-card-foot .btn, .stream-card-foot .status-pill').evaluateAll((els) =>
      els.map((e) => Math.round(e.getBoundingClientRect().top + e.getBoundingClientRect().height / 2)));
    assert.equal(new Set(tops).size, 1, `the foot of "${await card.locator('h3').textContent()}" wraps: ${tops}`);
  }
  await screenshot(page, 'cards-smallest-window');
  await context.close();
});

test('at the smallest window the Streams header keeps its title on one line and its buttons inside', async () => {
  const { context, page } = await openWithBackend(browser, listBackend([record('s-1', 'One', 'Idle'), record('s-2', 'Two', 'Streaming')]), SMALLEST);
  await streamsPage(page);
  await page.mouse.move(0, 0);
  const { header, title, lines, cut, buttons } = await page.locator('.page-header').evaluate((element) => {
    const rect = (e) => { const r = e.getBoundingClientRect(); return { left: r.left, right: r.right, top: r.top, bottom: r.bottom }; };
    const heading = element.querySelector('.page-title');
    const range = document.createRange();
    range.selectNodeContents(heading);
    const tops = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
    return {
      header: rect(element),
      title: rect(heading),
      lines: tops.size,
      cut: heading.scrollWidth > heading.clientWidth,
      buttons: [...element.querySelectorAll('button')].map((b) => ({ text: b.textContent, ...rect(b) })),
    };
  });
  assert.equal(lines, 1, '"My Streams" wraps');
  assert.equal(cut, false, '"My Streams" is cut short');
  assert.deepEqual(buttons.map((b) => b.text), ['Start All', 'Stop All', '+ New Stream']);
  for (const b of buttons) assert.ok(inside(b, header), `"${b.text}" lies outside the header: ${JSON.stringify([b, header])}`);
  assert.ok(title.right <= buttons[0].left, 'the title runs into the buttons');
  await screenshot(page, 'streams-header-smallest-window');
  await context.close();
});

// The colours at the given viewport points, read from a screenshot.
async function pixels(page, points) {
  const png = (await page.screenshot()).toString('base64');
  const reader = await page.context().newPage();
  try {
    return await reader.evaluate(async ({ png, points }) => {
      const image = new Image();
      image.src = `data:image/png;base64,${png}`;
      await image.decode();
      const canvas = document.createElement('canvas');
      canvas.width = image.width;
      canvas.height = image.height;
      const context = canvas.getContext('2d');
      context.drawImage(image, 0, 0);
      return points.map(([x, y]) => [...context.getImageData(Math.round(x), Math.round(y), 1, 1).data.slice(0, 3)]);
    }, { png, points });
  } finally {
    await reader.close();
  }
}

test('the wizard hides what lies behind it, the connector stops at the circles and the steps show no box', async () => {
  const { context, page } = await openWithBackend(browser, listBackend([]));
  await page.locator('.hero-card').waitFor();
  await page.getByRole('button', { name: '+ New Stream' }).first().click();
  await page.locator('.modal').waitFor();
  await page.waitForTimeout(900); // slideUp and the step's entrance

  const geometry = await page.evaluate(() => {
    const rect = (e) => e.getBoundingClientRect();
    const header = rect(document.querySelector('.modal-header'));
    const progress = rect(document.querySelector('.modal-progress'));
    const steps = [...document.querySelectorAll('.progress-step')].map((s) => ({ step: rect(s), circle: rect(s.querySelector('.step-circle')), label: rect(s.querySelector('.step-label')) }));
    return { header, progress, steps };
  });
  const { header, progress, steps } = geometry;
  const points = [
    [header.left + header.width * 0.6, header.top + 6],
    [header.left + 8, header.top + header.height / 2],
    [progress.left + 8, progress.top + 6],
    ...steps.map((s) => [s.circle.left + s.circle.width / 2, s.circle.top + 3 + 2]),
  ];
  const before = await pixels(page, points);
  // Something bright behind the wizard must not change the wizard itself.
  await page.evaluate(() => {
    const glare = document.createElement('div');
    glare.style.cssText = 'position:fixed;inset:0;background:#fff;z-index:500';
    document.body.appendChild(glare);
  });
  assert.deepEqual(await pixels(page, points), before, 'the page behind shows through the wizard');

  // Inside circles 2 and 3 the connector's height looks like the rest of the circle; beside a
  // step's label its box looks like the row around it.
  for (const { circle, step, label } of steps.slice(1)) {
    const x = circle.left + 6;
    const centre = circle.top + circle.height / 2;
    const [onLine, offLine] = await pixels(page, [[x, centre], [x, centre - 7]]);
    assert.deepEqual(onLine, offLine, 'the connector shows through a circle');
    const y = label.top + label.height / 2;
    const [inStep, beside] = await pixels(page, [[step.left + 3, y], [step.left - 3, y]]);
    assert.deepEqual(inStep, beside, "a step's panel shows as a box");
  }
  await page.evaluate(() => document.body.lastElementChild.remove());
  await screenshot(page, 'wizard-progress');
  await context.close();
});

test('every page switch starts at the top', async () => {
  const sessions = Array.from({ length: 12 }, (_, i) => record(`s-${i}`, `Stream number ${i}`, 'Idle'));
  const { context, page } = await openWithBackend(browser, listBackend(sessions), SMALLEST);
  const main = page.locator('.app-main');
  const scrollTop = () => main.evaluate((e) => e.scrollTop);
  const scrollDown = () => main.evaluate((e) => { e.style.scrollBehavior = 'auto'; e.scrollTop = e.scrollHeight; return e.scrollTop; });

  await page.locator('.recent-stream-row').first().waitFor();
  assert.ok((await scrollDown()) > 0, 'the Dashboard scrolls at this size');
  await streamsPage(page);
  assert.equal(await scrollTop(), 0, 'Streams opened scrolled');
  assert.ok((await scrollDown()) > 0);
  for (const name of ['Dashboard', 'Help', 'Streams']) {
    await page.locator('.nav-item', { hasText: name }).click();
    await page.waitForTimeout(100);
    assert.equal(await scrollTop(), 0, `${name} opened scrolled`);
    await scrollDown();
  }
  await context.close();
});
