import type { LocalSettings } from '../types/page';

export const SETTINGS_STORAGE_KEY = 'orvanto.settings';

export const DEFAULT_SETTINGS: LocalSettings = {
  defaultQuality: 'high',
  autoStart: false,
  defaultOrientation: 'auto',
  encoder: 'x264',
  defaultProxyType: 'http',
  saveProxyCreds: false,
  customDestinations: [],
};

export async function loadSettings(): Promise<LocalSettings> {
  return structuredClone(DEFAULT_SETTINGS);
}
