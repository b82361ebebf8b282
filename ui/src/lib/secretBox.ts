// Seals stream keys for local storage with AES-GCM under a non-extractable key that lives in
// IndexedDB: the stored text never holds a key in clear, and the sealing key cannot be read out.

export interface SealedText {
  sealed: 'aes-gcm';
  iv: string;
  data: string;
}

export interface SecretBox {
  seal(plain: string): Promise<SealedText>;
  unseal(sealed: SealedText): Promise<string>;
}

export function isSealedText(value: unknown): value is SealedText {
  if (!value || typeof value !== 'object') return false;
  const v = value as Record<string, unknown>;
  return v.sealed === 'aes-gcm' && typeof v.iv === 'string' && typeof v.data === 'string';
}

const DB_NAME = 'orvanto';
const STORE = 'keys';
const KEY_ID = 'settings-secret';
// IndexedDB can stay blocked (another tab mid-upgrade); the page must start all the same.
const OPEN_LIMIT_MS = 3000;

function toBase64(bytes: Uint8Array): string {
  let text = '';
  for (const b of bytes) text += String.fromCharCode(b);
  return btoa(text);
}

function fromBase64(text: string): Uint8Array<ArrayBuffer> {
  const raw = atob(text);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
  return bytes;
}

function request<T>(req: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });
}

function openDatabase(idb: IDBFactory): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('IndexedDB did not open')), OPEN_LIMIT_MS);
    const req = idb.open(DB_NAME, 1);
    req.onupgradeneeded = () => req.result.createObjectStore(STORE);
    req.onsuccess = () => {
      clearTimeout(timer);
      resolve(req.result);
    };
    req.onerror = () => {
      clearTimeout(timer);
      reject(req.error);
    };
  });
}

async function loadOrCreateKey(idb: IDBFactory, subtle: SubtleCrypto): Promise<CryptoKey> {
  const db = await openDatabase(idb);
  try {
    const existing = await request(db.transaction(STORE, 'readonly').objectStore(STORE).get(KEY_ID));
    if (existing) return existing as CryptoKey;
    const key = await subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
    // add, not put: when two pages race, the first key stored wins and both read it back.
    const tx = db.transaction(STORE, 'readwrite');
    tx.objectStore(STORE).add(key, KEY_ID);
    await new Promise<void>((resolve) => {
      tx.oncomplete = () => resolve();
      tx.onerror = (event) => {
        event.preventDefault();
        resolve();
      };
      tx.onabort = () => resolve();
    });
    const stored = await request(db.transaction(STORE, 'readonly').objectStore(STORE).get(KEY_ID));
    if (!stored) throw new Error('the sealing key could not be stored');
    return stored as CryptoKey;
  } finally {
    db.close();
  }
}

// Null when this web view offers no Web Crypto or IndexedDB: then nothing can be sealed.
export function createSecretBox(
  idb: IDBFactory | undefined = globalThis.indexedDB,
  subtle: SubtleCrypto | undefined = globalThis.crypto?.subtle,
): SecretBox | null {
  if (!idb || !subtle) return null;
  let key: Promise<CryptoKey> | null = null;
  const getKey = () => {
    key ??= loadOrCreateKey(idb, subtle).catch((error) => {
      key = null;
      throw error;
    });
    return key;
  };
  return {
    async seal(plain) {
      const iv = crypto.getRandomValues(new Uint8Array(12));
      const data = await subtle.encrypt({ name: 'AES-GCM', iv }, await getKey(), new TextEncoder().encode(plain));
      return { sealed: 'aes-gcm', iv: toBase64(iv), data: toBase64(new Uint8Array(data)) };
    },
    async unseal(sealed) {
      const plain = await subtle.decrypt(
        { name: 'AES-GCM', iv: fromBase64(sealed.iv) },
        await getKey(),
        fromBase64(sealed.data),
      );
      return new TextDecoder().decode(plain);
    },
  };
}
