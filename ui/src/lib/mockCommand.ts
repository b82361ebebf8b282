// Stands in for the back end when the page runs in an ordinary browser (no injected host API).
import type {
  BatchOutcome,
  FailedDestination,
  FolderView,
  PlatformMap,
  StreamConfig,
  StreamSession,
} from '../types/records';

let mockStore: StreamSession[] = [];
let mockAutoStart = false;

export function resetMockStore(): void {
  mockStore = [];
  mockAutoStart = false;
}

export const MOCK_PLATFORMS: PlatformMap = {
  youtube: { name: 'YouTube Live', rtmp_url: 'rtmp://a.rtmp.youtube.com/live2' },
  facebook: { name: 'Facebook Live', rtmp_url: 'rtmps://live-api-s.facebook.com:443/rtmp' },
  tiktok: { name: 'TikTok Live', rtmp_url: 'rtmp://push.tiktokcdn.com/live' },
  twitch: { name: 'Twitch', rtmp_url: 'rtmp://live.twitch.tv/live' },
  custom: { name: 'Custom RTMP', rtmp_url: '' },
};

export function randomId(): string {
  return Math.random().toString(36).slice(2, 11);
}

function text(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

function find(args: Record<string, unknown>): StreamSession | undefined {
  return mockStore.find((s) => s.id === args.sessionId);
}

function outcomes(): BatchOutcome[] {
  return mockStore.map((s) => ({ id: s.id, ok: true, error: null }));
}

export function mockCommand(command: string, args: Record<string, unknown> = {}): unknown {
  switch (command) {
    case 'get_platforms':
      return structuredClone(MOCK_PLATFORMS);
    case 'get_presets':
      return [];
    case 'ffmpeg_check':
      return 'ffmpeg (mock mode — browser dev)';
    case 'list_sessions':
      return structuredClone(mockStore);
    case 'get_logs':
      return ['[mock] browser dev has no real ffmpeg output'];
    case 'create_stream_session': {
      const name = text(args.name).trim();
      // No encoder is kept, so an edit in the browser starts from the settings' encoder.
      const session = {
        id: randomId(),
        name: name !== '' ? name : `Stream ${mockStore.length + 1}`,
        status: 'Idle',
        auto_reconnect: true,
        stats: {
          fps: 0,
          bitrate_kbps: 0,
          time_s: 0,
          speed: 0,
          frames: 0,
          dropped: 0,
          failed_destinations: [] as FailedDestination[],
        },
        video_source: {
          path: text(args.videoPath),
          is_folder: args.isFolder === true,
          loop_enabled: args.loopEnabled === true,
        },
        streams: Array.isArray(args.streams) ? structuredClone(args.streams as StreamConfig[]) : [],
      } as StreamSession;
      mockStore.push(session);
      return session.id;
    }
    case 'rename_session': {
      const session = find(args);
      if (session) session.name = text(args.name);
      return null;
    }
    case 'start_stream':
    case 'stop_stream': {
      const session = find(args);
      if (session) session.status = command === 'start_stream' ? 'Streaming' : 'Idle';
      return null;
    }
    case 'start_all_streams':
      mockStore.forEach((s) => (s.status = 'Streaming'));
      return outcomes();
    case 'stop_all_streams':
      mockStore.forEach((s) => (s.status = 'Idle'));
      return outcomes();
    case 'delete_session':
      mockStore = mockStore.filter((s) => s.id !== args.sessionId);
      return null;
    case 'browse_folder':
      return { path: '/', parent: null, folders: [], files: [] } satisfies FolderView;
    case 'get_auto_start':
      return mockAutoStart;
    case 'set_auto_start':
      mockAutoStart = args.enabled === true;
      return null;
    default:
      return null;
  }
}
