import { PLATFORMS } from './options';
import {
  formatProxyAddress,
  parseProxyAddress,
  proxyAddressProblem,
  PROXY_ADDRESS_MISSING,
  type StoredProxy,
} from './proxyAddress';
import type { CreateSessionArgs, CustomDestination, ProxyArg, StreamConfigArg } from '../types/arguments';

// What the wizard reads of a listed session or of a duplicate record; both fit this shape.
export interface WizardInitial {
  name?: string | null;
  video_source?: { path?: string | null; is_folder?: boolean | null; loop_enabled?: boolean | null } | null;
  streams?: Array<{
    platform?: string | null;
    stream_key?: string | null;
    rtmp_url?: string | null;
    orientation?: string | null;
    bitrate?: number | null;
    proxy?: (StoredProxy & { kind?: string | null }) | null;
    // set by Duplicate on a destination whose key it emptied
    key_removed?: boolean | null;
  }> | null;
  encoder?: string | null;
}

// The settings keys that give the wizard its starting values.
export interface WizardDefaults {
  defaultOrientation?: string | null;
  encoder?: string | null;
  defaultProxyType?: string | null;
  customDestinations?: CustomDestination[] | null;
}

// The `get_platforms` answer as far as the wizard reads it.
export type PlatformMap = Record<string, { rtmp_url?: string | null } | null | undefined>;

// A custom destination of the wizard's list; Duplicate marks the ones whose key must be typed again.
export interface WizardCustomDestination extends CustomDestination {
  keyRequired?: boolean;
}

export interface WizardForm {
  name: string;
  videoPath: string;
  isFolder: boolean;
  loopEnabled: boolean;
  platformFlags: Record<string, boolean>;
  platformKeys: Record<string, string>;
  orientation: string;
  bitrate: number;
  encoder: string;
  useProxy: boolean;
  proxyType: string;
  proxyAddress: string;
  customDestinations: WizardCustomDestination[];
}

export const NAME_LIMIT = 60;

export function emptyPlatformFlags(): Record<string, boolean> {
  return Object.fromEntries(PLATFORMS.map((p) => [p.key, false]));
}

export function emptyPlatformKeys(): Record<string, string> {
  return Object.fromEntries(PLATFORMS.map((p) => [p.key, '']));
}

export function baseName(path: string): string {
  if (!path) return '';
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return path.slice(cut + 1);
}

export type WizardMode = 'new' | 'edit' | 'duplicate';

export function initialWizardForm(
  defaults: WizardDefaults,
  initial?: WizardInitial | null,
  mode: WizardMode = initial ? 'edit' : 'new',
): WizardForm {
  const form: WizardForm = {
    name: '',
    videoPath: '',
    isFolder: false,
    loopEnabled: false,
    platformFlags: { ...emptyPlatformFlags(), youtube: true, facebook: true },
    platformKeys: emptyPlatformKeys(),
    orientation: defaults.defaultOrientation || 'auto',
    bitrate: 4500,
    encoder: defaults.encoder || 'x264',
    useProxy: false,
    proxyType: defaults.defaultProxyType || 'http',
    proxyAddress: '',
    customDestinations: (defaults.customDestinations ?? []).map((d) => ({ ...d })),
  };
  if (!initial) return form;

  form.name = initial.name ?? '';
  form.videoPath = initial.video_source?.path ?? '';
  form.isFolder = Boolean(initial.video_source?.is_folder);
  form.loopEnabled = Boolean(initial.video_source?.loop_enabled);

  const streams = initial.streams ?? [];
  form.platformFlags = emptyPlatformFlags();
  form.platformKeys = emptyPlatformKeys();
  for (const dest of streams) {
    const key = dest.platform ?? '';
    if (!PLATFORMS.some((p) => p.key === key)) continue;
    form.platformFlags[key] = true;
    form.platformKeys[key] = dest.stream_key ?? '';
  }

  const first = streams[0];
  if (first?.bitrate) form.bitrate = first.bitrate;
  if (initial.encoder) form.encoder = initial.encoder;
  // Destinations that cannot carry a proxy (Facebook sorts before TikTok) come first in many
  // streams: the first one that has a proxy holds the stream's proxy.
  const proxy = streams.find((dest) => dest.proxy)?.proxy;
  if (proxy) {
    form.useProxy = true;
    form.proxyType = proxy.kind || 'http';
    form.proxyAddress = formatProxyAddress(proxy);
  }
  // An edit replaces the stream with what the form holds, so the form must hold all of it: the
  // stream's own orientation and custom destinations, or saving would silently drop them. A
  // duplicate copies the stream's own custom destinations too (their keys already emptied).
  if (mode === 'edit' && typeof first?.orientation === 'string' && first.orientation) {
    form.orientation = first.orientation;
  }
  form.customDestinations = streams
    .filter((dest) => dest.platform === 'custom' && typeof dest.rtmp_url === 'string' && dest.rtmp_url)
    .map((dest) =>
      mode === 'duplicate'
        ? { url: dest.rtmp_url as string, key: '', keyRequired: Boolean(dest.key_removed) }
        : { url: dest.rtmp_url as string, key: dest.stream_key ?? '' },
    );
  return form;
}

