import { describe, expect, it } from 'vitest';
import {
  baseName,
  buildStreams,
  checkSubmit,
  initialWizardForm,
  newDestinationId,
  type WizardForm,
  type WizardInitial,
} from '../wizardForm';
import type { StreamConfigArg } from '../../types/arguments';
import { makeDuplicateDraft } from '../../app/App';
import { destination, session as sessionRecord } from '../../test/fixtures';

const platforms = {
  youtube: { rtmp_url: 'rtmp://yt.example/live2' },
  twitch: { rtmp_url: 'rtmp://tw.example/app' },
  facebook: { rtmp_url: 'rtmps://fb.example:443/rtmp/' },
  tiktok: { rtmp_url: 'rtmp://tt.example/live' },
  custom: { rtmp_url: '' },
};

const defaults = {
  defaultOrientation: 'auto',
  encoder: 'x264',
  defaultProxyType: 'http',
  customDestinations: [],
};

function form(patch: Partial<WizardForm> = {}): WizardForm {
  return { ...initialWizardForm(defaults), videoPath: '/v/clip.mp4', ...patch };
}

function sequentialIds() {
  let n = 0;
  return () => `id${++n}`;
}

const flags = (...on: string[]) =>
  Object.fromEntries(['youtube', 'twitch', 'facebook', 'instagram', 'tiktok', 'kick'].map((k) => [k, on.includes(k)]));
const keys = (given: Record<string, string>) => ({
  youtube: '',
  twitch: '',
  facebook: '',
  instagram: '',
  tiktok: '',
  kick: '',
  ...given,
});

// What a destination list looks like, reduced to the fields that the cases vary.
const summary = (streams: StreamConfigArg[]) =>
  streams.map((s) => [
    s.platform,
    s.stream_key,
    s.rtmp_url,
    s.proxy ? `${s.proxy.kind}://${s.proxy.host}:${s.proxy.port}` : '-',
  ]);

