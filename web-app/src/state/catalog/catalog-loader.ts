import { BASELINE_CATALOG } from './baseline';
import { CATALOG_KEY, INDEX_KEY, type CachedRecord, type CatalogCache } from './catalog-cache';
import {
  SUPPORTED_INDEX_VERSION,
  SUPPORTED_SCHEMA_VERSION,
  type CatalogDocument,
  type IndexDocument,
} from './types';

export const CACHE_FRESH_MS = 3_600_000;
export const CATALOG_TIMEOUT_MS = 60_000;
export const INDEX_TIMEOUT_MS = 30_000;
export const MIN_SEED_CATALOG_BYTES = 1_024;
export const MIN_SEED_INDEX_BYTES = 256;
export const SEED_CATALOG_PATH = '/seed-catalog.json.gz';
export const SEED_INDEX_PATH = '/seed-catalog.idx.json.gz';

export type CatalogSource = 'baseline' | 'bundled' | 'cache' | 'remote';

export type FetchLike = (url: string, init?: RequestInit) => Promise<Response>;

export interface CatalogLoaderDeps {
  cache: CatalogCache;
  /** The page's own fetch. */
  pageFetch: FetchLike;
  /** The shell's HTTP client, tried once when the page's fetch throws. */
  shellFetch?: FetchLike;
  /** Base URL of the published catalogue; empty when none is configured. */
  remoteBase: string;
  now?: () => number;
  hasDecompression?: boolean;
}

export interface CatalogSnapshot {
  catalog: CatalogDocument;
  index: IndexDocument | null;
  source: CatalogSource;
}

export type CatalogUpdate = (snapshot: CatalogSnapshot) => void;

export interface RefreshResult {
  snapshot: CatalogSnapshot;
  status: 'success' | 'error';
  error?: string;
}

function isGzip(bytes: Uint8Array): boolean {
  return bytes.length >= 2 && bytes[0] === 0x1f && bytes[1] === 0x8b;
}

/** The text of a response that may hold a gzip stream (or, after a transparent decode, none). */
export async function gunzipText(bytes: Uint8Array): Promise<string> {
  if (!isGzip(bytes)) return new TextDecoder().decode(bytes);
  const stream = new Response(bytes as BodyInit).body!.pipeThrough(new DecompressionStream('gzip'));
  return new Response(stream).text();
}

export function checkCatalog(value: unknown, url: string): CatalogDocument {
  const doc = value as Partial<CatalogDocument> | null;
  if (
    typeof doc !== 'object' ||
    doc === null ||
    typeof doc.schema_version !== 'number' ||
    typeof doc.updated_at !== 'string' ||
    !Array.isArray(doc.models)
  ) {
    throw new Error(`Catalog payload at ${url} is not a valid catalog`);
  }
  if (doc.schema_version > SUPPORTED_SCHEMA_VERSION) {
    throw new Error(
      `Catalog schema_version ${doc.schema_version} is newer than supported (${SUPPORTED_SCHEMA_VERSION}). Update Quorix Chat to read it.`,
    );
  }
  return doc as CatalogDocument;
}

export function checkIndex(value: unknown, url: string): IndexDocument {
  const doc = value as Partial<IndexDocument> | null;
  if (
    typeof doc !== 'object' ||
    doc === null ||
    typeof doc.index_version !== 'number' ||
    !('minisearch' in doc)
  ) {
    throw new Error(`Catalog payload at ${url} is not a valid index`);
  }
  if (doc.index_version > SUPPORTED_INDEX_VERSION) {
    throw new Error(
      `Index version ${doc.index_version} is newer than supported (${SUPPORTED_INDEX_VERSION}). Falling back to on-the-fly indexing.`,
    );
  }
  return doc as IndexDocument;
}

/** Adds t=<ms> to a URL's query. */
export function withForceParam(url: string, now: number): string {
  return `${url}${url.includes('?') ? '&' : '?'}t=${now}`;
}

/** The URL with ".gz" added to its path; the query stays behind it. */
export function gzipVariant(url: string): string {
  const q = url.indexOf('?');
  return q < 0 ? `${url}.gz` : `${url.slice(0, q)}.gz${url.slice(q)}`;
}

class FetchThrew extends Error {}

async function fetchJson(fetcher: FetchLike, url: string): Promise<unknown> {
  const guarded: FetchLike = (u, init) =>
    fetcher(u, init).catch((error: unknown) => {
      throw new FetchThrew(error instanceof Error ? error.message : String(error));
    });
  const gz = gzipVariant(url);
  try {
    const response = await guarded(gz, { headers: { Accept: 'application/octet-stream' } });
    if (!response.ok) {
      throw new Error(
        `Catalog gzip fetch failed: ${response.status} ${response.statusText} (${gz})`,
      );
    }
    return JSON.parse(await gunzipText(new Uint8Array(await response.arrayBuffer())));
  } catch {
    const response = await guarded(url, { headers: { Accept: 'application/json' } });
    if (!response.ok) {
      throw new Error(`Catalog fetch failed: ${response.status} ${response.statusText} (${url})`);
    }
    return response.json();
  }
}

function withTimeout<T>(promise: Promise<T>, ms: number): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`Catalog fetch timed out after ${ms}ms`)), ms);
    promise.then(
      (v) => {
        clearTimeout(timer);
        resolve(v);
      },
      (e: unknown) => {
        clearTimeout(timer);
        reject(e);
      },
    );
  });
}

async function fetchRemote(deps: CatalogLoaderDeps, url: string, ms: number): Promise<unknown> {
  const attempt = async () => {
    try {
      return await fetchJson(deps.pageFetch, url);
    } catch (error) {
      if (error instanceof FetchThrew && deps.shellFetch) return fetchJson(deps.shellFetch, url);
      throw error;
    }
  };
  return withTimeout(attempt(), ms);
}

