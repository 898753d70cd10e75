import { describe, expect, it, vi } from 'vitest';
import {
  SERVER_START_TIMEOUT_TEXT,
  generateServerApiKey,
  normaliseServerForm,
  publicServerBaseUrl,
  secretPreview,
  servedModelSelection,
  validatePort,
  validatePrefix,
  validateProxyTimeout,
  withStartTimeout,
} from './local-api-server';

describe('server form validators', () => {
  interface Case {
    name: string;
    check: (text: string) => string | undefined;
    text: string;
    ok: boolean;
  }
  const cases: Case[] = [
    { name: 'port 1', check: validatePort, text: '1', ok: true },
    { name: 'port 65535', check: validatePort, text: '65535', ok: true },
    { name: 'port 0', check: validatePort, text: '0', ok: false },
    { name: 'port 65536', check: validatePort, text: '65536', ok: false },
    { name: 'port with sign', check: validatePort, text: '+80', ok: false },
    { name: 'port with blank', check: validatePort, text: '80 ', ok: false },
    { name: 'port decimal', check: validatePort, text: '80.0', ok: false },
    { name: 'port empty', check: validatePort, text: '', ok: false },
    { name: 'prefix /v1', check: validatePrefix, text: '/v1', ok: true },
    { name: 'prefix root', check: validatePrefix, text: '/', ok: true },
    { name: 'prefix nested', check: validatePrefix, text: '/api/v_1-x', ok: true },
    { name: 'prefix with blanks around', check: validatePrefix, text: ' /v1 ', ok: true },
    { name: 'prefix without slash', check: validatePrefix, text: 'v1', ok: false },
    { name: 'prefix with dot', check: validatePrefix, text: '/v1.0', ok: false },
    { name: 'prefix with query', check: validatePrefix, text: '/v1?x', ok: false },
    { name: 'timeout 0', check: validateProxyTimeout, text: '0', ok: true },
    { name: 'timeout 86400', check: validateProxyTimeout, text: '86400', ok: true },
    { name: 'timeout 86401', check: validateProxyTimeout, text: '86401', ok: false },
    { name: 'timeout negative', check: validateProxyTimeout, text: '-1', ok: false },
    { name: 'timeout letters', check: validateProxyTimeout, text: '60s', ok: false },
  ];
  it.each(cases)('$name', ({ check, text, ok }) => {
    expect(check(text) === undefined).toBe(ok);
  });

  it('saving normalises numbers, trims the prefix and drops repeated trusted hosts', () => {
    expect(
      normaliseServerForm({
        serverPort: '0080',
        apiPrefix: '  /v1  ',
        proxyTimeout: '0600',
        trustedHosts: ' a.local, b.local ,a.local,, ',
      }),
    ).toEqual({
      serverPort: 80,
      apiPrefix: '/v1',
      proxyTimeout: 600,
      trustedHosts: ['a.local', 'b.local'],
    });
  });
});

describe('public server base URL', () => {
  it.each([
    ['0.0.0.0', 1337, '/v1', 'http://127.0.0.1:1337/v1'],
    ['127.0.0.1', 8080, 'v1', 'http://127.0.0.1:8080/v1'],
    ['localhost', 1, '', 'http://localhost:1'],
  ])('%s:%s%s', (host, port, prefix, url) => {
    expect(publicServerBaseUrl(host, port, prefix)).toBe(url);
  });
});

describe('server key', () => {
  it('is the prefix and the URL-safe text of 24 random bytes', () => {
    const key = generateServerApiKey(() => new Uint8Array(24).fill(0xfb));
    // 0xfb 0xfb 0xfb is "+/v7" in standard Base64.
    expect(key).toBe(`sk-quorix-${'-_v7'.repeat(8)}`);
    expect(key.slice('sk-quorix-'.length)).toHaveLength(32);
  });

  it('differs between calls', () => {
    expect(generateServerApiKey()).not.toBe(generateServerApiKey());
  });

  it('is previewed by its last four characters only', () => {
    expect(secretPreview('sk-quorix-abcdefgh1234')).toBe('••••1234');
    expect(secretPreview('short')).toBe('••••');
    expect(secretPreview('')).toBe('');
  });
});

describe('served-model selection', () => {
  it('appends the default model, skips incomplete entries and keeps the first of each id', () => {
    expect(
      servedModelSelection(
        [
          { model: 'a', provider: 'llamacpp' },
          { model: '', provider: 'llamacpp' },
          { model: 'b', provider: '' },
          { model: 'a', provider: 'mlx' },
          { model: 'c', provider: 'openai' },
        ],
        { model: 'c', provider: 'llamacpp' },
      ),
    ).toEqual([
      { model: 'a', provider: 'llamacpp' },
      { model: 'c', provider: 'openai' },
    ]);
  });
});

describe('server start wait', () => {
  it('rejects with the time-out text after 60 s', async () => {
    vi.useFakeTimers();
    try {
      const pending = withStartTimeout(new Promise<number>(() => {}));
      const check = expect(pending).rejects.toThrow(SERVER_START_TIMEOUT_TEXT);
      await vi.advanceTimersByTimeAsync(59_999);
      await vi.advanceTimersByTimeAsync(1);
      await check;
    } finally {
      vi.useRealTimers();
    }
  });

  it('passes the bound port through', async () => {
    await expect(withStartTimeout(Promise.resolve(1338))).resolves.toBe(1338);
  });
});
