export interface ProxyAddress {
  host: string;
  port: number;
  username: string | null;
  password: string | null;
}

// "host:port" or "host:port:user:pass". Every ":" splits, so an IPv6 literal cannot be given.
export function parseProxyAddress(text: string | null | undefined): ProxyAddress | null {
  if (!text) return null;
  const parts = text.trim().split(':');
  if (parts.length !== 2 && parts.length !== 4) return null;
  const host = parts[0];
  // parseInt reads leading blanks and a sign and ignores whatever follows the digits.
  const port = Number.parseInt(parts[1], 10);
  if (host === '' || Number.isNaN(port) || port <= 0 || port > 65535) return null;
  if (parts.length === 2) return { host, port, username: null, password: null };
  return { host, port, username: parts[2], password: parts[3] };
}

export interface StoredProxy {
  host?: string | null;
  port?: number | null;
  username?: string | null;
  password?: string | null;
}

// The address field as Edit and Duplicate fill it from a stored proxy. A user name or a password
// alone keeps all four parts ("host:port:user:"), or saving the form again would lose it.
export function formatProxyAddress(proxy: StoredProxy): string {
  const base = `${proxy.host ?? ''}:${proxy.port ?? ''}`;
  if (proxy.username || proxy.password) return `${base}:${proxy.username ?? ''}:${proxy.password ?? ''}`;
  return base;
}

export const PROXY_ADDRESS_MISSING = 'Enter a proxy address first.';
export const PROXY_ADDRESS_INVALID = 'Invalid format. Use host:port or host:port:user:pass.';

// What is wrong with an address, in the words of the proxy test; null when it parses.
export function proxyAddressProblem(text: string): string | null {
  if (text === '') return PROXY_ADDRESS_MISSING;
  return parseProxyAddress(text) ? null : PROXY_ADDRESS_INVALID;
}
