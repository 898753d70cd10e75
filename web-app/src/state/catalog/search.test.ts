import { describe, expect, it, vi } from 'vitest';
import { catalogModel, type ModelSpec } from './model-record';
import { buildCatalogIndex, tokenize, type CatalogIndex } from './minisearch';
import {
  downloadFactor,
  normaliseQuery,
  publisherWeight,
  recencyFactor,
  searchCatalog,
} from './search';

const NOW = Date.parse('2026-01-01T00:00:00Z');
const DAY = 86_400_000;

function model(name: string, extra: Partial<ModelSpec> = {}) {
  return catalogModel({
    name,
    revision: 'a'.repeat(40),
    downloads: 10_000,
    likes: 1,
    tags: ['gguf', 'text-generation'],
    quants: [['m-Q4_K_M.gguf', '1.0 GB']],
    created: new Date(NOW - 10 * DAY).toISOString(),
    modified: new Date(NOW - 10 * DAY).toISOString(),
    ...extra,
  });
}

describe('tokenizer', () => {
  it.each([
    ['Qwen2.5-7B_Instruct', ['qwen2', '7b', 'instruct']],
    ['org/repo:tag,x;(a)[bb]<cc>+dd', ['org', 'repo', 'tag', 'bb', 'cc', 'dd']],
    ['  Tabs\tand\nlines ', ['tabs', 'and', 'lines']],
  ])('%s', (text, terms) => {
    expect(tokenize(text)).toEqual(terms);
  });
});

describe('ranking factors', () => {
  it('weighs publishers, unknown ones at 1', () => {
    expect(publisherWeight('QuorixChat')).toBe(2);
    expect(publisherWeight('ggml-org')).toBe(1.4);
    expect(publisherWeight('unsloth')).toBe(1.3);
    expect(publisherWeight('velmohq')).toBe(0.5);
    expect(publisherWeight('QuantFactory')).toBe(0.8);
    expect(publisherWeight('lmstudio-community')).toBe(0.85);
    expect(publisherWeight('mlx-community')).toBe(0);
    expect(publisherWeight('someone-new')).toBe(1);
  });

  it('scales downloads logarithmically', () => {
    expect(downloadFactor(0)).toBe(0);
    expect(downloadFactor(100)).toBeCloseTo(Math.log(2));
  });

  it.each([
    ['180 days old', new Date(NOW - 180 * DAY).toISOString(), 0.5],
    ['360 days old', new Date(NOW - 360 * DAY).toISOString(), 0.25],
    ['missing', undefined, 1],
    ['unparsable', 'yesterday', 1],
    ['in the future', new Date(NOW + DAY).toISOString(), 1],
  ])('recency of a model %s', (_name, date, factor) => {
    expect(recencyFactor(date, NOW)).toBeCloseTo(factor);
  });

  it.each([
    ['https://huggingface.co/org/Repo-GGUF', 'org/Repo-GGUF'],
    ['  http://hub.example:8080/a/b  ', 'a/b'],
    ['org/repo', 'org/repo'],
    ['ftp://host/x', 'ftp://host/x'],
  ])('query %s', (query, normalised) => {
    expect(normaliseQuery(query)).toBe(normalised);
  });
});

