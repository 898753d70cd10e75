import { invoke, isInsideShell } from '../../bridge/bridge';
import { createStore } from '../stores/store';
import { shellFetch } from '../services/shell-http';
import { indexedDbCatalogCache } from './catalog-cache';
import { CatalogLoader, type CatalogSource } from './catalog-loader';
import { buildCatalogIndex, loadCatalogIndex, type CatalogIndex } from './minisearch';
import { searchCatalog, type RankedModel } from './search';
import type { CatalogDocument, IndexDocument } from './types';

export interface CatalogState {
  status: 'idle' | 'loading' | 'success' | 'error';
  source: CatalogSource | null;
  catalog: CatalogDocument | null;
  indexDocument: IndexDocument | null;
  error: string | null;
}

export const useCatalog = createStore<CatalogState>(() => ({
  status: 'idle',
  source: null,
  catalog: null,
  indexDocument: null,
  error: null,
}));

let loader: CatalogLoader | undefined;
let index: { for: CatalogDocument; index: CatalogIndex } | undefined;

function remoteBase(): string {
  return (import.meta.env.VITE_QC_CATALOG_BASE_URL as string | undefined) ?? '';
}

/** Loads (or, forced, reloads) the catalogue; started once when the page loads. */
export async function refreshCatalog(force = false): Promise<void> {
  loader ??= new CatalogLoader({
    cache: indexedDbCatalogCache(),
    pageFetch: (url, init) => fetch(url, init),
    shellFetch: isInsideShell() ? (url, init) => shellFetch(invoke, url, init) : undefined,
    remoteBase: remoteBase(),
  });
  useCatalog.setState({ status: 'loading' });
  const result = await loader.refresh(
    (snapshot) =>
      useCatalog.setState({
        catalog: snapshot.catalog,
        indexDocument: snapshot.index,
        source: snapshot.source,
      }),
    force,
  );
  useCatalog.setState({ status: result.status, error: result.error ?? null });
}

function catalogIndex(catalog: CatalogDocument, document: IndexDocument | null): CatalogIndex {
  if (index?.for === catalog) return index.index;
  let built: CatalogIndex;
  try {
    if (!document) throw new Error('no index snapshot');
    built = loadCatalogIndex(document.minisearch);
  } catch (error) {
    console.warn('[model-search] Failed to load pre-built index snapshot, will rebuild:', error);
    built = buildCatalogIndex(catalog.models);
  }
  index = { for: catalog, index: built };
  return built;
}

export function searchModels(query: string, limit?: number): RankedModel[] {
  const { catalog, indexDocument } = useCatalog.getState();
  if (!catalog) return [];
  return searchCatalog({
    models: catalog.models,
    index: catalogIndex(catalog, indexDocument),
    query,
    limit,
  });
}
