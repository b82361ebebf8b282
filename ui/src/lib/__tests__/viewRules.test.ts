import { describe, expect, test } from 'vitest';
import {
  chartPlatformLabel,
  countByPlatform,
  countDestinations,
  destinationLabel,
  platformLabel,
} from '../platformLabels';
import { describeStatus, failedDestinations, isActiveStatus, isLiveStatus } from '../status';
import { sparklinePoints } from '../sparkline';
import type { StreamConfig, StreamSession } from '../../types/records';

describe('describeStatus', () => {
  // Active: it can be stopped. Live: its output goes out.
  test.each([
    ['Streaming', { kind: 'streaming', pill: 'live', label: 'Live' }, true, true],
    ['Starting', { kind: 'starting', pill: 'connecting', label: 'Connecting…' }, true, false],
    ['Stopping', { kind: 'stopping', pill: 'offline', label: 'Stopping…' }, false, false],
    ['Idle', { kind: 'idle', pill: 'offline', label: 'Offline' }, false, false],
    ['Paused', { kind: 'idle', pill: 'offline', label: 'Offline' }, false, false],
    [null, { kind: 'idle', pill: 'offline', label: 'Offline' }, false, false],
    [
      { Error: 'ffmpeg exited with code 1' },
      { kind: 'error', pill: 'error', label: 'Error', detail: 'ffmpeg exited with code 1' },
      false,
      false,
    ],
  ])('%j', (status, view, active, live) => {
    expect(describeStatus(status)).toEqual(view);
    expect(isActiveStatus(status)).toBe(active);
    expect(isLiveStatus(status)).toBe(live);
  });
});

describe('destinationLabel', () => {
  test.each([
    ['a platform by its label', destination('youtube', 'rtmp://a.rtmp.youtube.example/live2', 'k'), 'YouTube'],
    ['an unknown platform by its key', destination('peertube', 'rtmp://p.example/live', 'k'), 'peertube'],
    [
      'a custom address as typed',
      destination('custom', 'rtmp://relay.example/live', 'abc'),
      'rtmp://relay.example/live',
    ],
    [
      'a custom address without a key pasted into it',
      destination('custom', 'rtmp://relay.example/live/abc', 'abc'),
      'rtmp://relay.example/live',
    ],
    [
      'a custom address without its credentials and query',
      destination('custom', 'rtmps://me:secret@relay.example:1936/live?token=t0k', ''),
      'rtmps://relay.example:1936/live',
    ],
    ['a custom destination without an address', destination('custom', '', 'k'), 'Custom'],
  ])('names %s', (_what, dest, label) => {
    expect(destinationLabel(dest)).toBe(label);
  });
});

describe('failedDestinations', () => {
  const streams = [
    destination('youtube', 'rtmp://a.rtmp.youtube.example/live2', 'yt-secret', 0),
    destination('custom', 'rtmp://127.0.0.1:1/live', 'dead-key', 1),
  ];
  const withFailures = (failed: unknown) =>
    ({
      ...session('s', []),
      streams,
      stats: { ...session('s', []).stats, failed_destinations: failed },
    }) as StreamSession;

  test('names each failed destination as the user knows it, with its reason, in the order given', () => {
    expect(
      failedDestinations(
        withFailures([
          { id: 's-1', error: 'Connection refused' },
          { id: 's-0', error: 'Server refused the key' },
        ]),
      ),
    ).toEqual([
      { id: 's-1', label: 'rtmp://127.0.0.1:1/live', error: 'Connection refused' },
      { id: 's-0', label: 'YouTube', error: 'Server refused the key' },
    ]);
  });

  test('a stream key in a reason is masked', () => {
    expect(
      failedDestinations(withFailures([{ id: 's-1', error: 'rtmp://127.0.0.1:1/live/dead-key: refused' }])),
    ).toEqual([{ id: 's-1', label: 'rtmp://127.0.0.1:1/live', error: 'rtmp://127.0.0.1:1/live/••••••: refused' }]);
  });

  test.each([
    ['no field', undefined],
    ['null', null],
    ['an empty list', []],
    ['not a list', 'oops'],
  ])('%s gives none', (_what, failed) => {
    expect(failedDestinations(withFailures(failed))).toEqual([]);
  });

  test('a destination the session does not hold is named by its id', () => {
    expect(failedDestinations(withFailures([{ id: 'gone', error: 'x' }]))).toEqual([
      { id: 'gone', label: 'gone', error: 'x' },
    ]);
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

function destination(platform: string, rtmp_url: string, stream_key: string, index = 0): StreamConfig {
  return { id: `s-${index}`, platform, stream_key, rtmp_url, bitrate: null, orientation: null, proxy: null };
}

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
  const sessions = [
    session('a', ['twitch', 'youtube']),
    session('b', []),
    session('c', ['youtube', 'kick', 'youtube']),
  ];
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
