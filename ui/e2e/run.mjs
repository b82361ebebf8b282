// npm run e2e: serves the existing ui/dist (it builds nothing) on a free 127.0.0.1 port and runs
// every e2e/specs/*.spec.mjs with node's test runner, one file at a time (only those whose names
// hold one of the words given: `npm run e2e -- keyboard help`).
// With ORVANTO_TESTHOST set to a built orvanto-testhost, the page comes from the program's own page
// server instead (the files embedded in that build, without the host script, so still in mock
// mode): its headers, Content-Security-Policy and compression are then the users' ones.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startStaticServer } from './server.mjs';

async function startPageServer(program) {
  const home = mkdtempSync(join(tmpdir(), 'orvanto-e2e-'));
  const child = spawn(program, ['--port', '0', '--mock-page'], {
    env: { ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data'), XDG_CONFIG_HOME: join(home, 'config') },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  let output = '';
  const port = await new Promise((ok, fail) => {
    const timer = setTimeout(() => fail(new Error(`${program} did not report its port: ${output}`)), 20_000);
    child.stdout.on('data', (data) => {
      output += data;
      const match = /listening on (\d+)/.exec(output);
      if (match) {
        clearTimeout(timer);
        ok(match[1]);
      }
    });
    child.on('exit', () => fail(new Error(`${program} ended: ${output}`)));
  });
  child.stdout.resume();
  return {
    url: `http://127.0.0.1:${port}`,
    close: async () => {
      if (child.exitCode === null) {
        const ended = new Promise((ok) => child.on('exit', ok));
        child.kill('SIGTERM');
        await ended;
      }
      rmSync(home, { recursive: true, force: true });
    },
  };
}

const here = dirname(fileURLToPath(import.meta.url));
const dist = join(here, '..', 'dist');
if (!existsSync(join(dist, 'index.html'))) {
  console.error('ui/dist/index.html is missing: run "npm run build" first');
  process.exit(1);
}

const only = process.argv.slice(2);
const specs = readdirSync(join(here, 'specs'))
  .filter((name) => name.endsWith('.spec.mjs') && (only.length === 0 || only.some((word) => name.includes(word))))
  .sort()
  .map((name) => join(here, 'specs', name));

const server = process.env.ORVANTO_TESTHOST
  ? await startPageServer(process.env.ORVANTO_TESTHOST)
  : await startStaticServer(dist);
const child = spawn(process.execPath, ['--test', '--test-concurrency=1', ...specs], {
  stdio: 'inherit',
  env: { ...process.env, ORVANTO_E2E_URL: server.url },
});
const code = await new Promise((ok) => child.on('exit', (status, signal) => ok(signal ? 1 : status ?? 1)));
await server.close();
process.exit(code);
