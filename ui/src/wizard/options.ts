export interface WizardStep {
  id: number;
  title: string;
}

export const WIZARD_STEPS: readonly WizardStep[] = [
  { id: 1, title: 'Basic Setup' },
  { id: 2, title: 'Platforms' },
  { id: 3, title: 'Advanced' },
];

export interface PlatformOption {
  key: string;
  label: string;
  proxyable: boolean;
}

// Table order is the display order and the order of the destinations sent.
export const PLATFORMS: readonly PlatformOption[] = [
  { key: 'youtube', label: 'YouTube', proxyable: true },
  { key: 'twitch', label: 'Twitch', proxyable: true },
  { key: 'facebook', label: 'Facebook', proxyable: false },
  { key: 'instagram', label: 'Instagram', proxyable: false },
  { key: 'tiktok', label: 'TikTok', proxyable: true },
  { key: 'kick', label: 'Kick', proxyable: true },
];

export const BITRATE_OPTIONS: readonly { value: number; label: string }[] = [
  // Only the bitrate is applied: the stream keeps the size and rate of its source.
  { value: 1500, label: '1500 kbps' },
  { value: 2500, label: '2500 kbps' },
  { value: 4500, label: '4500 kbps' },
  { value: 6000, label: '6000 kbps' },
  { value: 8000, label: '8000 kbps' },
  { value: 10000, label: '10000 kbps' },
];

export const ENCODER_OPTIONS: readonly { key: string; label: string }[] = [
  { key: 'x264', label: 'Software (x264)' },
  { key: 'nvenc', label: 'NVIDIA NVENC' },
  { key: 'qsv', label: 'Intel QuickSync' },
  { key: 'amf', label: 'AMD AMF' },
];

export const ORIENTATION_OPTIONS: readonly { value: string; label: string }[] = [
  { value: 'auto', label: 'Auto' },
  { value: 'landscape', label: 'Landscape' },
  { value: 'portrait', label: 'Portrait' },
];

export const PROXY_TYPES: readonly string[] = ['http', 'https', 'socks5'];

export const VIDEO_EXTENSIONS: readonly string[] = ['mp4', 'avi', 'mkv', 'mov', 'wmv', 'flv', 'webm'];
