/**
 * The page's one wrapper around its full-text index library, with the catalogue's options. The
 * seed index is built with these same options, so a shipped index always matches the reader.
 */
import MiniSearch, { type Options, type SearchResult } from 'minisearch';
import { STORED_FIELDS, type CatalogModel, type StoredModel } from './types';

export const INDEXED_FIELDS = ['model_name', 'developer', 'tags_normalized', 'description'];

const SEPARATORS = /[\s\-_./:,;()[\]<>+]+/;

/** Lower-cased terms split on white space and - _ . / : , ; ( ) [ ] < > +, two characters or more. */
export function tokenize(text: string): string[] {
  return text
    .toLowerCase()
    .split(SEPARATORS)
    .filter((term) => term.length >= 2);
}

export const CATALOG_INDEX_OPTIONS: Options<CatalogModel> = {
  idField: 'model_name',
  fields: INDEXED_FIELDS,
  storeFields: [...STORED_FIELDS],
  tokenize,
  processTerm: (term) => {
    const lower = term.toLowerCase();
    return lower.length >= 2 ? lower : null;
  },
  extractField: (document, field) => {
    const value = (document as unknown as Record<string, unknown>)[field];
    if (field === 'tags_normalized') return Array.isArray(value) ? value.join(' ') : '';
    return value === undefined || value === null ? '' : String(value);
  },
  searchOptions: {
    prefix: true,
    fuzzy: (term) => (term.length >= 4 ? 0.2 : false),
    combineWith: 'AND',
    boost: { model_name: 5, developer: 3, tags_normalized: 2, description: 1 },
  },
};

export interface CatalogIndex {
  search(query: string): (SearchResult & Partial<StoredModel>)[];
  toJSON(): unknown;
}

function wrap(index: MiniSearch<CatalogModel>): CatalogIndex {
  return {
    search: (query) => index.search(query) as (SearchResult & Partial<StoredModel>)[],
    toJSON: () => index.toJSON(),
  };
}

export function buildCatalogIndex(models: CatalogModel[]): CatalogIndex {
  const index = new MiniSearch<CatalogModel>(CATALOG_INDEX_OPTIONS);
  index.addAll(models);
  return wrap(index);
}

/**
 * Loads a serialised index; throws when it is not one. The models of `models` that the index
 * lacks are added to it, so that models joined to the catalogue after its index was built are
 * found too.
 */
export function loadCatalogIndex(serialised: unknown, models: CatalogModel[] = []): CatalogIndex {
  const text = typeof serialised === 'string' ? serialised : JSON.stringify(serialised);
  const index = MiniSearch.loadJSON<CatalogModel>(text, CATALOG_INDEX_OPTIONS);
  index.addAll(models.filter((m) => !index.has(m.model_name)));
  return wrap(index);
}
