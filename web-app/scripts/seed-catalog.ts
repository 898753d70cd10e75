/**
 * Builds the seed catalogue shipped with the page: a small invented catalogue of our own and its
 * pre-built search index, both as gzip files.
 */
import { createHash } from 'node:crypto';
import { gzipSync } from 'node:zlib';
import { buildCatalogIndex } from '../src/state/catalog/minisearch';
import { catalogModel, type ModelSpec } from '../src/state/catalog/model-record';
import type { CatalogDocument, IndexDocument } from '../src/state/catalog/types';

/** Fixed so that the build gives the same bytes every time. */
export const SEED_UPDATED_AT = '2026-01-15T00:00:00Z';

interface Family {
  publisher: string;
  family: string;
  sizes: number[];
  tags: string[];
  kind: 'gguf' | 'mlx' | 'safetensors' | 'vision';
  library?: string;
}

const FAMILIES: Family[] = [
  {
    publisher: 'QuorixChat',
    family: 'Corvid',
    sizes: [1, 4, 9],
    tags: ['text-generation', 'conversational', 'en', 'de', 'fr'],
    kind: 'gguf',
    library: 'gguf',
  },
  {
    publisher: 'QuorixChat',
    family: 'Nimbus-Embed',
    sizes: [0.1, 0.3],
    tags: ['sentence-similarity', 'embeddings', 'feature-extraction'],
    kind: 'gguf',
    library: 'gguf',
  },
  {
    publisher: 'ggml-org',
    family: 'Lumen',
    sizes: [3, 7, 14],
    tags: ['text-generation', 'reasoning'],
    kind: 'gguf',
  },
  {
    publisher: 'ggml-org',
    family: 'Tessel-Vision',
    sizes: [2, 8],
    tags: ['image-text-to-text', 'vision', 'multimodal'],
    kind: 'vision',
  },
  {
    publisher: 'unsloth',
    family: 'Brisa',
    sizes: [3, 12],
    tags: ['text-generation', 'unsloth', 'conversational'],
    kind: 'gguf',
    library: 'transformers',
  },
  {
    publisher: 'unsloth',
    family: 'Lumen-Coder',
    sizes: [7],
    tags: ['text-generation', 'code', 'unsloth'],
    kind: 'gguf',
  },
  {
    publisher: 'apple',
    family: 'Orchard',
    sizes: [1, 3],
    tags: ['text-generation', 'on-device'],
    kind: 'safetensors',
    library: 'transformers',
  },
  {
    publisher: 'velmohq',
    family: 'Velmo-Nano',
    sizes: [0.5, 1.5],
    tags: ['text-generation', 'tiny'],
    kind: 'gguf',
    library: 'gguf',
  },
  {
    publisher: 'QuantFactory',
    family: 'Heron',
    sizes: [8, 70],
    tags: ['text-generation', 'quantized'],
    kind: 'gguf',
  },
  {
    publisher: 'lmstudio-community',
    family: 'Sable',
    sizes: [4, 24],
    tags: ['text-generation', 'conversational'],
    kind: 'gguf',
  },
  {
    publisher: 'mlx-community',
    family: 'Corvid',
    sizes: [4],
    tags: ['text-generation', 'mlx'],
    kind: 'mlx',
    library: 'mlx',
  },
  {
    publisher: 'nordquant',
    family: 'Fjord',
    sizes: [7, 32],
    tags: ['text-generation', 'multilingual'],
    kind: 'gguf',
  },
  {
    publisher: 'tessel-labs',
    family: 'Tessel-Chat',
    sizes: [2],
    tags: ['text-generation', 'conversational', 'vision'],
    kind: 'vision',
  },
  {
    publisher: 'brisa-ai',
    family: 'Brisa-Instruct',
    sizes: [1, 7],
    tags: ['text-generation', 'instruct'],
    kind: 'gguf',
    library: 'vllm',
  },
  {
    publisher: 'kettle-quants',
    family: 'Kettle',
    sizes: [13],
    tags: ['text-generation', 'roleplay'],
    kind: 'gguf',
  },
  {
    publisher: 'oldfield',
    family: 'Furrow',
    sizes: [6],
    tags: ['text-generation', 'legacy'],
    kind: 'gguf',
  },
  {
    publisher: 'mirrorbin',
    family: 'Lumen-Mirror',
    sizes: [7],
    tags: ['text-generation'],
    kind: 'gguf',
  },
  {
    publisher: 'reupload-farm',
    family: 'Corvid-Reupload',
    sizes: [4],
    tags: ['text-generation'],
    kind: 'gguf',
  },
];

