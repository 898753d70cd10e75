import { describe, expect, it } from 'vitest';
import type { CoreSession } from '../../protocol/records';
import { pickableModels, startContext } from './installed-models';
import { useModelProvider } from './provider-settings';
import type { LocalModel } from './local-models';

const model = (id: string): LocalModel => ({
  id,
  path: `/m/${id}.gguf`,
  source: 'models',
  folder: '/m',
});
const session = (provider: string, model_id: string, is_embedding = false): CoreSession => ({
  pid: 1,
  port: 2,
  model_id,
  model_path: '',
  is_embedding,
  api_key: '',
  mmproj_path: null,
  provider,
});

describe('the models a chat can pick', () => {
  it('lists installed models whether they run or not, and the other running chat models', async () => {
    const list = await pickableModels({
      listModels: async (p) => (p === 'llamacpp' ? [model('a'), model('b')] : [model('c')]),
      listSessions: async () => [
        session('llamacpp', 'b'),
        session('mlx', 'remote-one'),
        session('llamacpp', 'embed', true),
      ],
    });
    expect(list).toEqual([
      { provider: 'llamacpp', id: 'a', running: false },
      { provider: 'llamacpp', id: 'b', running: true },
      { provider: 'llamacpp-upstream', id: 'c', running: false },
      { provider: 'mlx', id: 'remote-one', running: true },
    ]);
  });

  it('keeps what it could read when a folder or the session list fails', async () => {
    const list = await pickableModels({
      listModels: async (p) => {
        if (p === 'llamacpp') throw new Error('unreadable');
        return [model('c')];
      },
      listSessions: () => Promise.reject(new Error('no core')),
    });
    expect(list).toEqual([{ provider: 'llamacpp-upstream', id: 'c', running: false }]);
  });
});

describe('the context a model starts with', () => {
  it('is the length the host last raised the model to, else the model-file rule', () => {
    useModelProvider.setState({ ctxLen: { llamacpp: { qwen: 16384 } } });
    try {
      expect(startContext('llamacpp', 'qwen', 2048)).toBe(16384);
      // Another provider's or another model's length does not count.
      expect(startContext('llamacpp-upstream', 'qwen', 2048)).toBe(2048);
      expect(startContext('llamacpp', 'gemma', 2048)).toBe(2048);
      expect(startContext('llamacpp', 'gemma', 131072)).toBeUndefined();
    } finally {
      useModelProvider.setState({ ctxLen: {} });
    }
  });
});
