import { afterEach, describe, expect, test, vi } from 'vitest';

afterEach(() => {
  delete window.orvantoHost;
  vi.resetModules();
});

async function loadHost(host?: Window['orvantoHost']) {
  if (host) window.orvantoHost = host;
  return import('../host');
}

describe('with the injected host API', () => {
  test('a command goes to invoke with its name and argument object', async () => {
    const invoke = vi.fn().mockResolvedValue('id-1');
    const { callCommand, isMockMode } = await loadHost({ invoke, pickPath: vi.fn() });
    expect(isMockMode()).toBe(false);
    await expect(callCommand('create_stream_session', { videoPath: '/v.mp4' })).resolves.toBe('id-1');
    expect(invoke).toHaveBeenCalledWith('create_stream_session', { videoPath: '/v.mp4' });
  });

  test.each([
    ['a plain text, unchanged', 'Session not found', 'Session not found'],
    ['an Error, by its message', new Error('bridge gone'), 'bridge gone'],
    ['an object, as JSON', { code: 3 }, '{"code":3}'],
  ])('a rejection with %s becomes a text', async (_name, rejection, text) => {
    const { callCommand } = await loadHost({ invoke: vi.fn().mockRejectedValue(rejection), pickPath: vi.fn() });
    await expect(callCommand('start_stream', { sessionId: 'x' })).rejects.toBe(text);
  });

  test.each([
    ['/home/me/video.mp4', '/home/me/video.mp4'],
    [null, null],
    ['', null],
  ])('the open dialog answering %j gives %j', async (answer, path) => {
    const pick = vi.fn().mockResolvedValue(answer);
    const { pickPath } = await loadHost({ invoke: vi.fn(), pickPath: pick });
    const options = { directory: false, extensions: ['mp4', 'mkv'] };
    await expect(pickPath(options)).resolves.toBe(path);
    expect(pick).toHaveBeenCalledWith(options);
  });
});

test.each([
  ['a host without the flag', { invoke: vi.fn(), pickPath: vi.fn() }, true],
  ['a host that has one', { invoke: vi.fn(), pickPath: vi.fn(), nativeDialog: true }, true],
  ['a host that has none', { invoke: vi.fn(), pickPath: vi.fn(), nativeDialog: false }, false],
  ['no host (mock mode)', undefined, true],
])('the native dialog is used with %s', async (_name, host, native) => {
  const { hasNativeDialog } = await loadHost(host);
  expect(hasNativeDialog()).toBe(native);
});

describe('in mock mode', () => {
  test('the open dialog gives nothing and the first stream is "Stream 1"', async () => {
    const { callCommand, pickPath, isMockMode } = await loadHost();
    expect(isMockMode()).toBe(true);
    await expect(pickPath({ directory: true })).resolves.toBeNull();
    expect(await callCommand('ffmpeg_check')).toBe('ffmpeg (mock mode — browser dev)');
    const platforms = (await callCommand('get_platforms')) as Record<string, { name: string; rtmp_url: string }>;
    expect(Object.keys(platforms).sort()).toEqual(['custom', 'facebook', 'tiktok', 'twitch', 'youtube']);
    expect(platforms.custom).toEqual({ name: 'Custom RTMP', rtmp_url: '' });

    const streams = [{ id: 'd1', platform: 'youtube', stream_key: 'k', rtmp_url: 'rtmp://x/live2' }];
    const id = (await callCommand('create_stream_session', {
      name: '  ',
      videoPath: '/v.mp4',
      isFolder: false,
      loopEnabled: true,
      streams,
      encoder: 'nvenc',
    })) as string;
    expect(id).toMatch(/^[0-9a-z]{1,9}$/);
    await callCommand('create_stream_session', {
      name: ' Evening ',
      videoPath: '/dir',
      isFolder: true,
      loopEnabled: false,
      streams,
    });
    const [first, second] = (await callCommand('list_sessions')) as Array<Record<string, unknown>>;
    expect(first).toMatchObject({
      id,
      name: 'Stream 1',
      status: 'Idle',
      auto_reconnect: true,
      stats: { fps: 0, bitrate_kbps: 0, time_s: 0, speed: 0, frames: 0, dropped: 0 },
      video_source: { path: '/v.mp4', is_folder: false, loop_enabled: true },
      streams,
    });
    expect(second).toMatchObject({
      name: 'Evening',
      video_source: { path: '/dir', is_folder: true, loop_enabled: false },
    });
    // the encoder argument is not kept
    expect(first).not.toHaveProperty('encoder');
  });

  test('commands change the mock list, and an unknown id changes nothing', async () => {
    const { callCommand } = await loadHost();
    const a = await callCommand('create_stream_session', {
      videoPath: '/a.mp4',
      isFolder: false,
      loopEnabled: false,
      streams: [],
    });
    const b = await callCommand('create_stream_session', {
      videoPath: '/b.mp4',
      isFolder: false,
      loopEnabled: false,
      streams: [],
    });
    const list = async () =>
      (await callCommand('list_sessions')) as Array<{ id: string; name: string; status: string }>;

    expect(await callCommand('rename_session', { sessionId: a, name: '  spaced  ' })).toBeNull();
    expect(await callCommand('start_stream', { sessionId: b })).toBeNull();
    expect((await list()).map((s) => [s.name, s.status])).toEqual([
      ['  spaced  ', 'Idle'],
      ['Stream 2', 'Streaming'],
    ]);

    for (const command of ['rename_session', 'start_stream', 'stop_stream', 'delete_session']) {
      expect(await callCommand(command, { sessionId: 'nope', name: 'x' })).toBeNull();
    }
    expect(await list()).toHaveLength(2);

    expect(await callCommand('start_all_streams')).toEqual([
      { id: a, ok: true, error: null },
      { id: b, ok: true, error: null },
    ]);
    expect((await list()).every((s) => s.status === 'Streaming')).toBe(true);
    expect(await callCommand('stop_all_streams')).toHaveLength(2);
    expect((await list()).every((s) => s.status === 'Idle')).toBe(true);

    expect(await callCommand('get_logs', { sessionId: a })).toEqual(['[mock] browser dev has no real ffmpeg output']);
    expect(await callCommand('delete_session', { sessionId: a })).toBeNull();
    expect((await list()).map((s) => s.id)).toEqual([b]);
    for (const command of ['test_proxy', 'get_session', 'duplicate_session', 'get_presets']) {
      expect(await callCommand(command, { sessionId: b })).toEqual(command === 'get_presets' ? [] : null);
    }
  });
});
