import { execFile } from 'node:child_process';
import { resolve } from 'node:path';
import { expect, test } from 'vitest';

const root = resolve(import.meta.dirname, '../../..');
const MARK = 'results: ';

// Runs the fixture in a Vitest of its own, since one test there must fail. The child gets none of
// this run's VITEST_* variables, which would make it take itself for one of this run's workers.
const runFixture = () =>
  new Promise<{ name: string; status: string }[]>((done, fail) => {
    const script = `
      const { startVitest } = await import('vitest/node');
      const vitest = await startVitest('test', [], {
        include: ['src/test/lateAct.fixture.tsx'], watch: false, reporters: [], silent: true,
      });
      const tests = vitest.state.getFiles().flatMap((f) => f.tasks);
      console.log(${JSON.stringify(MARK)} + JSON.stringify(tests.map((t) => ({ name: t.name, status: t.result?.state }))));
      await vitest.close();
      process.exit(0);`;
    const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith('VITEST')));
    delete env.NODE_ENV;
    execFile(process.execPath, ['--input-type=module', '-e', script], { cwd: root, env }, (error, stdout, stderr) => {
      const line = stdout.split('\n').find((l) => l.startsWith(MARK));
      if (line) done(JSON.parse(line.slice(MARK.length)));
      else fail(new Error(`the fixture's Vitest gave no results: ${error?.message ?? ''}\n${stdout}\n${stderr}`));
    });
  });

test('a test that runs out of time inside act() leaves the tests after it whole', async () => {
  expect(await runFixture()).toEqual([
    { name: 'runs out of time inside act', status: 'fail' },
    { name: 'acts while the late one is still inside act, then draws', status: 'pass' },
    { name: 'draws after both', status: 'pass' },
  ]);
}, 180_000);
