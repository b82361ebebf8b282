import { act, render, screen } from '@testing-library/react';
import { useEffect, useState } from 'react';
import { expect, test } from 'vitest';

// Run only by actGuard.test.ts: a test that runs out of time inside act(), then tests that draw.
const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

function Later() {
  const [text, setText] = useState('waiting');
  useEffect(() => setText('drawn'), []);
  return <p>{text}</p>;
}

test('runs out of time inside act', async () => {
  await act(async () => {
    await sleep(400);
  });
  await act(async () => {});
}, 50);

test('acts while the late one is still inside act, then draws', async () => {
  await act(async () => {
    await sleep(800);
  });
  render(<Later />);
  expect(screen.getByText('drawn')).toBeInTheDocument();
});

test('draws after both', () => {
  render(<Later />);
  expect(screen.getByText('drawn')).toBeInTheDocument();
});
