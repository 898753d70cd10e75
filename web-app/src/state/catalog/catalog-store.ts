import { invoke, isInsideShell } from '../../bridge/bridge';
import { catalogEntries, loadRemoteList } from '../remote/remote-services';
import { createStore } from '../stores/store';
import { shellFetch } from '../services/shell-http';
import { indexedDbCatalogCache } from './catalog-cache';
import { CatalogLoader, type CatalogSnapshot, type CatalogSource } from './catalog-loader';
import { buildCatalogIndex, loadCatalogIndex, type CatalogIndex } from './minisearch';
import { withPublishedModels } from './published-models';
import { searchCatalog, type RankedModel } from './search';
import type { CatalogDocument, CatalogModel, IndexDocument, StoredModel } from './types';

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

/** The models of the file host's catalogue list, and the catalogue snapshot last shown. */
let published: CatalogModel[] = [];
let shown: CatalogSnapshot | undefined;
let publishedLoad: Promise<void> | undefined;

function show(snapshot: CatalogSnapshot): void {
  shown = snapshot;
  useCatalog.setState({
    catalog: withPublishedModels(snapshot.catalog, published),
    indexDocument: snapshot.index,
    source: snapshot.source,
  });
}

/**
 * Fetches the catalogue list of the file host once per load of the page (again on a forced
 * refresh); its models join whichever catalogue is shown, and are not kept in the cache, which
 * holds the catalogue as published.
 */
function loadPublished(force: boolean): void {
  if (publishedLoad && !force) return;
  publishedLoad = loadRemoteList('models/catalog.json', catalogEntries).then((models) => {
    published = models;
    if (shown) show(shown);
  });
}

/** Loads (or, forced, reloads) the catalogue; started once when the page loads. */
export async function refreshCatalog(force = false): Promise<void> {
  loader ??= new CatalogLoader({
    cache: indexedDbCatalogCache(),
    pageFetch: (url, init) => fetch(url, init),
    shellFetch: isInsideShell() ? (url, init) => shellFetch(invoke, url, init) : undefined,
    remoteBase: remoteBase(),
  });
  loadPublished(force);
  useCatalog.setState({ status: 'loading' });
  // Loading ends once the published models have joined too, so that one of them is not taken
  // for a name the catalogue lacks.
  const [result] = await Promise.all([loader.refresh(show, force), publishedLoad]);
  useCatalog.setState({ status: result.status, error: result.error ?? null });
}

function catalogIndex(catalog: CatalogDocument, document: IndexDocument | null): CatalogIndex {
  if (index?.for === catalog) return index.index;
  let built: CatalogIndex;
  try {
    if (!document) throw new Error('no index snapshot');
    built = loadCatalogIndex(document.minisearch, catalog.models);
  } catch (error) {
    console.warn('[model-search] Failed to load pre-built index snapshot, will rebuild:', error);
    built = buildCatalogIndex(catalog.models);
  }
  index = { for: catalog, index: built };
  return built;
}

export function searchModels(
  query: string,
  limit?: number,
  keep?: (model: StoredModel) => boolean,
): RankedModel[] {
  const { catalog, indexDocument } = useCatalog.getState();
  if (!catalog) return [];
  return searchCatalog({
    models: catalog.models,
    index: catalogIndex(catalog, indexDocument),
    query,
    limit,
    keep,
  });
}
