// Shared by the specs: Debian's chromium, headless, no downloads, loopback only.
import { chromium } from 'playwright-core';
import { mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

export const BASE_URL = process.env.ORVANTO_E2E_URL;
// The program's page server hands its secret to the page once, in the address's fragment.
export const PAGE_SECRET = process.env.ORVANTO_E2E_SECRET ?? '';

export function pageAddress(path = '/') {
  return BASE_URL + path + (PAGE_SECRET ? `#${PAGE_SECRET}` : '');
}
export const SHOT_DIR = process.env.ORVANTO_E2E_SHOTS ?? join(dirname(fileURLToPath(import.meta.url)), '..', 'test-results');

export async function launchBrowser() {
  if (!BASE_URL) throw new Error('ORVANTO_E2E_URL is not set: run the specs through "npm run e2e"');
  return chromium.launch({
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
    ],
  });
}

// A fresh page at 1280 x 820 (the window's size) that fails the test on any request leaving the page's origin.
export async function openPage(browser, { width = 1280, height = 820 } = {}) {
  const context = await browser.newContext({ viewport: { width, height } });
  const page = await context.newPage();
  const foreign = [];
  const errors = [];
  await page.route('**/*', (route) => {
    const url = route.request().url();
    if (url.startsWith(BASE_URL) || url.startsWith('data:') || url.startsWith('blob:')) return route.continue();
    foreign.push(url);
    return route.abort();
  });
  page.on('pageerror', (error) => errors.push(String(error)));
  await page.goto(pageAddress('/'));
  return { context, page, foreign, errors };
}

export async function screenshot(page, name) {
  mkdirSync(SHOT_DIR, { recursive: true });
  await page.screenshot({ path: join(SHOT_DIR, `${name}.png`), fullPage: false });
}

// A style sheet of the test's own. Built through the CSS object model, which the page's
// Content-Security-Policy leaves alone; a <style> element would be refused like any inline style.
export async function addTestStyle(page, css) {
  await page.evaluate((text) => {
    const sheet = new CSSStyleSheet();
    sheet.replaceSync(text);
    document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
  }, css);
}
