import type { StreamSession, StreamStatus } from '../types/records';

export interface StatusView {
  kind: 'error' | 'streaming' | 'starting' | 'stopping' | 'idle';
  pill: 'live' | 'offline';
  label: string;
  detail?: string;
}

export function describeStatus(status: StreamStatus | unknown): StatusView {
  if (status && typeof status === 'object' && 'Error' in status) {
    return { kind: 'error', pill: 'offline', label: 'Error', detail: String((status as { Error: unknown }).Error) };
  }
  switch (status) {
    case 'Streaming':
      return { kind: 'streaming', pill: 'live', label: 'Live' };
    case 'Starting':
      return { kind: 'starting', pill: 'live', label: 'Starting…' };
    case 'Stopping':
      return { kind: 'stopping', pill: 'offline', label: 'Stopping…' };
    default:
      return { kind: 'idle', pill: 'offline', label: 'Offline' };
  }
}

export function isActiveStatus(status: unknown): boolean {
  return status === 'Streaming' || status === 'Starting';
}

export function countActive(sessions: StreamSession[]): number {
  return sessions.filter((s) => isActiveStatus(s.status)).length;
}