describe('catalogue search', () => {
  const models = [
    model('QuorixChat/Corvid-4B-GGUF', { downloads: 5_000 }),
    model('ggml-org/Corvid-4B-GGUF', { downloads: 5_000 }),
    model('apple/Corvid-4B-GGUF', { downloads: 5_000 }),
    model('mlx-community/Corvid-4B-4bit', { downloads: 90_000, tags: ['mlx'] }),
    model('unsloth/Lumen-7B-GGUF', { downloads: 50_000, tags: ['gguf', 'reasoning'] }),
    model('someone/Lumen-7B-GGUF', {
      downloads: 50_000,
      created: new Date(NOW - 720 * DAY).toISOString(),
    }),
    model('reupload-farm/Corvid-4B-GGUF', { downloads: 900_000 }),
  ];
  const index = buildCatalogIndex(models);

  it('finds a repository from a pasted hub address alone', () => {
    const hits = searchCatalog({
      models,
      index,
      query: 'https://huggingface.co/unsloth/Lumen-7B-GGUF',
      now: NOW,
    });
    expect(hits.map((h) => h.model.model_name)).toEqual(['unsloth/Lumen-7B-GGUF']);
  });

  it('requires every term and matches prefixes and small typos', () => {
    expect(
      searchCatalog({ models, index, query: 'lum reason', now: NOW }).map(
        (h) => h.model.model_name,
      ),
    ).toEqual(['unsloth/Lumen-7B-GGUF']);
    expect(searchCatalog({ models, index, query: 'Corvud', now: NOW }).length).toBe(3);
  });

  it('never lists a publisher of weight 0, in search or in the default ranking', () => {
    for (const query of ['corvid', '']) {
      const names = searchCatalog({ models, index, query, now: NOW }).map((h) => h.model.developer);
      expect(names).not.toContain('mlx-community');
      expect(names).not.toContain('reupload-farm');
    }
  });

  it('multiplies the text score by the publisher weight', () => {
    const hits = searchCatalog({ models, index, query: 'corvid', now: NOW });
    expect(hits.map((h) => h.model.developer)).toEqual(['QuorixChat', 'ggml-org', 'apple']);
    // QuorixChat and apple have the same text score (names of the same length).
    expect(hits[0]!.score / hits[2]!.score).toBeCloseTo(2);
  });

  it('gives the default ranking by weight, downloads and recency for an empty query', () => {
    const hits = searchCatalog({ models, index, query: '   ', now: NOW });
    expect(hits.map((h) => h.model.model_name)).toEqual([
      'unsloth/Lumen-7B-GGUF',
      'QuorixChat/Corvid-4B-GGUF',
      'ggml-org/Corvid-4B-GGUF',
      'apple/Corvid-4B-GGUF',
      'someone/Lumen-7B-GGUF',
    ]);
    const [first] = hits;
    expect(first!.score).toBeCloseTo(1.3 * Math.log(1 + 500) * 0.5 ** (10 / 180));
  });

  it('keeps at most the limit', () => {
    expect(searchCatalog({ models, index, query: '', limit: 2, now: NOW })).toHaveLength(2);
  });

  it('falls back to a substring scan when the index throws', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const broken: CatalogIndex = {
      search: () => {
        throw new Error('bad index');
      },
      toJSON: () => ({}),
    };
    const hits = searchCatalog({ models, index: broken, query: 'lumen', now: NOW });
    expect(hits.map((h) => h.model.model_name)).toEqual([
      'unsloth/Lumen-7B-GGUF',
      'someone/Lumen-7B-GGUF',
    ]);
    expect(warn).toHaveBeenCalledWith(
      '[model-search] MiniSearch.search threw, falling back to substring scan:',
      expect.any(Error),
    );
  });
});

describe('models this installation runs', () => {
  it('leaves out models without a GGUF file before the limit applies', async () => {
    const { catalogModelRunsHere } = await import('../local-models/engine-availability');
    const models = [
      // The most downloaded, but MLX weights only.
      model('mlx-pub/Big-4bit', {
        downloads: 900_000,
        mlx: true,
        quants: [],
        safetensors: [['model.safetensors', '4 GB', 'a'.repeat(64)]],
      }),
      model('plain/Weights', {
        downloads: 500_000,
        quants: [],
        safetensors: [['model.safetensors', '8 GB', 'b'.repeat(64)]],
      }),
      model('both/Dual-GGUF', { downloads: 2_000, mlx: true }),
      model('gguf/Small-GGUF', { downloads: 1_000 }),
    ];
    const hits = (limit: number, query = '') =>
      searchCatalog({
        models,
        index: null,
        query,
        limit,
        now: NOW,
        keep: catalogModelRunsHere,
      }).map((r) => r.model.model_name);
    expect(hits(10)).toEqual(['both/Dual-GGUF', 'gguf/Small-GGUF']);
    expect(hits(1)).toEqual(['both/Dual-GGUF']);
    expect(hits(10, 'weights')).toEqual([]);
    // Without the filter every model is found, as before.
    expect(searchCatalog({ models, index: null, query: '', now: NOW })).toHaveLength(4);
  });
});
