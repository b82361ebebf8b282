// The one module that touches the API the desktop shell injects. Everything else calls the
// back end through lib/backend (or pickPath here) and receives failures as plain texts.
import { mockCommand } from './mockCommand';

export interface PickPathOptions {
  directory: boolean;
  title?: string;
  extensions?: string[];
}

interface HostApi {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  pickPath(options: PickPathOptions): Promise<string | null>;
  // False where the host has no open dialog of its own (a page in any browser); absent elsewhere.
  nativeDialog?: boolean;
}

declare global {
  interface Window {
    orvantoHost?: HostApi;
  }
}

function lookUpHost(): HostApi | null {
  if (typeof window === 'undefined') return null;
  const host = window.orvantoHost;
  return host && typeof host.invoke === 'function' ? host : null;
}

// Looked up once: the shell injects it before the page's script runs.
const hostBridge: HostApi | null = lookUpHost();

export function isMockMode(): boolean {
  return hostBridge === null;
}

// The back end rejects with its error text; anything else is turned into a text here, once.
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  if (error === null || error === undefined) return String(error);
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}

export async function callCommand<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  if (!hostBridge) return mockCommand(command, args) as T;
  try {
    return (await hostBridge.invoke(command, args)) as T;
  } catch (error) {
    throw errorText(error);
  }
}

// Whether pickPath shows the system's open dialog; without one the page browses through the back end.
export function hasNativeDialog(): boolean {
  return hostBridge?.nativeDialog !== false;
}

export async function pickPath(options: PickPathOptions): Promise<string | null> {
  if (!hostBridge || typeof hostBridge.pickPath !== 'function') return null;
  try {
    const path = await hostBridge.pickPath(options);
    return typeof path === 'string' && path !== '' ? path : null;
  } catch (error) {
    throw errorText(error);
  }
}
