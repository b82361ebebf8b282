// node ui/e2e-system/run.mjs: the page in Debian's chromium against the real back end. Starts, all
// on 127.0.0.1, nginx-rtmp as the ingest server, tinyproxy, the test host with a private data
// folder and a second test host that cannot find ffmpeg; generates the clips; runs every
// e2e-system/specs/*.spec.mjs one file at a time; stops everything by its pid, also on failure.
//
//   ORVANTO_TESTHOST   the test host binary (default: ../build/tests/testhost/orvanto-testhost from ui/)
//   ORVANTO_SERVER     when set, the back end the specs drive is this orvanto-server instead, started
//                      as its user unit starts it (no display, no session bus); its page has no open
//                      dialog of the host, so the specs choose sources in the page's own browse dialog
//   ORVANTO_E2E_SHOTS  where screenshots go (default: ui/test-results)
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort, portOpen } from '../e2e/net.mjs';
import { nginxRtmpConfig } from './peers.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const uiDir = join(here, '..');
const testhost = process.env.ORVANTO_TESTHOST
  ? resolve(process.env.ORVANTO_TESTHOST)
  : resolve(uiDir, '../build/tests/testhost/orvanto-testhost');
const RUN_LIMIT_MS = 10 * 60 * 1000;
const START_LIMIT_MS = 10_000;

for (const [path, what] of [
  [testhost, 'the test host (build the target orvanto-testhost, or set ORVANTO_TESTHOST)'],
  ['/usr/bin/ffmpeg', 'ffmpeg'],
  ['/usr/bin/ffprobe', 'ffprobe'],
  ['/usr/sbin/nginx', 'nginx'],
  ['/usr/lib/nginx/modules/ngx_rtmp_module.so', "nginx's RTMP module"],
  ['/usr/bin/tinyproxy', 'tinyproxy'],
]) {
  if (!existsSync(path)) {
    console.error(`e2e-system: ${what} is missing: ${path}`);
    process.exit(1);
  }
}

let runner = null;
const work = mkdtempSync(join(tmpdir(), 'orvanto-e2e-system-'));
const children = [];

const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));

function launch(name, argv, options = {}) {
  const log = join(work, `${name}.log`);
  const child = spawn(argv[0], argv.slice(1), { stdio: ['ignore', 'pipe', 'pipe'], ...options });
  const chunks = [];
  child.stdout.on('data', (c) => chunks.push(c));
  child.stderr.on('data', (c) => chunks.push(c));
  child.exited = new Promise((ok) =>
    child.on('exit', (code, signal) => {
      writeFileSync(log, Buffer.concat(chunks));
      ok({ code, signal });
    }),
  );
  child.output = () => Buffer.concat(chunks).toString();
  child.label = name;
  children.push(child);
  return child;
}

async function stop(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  child.kill('SIGTERM');
  const ended = await Promise.race([child.exited.then(() => true), sleep(10_000).then(() => false)]);
  if (!ended) {
    child.kill('SIGKILL');
    await child.exited;
  }
}

// A free port can be taken between the probe and the bind: a few attempts.
async function startOnFreePort(name, argvFor) {
  for (let attempt = 0; attempt < 3; attempt++) {
    const port = await freePort();
    const child = launch(name, argvFor(port));
    const deadline = Date.now() + START_LIMIT_MS;
    while (Date.now() < deadline && child.exitCode === null) {
      if (await portOpen(port)) return { child, port };
      await sleep(100);
    }
    await stop(child);
    console.error(`e2e-system: ${name} did not listen on ${port}:\n${child.output()}`);
  }
  throw new Error(`${name} did not start`);
}

