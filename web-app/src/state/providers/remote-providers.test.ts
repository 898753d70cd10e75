import { describe, expect, it } from 'vitest';
import { CLOUD_PRESETS, cloudProviders, type RemoteProvider } from './remote-providers';

const provider = (name: string, extra: Partial<RemoteProvider> = {}): RemoteProvider => ({
  name,
  label: name,
  baseUrl: `https://${name}.example/v1`,
  models: [],
  headers: [],
  custom: false,
  ...extra,
});
const PRESETS = CLOUD_PRESETS.map((p) => p.name);

describe('the providers the cloud page offers', () => {
  it('adds the published providers it does not know after the presets', () => {
    const offered = cloudProviders({}, [
      { name: 'together', label: 'Together AI', baseUrl: 'https://api.together.xyz/v1' },
    ]);
    expect(offered.map((p) => p.name)).toEqual([...PRESETS, 'together']);
    expect(offered.at(-1)).toEqual({
      name: 'together',
      label: 'Together AI',
      baseUrl: 'https://api.together.xyz/v1',
      models: [],
      headers: [],
      custom: false,
    });
  });

  it('keeps its own entry of a provider it knows: a preset, an endpoint, a local engine', () => {
    const mine = provider('my-box', { custom: true, baseUrl: 'http://127.0.0.1:9000/v1' });
    const offered = cloudProviders(
      { 'my-box': mine },
      [
        { name: 'openai', label: 'Not OpenAI', baseUrl: 'https://elsewhere.example/v1' },
        { name: 'my-box', label: 'Box', baseUrl: 'https://box.example/v1' },
        { name: 'llamacpp', label: 'llama', baseUrl: 'https://llama.example/v1' },
      ],
      new Set(['llamacpp']),
    );
    expect(offered).toEqual(CLOUD_PRESETS);
  });

  it('shows what the user saved, and keeps a provider set up from an earlier list', () => {
    const openai = { ...CLOUD_PRESETS[0]!, models: ['gpt-a'] };
    const earlier = provider('earlier', { models: ['m'] });
    const together = provider('together', { label: 'Mine', models: ['t'] });
    const saved = { openai, earlier, together };
    const published = [{ name: 'together', label: 'Together AI', baseUrl: 'https://t.example' }];
    const offered = cloudProviders(saved, published);
    expect(offered.map((p) => p.name)).toEqual([...PRESETS, 'together', 'earlier']);
    expect(offered[0]).toBe(openai);
    expect(offered.find((p) => p.name === 'together')).toBe(together);
    // The list could not be had: nothing the user set up goes out of reach.
    expect(cloudProviders(saved, []).map((p) => p.name)).toEqual([
      ...PRESETS,
      'earlier',
      'together',
    ]);
  });
});
