import type { StreamConfig, StreamSession } from '../types/records';

const CARD_LABELS: Record<string, string> = {
  youtube: 'YouTube',
  facebook: 'Facebook',
  tiktok: 'TikTok',
  twitch: 'Twitch',
  instagram: 'Instagram',
  kick: 'Kick',
  custom: 'Custom',
};

// The Analytics chart has no labels of its own for instagram and kick.
const CHART_LABELS: Record<string, string> = {
  youtube: 'YouTube',
  facebook: 'Facebook',
  tiktok: 'TikTok',
  twitch: 'Twitch',
  custom: 'Custom',
};

export function platformLabel(key: string): string {
  return Object.hasOwn(CARD_LABELS, key) ? CARD_LABELS[key] : key;
}

export function chartPlatformLabel(key: string): string {
  return Object.hasOwn(CHART_LABELS, key) ? CHART_LABELS[key] : key;
}

// A destination as the user knows it: its platform, or for a custom one the address they typed,
// without credentials, query or a stream key pasted onto its end.
export function destinationLabel(destination: Pick<StreamConfig, 'platform' | 'rtmp_url' | 'stream_key'>): string {
  if (destination.platform !== 'custom') return platformLabel(destination.platform);
  const address = (destination.rtmp_url ?? '').trim();
  if (address === '') return platformLabel('custom');
  let shown: string;
  try {
    const url = new URL(address);
    shown = `${url.protocol}//${url.host}${url.pathname}`;
  } catch {
    shown = address.split(/[?#]/)[0];
  }
  const key = destination.stream_key ?? '';
  if (key !== '' && shown.endsWith(`/${key}`)) shown = shown.slice(0, -key.length - 1);
  return shown;
}

// Keys in the order of their first occurrence; counts destinations, not sessions.
export function countByPlatform(sessions: StreamSession[]): Map<string, number> {
  const counts = new Map<string, number>();
  for (const session of sessions) {
    for (const destination of session.streams ?? []) {
      counts.set(destination.platform, (counts.get(destination.platform) ?? 0) + 1);
    }
  }
  return counts;
}

export function countDestinations(sessions: StreamSession[]): number {
  return sessions.reduce((sum, s) => sum + (s.streams?.length ?? 0), 0);
}