function makeClip(path, seconds) {
  const run = spawnSync(
    '/usr/bin/ffmpeg',
    [
      '-hide_banner', '-loglevel', 'error', '-y',
      '-f', 'lavfi', '-i', `testsrc=size=320x240:rate=30:duration=${seconds}`,
      '-f', 'lavfi', '-i', `sine=frequency=440:sample_rate=44100:duration=${seconds}`,
      '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-g', '30',
      '-c:a', 'aac', '-ac', '2', '-shortest', path,
    ],
    { encoding: 'utf8' },
  );
  if (run.status !== 0) throw new Error(`ffmpeg could not make ${path}: ${run.stderr}`);
}

async function startTestHost(name, extraEnv) {
  const home = join(work, name);
  mkdirSync(join(home, 'data'), { recursive: true });
  mkdirSync(join(home, 'config'), { recursive: true });
  const child = launch(name, [extraEnv.binary ?? testhost, '--port', '0'], {
    env: {
      ...process.env,
      HOME: home,
      XDG_DATA_HOME: join(home, 'data'),
      XDG_CONFIG_HOME: join(home, 'config'),
      ...extraEnv.env,
    },
  });
  const deadline = Date.now() + START_LIMIT_MS;
  for (;;) {
    // "listening on <port>", then "secret <secret>" on the next line.
    const match = /listening on (\d+)\r?\nsecret (\S+)\r?\n/.exec(child.output());
    if (match) return { child, url: `http://127.0.0.1:${match[1]}`, secret: match[2], home };
    if (child.exitCode !== null || Date.now() > deadline) {
      throw new Error(`${name} did not start:\n${child.output()}`);
    }
    await sleep(50);
  }
}

// orvanto-server with a private home and none of the desktop's variables.
async function startService(name, binary) {
  const home = join(work, name);
  for (const folder of ['data', 'config', 'runtime']) mkdirSync(join(home, folder), { recursive: true, mode: 0o700 });
  const env = { ...process.env };
  for (const desktop of ['DISPLAY', 'WAYLAND_DISPLAY', 'DBUS_SESSION_BUS_ADDRESS']) delete env[desktop];
  const child = launch(name, [binary, '--port', '0'], {
    env: {
      ...env,
      HOME: home,
      XDG_DATA_HOME: join(home, 'data'),
      XDG_CONFIG_HOME: join(home, 'config'),
      XDG_RUNTIME_DIR: join(home, 'runtime'),
    },
  });
  const deadline = Date.now() + START_LIMIT_MS;
  for (;;) {
    const match = /Orvanto's page: http:\/\/127\.0\.0\.1:(\d+)\/#(\S+)\r?\n/.exec(child.output());
    if (match) return { child, url: `http://127.0.0.1:${match[1]}`, secret: match[2], home };
    if (child.exitCode !== null || Date.now() > deadline) {
      throw new Error(`${name} did not start:\n${child.output()}`);
    }
    await sleep(50);
  }
}

