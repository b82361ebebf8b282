import type { StreamConfig, StreamSession } from './records';
import type { CustomDestination } from './arguments';

export type Quality = 'low' | 'medium' | 'high';
export type Orientation = 'auto' | 'landscape' | 'portrait';
export type ProxyType = 'http' | 'https' | 'socks5';

export interface LocalSettings {
  defaultQuality: Quality | string;
  autoStart: boolean;
  defaultOrientation: Orientation | string;
  encoder: string;
  defaultProxyType: ProxyType | string;
  saveProxyCreds: boolean;
  customDestinations: CustomDestination[];
  // Keys the defaults lack stay in the record.
  [extra: string]: unknown;
}

// What the wizard starts from in Duplicate mode: a listed session without id and status,
// every destination without id and with an empty stream key, marked when it had one.
export type DuplicateDestination = Omit<StreamConfig, 'id'> & { key_removed: boolean };
export interface DuplicateDraft extends Omit<StreamSession, 'id' | 'status' | 'streams'> {
  streams: DuplicateDestination[];
}