describe('the destination list of a submit', () => {
  const cases: Array<{ name: string; patch: Partial<WizardForm>; expected: string[][]; platformMap?: object }> = [
    {
      name: 'default form sends nothing: both ticked platforms have empty keys',
      patch: {},
      expected: [],
    },
    {
      name: 'every key is trimmed at both ends, platform and custom alike; inner blanks stay',
      patch: {
        platformFlags: flags('youtube', 'twitch', 'tiktok'),
        platformKeys: keys({ youtube: '  yt-key ', twitch: '\ttw-key\n', tiktok: 'tt key' }),
        customDestinations: [{ url: 'rtmp://c/app', key: ' \tck ' }],
      },
      expected: [
        ['youtube', 'yt-key', 'rtmp://yt.example/live2', '-'],
        ['twitch', 'tw-key', 'rtmp://tw.example/app', '-'],
        ['tiktok', 'tt key', 'rtmp://tt.example/live', '-'],
        ['custom', 'ck', 'rtmp://c/app', '-'],
      ],
    },
    {
      name: 'an unticked platform keeps its typed key out of the list',
      patch: { platformFlags: flags('tiktok'), platformKeys: keys({ youtube: 'yt', tiktok: 'tt' }) },
      expected: [['tiktok', 'tt', 'rtmp://tt.example/live', '-']],
    },
    {
      name: 'platforms follow the table order, custom destinations come last in list order',
      patch: {
        platformFlags: flags('kick', 'facebook', 'youtube'),
        platformKeys: keys({ kick: 'k', facebook: 'f', youtube: 'y' }),
        customDestinations: [
          { url: 'rtmp://a/app', key: '' },
          { url: 'rtmp://b/app', key: 'bk' },
        ],
      },
      expected: [
        ['youtube', 'y', 'rtmp://yt.example/live2', '-'],
        ['facebook', 'f', 'rtmps://fb.example:443/rtmp/', '-'],
        ['kick', 'k', '', '-'],
        ['custom', '', 'rtmp://a/app', '-'],
        ['custom', 'bk', 'rtmp://b/app', '-'],
      ],
    },
    {
      name: 'the proxy goes to YouTube, Twitch, TikTok and Kick only, never to Facebook, Instagram or custom',
      patch: {
        platformFlags: flags('youtube', 'twitch', 'facebook', 'instagram', 'tiktok', 'kick'),
        platformKeys: keys({ youtube: 'y', twitch: 't', facebook: 'f', instagram: 'i', tiktok: 'tt', kick: 'k' }),
        customDestinations: [{ url: 'rtmp://c/app', key: 'ck' }],
        useProxy: true,
        proxyType: 'socks5',
        proxyAddress: 'p.example:1080',
      },
      expected: [
        ['youtube', 'y', 'rtmp://yt.example/live2', 'socks5://p.example:1080'],
        ['twitch', 't', 'rtmp://tw.example/app', 'socks5://p.example:1080'],
        ['facebook', 'f', 'rtmps://fb.example:443/rtmp/', '-'],
        ['instagram', 'i', '', '-'],
        ['tiktok', 'tt', 'rtmp://tt.example/live', 'socks5://p.example:1080'],
        ['kick', 'k', '', 'socks5://p.example:1080'],
        ['custom', 'ck', 'rtmp://c/app', '-'],
      ],
    },
    {
      name: 'a valid address with Use Proxy off attaches nothing',
      patch: {
        platformFlags: flags('youtube'),
        platformKeys: keys({ youtube: 'y' }),
        useProxy: false,
        proxyAddress: 'h:80',
      },
      expected: [['youtube', 'y', 'rtmp://yt.example/live2', '-']],
    },
    {
      name: 'an empty platform map gives empty ingest addresses',
      patch: { platformFlags: flags('youtube', 'twitch'), platformKeys: keys({ youtube: 'y', twitch: 't' }) },
      platformMap: {},
      expected: [
        ['youtube', 'y', '', '-'],
        ['twitch', 't', '', '-'],
      ],
    },
  ];

  it.each(cases)('$name', ({ patch, expected, platformMap }) => {
    expect(summary(buildStreams(form(patch), (platformMap ?? platforms) as never))).toEqual(expected);
  });

  it('fills every destination with the shared bitrate, orientation and a proxy record with credentials', () => {
    const streams = buildStreams(
      form({
        platformFlags: flags('youtube'),
        platformKeys: keys({ youtube: 'y' }),
        customDestinations: [{ url: 'rtmp://c/app', key: 'ck' }],
        bitrate: 7777,
        orientation: 'portrait',
        useProxy: true,
        proxyType: 'https',
        proxyAddress: 'p:3128:u:pw',
      }),
      platforms,
      sequentialIds(),
    );
    expect(streams).toEqual([
      {
        id: 'id1',
        platform: 'youtube',
        stream_key: 'y',
        rtmp_url: 'rtmp://yt.example/live2',
        bitrate: 7777,
        orientation: 'portrait',
        proxy: { kind: 'https', host: 'p', port: 3128, username: 'u', password: 'pw' },
      },
      {
        id: 'id2',
        platform: 'custom',
        stream_key: 'ck',
        rtmp_url: 'rtmp://c/app',
        bitrate: 7777,
        orientation: 'portrait',
      },
    ]);
    // "present only when a proxy is attached": no proxy key at all on the others
    expect('proxy' in streams[1]).toBe(false);
  });

  it('a two-part address sends null user name and password', () => {
    const [dest] = buildStreams(
      form({ platformFlags: flags('kick'), platformKeys: keys({ kick: 'k' }), useProxy: true, proxyAddress: 'p:8080' }),
      platforms,
    );
    expect(dest.proxy).toEqual({ kind: 'http', host: 'p', port: 8080, username: null, password: null });
  });
});

describe('newDestinationId', () => {
  it('gives at most nine base-36 characters, fresh every time', () => {
    const ids = Array.from({ length: 200 }, newDestinationId);
    for (const id of ids) expect(id).toMatch(/^[0-9a-z]{1,9}$/);
    expect(new Set(ids).size).toBeGreaterThan(190);
  });
});

