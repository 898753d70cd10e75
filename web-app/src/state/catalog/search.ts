import type { CatalogIndex } from './minisearch';
import { tokenize } from './minisearch';
import type { StoredModel } from './types';

/** How much each publisher's models count in the ranking; unknown accounts weigh 1. */
export const PUBLISHER_WEIGHTS: Readonly<Record<string, number>> = {
  QuorixChat: 2,
  'ggml-org': 1.4,
  unsloth: 1.3,
  apple: 1,
  velmohq: 0.5,
  QuantFactory: 0.8,
  'lmstudio-community': 0.85,
  'mlx-community': 0,
  nordquant: 1.3,
  'tessel-labs': 1.2,
  'brisa-ai': 1.1,
  'kettle-quants': 0.9,
  oldfield: 0.7,
  mirrorbin: 0.3,
  'reupload-farm': 0,
};

export const DEFAULT_RESULT_LIMIT = 200;
const DAY_MS = 86_400_000;

export function publisherWeight(developer: string): number {
  return PUBLISHER_WEIGHTS[developer] ?? 1;
}

export function downloadFactor(downloads: number): number {
  return Math.log(1 + Math.max(0, downloads || 0) / 100);
}

/** Halves every 180 days of age; 1 for a missing, unparsable or future date. */
export function recencyFactor(createdAt: string | undefined, now: number): number {
  if (!createdAt) return 1;
  const time = Date.parse(createdAt);
  if (Number.isNaN(time) || time > now) return 1;
  return 0.5 ** ((now - time) / DAY_MS / 180);
}

/** A pasted hub address searches for the repository alone. */
export function normaliseQuery(query: string): string {
  return query.trim().replace(/^https?:\/\/[^/\s]+\//i, '');
}

export interface RankedModel {
  model: StoredModel;
  score: number;
}

function rank(model: StoredModel, base: number, now: number): number {
  return (
    base *
    publisherWeight(model.developer) *
    downloadFactor(model.downloads) *
    recencyFactor(model.created_at, now)
  );
}

export interface SearchInput {
  models: (StoredModel & { tags_normalized?: string[] })[];
  index: CatalogIndex | null;
  query: string;
  limit?: number;
  now?: number;
  /** Only models this keeps are answered (before the limit applies). */
  keep?: (model: StoredModel) => boolean;
}

function substringScan(input: SearchInput, query: string, now: number): RankedModel[] {
  const terms = tokenize(query);
  return input.models
    .filter((m) => {
      const haystack = [m.model_name, m.developer, ...(m.tags_normalized ?? [])]
        .join(' ')
        .toLowerCase();
      return terms.every((term) => haystack.includes(term));
    })
    .map((model) => ({ model, score: rank(model, 1, now) }));
}

/** Searches the catalogue and ranks the hits; an empty query gives the default ranking. */
export function searchCatalog(input: SearchInput): RankedModel[] {
  const now = input.now ?? Date.now();
  const limit = input.limit ?? DEFAULT_RESULT_LIMIT;
  const query = normaliseQuery(input.query);
  let ranked: RankedModel[];
  if (!query) {
    ranked = input.models.map((model) => ({ model, score: rank(model, 1, now) }));
  } else if (input.index) {
    try {
      const byName = new Map(input.models.map((m) => [m.model_name, m]));
      ranked = input.index.search(query).map((hit) => {
        const model = byName.get(String(hit.id)) ?? (hit as unknown as StoredModel);
        return { model, score: rank(model, hit.score, now) };
      });
    } catch (error) {
      console.warn(
        '[model-search] MiniSearch.search threw, falling back to substring scan:',
        error,
      );
      ranked = substringScan(input, query, now);
    }
  } else {
    ranked = substringScan(input, query, now);
  }
  return ranked
    .filter((r) => publisherWeight(r.model.developer) !== 0 && (input.keep?.(r.model) ?? true))
    .sort((a, b) => b.score - a.score)
    .slice(0, limit);
}
