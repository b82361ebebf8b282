import { describe, expect, test } from 'vitest';
import { formatDuration, formatFixed } from '../format';

describe('formatFixed', () => {
  test.each([
    [29.97, 1, '30.0'],
    [2500.4, 0, '2500'],
    [1.005, 2, '1.00'],
    [0, 1, '0.0'],
    [null, 1, '—'],
    [undefined, 0, '—'],
    [Number.NaN, 2, '—'],
    ['12', 1, '—'],
  ])('%s to %i decimals gives %s', (value, decimals, text) => {
    expect(formatFixed(value, decimals)).toBe(text);
  });
});

describe('formatDuration', () => {
  test.each([
    [undefined, '0:00'],
    [null, '0:00'],
    [0, '0:00'],
    [-5, '0:00'],
    [Number.NaN, '0:00'],
    [0.4, '0:00'],
    [5, '0:05'],
    [59.9, '0:59'],
    [60, '1:00'],
    [600, '10:00'],
    [3599, '59:59'],
    [3600, '1:00:00'],
    [3725, '1:02:05'],
    [90061, '25:01:01'],
  ])('%s seconds read %s', (seconds, text) => {
    expect(formatDuration(seconds)).toBe(text);
  });
});
