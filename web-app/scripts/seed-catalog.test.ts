import { gunzipSync } from 'node:zlib';
import { describe, expect, it } from 'vitest';
import { MIN_SEED_CATALOG_BYTES, MIN_SEED_INDEX_BYTES } from '../src/state/catalog/catalog-loader';
import { loadCatalogIndex } from '../src/state/catalog/minisearch';
import { searchCatalog } from '../src/state/catalog/search';
import type { CatalogDocument, IndexDocument } from '../src/state/catalog/types';
import { seedFiles } from './seed-catalog';

const MODEL_FIELDS = [
  'model_name',
  'revision',
  'developer',
  'downloads',
  'likes',
  'description',
  'num_quants',
  'quants',
  'num_mmproj',
  'mmproj_models',
  'num_safetensors',
  'safetensors_files',
  'is_mlx',
  'tags_normalized',
  'readme',
  'library_name',
  'created_at',
  'last_modified',
];

describe('seed catalogue', () => {
  const files = seedFiles();
  const catalog = JSON.parse(gunzipSync(files.catalog).toString()) as CatalogDocument;
  const index = JSON.parse(gunzipSync(files.index).toString()) as IndexDocument;

  it('is built byte for byte the same every time', () => {
    const again = seedFiles();
    expect(again.catalog.equals(files.catalog)).toBe(true);
    expect(again.index.equals(files.index)).toBe(true);
  });

  it('passes the reader thresholds', () => {
    expect(files.catalog.length).toBeGreaterThanOrEqual(MIN_SEED_CATALOG_BYTES);
    expect(files.index.length).toBeGreaterThanOrEqual(MIN_SEED_INDEX_BYTES);
  });

  it('holds a few dozen consistent model records with fields in order', () => {
    expect(catalog.schema_version).toBe(1);
    expect(catalog.models.length).toBeGreaterThanOrEqual(24);
    expect(catalog.stats.total_models).toBe(catalog.models.length);
    const names = new Set<string>();
    for (const m of catalog.models) {
      expect(Object.keys(m)).toEqual(MODEL_FIELDS.filter((f) => f in m));
      expect(m.model_name.split('/')[0]).toBe(m.developer);
      expect(m.revision).toMatch(/^[0-9a-f]{40}$/);
      expect(m.num_quants).toBe(m.quants.length);
      expect(m.num_mmproj).toBe(m.mmproj_models.length);
      expect(m.num_safetensors).toBe(m.safetensors_files.length);
      for (const q of m.quants) {
        expect(q.path).toContain(`/${m.model_name}/resolve/${m.revision}/`);
        expect(q.file_size).toMatch(/^\d+\.\d (GB|MB)$/);
      }
      for (const s of m.safetensors_files) expect(s.sha256).toMatch(/^[0-9a-f]{64}$/);
      names.add(m.model_name);
    }
    expect(names.size).toBe(catalog.models.length);
  });

  it('ships a version-2 MiniSearch index over the four fields that the page can load', () => {
    const serial = index.minisearch as {
      serializationVersion: number;
      documentCount: number;
      fieldIds: Record<string, number>;
      documentIds: Record<string, string>;
      dirtCount: number;
    };
    expect(index.index_version).toBe(1);
    expect(index.catalog_updated_at).toBe(catalog.updated_at);
    expect(index.catalog_total_models).toBe(catalog.models.length);
    expect(serial.serializationVersion).toBe(2);
    expect(serial.documentCount).toBe(catalog.models.length);
    expect(serial.fieldIds).toEqual({
      model_name: 0,
      developer: 1,
      tags_normalized: 2,
      description: 3,
    });
    expect(serial.dirtCount).toBe(0);
    expect(Object.values(serial.documentIds).sort()).toEqual(
      catalog.models.map((m) => m.model_name).sort(),
    );
    const loaded = loadCatalogIndex(index.minisearch);
    const hits = searchCatalog({ models: catalog.models, index: loaded, query: 'fjord' });
    expect(hits.map((h) => h.model.developer)).toEqual(['nordquant', 'nordquant']);
  });
});
