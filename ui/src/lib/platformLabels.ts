import type { StreamSession } from '../types/records';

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
