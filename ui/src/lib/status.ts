import { MASKED_KEY } from './text';
import type { StreamSession, StreamStatus } from '../types/records';
import { destinationLabel } from './platformLabels';

export interface StatusView {
  kind: 'error' | 'streaming' | 'starting' | 'stopping' | 'idle';
  pill: 'live' | 'connecting' | 'error' | 'offline';
  label: string;
  detail?: string;
}

export function describeStatus(status: StreamStatus | unknown): StatusView {
  if (status && typeof status === 'object' && 'Error' in status) {
    return { kind: 'error', pill: 'error', label: 'Error', detail: String((status as { Error: unknown }).Error) };
  }
  switch (status) {
    case 'Streaming':
      return { kind: 'streaming', pill: 'live', label: 'Live' };
    // Nothing goes out yet: the back end keeps a session Starting until its output advances.
    case 'Starting':
      return { kind: 'starting', pill: 'connecting', label: 'Connecting…' };
    case 'Stopping':
      return { kind: 'stopping', pill: 'offline', label: 'Stopping…' };
    default:
      return { kind: 'idle', pill: 'offline', label: 'Offline' };
  }
}

// Active: running or on its way, so it can be stopped.
export function isActiveStatus(status: unknown): boolean {
  return status === 'Streaming' || status === 'Starting';
}

export function countActive(sessions: StreamSession[]): number {
  return sessions.filter((s) => isActiveStatus(s.status)).length;
}

// Live: its output goes out. The counts of live streams agree with the cards' "Live".
export function isLiveStatus(status: unknown): boolean {
  return status === 'Streaming';
}

export function countLive(sessions: StreamSession[]): number {
  return sessions.filter((s) => isLiveStatus(s.status)).length;
}

export interface FailedDestinationView {
  id: string;
  label: string;
  error: string;
}

// The destinations the session could not reach while it goes on to the others, named as the
// user knows them. A reason that quotes an address with its key shows the key masked.
export function failedDestinations(session: StreamSession): FailedDestinationView[] {
  const failed = session.stats?.failed_destinations;
  if (!Array.isArray(failed)) return [];
  const streams = session.streams ?? [];
  // A very short key would mask letters of ordinary words; real keys are long.
  const keys = streams.map((d) => d.stream_key).filter((k) => typeof k === 'string' && k.length >= 4);
  return failed.map(({ id, error }) => {
    const destination = streams.find((d) => d.id === id);
    const reason = keys.reduce((text, key) => text.split(key).join(MASKED_KEY), String(error ?? ''));
    return { id, label: destination ? destinationLabel(destination) : id, error: reason };
  });
}
