import { describe, expect, it, vi } from 'vitest';
import type { CoreSession } from '../../protocol/records';
import { LocalSessionResolver, engineLabel, sessionHeaders } from './session-resolver';

function session(model: string, key = 'k'): CoreSession {
  return {
    pid: 1,
    port: 4000,
    model_id: model,
    model_path: `/m/${model}.gguf`,
    is_embedding: false,
    api_key: key,
    mmproj_path: null,
    provider: 'llamacpp',
  };
}

describe('local session resolution', () => {
  it('two simultaneous resolutions of one model make one call', async () => {
    let release: (s: CoreSession) => void = () => {};
    const resolve = vi.fn(
      () =>
        new Promise<CoreSession | null>((r) => {
          release = r;
        }),
    );
    const resolver = new LocalSessionResolver({ resolve, startModel: vi.fn() });
    const a = resolver.sessionFor('llamacpp', 'm');
    const b = resolver.sessionFor('llamacpp', 'm');
    release(session('m'));
    expect(await a).toEqual(session('m'));
    expect(await b).toEqual(session('m'));
    expect(resolve).toHaveBeenCalledTimes(1);
  });

  it('caches for 10 s per provider and model', async () => {
    let now = 0;
    const resolve = vi.fn(async (_p: string, m: string) => session(m));
    const resolver = new LocalSessionResolver({ resolve, startModel: vi.fn(), now: () => now });
    await resolver.lookup('llamacpp', 'm');
    now = 9_999;
    await resolver.lookup('llamacpp', 'm');
    await resolver.lookup('mlx', 'm');
    expect(resolve).toHaveBeenCalledTimes(2);
    now = 10_000;
    await resolver.lookup('llamacpp', 'm');
    expect(resolve).toHaveBeenCalledTimes(3);
  });

  it('drops the entry of a model on a session event, all entries on detach', async () => {
    const resolve = vi.fn(async (_p: string, m: string) => session(m));
    const resolver = new LocalSessionResolver({ resolve, startModel: vi.fn() });
    await resolver.lookup('llamacpp-upstream', 'a');
    await resolver.lookup('llamacpp', 'b');
    resolver.onSessionEvent({ model_id: 'a' }); // provider defaults to llamacpp-upstream
    await resolver.lookup('llamacpp-upstream', 'a');
    await resolver.lookup('llamacpp', 'b');
    expect(resolve).toHaveBeenCalledTimes(3);
    resolver.clear();
    await resolver.lookup('llamacpp', 'b');
    expect(resolve).toHaveBeenCalledTimes(4);
  });

  it('starts the model when no session runs, then asks again', async () => {
    const answers = [null, session('m')];
    const resolve = vi.fn(async () => answers.shift() ?? null);
    const startModel = vi.fn(async () => {});
    const resolver = new LocalSessionResolver({ resolve, startModel });
    expect(await resolver.sessionFor('llamacpp', 'm')).toEqual(session('m'));
    expect(startModel).toHaveBeenCalledWith('llamacpp', 'm');
    expect(resolve).toHaveBeenCalledTimes(2);
  });

  interface FailCase {
    name: string;
    provider: string;
    start: () => Promise<void>;
    message: string;
  }
  const failures: FailCase[] = [
    {
      name: 'no session after the start (MLX)',
      provider: 'mlx',
      start: async () => {},
      message: 'No running MLX session found for model: m',
    },
    {
      name: 'no session after the start (unknown provider)',
      provider: 'custom',
      start: async () => {},
      message: 'No running session found for model: m',
    },
    {
      name: 'the start fails',
      provider: 'llamacpp',
      start: async () => {
        throw new Error('out of memory');
      },
      message: 'Failed to start model: out of memory',
    },
  ];
  it.each(failures)('$name', async ({ provider, start, message }) => {
    const resolver = new LocalSessionResolver({ resolve: async () => null, startModel: start });
    await expect(resolver.sessionFor(provider, 'm')).rejects.toThrow(message);
  });

  it('labels engines', () => {
    expect(['mlx', 'vodurid-local', 'litert-lm', 'geniex', 'x'].map(engineLabel)).toEqual([
      'MLX ',
      'Vodurid Local ',
      'LiteRT-LM ',
      'GenieX ',
      '',
    ]);
  });

  it('sends the session key as bearer and drops the header without one', () => {
    expect(sessionHeaders(session('m', 'abc'), { authorization: 'x', A: 'b' })).toEqual({
      A: 'b',
      Authorization: 'Bearer abc',
    });
    expect(sessionHeaders(session('m', ''), { Authorization: 'x' })).toEqual({});
  });
});