async function main() {
  const media = join(work, 'media');
  const folder = join(media, 'folder');
  mkdirSync(folder, { recursive: true });
  const clip = join(media, 'clip.mp4');
  makeClip(clip, 10);
  // Two 4 s files: one pass of the folder is 8 s, so a stream time past that shows the loop.
  makeClip(join(folder, 'a.mp4'), 4);
  makeClip(join(folder, 'b.mkv'), 4);
  writeFileSync(join(folder, 'notes.txt'), 'not a video\n');

  const recordings = join(work, 'recordings');
  mkdirSync(recordings);
  const nginx = await startOnFreePort('nginx', (port) => {
    const config = join(work, 'nginx.conf');
    writeFileSync(
      config,
      nginxRtmpConfig({
        port,
        errorLog: join(work, 'nginx-error.log'),
        pid: join(work, 'nginx.pid'),
        workerConnections: 128,
        live: ['record all;', `record_path ${recordings};`],
      }),
    );
    return ['/usr/sbin/nginx', '-p', work, '-e', join(work, 'nginx-error.log'), '-c', config];
  });

  const proxyLog = join(work, 'tinyproxy-connections.log');
  const proxy = await startOnFreePort('tinyproxy', (port) => {
    const config = join(work, 'tinyproxy.conf');
    const filter = join(work, 'tinyproxy.filter');
    // No ConnectPort line: CONNECT may reach every port, but of no host other than 127.0.0.1.
    // LogLevel Connect names each tunnel's target.
    writeFileSync(filter, '^127\\.0\\.0\\.1$\n');
    writeFileSync(
      config,
      `Port ${port}\nListen 127.0.0.1\nTimeout 600\nMaxClients 100\nLogLevel Connect\nLogFile "${proxyLog}"\n` +
        `Filter "${filter}"\nFilterType ere\nFilterDefaultDeny Yes\n`,
    );
    return ['/usr/bin/tinyproxy', '-d', '-c', config];
  });

  const service = process.env.ORVANTO_SERVER ? resolve(process.env.ORVANTO_SERVER) : null;
  const host = service ? await startService('orvanto-server', service) : await startTestHost('testhost', {});
  // A copy in a folder of its own, so that no ffmpeg side-car lies beside it either.
  const bareDir = join(work, 'bare-bin');
  mkdirSync(bareDir);
  const bareBinary = join(bareDir, 'orvanto-testhost');
  copyFileSync(testhost, bareBinary);
  chmodSync(bareBinary, 0o755);
  const bare = await startTestHost('testhost-no-ffmpeg', { binary: bareBinary, env: { PATH: '/nonexistent' } });

  if (interrupted) return 1;
  // Only the specs whose names hold one of the words given, when some are: run.mjs keyboard
  const only = process.argv.slice(2);
  const specs = readdirSync(join(here, 'specs'))
    .filter((name) => name.endsWith('.spec.mjs') && (only.length === 0 || only.some((word) => name.includes(word))))
    .sort()
    .map((name) => join(here, 'specs', name));

  runner = spawn(process.execPath, ['--test', '--test-concurrency=1', ...specs], {
    stdio: 'inherit',
    env: {
      ...process.env,
      ORVANTO_E2E_URL: host.url,
      ORVANTO_E2E_SECRET: host.secret,
      ORVANTO_SYS_BARE_URL: bare.url,
      ORVANTO_SYS_BARE_SECRET: bare.secret,
      ORVANTO_SYS_HOST_DATA: join(host.home, 'data'),
      ORVANTO_SYS_RTMP: `rtmp://127.0.0.1:${nginx.port}/live`,
      ORVANTO_SYS_RECORDINGS: recordings,
      ORVANTO_SYS_PROXY_PORT: String(proxy.port),
      ORVANTO_SYS_PROXY_LOG: proxyLog,
      ORVANTO_SYS_MEDIA: media,
      ORVANTO_SYS_CLIP: clip,
      ORVANTO_SYS_FOLDER: folder,
    },
  });
  const timer = setTimeout(() => {
    console.error(`e2e-system: the specs ran longer than ${RUN_LIMIT_MS / 60000} minutes; stopping them`);
    runner.kill('SIGTERM');
  }, RUN_LIMIT_MS);
  const code = await new Promise((ok) => runner.on('exit', (status, signal) => ok(signal ? 1 : status ?? 1)));
  clearTimeout(timer);
  return code;
}

let code = 1;
let interrupted = false;
const onSignal = () => {
  interrupted = true;
  runner?.kill('SIGTERM');
};
process.on('SIGINT', onSignal);
process.on('SIGTERM', onSignal);
try {
  code = await main();
} catch (error) {
  console.error('e2e-system:', error);
  code = 1;
} finally {
  for (const child of [...children].reverse()) await stop(child);
  if (code !== 0) {
    const logs = [...children.map((c) => `${c.label}.log`), 'nginx-error.log', 'tinyproxy-connections.log'];
    for (const name of logs) {
      const log = join(work, name);
      if (existsSync(log)) console.error(`--- ${name}\n${readFileSync(log, 'utf8').slice(-4000)}`);
    }
  }
  rmSync(work, { recursive: true, force: true });
}
process.exit(interrupted ? 1 : code);
