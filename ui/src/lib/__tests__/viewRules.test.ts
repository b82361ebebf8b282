import { describe, expect, test } from 'vitest';
import { chartPlatformLabel, countByPlatform, countDestinations, platformLabel } from '../platformLabels';
import { describeStatus, isActiveStatus } from '../status';
import { sparklinePoints } from '../sparkline';
import type { StreamSession } from '../../types/records';

describe('describeStatus', () => {
  test.each([
    ['Streaming', { kind: 'streaming', pill: 'live', label: 'Live' }, true],
    ['Starting', { kind: 'starting', pill: 'live', label: 'Starting…' }, true],
    ['Stopping', { kind: 'stopping', pill: 'offline', label: 'Stopping…' }, false],
    ['Idle', { kind: 'idle', pill: 'offline', label: 'Offline' }, false],
    ['Paused', { kind: 'idle', pill: 'offline', label: 'Offline' }, false],
    [null, { kind: 'idle', pill: 'offline', label: 'Offline' }, false],
    [{ Error: 'ffmpeg exited with code 1' }, { kind: 'error', pill: 'offline', label: 'Error', detail: 'ffmpeg exited with code 1' }, false],
  ])('%j', (status, view, active) => {
    expect(describeStatus(status)).toEqual(view);
    expect(isActiveStatus(status)).toBe(active);
  });
});

describe('platform labels', () => {
  test.each([
    ['youtube', 'YouTube', 'YouTube'],
    ['facebook', 'Facebook', 'Facebook'],
    ['tiktok', 'TikTok', 'TikTok'],
    ['twitch', 'Twitch', 'Twitch'],
    ['instagram', 'Instagram', 'instagram'],
    ['kick', 'Kick', 'kick'],
    ['custom', 'Custom', 'Custom'],
    ['peertube', 'peertube', 'peertube'],
    ['toString', 'toString', 'toString'],
  ])('%s: card %s, chart %s', (key, card, chart) => {
    expect(platformLabel(key)).toBe(card);
    expect(chartPlatformLabel(key)).toBe(chart);
  });
});

function session(id: string, platforms: string[]): StreamSession {
  return {
    id,
    name: id,
    auto_reconnect: true,
    encoder: 'x264',
    status: 'Idle',
    stats: { fps: 0, bitrate_kbps: 0, time_s: 0, speed: 0, frames: 0, dropped: 0 },
    video_source: { path: '/v.mp4', is_folder: false, loop_enabled: false },
    streams: platforms.map((platform, i) => ({
      id: `${id}-${i}`,
      platform,
      stream_key: 'k',
      rtmp_url: 'rtmp://x/live',
      bitrate: null,
      orientation: null,
      proxy: null,
    })),
  };
}

test('destinations are counted per platform in order of first occurrence', () => {
  const sessions = [session('a', ['twitch', 'youtube']), session('b', []), session('c', ['youtube', 'kick', 'youtube'])];
  expect([...countByPlatform(sessions)]).toEqual([
    ['twitch', 1],
    ['youtube', 3],
    ['kick', 1],
  ]);
  expect(countDestinations(sessions)).toBe(5);
  expect(countByPlatform([]).size).toBe(0);
});

describe('sparklinePoints', () => {
  test.each([
    { values: [], points: '' },
    // all zero: the span is at least 1, so the line lies on the bottom
    { values: [0, 0, 0], points: '2.0,34.0 90.0,34.0 178.0,34.0' },
    { values: [5], points: '2.0,2.0' },
    { values: [0, 10], points: '2.0,34.0 178.0,2.0' },
    { values: [0.5, 0.25], points: '2.0,18.0 178.0,26.0' },
    { values: [-2, 2], points: '2.0,34.0 178.0,2.0' },
    { values: [30, 29, 31, 30], points: '2.0,3.0 60.7,4.1 119.3,2.0 178.0,3.0' },
  ])('$values', ({ values, points }) => {
    expect(sparklinePoints(values)).toBe(points);
  });
});