describe('the submit rules', () => {
  const withKey = { platformFlags: flags('youtube'), platformKeys: keys({ youtube: 'y' }) };
  const proxied = (proxyAddress: string) => ({ ...withKey, useProxy: true, proxyAddress });
  const cases: Array<{ name: string; patch: Partial<WizardForm>; title: string | null }> = [
    { name: 'no video path is checked first', patch: { videoPath: '' }, title: 'Video source required' },
    {
      name: 'no video path and no destination still asks for the source',
      patch: { videoPath: '', ...withKey },
      title: 'Video source required',
    },
    { name: 'the default platforms ticked without keys', patch: {}, title: 'Stream key required' },
    {
      name: 'a ticked platform whose key is only blanks',
      patch: {
        ...withKey,
        platformFlags: flags('youtube', 'kick'),
        platformKeys: keys({ youtube: 'y', kick: ' \t ' }),
      },
      title: 'Stream key required',
    },
    {
      name: 'a custom destination beside ticked platforms without keys',
      patch: { customDestinations: [{ url: 'rtmp://c/a', key: 'k' }] },
      title: 'Stream key required',
    },
    { name: 'nothing ticked and no custom destination', patch: { platformFlags: flags() }, title: 'No destinations' },
    { name: 'a source and one keyed platform', patch: withKey, title: null },
    {
      name: 'a custom destination added without a key (its address may name the stream)',
      patch: { platformFlags: flags(), customDestinations: [{ url: 'rtmp://c/a/stream', key: '' }] },
      title: null,
    },
    {
      name: 'a custom destination Duplicate emptied, key not typed again',
      patch: { platformFlags: flags(), customDestinations: [{ url: 'rtmp://c/a', key: ' ', keyRequired: true }] },
      title: 'Stream key required',
    },
    {
      name: 'a custom destination Duplicate emptied, key typed again',
      patch: { platformFlags: flags(), customDestinations: [{ url: 'rtmp://c/a', key: 'k2', keyRequired: true }] },
      title: null,
    },
    // Use Proxy on: an address that does not parse saves nothing, in the words of the proxy test
    { name: 'proxy: host:port', patch: proxied('127.0.0.1:3128'), title: null },
    { name: 'proxy: host:port:user:pass', patch: proxied('127.0.0.1:1080:u:p'), title: null },
    { name: 'proxy: host alone', patch: proxied('127.0.0.1'), title: 'Invalid proxy address' },
    { name: 'proxy: empty port', patch: proxied('127.0.0.1:'), title: 'Invalid proxy address' },
    { name: 'proxy: IPv6 literal', patch: proxied('[::1]:1080'), title: 'Invalid proxy address' },
    { name: 'proxy: port above 65535', patch: proxied('127.0.0.1:65536'), title: 'Invalid proxy address' },
    { name: 'proxy: port 0', patch: proxied('127.0.0.1:0'), title: 'Invalid proxy address' },
    { name: 'proxy: three parts', patch: proxied('127.0.0.1:1080:u'), title: 'Invalid proxy address' },
    { name: 'proxy: five parts', patch: proxied('127.0.0.1:1080:u:p:x'), title: 'Invalid proxy address' },
    { name: 'proxy: blanks only', patch: proxied('   '), title: 'Invalid proxy address' },
    { name: 'proxy: empty address', patch: proxied(''), title: 'Proxy address required' },
    {
      name: 'proxy: a bad address with Use Proxy off is not looked at',
      patch: { ...withKey, useProxy: false, proxyAddress: '127.0.0.1' },
      title: null,
    },
  ];
  it.each(cases)('$name', ({ patch, title }) => {
    const result = checkSubmit(form(patch), platforms);
    expect(result.ok ? null : result.title).toBe(title);
  });

  it('the warnings carry their messages, naming the destinations that lack a key', () => {
    expect(checkSubmit(form({ videoPath: '' }), platforms)).toEqual({
      ok: false,
      title: 'Video source required',
      message: 'Select a video file or folder before continuing.',
    });
    expect(checkSubmit(form(), platforms)).toEqual({
      ok: false,
      title: 'Stream key required',
      message: 'Enter a stream key for YouTube and Facebook, or leave them out.',
      missingKey: { platform: 'youtube' },
    });
    expect(
      checkSubmit(
        form({
          platformFlags: flags('twitch', 'kick', 'facebook'),
          platformKeys: keys({ twitch: 't' }),
          customDestinations: [
            { url: 'rtmp://a/app', key: '', keyRequired: true },
            { url: 'rtmp://b/app', key: '' },
          ],
        }),
        platforms,
      ),
    ).toMatchObject({
      message: 'Enter a stream key for Facebook, Kick and rtmp://a/app, or leave them out.',
      missingKey: { platform: 'facebook' },
    });
    expect(
      checkSubmit(
        form({
          platformFlags: flags('twitch'),
          platformKeys: keys({ twitch: 't' }),
          customDestinations: [
            { url: 'rtmp://b/app', key: '' },
            { url: 'rtmp://a/app', key: ' ', keyRequired: true },
          ],
        }),
        platforms,
      ),
    ).toMatchObject({ missingKey: { customIndex: 1 } });
    expect(checkSubmit(form({ platformFlags: flags('kick') }), platforms)).toMatchObject({
      message: 'Enter a stream key for Kick, or leave it out.',
    });
    expect(checkSubmit(form({ platformFlags: flags() }), platforms)).toEqual({
      ok: false,
      title: 'No destinations',
      message: 'Enable at least one platform with a stream key, or add a custom destination.',
    });
    expect(checkSubmit(form(proxied('127.0.0.1')), platforms)).toEqual({
      ok: false,
      title: 'Invalid proxy address',
      message: 'Invalid format. Use host:port or host:port:user:pass.',
    });
    expect(checkSubmit(form(proxied('')), platforms)).toEqual({
      ok: false,
      title: 'Proxy address required',
      message: 'Enter a proxy address first.',
    });
  });

  it.each([
    ['  Morning Show  ', 'Morning Show'],
    ['   ', null],
    ['', null],
  ])('name %j is sent as %j', (name, sent) => {
    const result = checkSubmit(form({ ...withKey, name }), platforms);
    expect(result.ok && result.args.name).toBe(sent);
  });

  it('hands over the source and the encoder unchanged', () => {
    const result = checkSubmit(
      form({ ...withKey, videoPath: 'C:\\clips', isFolder: true, loopEnabled: true, encoder: 'h264_custom' }),
      platforms,
      sequentialIds(),
    );
    expect(result).toMatchObject({
      ok: true,
      args: {
        videoPath: 'C:\\clips',
        isFolder: true,
        loopEnabled: true,
        encoder: 'h264_custom',
        streams: [{ id: 'id1' }],
      },
    });
  });
});