async function readSeedFile(deps: CatalogLoaderDeps, path: string, min: number): Promise<unknown> {
  const response = await deps.pageFetch(path, { headers: { Accept: 'application/octet-stream' } });
  if (!response.ok) throw new Error(`${path}: ${response.status} ${response.statusText}`);
  const bytes = new Uint8Array(await response.arrayBuffer());
  if (bytes.length < min) throw new Error(`${path} is too small (${bytes.length} bytes)`);
  return JSON.parse(await gunzipText(bytes));
}

/** The seed files shipped with the page, checked like a remote copy. */
export async function loadSeed(deps: CatalogLoaderDeps): Promise<CatalogSnapshot> {
  const [catalogValue, indexValue] = await Promise.all([
    readSeedFile(deps, SEED_CATALOG_PATH, MIN_SEED_CATALOG_BYTES),
    readSeedFile(deps, SEED_INDEX_PATH, MIN_SEED_INDEX_BYTES),
  ]);
  const catalog = checkCatalog(catalogValue, SEED_CATALOG_PATH);
  const index = checkIndex(indexValue, SEED_INDEX_PATH);
  if (catalog.models.length < 1) throw new Error('the seed catalog holds no model');
  return { catalog, index, source: 'bundled' };
}

function joinUrl(base: string, name: string): string {
  return `${base.replace(/\/+$/, '')}/${name}`;
}

/**
 * Loads the catalogue: the cache or the seed first (shown through `update`), then the remote copy
 * unless a fresh cache makes it needless, falling back to the cache, the seed or the baseline.
 */
export class CatalogLoader {
  private readonly deps: CatalogLoaderDeps;
  private firstDone = false;
  private current: CatalogSnapshot | undefined;
  private cachedCatalog: CachedRecord<CatalogDocument> | undefined;
  private cachedIndex: CachedRecord<IndexDocument> | undefined;

  constructor(deps: CatalogLoaderDeps) {
    this.deps = deps;
  }

  private now(): number {
    return (this.deps.now ?? Date.now)();
  }

  private show(snapshot: CatalogSnapshot, update: CatalogUpdate): CatalogSnapshot {
    this.current = snapshot;
    update(snapshot);
    return snapshot;
  }

  async refresh(update: CatalogUpdate, force = false): Promise<RefreshResult> {
    if (!this.firstDone) {
      this.firstDone = true;
      this.cachedCatalog = await this.deps.cache.read<CatalogDocument>(CATALOG_KEY);
      this.cachedIndex = await this.deps.cache.read<IndexDocument>(INDEX_KEY);
      if (this.cachedCatalog) {
        this.show(
          {
            catalog: this.cachedCatalog.value,
            index: this.cachedIndex?.value ?? null,
            source: 'cache',
          },
          update,
        );
      } else if (this.deps.hasDecompression ?? typeof DecompressionStream !== 'undefined') {
        try {
          this.show(await loadSeed(this.deps), update);
        } catch (error) {
          console.warn('[model-catalog-store] bundled seed unavailable:', error);
        }
      }
    }

    const now = this.now();
    if (!force && this.cachedCatalog && now - this.cachedCatalog.fetchedAt < CACHE_FRESH_MS) {
      return { snapshot: this.current!, status: 'success' };
    }

    let error: string | undefined;
    try {
      if (!this.deps.remoteBase)
        throw new Error('Catalog fetch failed: no catalog address is configured');
      const catalogUrl = joinUrl(this.deps.remoteBase, 'catalog.json');
      const indexUrl = joinUrl(this.deps.remoteBase, 'catalog.idx.json');
      const target = (url: string) => (force ? withForceParam(url, now) : url);
      const [catalogResult, indexResult] = await Promise.allSettled([
        fetchRemote(this.deps, target(catalogUrl), CATALOG_TIMEOUT_MS).then((v) =>
          checkCatalog(v, catalogUrl),
        ),
        fetchRemote(this.deps, target(indexUrl), INDEX_TIMEOUT_MS).then((v) =>
          checkIndex(v, indexUrl),
        ),
      ]);
      if (catalogResult.status === 'rejected') throw catalogResult.reason;
      const catalog = catalogResult.value;
      const fetchedAt = this.now();
      this.cachedCatalog = { value: catalog, fetchedAt };
      await this.deps.cache
        .write(CATALOG_KEY, this.cachedCatalog)
        .catch(() => console.warn('[model-catalog-registry] Failed to write catalog cache'));
      let index: IndexDocument | null = null;
      if (indexResult.status === 'fulfilled') {
        index = indexResult.value;
        this.cachedIndex = { value: index, fetchedAt };
        await this.deps.cache
          .write(INDEX_KEY, this.cachedIndex)
          .catch(() => console.warn('[model-catalog-registry] Failed to write index cache'));
      } else {
        console.warn('[model-catalog-registry]', String(indexResult.reason));
      }
      const snapshot = this.show({ catalog, index, source: 'remote' }, update);
      return { snapshot, status: 'success' };
    } catch (reason) {
      error = reason instanceof Error ? reason.message : String(reason);
    }

    if (this.cachedCatalog) {
      const snapshot = this.show(
        {
          catalog: this.cachedCatalog.value,
          index: this.cachedIndex?.value ?? null,
          source: 'cache',
        },
        update,
      );
      return { snapshot, status: 'error', error };
    }
    if (this.current?.source === 'bundled') {
      // The shipped seed beats the baseline, and is not an error.
      return { snapshot: this.current, status: 'success' };
    }
    const snapshot = this.show(
      { catalog: BASELINE_CATALOG, index: null, source: 'baseline' },
      update,
    );
    return { snapshot, status: 'error', error };
  }
}
