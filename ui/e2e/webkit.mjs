// The page in WebKitGTK, the engine the application itself uses: Debian's WebKitWebDriver starts
// its MiniBrowser under a private Xvfb, and the specs speak WebDriver to it over HTTP. Both are
// stopped by their pids, also when a spec fails.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { BASE_URL, pageAddress, SHOT_DIR } from './browser.mjs';
import { freePort } from './net.mjs';

const DRIVER = process.env.ORVANTO_WEBKIT_DRIVER ?? '/usr/bin/WebKitWebDriver';
const XVFB = '/usr/bin/Xvfb';
const START_LIMIT_MS = 20_000;

// The W3C key values of the keys the specs press.
export const KEY = { Tab: '\uE004', Enter: '\uE007', Space: ' ', PageDown: '\uE00F', End: '\uE010', Shift: '\uE008' };

const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));

function launch(argv, env) {
  const child = spawn(argv[0], argv.slice(1), { stdio: ['ignore', 'pipe', 'pipe', 'pipe'], env });
  let output = '';
  child.stdout.on('data', (c) => (output += c));
  child.stderr.on('data', (c) => (output += c));
  child.output = () => output;
  child.exited = new Promise((ok) => child.on('exit', ok));
  return child;
}

async function stop(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  child.kill('SIGTERM');
  const ended = await Promise.race([child.exited.then(() => true), sleep(5000).then(() => false)]);
  if (!ended) {
    child.kill('SIGKILL');
    await child.exited;
  }
}

// Xvfb picks a free display itself and writes its number to descriptor 3.
async function startXvfb() {
  const xvfb = launch([XVFB, '-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], process.env);
  let text = '';
  xvfb.stdio[3].on('data', (c) => (text += c));
  const deadline = Date.now() + START_LIMIT_MS;
  while (!/^\d+\s/.test(text)) {
    if (xvfb.exitCode !== null || Date.now() > deadline) {
      await stop(xvfb);
      throw new Error(`Xvfb did not start:\n${xvfb.output()}`);
    }
    await sleep(50);
  }
  return { xvfb, display: `:${text.trim()}` };
}

async function request(base, method, path, body) {
  const response = await fetch(base + path, {
    method,
    headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const answer = await response.json();
  if (!response.ok) throw new Error(`WebDriver ${method} ${path}: ${JSON.stringify(answer.value)}`);
  return answer.value;
}

export async function launchWebKit() {
  if (!BASE_URL) throw new Error('ORVANTO_E2E_URL is not set: run the specs through "npm run e2e"');
  for (const [path, what] of [
    [DRIVER, 'WebKitWebDriver (Debian package webkit2gtk-driver)'],
    [XVFB, 'Xvfb'],
  ]) {
    if (!existsSync(path)) throw new Error(`${what} is missing: ${path}`);
  }
  const { xvfb, display } = await startXvfb();
  let driver = null;
  try {
    // A free port can be taken between the probe and the bind: a few attempts.
    for (let attempt = 0; attempt < 3 && !driver; attempt++) {
      const port = await freePort();
      const child = launch([DRIVER, `--port=${port}`, '--host=local'], { ...process.env, DISPLAY: display });
      const base = `http://127.0.0.1:${port}`;
      const deadline = Date.now() + START_LIMIT_MS;
      while (child.exitCode === null && Date.now() < deadline) {
        try {
          if ((await request(base, 'GET', '/status')).ready) {
            driver = { child, base };
            break;
          }
        } catch {
          // not listening yet
        }
        await sleep(100);
      }
      if (!driver) await stop(child);
    }
    if (!driver) throw new Error('WebKitWebDriver did not start');
  } catch (error) {
    await stop(xvfb);
    throw error;
  }

  return {
    async newSession() {
      const { sessionId } = await request(driver.base, 'POST', '/session', {
        capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { args: ['--automation'] } } },
      });
      return webKitSession(driver.base, sessionId);
    },
    async close() {
      await stop(driver.child);
      await stop(xvfb);
    },
  };
}

function webKitSession(base, id) {
  const call = (method, path, body) => request(base, method, `/session/${id}${path}`, body);
  const session = {
    execute: (script, ...args) => call('POST', '/execute/sync', { script, args }),
    // The page's script is a function body; the result must be JSON.
    evaluate: (fn, ...args) => session.execute(`return (${fn}).apply(null, arguments)`, ...args),
    async open(path = '/') {
      await call('POST', '/url', { url: pageAddress(path) });
    },
    // Sizes the window so that the page itself gets width x height (the browser's own bars aside).
    async setViewport(width, height) {
      await call('POST', '/window/rect', { width, height });
      const [w, h] = await session.execute('return [innerWidth, innerHeight]');
      await call('POST', '/window/rect', { width: width + (width - w), height: height + (height - h) });
      return session.execute('return [innerWidth, innerHeight]');
    },
    // One key pressed and released per entry, as a keyboard user would.
    async press(...keys) {
      const actions = keys.flatMap((value) => [
        { type: 'keyDown', value },
        { type: 'keyUp', value },
      ]);
      await call('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions }] });
      await call('DELETE', '/actions');
    },
    async waitFor(what, fn, { timeout = 15_000, args = [] } = {}) {
      const deadline = Date.now() + timeout;
      let last;
      for (;;) {
        last = await session.evaluate(fn, ...args);
        if (last) return last;
        if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}; last: ${JSON.stringify(last)}`);
        await sleep(100);
      }
    },
    async screenshot(name) {
      mkdirSync(SHOT_DIR, { recursive: true });
      writeFileSync(join(SHOT_DIR, `${name}.png`), Buffer.from(await call('GET', '/screenshot'), 'base64'));
    },
    close: () => call('DELETE', ''),
  };
  return session;
}
