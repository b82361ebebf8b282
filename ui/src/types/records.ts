// The JSON records exactly as the back end answers them (value form: every key present,
// an absent optional value as null).

export interface ProxyConfig {
  host: string;
  kind: string;
  password: string | null;
  port: number;
  username: string | null;
}

export interface StreamConfig {
  bitrate: number | null;
  id: string;
  orientation: string | null;
  platform: string;
  proxy: ProxyConfig | null;
  rtmp_url: string;
  stream_key: string;
}

export interface VideoSource {
  is_folder: boolean;
  loop_enabled: boolean;
  path: string;
}

// A destination that failed while the session goes on to the others: its `id` and why.
export interface FailedDestination {
  id: string;
  error: string;
}

// A figure that is not a finite number arrives as null.
export interface SessionStats {
  bitrate_kbps: number | null;
  dropped: number;
  fps: number | null;
  frames: number;
  speed: number | null;
  time_s: number | null;
  // Absent from a back end that does not report them.
  failed_destinations?: FailedDestination[] | null;
}

export type PlainStatus = 'Idle' | 'Starting' | 'Streaming' | 'Stopping';
export type StreamStatus = PlainStatus | { Error: string };

export interface StreamSession {
  auto_reconnect: boolean;
  encoder: string;
  id: string;
  name: string;
  stats: SessionStats;
  status: StreamStatus;
  streams: StreamConfig[];
  video_source: VideoSource;
  // Never written by the back end; the Dashboard sums them when present.
  watch_seconds?: number;
  storage_mb?: number;
}

export interface PlatformPreset {
  description?: string;
  name: string;
  requires_stream_key?: boolean;
  rtmp_url: string;
}

export type PlatformMap = Record<string, PlatformPreset>;

export interface QualityPreset {
  name: string;
  resolution: string;
  video_bitrate: number;
  audio_bitrate: number;
  fps: number;
}

export interface BatchOutcome {
  id: string;
  ok: boolean;
  error: string | null;
}

// One entry of a folder listing: its name and its whole path on the machine Orvanto runs on.
export interface BrowseEntry {
  name: string;
  path: string;
}

// The answer of `browse_folder`: sub-folders and video files, each by name, hidden ones left out.
export interface FolderView {
  path: string;
  parent: string | null;
  folders: BrowseEntry[];
  files: BrowseEntry[];
}