function hex(text: string, length: number): string {
  return createHash('sha256').update(text).digest('hex').slice(0, length);
}

function size(gb: number): string {
  return gb >= 1 ? `${gb.toFixed(1)} GB` : `${(gb * 1024).toFixed(1)} MB`;
}

function dateAt(seed: number, offsetDays: number): string {
  return new Date(Date.UTC(2024, 6, 1) + ((seed % 500) + offsetDays) * 86_400_000).toISOString();
}

function specs(): ModelSpec[] {
  const out: ModelSpec[] = [];
  FAMILIES.forEach((f, fi) => {
    f.sizes.forEach((b, si) => {
      const label = `${f.family}-${b < 1 ? `${Math.round(b * 1000)}M` : `${b}B`}`;
      const seed = Number.parseInt(hex(`${f.publisher}/${label}`, 6), 16);
      const name = `${f.publisher}/${label}${f.kind === 'mlx' ? '-4bit' : f.kind === 'safetensors' ? '' : '-GGUF'}`;
      const q4 = b * 0.62;
      const spec: ModelSpec = {
        name,
        revision: hex(name, 40),
        downloads: 400 + (seed % 250_000),
        likes: seed % 2_000,
        tags: [
          f.kind === 'mlx' ? 'mlx' : f.kind === 'safetensors' ? 'safetensors' : 'gguf',
          ...f.tags,
          `base_model:${f.publisher}/${label}`,
        ],
        created: dateAt(seed, fi * 7 + si),
        modified: dateAt(seed, fi * 7 + si + 30),
      };
      if (f.library) spec.library = f.library;
      if (f.kind === 'gguf' || f.kind === 'vision') {
        spec.quants = [
          [`${label}-Q4_K_M.gguf`, size(q4)],
          [`${label}-Q8_0.gguf`, size(b * 1.07)],
        ];
      }
      if (f.kind === 'vision') spec.mmproj = [[`mmproj-${label}-f16.gguf`, size(0.4 + b * 0.05)]];
      if (f.kind === 'mlx' || f.kind === 'safetensors') {
        spec.safetensors = [
          [`model.safetensors`, size(f.kind === 'mlx' ? q4 : b * 2), hex(`${name}:w`, 64)],
        ];
        spec.mlx = f.kind === 'mlx';
      }
      out.push(spec);
    });
  });
  return out;
}

export function seedCatalog(): CatalogDocument {
  const models = specs().map(catalogModel);
  const byOrg: Record<string, number> = {};
  for (const m of models) byOrg[m.developer] = (byOrg[m.developer] ?? 0) + 1;
  return {
    $schema: '../config/schema.catalog.json',
    manifest_version: 1,
    schema_version: 1,
    updated_at: SEED_UPDATED_AT,
    orgs: [...new Set(FAMILIES.map((f) => f.publisher))],
    stats: {
      total_models: models.length,
      by_org: byOrg,
      by_org_skipped: Object.fromEntries(Object.keys(byOrg).map((k) => [k, 0])),
      mlx_models: models.filter((m) => m.is_mlx).length,
      gguf_models: models.filter((m) => m.num_quants > 0).length,
      elapsed_seconds: 0,
      quant_id_collisions: { detected: 0, renamed: 0 },
    },
    models,
  };
}

export function seedIndex(catalog: CatalogDocument): IndexDocument {
  return {
    index_version: 1,
    catalog_updated_at: catalog.updated_at,
    catalog_total_models: catalog.models.length,
    minisearch: buildCatalogIndex(catalog.models).toJSON(),
  };
}

/** The two files as the build ships them. */
export function seedFiles(): { catalog: Buffer; index: Buffer } {
  const catalog = seedCatalog();
  return {
    catalog: gzipSync(JSON.stringify(catalog), { level: 9 }),
    index: gzipSync(JSON.stringify(seedIndex(catalog)), { level: 9 }),
  };
}
