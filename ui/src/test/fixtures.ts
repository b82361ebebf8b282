import type { SessionStats, StreamConfig, StreamSession } from '../types/records';

export function destination(platform: string, extra: Partial<StreamConfig> = {}): StreamConfig {
  return {
    id: `${platform}-1`,
    platform,
    stream_key: `${platform}-key`,
    rtmp_url: `rtmp://ingest.example/${platform}`,
    bitrate: 4500,
    orientation: 'landscape',
    proxy: null,
    ...extra,
  };
}

export function stats(extra: Partial<SessionStats> = {}): SessionStats {
  return { fps: 0, bitrate_kbps: 0, time_s: 0, speed: 0, frames: 0, dropped: 0, ...extra };
}

export function session(extra: Partial<StreamSession> = {}): StreamSession {
  return {
    id: 'session-1',
    name: 'Morning loop',
    auto_reconnect: true,
    encoder: 'x264',
    status: 'Idle',
    stats: stats(),
    video_source: { path: '/videos/loop.mp4', is_folder: false, loop_enabled: true },
    streams: [destination('youtube'), destination('twitch')],
    ...extra,
  };
}
