import { afterEach, expect, test, vi } from 'vitest';

afterEach(() => {
  delete window.orvantoHost;
  vi.resetModules();
});

type Backend = typeof import('../backend');

// The argument names are the ones the back end reads; a misspelt one fails there as a missing argument.
const cases: Array<[string, (b: Backend) => Promise<unknown>, string, Record<string, unknown>]> = [
  ['getPlatforms', (b) => b.getPlatforms(), 'get_platforms', {}],
  ['getPresets', (b) => b.getPresets(), 'get_presets', {}],
  ['ffmpegCheck', (b) => b.ffmpegCheck(), 'ffmpeg_check', {}],
  [
    'createStreamSession',
    (b) =>
      b.createStreamSession({
        name: null,
        videoPath: '/v.mp4',
        isFolder: false,
        loopEnabled: true,
        streams: [],
        encoder: 'libx264',
      }),
    'create_stream_session',
    { name: null, videoPath: '/v.mp4', isFolder: false, loopEnabled: true, streams: [], encoder: 'libx264' },
  ],
  ['duplicateSession', (b) => b.duplicateSession('s1'), 'duplicate_session', { sessionId: 's1' }],
  ['renameSession', (b) => b.renameSession('s1', 'Night'), 'rename_session', { sessionId: 's1', name: 'Night' }],
  ['deleteSession', (b) => b.deleteSession('s1'), 'delete_session', { sessionId: 's1' }],
  ['startStream', (b) => b.startStream('s1'), 'start_stream', { sessionId: 's1' }],
  ['stopStream', (b) => b.stopStream('s1'), 'stop_stream', { sessionId: 's1' }],
  ['startAllStreams', (b) => b.startAllStreams(), 'start_all_streams', {}],
  ['stopAllStreams', (b) => b.stopAllStreams(), 'stop_all_streams', {}],
  ['getSession', (b) => b.getSession('s1'), 'get_session', { sessionId: 's1' }],
  ['listSessions', (b) => b.listSessions(), 'list_sessions', {}],
  ['getLogs', (b) => b.getLogs('s1'), 'get_logs', { sessionId: 's1' }],
  [
    'testProxy',
    (b) => b.testProxy({ proxy: { kind: 'socks5', host: 'h', port: 1080, username: null, password: null } }),
    'test_proxy',
    { proxy: { kind: 'socks5', host: 'h', port: 1080, username: null, password: null } },
  ],
  ['browseFolder', (b) => b.browseFolder('/srv/videos'), 'browse_folder', { path: '/srv/videos' }],
  // No path: the back end starts in the home folder.
  ['browseFolder', (b) => b.browseFolder(), 'browse_folder', {}],
  ['getAutoStart', (b) => b.getAutoStart(), 'get_auto_start', {}],
  ['setAutoStart', (b) => b.setAutoStart(true), 'set_auto_start', { enabled: true }],
];

test.each(cases)('%s sends its command and argument object', async (_name, call, command, args) => {
  const invoke = vi.fn().mockResolvedValue('answer');
  window.orvantoHost = { invoke, pickPath: vi.fn() };
  const backend: Backend = await import('../backend');
  await expect(call(backend)).resolves.toBe('answer');
  expect(invoke).toHaveBeenCalledTimes(1);
  expect(invoke).toHaveBeenCalledWith(command, args);
});

test('every function of the module has its case above', async () => {
  const backend: Backend = await import('../backend');
  expect(Object.keys(backend).sort()).toEqual([...new Set(cases.map(([name]) => name))].sort());
});
