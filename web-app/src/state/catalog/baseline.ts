import { catalogModel } from './model-record';
import type { CatalogDocument } from './types';

const HEX = '0123456789abcdef';
const rev = (seed: number) =>
  Array.from({ length: 40 }, (_, i) => HEX[(seed * 7 + i * 13) % 16]).join('');

/** The catalogue the hub shows when neither the cache, the seed nor the remote copy is there. */
export const BASELINE_CATALOG: CatalogDocument = (() => {
  const models = [
    catalogModel({
      name: 'QuorixChat/Corvid-4B-Instruct-GGUF',
      revision: rev(1),
      downloads: 182_000,
      likes: 1_240,
      tags: ['gguf', 'text-generation', 'conversational', 'en'],
      quants: [
        ['Corvid-4B-Instruct-Q4_K_M.gguf', '2.5 GB'],
        ['Corvid-4B-Instruct-Q8_0.gguf', '4.3 GB'],
      ],
      library: 'gguf',
      created: '2025-09-02T10:00:00.000Z',
      modified: '2025-11-12T08:30:00.000Z',
    }),
    catalogModel({
      name: 'QuorixChat/Corvid-1B-Instruct-GGUF',
      revision: rev(2),
      downloads: 96_500,
      likes: 610,
      tags: ['gguf', 'text-generation', 'conversational'],
      quants: [['Corvid-1B-Instruct-Q4_K_M.gguf', '812.4 MB']],
      library: 'gguf',
      created: '2025-09-02T10:00:00.000Z',
      modified: '2025-10-01T12:00:00.000Z',
    }),
    catalogModel({
      name: 'ggml-org/Lumen-7B-GGUF',
      revision: rev(3),
      downloads: 74_000,
      likes: 380,
      tags: ['gguf', 'text-generation'],
      quants: [['lumen-7b-q4_k_m.gguf', '4.4 GB']],
      created: '2025-06-20T09:00:00.000Z',
      modified: '2025-07-01T09:00:00.000Z',
    }),
    catalogModel({
      name: 'unsloth/Brisa-3B-GGUF',
      revision: rev(4),
      downloads: 51_200,
      likes: 290,
      tags: ['gguf', 'text-generation', 'unsloth'],
      quants: [['Brisa-3B-Q4_K_M.gguf', '1.9 GB']],
      library: 'transformers',
      created: '2025-08-11T15:20:00.000Z',
      modified: '2025-08-30T15:20:00.000Z',
    }),
    catalogModel({
      name: 'ggml-org/Tessel-Vision-2B-GGUF',
      revision: rev(5),
      downloads: 33_900,
      likes: 201,
      tags: ['gguf', 'image-text-to-text', 'vision'],
      quants: [['Tessel-Vision-2B-Q4_K_M.gguf', '1.3 GB']],
      mmproj: [['mmproj-Tessel-Vision-2B-f16.gguf', '851.6 MB']],
      created: '2025-10-05T11:00:00.000Z',
      modified: '2025-10-20T11:00:00.000Z',
    }),
    catalogModel({
      name: 'QuorixChat/Nimbus-Embed-Small-GGUF',
      revision: rev(6),
      downloads: 21_000,
      likes: 95,
      tags: ['gguf', 'sentence-similarity', 'embeddings'],
      quants: [['nimbus-embed-small-f16.gguf', '67.2 MB']],
      library: 'gguf',
      created: '2025-05-14T07:45:00.000Z',
      modified: '2025-05-14T07:45:00.000Z',
    }),
    catalogModel({
      name: 'unsloth/Lumen-14B-GGUF',
      revision: rev(7),
      downloads: 18_400,
      likes: 120,
      tags: ['gguf', 'text-generation', 'reasoning'],
      quants: [['Lumen-14B-Q4_K_M.gguf', '8.9 GB']],
      created: '2025-07-22T13:00:00.000Z',
      modified: '2025-09-01T13:00:00.000Z',
    }),
  ];
  return {
    $schema: '../config/schema.catalog.json',
    manifest_version: 1,
    schema_version: 1,
    updated_at: '1970-01-01T00:00:00Z',
    orgs: [...new Set(models.map((m) => m.developer))],
    stats: {
      total_models: models.length,
      by_org: models.reduce<Record<string, number>>((acc, m) => {
        acc[m.developer] = (acc[m.developer] ?? 0) + 1;
        return acc;
      }, {}),
      by_org_skipped: {},
      mlx_models: 0,
      gguf_models: models.length,
      elapsed_seconds: 0,
      quant_id_collisions: { detected: 0, renamed: 0 },
    },
    models,
  };
})();
