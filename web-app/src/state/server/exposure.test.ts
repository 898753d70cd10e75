import { describe, expect, it } from 'vitest';
import { accessNotes, isLoopbackHost } from './exposure';

describe('the server reach notes', () => {
  it.each([
    ['127.0.0.1', true],
    [' 127.0.1.2 ', true],
    ['localhost', true],
    ['LOCALHOST', true],
    ['[::1]', true],
    ['::1', true],
    ['0.0.0.0', false],
    ['::', false],
    ['192.168.1.5', false],
    ['', false],
    ['127.0.0.1.example.com', false],
  ])('%s listens only on this machine: %s', (host, loopback) => {
    expect(isLoopbackHost(host)).toBe(loopback);
  });

  it('says the network may use a server without a key only when it listens beyond loopback', () => {
    expect(accessNotes({ serverHost: '127.0.0.1', apiKey: '' })).toEqual(['api:noKeyLocal']);
    expect(accessNotes({ serverHost: '0.0.0.0', apiKey: '' })).toEqual(['api:noKey']);
    expect(accessNotes({ serverHost: '0.0.0.0', apiKey: 'sk' })).toEqual(['api:keySet']);
  });
});
