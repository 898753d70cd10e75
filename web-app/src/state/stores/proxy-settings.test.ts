import { describe, expect, it } from 'vitest';
import { PROXY_DEFAULTS, downloadProxy, proxyTestConfig, proxyTestOutcome } from './proxy-settings';

describe('proxy shapes', () => {
  it('test config: trimmed URL, credentials only as a pair, no-proxy list only when not empty', () => {
    expect(
      proxyTestConfig({ ...PROXY_DEFAULTS, proxyUrl: ' http://p:3128 ', proxyUsername: 'u' }),
    ).toEqual({
      url: 'http://p:3128',
      ignore_ssl: false,
    });
    expect(
      proxyTestConfig({
        ...PROXY_DEFAULTS,
        proxyUrl: 'http://p',
        proxyUsername: 'u',
        proxyPassword: 'pw',
        noProxy: 'localhost, *.lan ,',
        proxyIgnoreSSL: true,
      }),
    ).toEqual({
      url: 'http://p',
      ignore_ssl: true,
      username: 'u',
      password: 'pw',
      no_proxy: ['localhost', '*.lan'],
    });
  });

  it('download proxy is absent when off or without an address', () => {
    expect(downloadProxy({ ...PROXY_DEFAULTS, proxyUrl: 'http://p' })).toBeUndefined();
    expect(
      downloadProxy({ ...PROXY_DEFAULTS, proxyEnabled: true, proxyUrl: '  ' }),
    ).toBeUndefined();
    expect(
      downloadProxy({
        ...PROXY_DEFAULTS,
        proxyEnabled: true,
        proxyUrl: 'http://p',
        proxyPassword: 'x',
      }),
    ).toEqual({
      url: 'http://p',
      ignore_ssl: false,
      verify_proxy_ssl: true,
      verify_proxy_host_ssl: true,
      verify_peer_ssl: true,
      verify_host_ssl: true,
    });
  });

  it.each([
    [{ kind: 'ok', detail: '200' }, 'ok'],
    [{ kind: 'bypassed' }, 'bypassed'],
    [{ kind: 'auth_failed' }, 'auth_failed'],
    [{ kind: 'invalid_config', detail: 'bad' }, 'invalid_config'],
    [{ kind: 'http_error', detail: '502' }, 'http_error'],
    [{ kind: 'connect_failed' }, 'unreachable'],
    [null, 'unreachable'],
  ])('answer %j is %s', (answer, kind) => {
    expect(proxyTestOutcome(answer).kind).toBe(kind);
  });
});
