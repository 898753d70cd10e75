import type { CatalogDocument, CatalogModel } from './types';

/**
 * The catalogue with the published models it lacks (by name) added after its own; the same
 * document when it lacks none, so that its search index is kept.
 */
export function withPublishedModels(
  catalog: CatalogDocument,
  published: CatalogModel[],
): CatalogDocument {
  const known = new Set(catalog.models.map((m) => m.model_name));
  const added = published.filter((m) => !known.has(m.model_name));
  return added.length === 0 ? catalog : { ...catalog, models: [...catalog.models, ...added] };
}
