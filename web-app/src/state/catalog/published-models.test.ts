import { describe, expect, it } from 'vitest';
import { BASELINE_CATALOG } from './baseline';
import { buildCatalogIndex, loadCatalogIndex } from './minisearch';
import { catalogModel } from './model-record';
import { withPublishedModels } from './published-models';
import { searchCatalog } from './search';

const published = (name: string, downloads = 5) =>
  catalogModel({
    name,
    revision: 'b'.repeat(40),
    downloads,
    likes: 0,
    tags: ['gguf'],
    quants: [['Zephyrine-Q4_K_M.gguf', '1.0 GB']],
    created: '2026-01-01T00:00:00.000Z',
    modified: '2026-01-01T00:00:00.000Z',
  });

describe('the published models joining the catalogue', () => {
  it('adds the models the catalogue lacks after its own, and keeps its own records', () => {
    const own = BASELINE_CATALOG.models[0]!;
    const merged = withPublishedModels(BASELINE_CATALOG, [
      { ...own, downloads: 1 },
      published('acme/Zephyrine-GGUF'),
    ]);
    expect(merged.models.map((m) => m.model_name)).toEqual([
      ...BASELINE_CATALOG.models.map((m) => m.model_name),
      'acme/Zephyrine-GGUF',
    ]);
    expect(merged.models[0]).toBe(own);
    // The document as published is left as it is.
    expect(BASELINE_CATALOG.models).not.toContain(merged.models.at(-1));
  });

  it('answers the same document when nothing is added, so that its index is kept', () => {
    expect(withPublishedModels(BASELINE_CATALOG, [])).toBe(BASELINE_CATALOG);
    expect(withPublishedModels(BASELINE_CATALOG, [BASELINE_CATALOG.models[1]!])).toBe(
      BASELINE_CATALOG,
    );
  });

  it('is found by a search over the index shipped without it', () => {
    const merged = withPublishedModels(BASELINE_CATALOG, [published('acme/Zephyrine-GGUF')]);
    // The shipped snapshot, built before the model was published.
    const snapshot = JSON.parse(JSON.stringify(buildCatalogIndex(BASELINE_CATALOG.models)));
    const index = loadCatalogIndex(snapshot, merged.models);
    const hits = searchCatalog({ models: merged.models, index, query: 'zephyrine' });
    expect(hits.map((h) => h.model.model_name)).toEqual(['acme/Zephyrine-GGUF']);
    // The catalogue's own models are still found once each.
    const own = BASELINE_CATALOG.models[0]!.model_name;
    const ownHits = searchCatalog({ models: merged.models, index, query: own });
    expect(ownHits.filter((h) => h.model.model_name === own)).toHaveLength(1);
  });
});
