import { PLATFORMS } from "./options";
import { formatProxyAddress, parseProxyAddress, type StoredProxy } from "./proxyAddress";
import type { CreateSessionArgs, CustomDestination, ProxyArg, StreamConfigArg } from "./types";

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
  customDestinations: CustomDestination[];
}

export function emptyPlatformFlags(): Record<string, boolean> {
  return Object.fromEntries(PLATFORMS.map((p) => [p.key, false]));
}

export function emptyPlatformKeys(): Record<string, string> {
  return Object.fromEntries(PLATFORMS.map((p) => [p.key, ""]));
}

export function baseName(path: string): string {
  if (!path) return "";
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return path.slice(cut + 1);
}

export type WizardMode = 'new' | 'edit' | 'duplicate';

export function initialWizardForm(
  defaults: WizardDefaults,
  initial?: WizardInitial | null,
  mode: WizardMode = initial ? 'edit' : 'new',
): WizardForm {
  const form: WizardForm = {
    name: "",
    videoPath: "",
    isFolder: false,
    loopEnabled: false,
    platformFlags: { ...emptyPlatformFlags(), youtube: true, facebook: true },
    platformKeys: emptyPlatformKeys(),
    orientation: defaults.defaultOrientation || "auto",
    bitrate: 4500,
    encoder: defaults.encoder || "x264",
    useProxy: false,
    proxyType: defaults.defaultProxyType || "http",
    proxyAddress: "",
    customDestinations: (defaults.customDestinations ?? []).map((d) => ({ ...d })),
  };
  if (!initial) return form;

  form.name = initial.name ?? "";
  form.videoPath = initial.video_source?.path ?? "";
  form.isFolder = Boolean(initial.video_source?.is_folder);
  form.loopEnabled = Boolean(initial.video_source?.loop_enabled);

  const streams = initial.streams ?? [];
  form.platformFlags = emptyPlatformFlags();
  form.platformKeys = emptyPlatformKeys();
  for (const dest of streams) {
    const key = dest.platform ?? "";
    if (!PLATFORMS.some((p) => p.key === key)) continue;
    form.platformFlags[key] = true;
    form.platformKeys[key] = dest.stream_key ?? "";
  }

  const first = streams[0];
  if (first?.bitrate) form.bitrate = first.bitrate;
  if (initial.encoder) form.encoder = initial.encoder;
  if (first?.proxy) {
    form.useProxy = true;
    form.proxyType = first.proxy.kind || "http";
    form.proxyAddress = formatProxyAddress(first.proxy);
  }
  // An edit replaces the stream with what the form holds, so the form must hold all of it: the
  // stream's own orientation and custom destinations, or saving would silently drop them. A
  // duplicate copies the stream's own custom destinations too (their keys already emptied).
  if (mode === "edit" && typeof first?.orientation === "string" && first.orientation) {
    form.orientation = first.orientation;
  }
  form.customDestinations = streams
    .filter((dest) => dest.platform === "custom" && typeof dest.rtmp_url === "string" && dest.rtmp_url)
    .map((dest) => ({ url: dest.rtmp_url as string, key: mode === "duplicate" ? "" : dest.stream_key ?? "" }));
  return form;
}

// The base-36 digits of a random fraction, at most nine of them.
export function newDestinationId(): string {
  return Math.random().toString(36).slice(2, 11) || "0";
}

export function buildStreams(
  form: WizardForm,
  platforms: PlatformMap,
  makeId: () => string = newDestinationId,
): StreamConfigArg[] {
  const parsed = form.useProxy ? parseProxyAddress(form.proxyAddress) : null;
  const streams: StreamConfigArg[] = [];

  for (const p of PLATFORMS) {
    const key = form.platformKeys[p.key] ?? "";
    if (!form.platformFlags[p.key] || key === "") continue;
    const url = platforms?.[p.key]?.rtmp_url;
    const dest: StreamConfigArg = {
      id: makeId(),
      platform: p.key,
      stream_key: key,
      rtmp_url: typeof url === "string" ? url : "",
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
      platform: "custom",
      stream_key: custom.key,
      rtmp_url: custom.url,
      bitrate: form.bitrate,
      orientation: form.orientation,
    });
  }
  return streams;
}

export type SubmitCheck =
  | { ok: true; args: CreateSessionArgs }
  | { ok: false; title: string; message: string };

export function checkSubmit(
  form: WizardForm,
  platforms: PlatformMap,
  makeId: () => string = newDestinationId,
): SubmitCheck {
  if (!form.videoPath) {
    return {
      ok: false,
      title: "Video source required",
      message: "Select a video file or folder before continuing.",
    };
  }
  const streams = buildStreams(form, platforms, makeId);
  if (streams.length === 0) {
    return {
      ok: false,
      title: "No destinations",
      message: "Enable at least one platform with a stream key, or add a custom destination.",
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