describe('initialWizardForm', () => {
  it('a new wizard starts from the settings, with YouTube and Facebook ticked', () => {
    const f = initialWizardForm({
      defaultOrientation: 'portrait',
      encoder: 'nvenc',
      defaultProxyType: 'socks5',
      customDestinations: [{ url: 'rtmp://c/a', key: 'k' }],
    });
    expect(f).toMatchObject({
      name: '',
      videoPath: '',
      isFolder: false,
      loopEnabled: false,
      bitrate: 4500,
      orientation: 'portrait',
      encoder: 'nvenc',
      proxyType: 'socks5',
      useProxy: false,
      proxyAddress: '',
      customDestinations: [{ url: 'rtmp://c/a', key: 'k' }],
      platformFlags: flags('youtube', 'facebook'),
      platformKeys: keys({}),
    });
  });

  it('empty settings fall back to auto, x264 and http', () => {
    const f = initialWizardForm({ defaultOrientation: '', encoder: '', defaultProxyType: '' });
    expect([f.orientation, f.encoder, f.proxyType, f.customDestinations]).toEqual(['auto', 'x264', 'http', []]);
  });

  it('copies the settings list, so the wizard never changes the settings', () => {
    const list = [{ url: 'rtmp://c/a', key: 'k' }];
    const f = initialWizardForm({ customDestinations: list });
    f.customDestinations.push({ url: 'x', key: '' });
    f.customDestinations[0].url = 'changed';
    expect(list).toEqual([{ url: 'rtmp://c/a', key: 'k' }]);
  });

  const session: WizardInitial = {
    name: 'Evening',
    video_source: { path: '/v/a.mkv', is_folder: true, loop_enabled: true },
    encoder: 'qsv',
    streams: [
      {
        platform: 'twitch',
        stream_key: 'tw1',
        orientation: 'portrait',
        bitrate: 6000,
        proxy: { kind: 'socks5', host: 'p', port: 1080, username: 'u', password: 'pw' },
      },
      {
        platform: 'custom',
        stream_key: 'ck',
        rtmp_url: 'rtmp://own/app',
        orientation: 'portrait',
        bitrate: 6000,
        proxy: null,
      },
      { platform: 'twitch', stream_key: 'tw2', bitrate: 6000, proxy: null },
      { platform: 'kick', stream_key: 'kk', bitrate: null, proxy: null },
    ],
  };

  it('Edit takes over source, platforms with the last key of each, bitrate, encoder and proxy', () => {
    const f = initialWizardForm(
      { ...defaults, defaultOrientation: 'landscape', customDestinations: [{ url: 'rtmp://s/a', key: '' }] },
      session,
    );
    expect(f).toMatchObject({
      name: 'Evening',
      videoPath: '/v/a.mkv',
      isFolder: true,
      loopEnabled: true,
      platformFlags: flags('twitch', 'kick'),
      platformKeys: keys({ twitch: 'tw2', kick: 'kk' }),
      bitrate: 6000,
      encoder: 'qsv',
      useProxy: true,
      proxyType: 'socks5',
      proxyAddress: 'p:1080:u:pw',
      // the stream's own orientation and custom destinations, not the settings' ones
      orientation: 'portrait',
      customDestinations: [{ url: 'rtmp://own/app', key: 'ck' }],
    });
  });

  it("Duplicate takes the orientation from the settings and the stream's own custom destinations, keys emptied", () => {
    const settings = {
      ...defaults,
      defaultOrientation: 'landscape',
      customDestinations: [{ url: 'rtmp://s/a', key: '' }],
    };
    const f = initialWizardForm(settings, session, 'duplicate');
    expect([f.orientation, f.customDestinations]).toEqual([
      'landscape',
      [{ url: 'rtmp://own/app', key: '', keyRequired: false }],
    ]);
  });

  it('Duplicate of YouTube + Facebook + custom saves nothing until every emptied key is typed again', () => {
    const original = sessionRecord({
      streams: [
        destination('youtube', { id: 'y1', stream_key: 'yk' }),
        destination('facebook', { id: 'f1', stream_key: 'fk' }),
        destination('custom', { id: 'c1', rtmp_url: 'rtmp://one/app', stream_key: 'k1' }),
        destination('custom', { id: 'c2', rtmp_url: 'rtmp://two/app/named', stream_key: '' }),
      ],
    });
    const f = initialWizardForm({ ...defaults, customDestinations: [] }, makeDuplicateDraft(original), 'duplicate');
    expect(checkSubmit(f, platforms)).toMatchObject({
      ok: false,
      message: 'Enter a stream key for YouTube, Facebook and rtmp://one/app, or leave them out.',
    });

    f.platformKeys = keys({ youtube: 'yk2', facebook: 'fk2' });
    f.customDestinations[0].key = 'k1-copy';
    const result = checkSubmit(f, platforms, sequentialIds());
    // the custom destination that had no key goes out keyless again, as in the original
    expect(result.ok && result.args.streams.map((d) => [d.platform, d.rtmp_url, d.stream_key])).toEqual([
      ['youtube', 'rtmp://yt.example/live2', 'yk2'],
      ['facebook', 'rtmps://fb.example:443/rtmp/', 'fk2'],
      ['custom', 'rtmp://one/app', 'k1-copy'],
      ['custom', 'rtmp://two/app/named', ''],
    ]);
  });

  it('Edit of Facebook + TikTok with the proxy on TikTok saves TikTok with its proxy again', () => {
    const proxy = { kind: 'socks5', host: '127.0.0.1', port: 1080, username: 'u', password: '' };
    const stored: WizardInitial = {
      video_source: { path: '/v/a.mp4' },
      streams: [
        { platform: 'facebook', stream_key: 'fk', rtmp_url: 'rtmps://fb.example:443/rtmp/', proxy: null },
        { platform: 'tiktok', stream_key: 'tk', rtmp_url: 'rtmp://tt.example/live', proxy },
      ],
    };
    const result = checkSubmit(initialWizardForm(defaults, stored, 'edit'), platforms);
    expect(result.ok && result.args.streams.map((d) => [d.platform, d.proxy ?? null])).toEqual([
      ['facebook', null],
      ['tiktok', proxy],
    ]);
  });

  it('an edited stream submits its own custom destination again', () => {
    const f = initialWizardForm(defaults, session, 'edit');
    const sent = buildStreams(f, platforms, sequentialIds());
    expect(sent.filter((d) => d.platform === 'custom').map((d) => [d.rtmp_url, d.stream_key, d.orientation])).toEqual([
      ['rtmp://own/app', 'ck', 'portrait'],
    ]);
  });

  const variants: Array<{ name: string; initial: WizardInitial; expected: Partial<WizardForm> }> = [
    {
      name: 'only a later destination has a proxy: the first one that has one gives the proxy settings',
      initial: {
        streams: [
          { platform: 'facebook', stream_key: 'f', proxy: null },
          { platform: 'kick', stream_key: 'k', proxy: { kind: 'socks5', host: 'p', port: 9 } },
        ],
      },
      expected: { useProxy: true, proxyAddress: 'p:9', proxyType: 'socks5' },
    },
    {
      name: 'no destination has a proxy: Use Proxy stays off with an empty address',
      initial: {
        streams: [
          { platform: 'facebook', stream_key: 'f', proxy: null },
          { platform: 'kick', stream_key: 'k', proxy: null },
        ],
      },
      expected: { useProxy: false, proxyAddress: '', proxyType: 'http' },
    },
    {
      name: 'a proxy without kind reads http; a user name with an empty password keeps four parts',
      initial: {
        streams: [
          {
            platform: 'youtube',
            stream_key: 'y',
            proxy: { kind: '', host: 'p', port: 3128, username: 'u', password: null },
          },
        ],
      },
      expected: { useProxy: true, proxyType: 'http', proxyAddress: 'p:3128:u:' },
    },
    {
      name: 'bitrate 0 or absent keeps 4500, an odd stored bitrate and encoder stay as stored',
      initial: { encoder: 'weird', streams: [{ platform: 'youtube', stream_key: 'y', bitrate: 0 }] },
      expected: { bitrate: 4500, encoder: 'weird' },
    },
    {
      name: 'an odd stored bitrate stays',
      initial: { streams: [{ platform: 'youtube', stream_key: 'y', bitrate: 3333 }] },
      expected: { bitrate: 3333 },
    },
    {
      name: 'no name, no source and an empty encoder give empty fields and the settings encoder',
      initial: { name: null, encoder: '', streams: [] },
      expected: {
        name: '',
        videoPath: '',
        isFolder: false,
        loopEnabled: false,
        encoder: 'x264',
        platformFlags: flags(),
      },
    },
    {
      name: 'only custom destinations: no platform is ticked',
      initial: { streams: [{ platform: 'custom', stream_key: 'c' }] },
      expected: { platformFlags: flags(), platformKeys: keys({}) },
    },
  ];
  it.each(variants)('$name', ({ initial, expected }) => {
    expect(initialWizardForm(defaults, initial)).toMatchObject(expected);
  });

  it('a duplicate record with emptied keys names those platforms and sends nothing', () => {
    const draft: WizardInitial = {
      name: 'Evening (copy)',
      video_source: { path: '/v/a.mkv', is_folder: false, loop_enabled: false },
      streams: [
        { platform: 'youtube', stream_key: '', bitrate: 2500 },
        { platform: 'twitch', stream_key: '' },
      ],
    };
    const f = initialWizardForm(defaults, draft);
    expect(f.platformFlags).toEqual(flags('youtube', 'twitch'));
    expect(checkSubmit(f, platforms)).toMatchObject({
      ok: false,
      message: 'Enter a stream key for YouTube and Twitch, or leave them out.',
    });
  });
});

describe('baseName', () => {
  it.each([
    ['', ''],
    ['clip.mp4', 'clip.mp4'],
    ['/home/u/videos/clip.mp4', 'clip.mp4'],
    ['C:\\Users\\u\\Videos\\loop.mkv', 'loop.mkv'],
    ['C:\\mixed/dir\\file.webm', 'file.webm'],
    ['/videos/folder', 'folder'],
  ])('%j gives %j', (path, name) => {
    expect(baseName(path)).toBe(name);
  });
});
