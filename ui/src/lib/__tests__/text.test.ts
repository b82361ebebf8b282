import { describe, expect, it } from 'vitest';
import { limitCodePoints } from '../text';

describe('limitCodePoints', () => {
  const emoji = (n: number) => '😀'.repeat(n);
  it.each([
    { name: 'a short edit passes', previous: 'ab', next: 'abc', limit: 5, expected: 'abc' },
    {
      name: 'the limit counts code points: 5 emoji fit 5',
      previous: emoji(4),
      next: emoji(5),
      limit: 5,
      expected: emoji(5),
    },
    {
      name: 'typing past the limit adds nothing',
      previous: emoji(5),
      next: emoji(5) + 'x',
      limit: 5,
      expected: emoji(5),
    },
    {
      name: 'a paste is cut to what fits, never inside an emoji',
      previous: 'ab',
      next: 'ab' + emoji(10),
      limit: 5,
      expected: 'ab' + emoji(3),
    },
    {
      name: 'a paste in the middle is cut, the tail kept',
      previous: 'abcd',
      next: 'ab' + 'XYZ' + 'cd',
      limit: 5,
      expected: 'abXcd',
    },
    { name: 'a paste over a selection replaces it', previous: 'abcde', next: 'aXYZe', limit: 5, expected: 'aXYZe' },
    {
      name: 'a longer name put in by Edit stays whole',
      previous: 'x'.repeat(8),
      next: 'x'.repeat(8),
      limit: 5,
      expected: 'x'.repeat(8),
    },
    {
      name: 'a longer name can lose characters',
      previous: 'x'.repeat(8),
      next: 'x'.repeat(7),
      limit: 5,
      expected: 'x'.repeat(7),
    },
    { name: 'a longer name takes no more', previous: 'abcdefgh', next: 'abcdQefgh', limit: 5, expected: 'abcdefgh' },
  ])('$name', ({ previous, next, limit, expected }) => {
    expect(limitCodePoints(previous, next, limit)).toBe(expected);
  });
});
