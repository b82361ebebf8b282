// The page preferences under "orvanto.settings". Only the App reads and writes them; the stream
// keys of custom destinations are stored sealed (see secretBox), plain keys of older records are
// still read and get sealed at the next write.
import type { LocalSettings } from '../types/page';
import type { CustomDestination } from '../types/arguments';
import { createSecretBox, isSealedText, type SecretBox } from './secretBox';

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

export function defaultSettings(): LocalSettings {
  return structuredClone(DEFAULT_SETTINGS);
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

// Stored keys replace the defaults one by one; keys the defaults lack stay. Anything that is not
// an object gives the defaults.
export function mergeSettings(stored: unknown): LocalSettings {
  const merged = defaultSettings();
  if (!isRecord(stored)) return merged;
  return { ...merged, ...structuredClone(stored) } as LocalSettings;
}

export function parseStoredSettings(text: string | null): unknown {
  if (text === null) return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

let secretBox: SecretBox | null | undefined;
function box(): SecretBox | null {
  if (secretBox === undefined) secretBox = createSecretBox();
  return secretBox;
}

// For tests: another box, or none (a web view without Web Crypto).
export function setSecretBoxForTests(replacement: SecretBox | null | undefined): void {
  secretBox = replacement;
  writes = Promise.resolve();
}

async function openDestinations(stored: unknown): Promise<CustomDestination[]> {
  // The wizard walks this list: a value that is not a list of destinations must not reach it.
  if (!Array.isArray(stored)) return [];
  const result: CustomDestination[] = [];
  for (const entry of stored) {
    if (!isRecord(entry) || typeof entry.url !== 'string') continue;
    let key = '';
    if (typeof entry.key === 'string') {
      key = entry.key;
    } else if (isSealedText(entry.key)) {
      const sealer = box();
      // A key sealed under a lost or foreign sealing key cannot be recovered: it reads as empty.
      key = sealer ? await sealer.unseal(entry.key).catch(() => '') : '';
    }
    result.push({ ...entry, url: entry.url, key });
  }
  return result;
}

export async function loadSettings(storage: Storage | undefined = globalThis.localStorage): Promise<LocalSettings> {
  let text: string | null = null;
  try {
    text = storage?.getItem(SETTINGS_STORAGE_KEY) ?? null;
  } catch {
    text = null;
  }
  const settings = mergeSettings(parseStoredSettings(text));
  settings.customDestinations = await openDestinations(settings.customDestinations);
  return settings;
}

async function sealedForm(settings: LocalSettings): Promise<Record<string, unknown>> {
  const sealer = box();
  const destinations = await Promise.all(
    (Array.isArray(settings.customDestinations) ? settings.customDestinations : []).map(async (d) => {
      if (typeof d.key !== 'string' || d.key === '') return { ...d, key: '' };
      // Without a way to seal, the key is not written at all rather than written in clear.
      const key = sealer ? await sealer.seal(d.key).catch(() => '') : '';
      return { ...d, key };
    }),
  );
  return { ...settings, customDestinations: destinations };
}

let writes: Promise<void> = Promise.resolve();

// Writes run one after the other, so a slow seal cannot let an older record overwrite a newer one.
// A failed write is ignored.
export function saveSettings(
  settings: LocalSettings,
  storage: Storage | undefined = globalThis.localStorage,
): Promise<void> {
  const snapshot = structuredClone(settings);
  writes = writes
    .then(async () => {
      const text = JSON.stringify(await sealedForm(snapshot));
      storage?.setItem(SETTINGS_STORAGE_KEY, text);
    })
    .catch(() => undefined);
  return writes;
}
