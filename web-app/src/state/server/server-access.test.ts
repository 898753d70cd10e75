import { describe, expect, it } from 'vitest';
import { serverAccess } from './server-access';

describe('who may use the local API server', () => {
  it.each([
    ['127.0.0.1', '', [], { who: 'api:noKeyLoopback' }],
    ['localhost', '', [], { who: 'api:noKeyLoopback' }],
    ['0.0.0.0', '', [], { who: 'api:noKey' }],
    ['192.168.1.5', '', [], { who: 'api:noKey' }],
    ['0.0.0.0', 'sk-quorix-x', ['OpenAI'], { who: 'api:keySet' }],
    [
      '127.0.0.1',
      '',
      ['OpenAI', 'Box'],
      {
        who: 'api:noKeyLoopback',
        providers: { key: 'api:providersLoopback', names: 'OpenAI, Box' },
      },
    ],
    [
      '0.0.0.0',
      '',
      ['OpenAI'],
      { who: 'api:noKey', providers: { key: 'api:providersNetwork', names: 'OpenAI' } },
    ],
  ])('on %s with key %j and providers %j', (host, key, providers, access) => {
    expect(serverAccess(host, key, providers)).toEqual(access);
  });
});