// The base-36 digits of a random fraction, at most nine of them.
export function newDestinationId(): string {
  return Math.random().toString(36).slice(2, 11) || '0';
}

export function buildStreams(
  form: WizardForm,
  platforms: PlatformMap,
  makeId: () => string = newDestinationId,
): StreamConfigArg[] {
  const parsed = form.useProxy ? parseProxyAddress(form.proxyAddress) : null;
  const streams: StreamConfigArg[] = [];

  for (const p of PLATFORMS) {
    const key = (form.platformKeys[p.key] ?? '').trim();
    if (!form.platformFlags[p.key] || key === '') continue;
    const url = platforms?.[p.key]?.rtmp_url;
    const dest: StreamConfigArg = {
      id: makeId(),
      platform: p.key,
      stream_key: key,
      rtmp_url: typeof url === 'string' ? url : '',
      bitrate: form.bitrate,
      orientation: form.orientation,
    };
    if (parsed && p.proxyable) {
      const proxy: ProxyArg = { kind: form.proxyType, ...parsed };
      dest.proxy = proxy;
    }
    streams.push(dest);
  }

  for (const custom of form.customDestinations) {
    streams.push({
      id: makeId(),
      platform: 'custom',
      stream_key: custom.key.trim(),
      rtmp_url: custom.url,
      bitrate: form.bitrate,
      orientation: form.orientation,
    });
  }
  return streams;
}

// The chosen destinations that would go out without a key: ticked platforms with an empty key
// field, and custom destinations whose key Duplicate emptied. A custom destination added without
// a key is left alone: its address may name the stream itself.
export function destinationsLackingKeys(form: WizardForm): string[] {
  const lacking = PLATFORMS.filter(
    (p) => form.platformFlags[p.key] && (form.platformKeys[p.key] ?? '').trim() === '',
  ).map((p) => p.label);
  for (const custom of form.customDestinations) {
    if (custom.keyRequired && custom.key.trim() === '') lacking.push(custom.url);
  }
  return lacking;
}

function listed(names: string[]): string {
  return names.length === 1 ? names[0] : `${names.slice(0, -1).join(', ')} and ${names[names.length - 1]}`;
}

// The first key field a save needs filled: a ticked platform's, or a custom destination's.
export type MissingKey = { platform: string } | { customIndex: number };

export type SubmitCheck =
  { ok: true; args: CreateSessionArgs } | { ok: false; title: string; message: string; missingKey?: MissingKey };

export function firstMissingKey(form: WizardForm): MissingKey | undefined {
  const platform = PLATFORMS.find((p) => form.platformFlags[p.key] && (form.platformKeys[p.key] ?? '').trim() === '');
  if (platform) return { platform: platform.key };
  const customIndex = form.customDestinations.findIndex((c) => c.keyRequired && c.key.trim() === '');
  return customIndex >= 0 ? { customIndex } : undefined;
}

export function checkSubmit(
  form: WizardForm,
  platforms: PlatformMap,
  makeId: () => string = newDestinationId,
): SubmitCheck {
  if (!form.videoPath) {
    return {
      ok: false,
      title: 'Video source required',
      message: 'Select a video file or folder before continuing.',
    };
  }
  const lacking = destinationsLackingKeys(form);
  if (lacking.length > 0) {
    return {
      ok: false,
      title: 'Stream key required',
      message: `Enter a stream key for ${listed(lacking)}, or leave ${lacking.length === 1 ? 'it' : 'them'} out.`,
      missingKey: firstMissingKey(form),
    };
  }
  const streams = buildStreams(form, platforms, makeId);
  if (streams.length === 0) {
    return {
      ok: false,
      title: 'No destinations',
      message: 'Enable at least one platform with a stream key, or add a custom destination.',
    };
  }
  // An address that does not parse would send the stream out directly, showing the user's own
  // address to the ingest.
  const proxyProblem = form.useProxy ? proxyAddressProblem(form.proxyAddress) : null;
  if (proxyProblem) {
    return {
      ok: false,
      title: proxyProblem === PROXY_ADDRESS_MISSING ? 'Proxy address required' : 'Invalid proxy address',
      message: proxyProblem,
    };
  }
  return {
    ok: true,
    args: {
      name: form.name.trim() || null,
      videoPath: form.videoPath,
      isFolder: form.isFolder,
      loopEnabled: form.loopEnabled,
      streams,
      encoder: form.encoder,
    },
  };
}
