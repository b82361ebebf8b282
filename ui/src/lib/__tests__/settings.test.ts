import { beforeEach, describe, expect, test } from 'vitest';
import { createSecretBox, isSealedText } from '../secretBox';
import {
  DEFAULT_SETTINGS,
  SETTINGS_STORAGE_KEY,
  loadSettings,
  mergeSettings,
  saveSettings,
  setSecretBoxForTests,
} from '../settings';

beforeEach(() => {
  setSecretBoxForTests(undefined);
});

describe('mergeSettings', () => {
  test.each([
    { name: 'nothing stored', stored: null, expected: DEFAULT_SETTINGS },
    { name: 'not an object', stored: 42, expected: DEFAULT_SETTINGS },
    { name: 'an array', stored: ['encoder', 'nvenc'], expected: DEFAULT_SETTINGS },
    { name: 'one key', stored: { encoder: 'nvenc' }, expected: { ...DEFAULT_SETTINGS, encoder: 'nvenc' } },
    {
      name: 'unknown keys stay',
      stored: { autoStart: true, theme: 'dark' },
      expected: { ...DEFAULT_SETTINGS, autoStart: true, theme: 'dark' },
    },
    {
      name: 'every key',
      stored: {
        defaultQuality: 'low',
        autoStart: true,
        defaultOrientation: 'portrait',
        encoder: 'amf',
        defaultProxyType: 'socks5',
        saveProxyCreds: true,
        customDestinations: [{ url: 'rtmp://a/b', key: '' }],
      },
      expected: {
        defaultQuality: 'low',
        autoStart: true,
        defaultOrientation: 'portrait',
        encoder: 'amf',
        defaultProxyType: 'socks5',
        saveProxyCreds: true,
        customDestinations: [{ url: 'rtmp://a/b', key: '' }],
      },
    },
  ])('$name', ({ stored, expected }) => {
    expect(mergeSettings(stored)).toEqual(expected);
  });

  test('the defaults are never shared with a merged record', () => {
    mergeSettings({}).customDestinations.push({ url: 'rtmp://x', key: '' });
    expect(DEFAULT_SETTINGS.customDestinations).toEqual([]);
  });
});

describe('loading and saving', () => {
  test.each([
    { name: 'no text', text: null, expected: DEFAULT_SETTINGS },
    { name: 'not JSON', text: '{encoder: nvenc', expected: DEFAULT_SETTINGS },
    { name: 'only the encoder', text: '{"encoder":"nvenc"}', expected: { ...DEFAULT_SETTINGS, encoder: 'nvenc' } },
    {
      name: 'plain keys of an older record',
      text: '{"customDestinations":[{"url":"rtmp://a/live","key":"abc"},{"url":"rtmp://b/live","key":""}]}',
      expected: {
        ...DEFAULT_SETTINGS,
        customDestinations: [
          { url: 'rtmp://a/live', key: 'abc' },
          { url: 'rtmp://b/live', key: '' },
        ],
      },
    },
    {
      name: 'a destination list that is not a list',
      text: '{"customDestinations":"rtmp://a/live"}',
      expected: DEFAULT_SETTINGS,
    },
    {
      name: 'entries without an address are dropped',
      text: '{"customDestinations":[null,{"key":"k"},{"url":"rtmp://a/live"}]}',
      expected: { ...DEFAULT_SETTINGS, customDestinations: [{ url: 'rtmp://a/live', key: '' }] },
    },
  ])('$name', async ({ text, expected }) => {
    if (text !== null) localStorage.setItem(SETTINGS_STORAGE_KEY, text);
    expect(await loadSettings()).toEqual(expected);
  });

  test('stream keys are stored sealed and read back in clear', async () => {
    const settings = {
      ...DEFAULT_SETTINGS,
      encoder: 'qsv',
      customDestinations: [
        { url: 'rtmp://a/live', key: 'live_secret_123' },
        { url: 'rtmp://b/live', key: '' },
      ],
    };
    await saveSettings(settings);
    const text = localStorage.getItem(SETTINGS_STORAGE_KEY)!;
    expect(text).not.toContain('live_secret_123');
    const stored = JSON.parse(text);
    expect(stored.encoder).toBe('qsv');
    expect(isSealedText(stored.customDestinations[0].key)).toBe(true);
    expect(stored.customDestinations[1].key).toBe('');
    expect(await loadSettings()).toEqual(settings);
  });

  test('a plain key is sealed at the next write', async () => {
    localStorage.setItem(SETTINGS_STORAGE_KEY, '{"customDestinations":[{"url":"rtmp://a/live","key":"plain-key"}]}');
    await saveSettings(await loadSettings());
    expect(localStorage.getItem(SETTINGS_STORAGE_KEY)).not.toContain('plain-key');
    expect((await loadSettings()).customDestinations).toEqual([{ url: 'rtmp://a/live', key: 'plain-key' }]);
  });

  test('writes land in the order they were asked for', async () => {
    const first = saveSettings({
      ...DEFAULT_SETTINGS,
      encoder: 'nvenc',
      customDestinations: [{ url: 'rtmp://a', key: 'k1' }],
    });
    const second = saveSettings({ ...DEFAULT_SETTINGS, encoder: 'amf' });
    await Promise.all([first, second]);
    expect(JSON.parse(localStorage.getItem(SETTINGS_STORAGE_KEY)!).encoder).toBe('amf');
  });

  test('a key sealed under another sealing key reads as empty', async () => {
    const foreign = createSecretBox(new (indexedDB.constructor as { new (): IDBFactory })());
    const sealed = await foreign!.seal('someone-elses');
    localStorage.setItem(
      SETTINGS_STORAGE_KEY,
      JSON.stringify({ customDestinations: [{ url: 'rtmp://a', key: sealed }] }),
    );
    expect((await loadSettings()).customDestinations).toEqual([{ url: 'rtmp://a', key: '' }]);
  });

  test('without Web Crypto a key is left out rather than stored in clear', async () => {
    setSecretBoxForTests(null);
    await saveSettings({ ...DEFAULT_SETTINGS, customDestinations: [{ url: 'rtmp://a', key: 'secret' }] });
    const text = localStorage.getItem(SETTINGS_STORAGE_KEY)!;
    expect(text).not.toContain('secret');
    expect(JSON.parse(text).customDestinations).toEqual([{ url: 'rtmp://a', key: '' }]);
  });

  test('a failed write is ignored', async () => {
    const full = {
      getItem: () => null,
      setItem: () => {
        throw new Error('QuotaExceededError');
      },
    } as unknown as Storage;
    await expect(saveSettings(DEFAULT_SETTINGS, full)).resolves.toBeUndefined();
  });
});
