import { describe, expect, it } from 'vitest';
import { formatProxyAddress, parseProxyAddress } from '../proxyAddress';

describe('parseProxyAddress', () => {
  const accepted: Array<[string, ReturnType<typeof parseProxyAddress>]> = [
    ['1.2.3.4:8080', { host: '1.2.3.4', port: 8080, username: null, password: null }],
    ['proxy.example:1080:alice:s3cret', { host: 'proxy.example', port: 1080, username: 'alice', password: 's3cret' }],
    ['  host:3128  ', { host: 'host', port: 3128, username: null, password: null }],
    ['host:1', { host: 'host', port: 1, username: null, password: null }],
    ['host:65535', { host: 'host', port: 65535, username: null, password: null }],
    // the port is read like a leading decimal integer: blanks and a sign, then digits, rest ignored
    ['host: 8080', { host: 'host', port: 8080, username: null, password: null }],
    ['host:+8080', { host: 'host', port: 8080, username: null, password: null }],
    ['host:8080abc', { host: 'host', port: 8080, username: null, password: null }],
    ['host:80.5', { host: 'host', port: 80, username: null, password: null }],
    // four parts: empty credentials stay empty texts, not null
    ['host:80::', { host: 'host', port: 80, username: '', password: '' }],
    ['host:80:user:', { host: 'host', port: 80, username: 'user', password: '' }],
    // the single parts are not trimmed
    ['host :80: user : pw', { host: 'host ', port: 80, username: ' user ', password: ' pw' }],
  ];
  it.each(accepted)('accepts %j', (text, expected) => {
    expect(parseProxyAddress(text)).toEqual(expected);
  });

  const rejected: Array<[string, string | null | undefined]> = [
    ['empty text', ''],
    ['null', null],
    ['undefined', undefined],
    ['blanks only', '   '],
    ['one part', 'host'],
    ['three parts', 'host:80:user'],
    ['five parts', 'host:80:user:pass:extra'],
    ['port 0', 'host:0'],
    ['port 65536', 'host:65536'],
    ['negative port', 'host:-80'],
    ['port of letters', 'host:http'],
    ['empty port', 'host:'],
    ['empty host', ':8080'],
    ['IPv6 literal', '[::1]:1080'],
  ];
  it.each(rejected)('rejects %s', (_label, text) => {
    expect(parseProxyAddress(text)).toBeNull();
  });
});

describe('formatProxyAddress', () => {
  it.each([
    [{ host: 'h', port: 80, username: 'u', password: 'p' }, 'h:80:u:p'],
    [{ host: 'h', port: 80, username: null, password: null }, 'h:80'],
    [{ host: 'h', port: 80, username: '', password: null }, 'h:80'],
    // a user name or a password alone keeps all four parts, so Edit does not lose it
    [{ host: 'h', port: 80, username: 'u', password: null }, 'h:80:u:'],
    [{ host: 'h', port: 80, username: 'u', password: '' }, 'h:80:u:'],
    [{ host: 'h', port: 80, username: '', password: 'p' }, 'h:80::p'],
  ])('%j gives %s', (proxy, text) => {
    expect(formatProxyAddress(proxy)).toBe(text);
  });

  it.each([
    { host: 'p.example', port: 1080, username: 'u', password: 'pw' },
    { host: 'p.example', port: 1080, username: 'u', password: '' },
    { host: 'p.example', port: 1080, username: '', password: 'pw' },
    { host: 'p.example', port: 1080, username: null, password: null },
  ])('%j round-trips through the parser', (proxy) => {
    expect(parseProxyAddress(formatProxyAddress(proxy))).toEqual(proxy);
  });
});
