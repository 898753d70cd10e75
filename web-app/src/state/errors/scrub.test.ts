import { describe, expect, it } from 'vitest';
import { scrubText, scrubValue } from './scrub';

describe('text scrubber', () => {
  interface Case {
    name: string;
    input: string;
    expected: string;
  }
  const cases: Case[] = [
    {
      name: 'home folder on Linux',
      input: 'open /home/alice/models/x.gguf failed',
      expected: 'open /home/<redacted>/models/x.gguf failed',
    },
    {
      name: 'home folder on macOS',
      input: '/Users/bob.smith/Library',
      expected: '/Users/<redacted>/Library',
    },
    {
      name: 'Windows profile',
      input: 'C:\\Users\\carol\\AppData\\x',
      expected: 'C:\\Users\\<redacted>\\AppData\\x',
    },
    {
      name: 'URL user and password',
      input: 'proxy http://user:pa55@proxy.local:3128 down',
      expected: 'proxy http://<redacted>@proxy.local:3128 down',
    },
    {
      name: 'hub token',
      input: 'token hf_AbCdEf123456 rejected',
      expected: 'token <redacted> rejected',
    },
    {
      name: 'bearer credential',
      input: 'Authorization: Bearer sk-quorix-abc_DEF-123',
      expected: 'Authorization: Bearer <redacted>',
    },
    {
      name: 'secret query values, any case, other keys kept',
      input: 'https://h/p?api_key=1&model=m&SIG=zz&token=t#frag',
      expected: 'https://h/p?api_key=<redacted>&model=m&SIG=<redacted>&token=<redacted>#frag',
    },
    {
      name: 'every listed query key',
      input:
        '?key=a&apikey=a&auth=a&secret=a&password=a&access_token=a&refresh_token=a&signature=a',
      expected:
        '?key=<redacted>&apikey=<redacted>&auth=<redacted>&secret=<redacted>&password=<redacted>&access_token=<redacted>&refresh_token=<redacted>&signature=<redacted>',
    },
    {
      name: 'a query key that only ends like a secret key stays',
      input: '?monkey=1&author=2',
      expected: '?monkey=1&author=2',
    },
    { name: 'plain text stays', input: 'model failed to load', expected: 'model failed to load' },
  ];
  it.each(cases)('$name', ({ input, expected }) => {
    expect(scrubText(input)).toBe(expected);
  });
});

describe('object scrubber', () => {
  it('redacts listed keys in any case and scrubs other strings, arrays element by element', () => {
    const input = {
      Authorization: 'Bearer x',
      'X-API-KEY': 'k',
      nested: { Password: 'p', note: 'see /home/dave/x', base_url: 'http://h', Email: 'a@b' },
      list: ['/Users/erin/a', { token: 't', ok: 1 }],
      huggingfaceToken: 'hf_abcdef123',
      'hf-token': 'hf_abcdef123',
      count: 3,
      flag: true,
      none: null,
    };
    expect(scrubValue(input)).toEqual({
      Authorization: '<redacted>',
      'X-API-KEY': '<redacted>',
      nested: {
        Password: '<redacted>',
        note: 'see /home/<redacted>/x',
        base_url: '<redacted>',
        Email: '<redacted>',
      },
      list: ['/Users/<redacted>/a', { token: '<redacted>', ok: 1 }],
      huggingfaceToken: '<redacted>',
      'hf-token': '<redacted>',
      count: 3,
      flag: true,
      none: null,
    });
  });

  it('survives cycles', () => {
    const a: Record<string, unknown> = { name: 'a' };
    a.self = a;
    expect(scrubValue(a)).toEqual({ name: 'a', self: '<redacted>' });
  });
});
