// npm run e2e: serves the existing ui/dist (it builds nothing) on a free 127.0.0.1 port and runs
// every e2e/specs/*.spec.mjs with node's test runner, one file at a time (only those whose names
// hold one of the words given: `npm run e2e -- keyboard help`).
import { spawn } from 'node:child_process';
import { existsSync, readdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startStaticServer } from './server.mjs';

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

const server = await startStaticServer(dist);
const child = spawn(process.execPath, ['--test', '--test-concurrency=1', ...specs], {
  stdio: 'inherit',
  env: { ...process.env, ORVANTO_E2E_URL: server.url },
});
const code = await new Promise((ok) => child.on('exit', (status, signal) => ok(signal ? 1 : status ?? 1)));
await server.close();
process.exit(code);
