import { createRequire } from 'node:module';
import { beforeEach } from 'vitest';

// A test that runs out of time is reported, but its body keeps running. Its next act() would then
// overlap the following test's, which leaves React's act depth off by one for the rest of the file:
// every later render stays queued and each test after it meets an empty page. So once a test is
// out of time, act() refuses to open a scope, the scopes still open are let finish, and only then
// does the next test start. Imported before Testing Library, which takes React's act as it loads.
const React = createRequire(import.meta.url)('react') as { act: (callback: () => unknown) => unknown };
const realAct = React.act;
const realSetTimeout = globalThis.setTimeout;
let openScopes = 0;
let outOfTime = false;

type Thenable = { then: (resolve: (v: unknown) => void, reject: (e: unknown) => void) => unknown };

React.act = (callback) => {
  if (outOfTime) throw new Error('act() refused: this test ran out of time');
  let isAsync = false;
  const watched = () => {
    const result = callback();
    isAsync = result !== null && typeof result === 'object' && typeof (result as Thenable).then === 'function';
    return result;
  };
  openScopes++;
  let answer: Thenable;
  try {
    answer = realAct(watched) as Thenable;
  } catch (error) {
    openScopes--;
    throw error;
  }
  if (!isAsync) {
    openScopes--;
    return answer;
  }
  let closed = false;
  const close = () => {
    if (!closed) openScopes--;
    closed = true;
  };
  return {
    then: (resolve: (v: unknown) => void, reject: (e: unknown) => void) =>
      answer.then(
        (value) => {
          close();
          resolve(value);
        },
        (error) => {
          close();
          reject(error);
        },
      ),
  };
};

const pause = (ms: number) => new Promise((resolve) => realSetTimeout(resolve, ms));

beforeEach(({ signal }) => {
  signal.addEventListener('abort', () => {
    outOfTime = true;
  });
});

// Waits, bounded, for the scopes a test that ran out of time left open; called before the unmount.
export async function endLateActs() {
  if (!outOfTime) return;
  // A scope that never closes cannot be waited for; the next test then shows it.
  for (let waited = 0; openScopes > 0 && waited < 30_000; waited += 20) await pause(20);
  // A few turns for the late body to reach its next act() and stop there.
  await pause(200);
  outOfTime = false;
}
