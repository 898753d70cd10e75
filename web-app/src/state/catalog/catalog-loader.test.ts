import { randomBytes } from 'node:crypto';
import { gzipSync } from 'node:zlib';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { BASELINE_CATALOG } from './baseline';
import {
  CATALOG_KEY,
  INDEX_KEY,
  OLD_CATALOG_STORAGE_KEYS,
  indexedDbCatalogCache,
  memoryCatalogCache,
  type CatalogCache,
} from './catalog-cache';
import { CatalogLoader, type CatalogLoaderDeps, type CatalogSnapshot } from './catalog-loader';
import { catalogModel } from './model-record';
import type { CatalogDocument, IndexDocument } from './types';

const NOW = 1_800_000_000_000;
const BASE = 'https://files.example/catalog/';

function catalog(updated: string, count = 2, schema = 1): CatalogDocument {
  const models = Array.from({ length: count }, (_, i) =>
    catalogModel({
      name: `pub/model-${updated}-${i}`,
      revision: 'b'.repeat(40),
      downloads: 100,
      likes: 1,
      tags: ['gguf', randomBytes(40).toString('hex')],
      created: '2025-01-01T00:00:00.000Z',
      modified: '2025-01-01T00:00:00.000Z',
    }),
  );
  return { ...BASELINE_CATALOG, schema_version: schema, updated_at: updated, models };
}

function index(version = 1): IndexDocument {
  return {
    index_version: version,
    catalog_updated_at: 'x',
    catalog_total_models: 2,
    // Random text, so that the gzip file stays above the index threshold.
    minisearch: { padding: randomBytes(300).toString('hex') },
  };
}

type Route = Response | (() => Response) | Error;

function fakeFetch(routes: Record<string, Route>) {
  const seen: { url: string; accept: string | undefined }[] = [];
  const fetch = vi.fn(async (url: string, init?: RequestInit) => {
    seen.push({ url, accept: (init?.headers as Record<string, string> | undefined)?.Accept });
    const route = routes[url];
    if (route instanceof Error) throw route;
    if (!route) return new Response('missing', { status: 404, statusText: 'Not Found' });
    return typeof route === 'function' ? route() : route.clone();
  });
  return { fetch, seen };
}

const gz = (value: unknown) => () => new Response(gzipSync(JSON.stringify(value)));
const json = (value: unknown) => () => new Response(JSON.stringify(value));

function deps(extra: Partial<CatalogLoaderDeps> & { cache?: CatalogCache }): CatalogLoaderDeps {
  return {
    cache: memoryCatalogCache(),
    pageFetch: fakeFetch({}).fetch,
    remoteBase: BASE,
    now: () => NOW,
    hasDecompression: true,
    ...extra,
  };
}

async function run(loader: CatalogLoader, force = false) {
  const shown: CatalogSnapshot['source'][] = [];
  const result = await loader.refresh((s) => shown.push(s.source), force);
  return { ...result, shown };
}

afterEach(() => {
  localStorage.clear();
});

describe('seed files', () => {
  interface Case {
    name: string;
    catalogBytes: Uint8Array | Response;
    indexBytes: Uint8Array | Response;
    bundled: boolean;
  }
  const good = gzipSync(JSON.stringify(catalog('seed', 30)));
  const goodIndex = gzipSync(JSON.stringify(index()));
  const pad = (n: number) => new Uint8Array(n).fill(0x20);
  const cases: Case[] = [
    { name: 'good seeds are shown', catalogBytes: good, indexBytes: goodIndex, bundled: true },
    {
      name: 'a 1,023-byte catalogue is rejected',
      catalogBytes: pad(1023),
      indexBytes: goodIndex,
      bundled: false,
    },
    {
      name: 'a 255-byte index is rejected',
      catalogBytes: good,
      indexBytes: pad(255),
      bundled: false,
    },
    {
      name: 'a seed of a newer schema is rejected',
      catalogBytes: gzipSync(JSON.stringify(catalog('seed', 30, 2))),
      indexBytes: goodIndex,
      bundled: false,
    },
    {
      name: 'a seed without models is rejected',
      catalogBytes: gzipSync(JSON.stringify({ ...catalog('seed', 0), pad: 'x'.repeat(2000) })),
      indexBytes: goodIndex,
      bundled: false,
    },
  ];
  it.each(cases)('$name', async ({ catalogBytes, indexBytes, bundled }) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { fetch, seen } = fakeFetch({
      '/seed-catalog.json.gz': new Response(catalogBytes as BodyInit),
      '/seed-catalog.idx.json.gz': new Response(indexBytes as BodyInit),
    });
    const result = await run(new CatalogLoader(deps({ pageFetch: fetch })));
    expect(seen.filter((s) => s.url.startsWith('/seed')).map((s) => s.accept)).toEqual([
      'application/octet-stream',
      'application/octet-stream',
    ]);
    if (bundled) {
      // The remote copy is unreachable: the seed stays and no error is reported.
      expect(result.shown).toEqual(['bundled']);
      expect(result.snapshot.source).toBe('bundled');
      expect(result.status).toBe('success');
      expect(result.snapshot.catalog.models).toHaveLength(30);
    } else {
      expect(warn).toHaveBeenCalledWith(
        '[model-catalog-store] bundled seed unavailable:',
        expect.any(Error),
      );
      expect(result.snapshot.source).toBe('baseline');
      expect(result.snapshot.catalog.updated_at).toBe('1970-01-01T00:00:00Z');
      expect(result.snapshot.catalog.models).toHaveLength(7);
      expect(result.status).toBe('error');
    }
  });

  it('is not read without a gzip decompressor', async () => {
    const { fetch, seen } = fakeFetch({});
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    await run(new CatalogLoader(deps({ pageFetch: fetch, hasDecompression: false })));
    expect(seen.some((s) => s.url.startsWith('/seed'))).toBe(false);
  });
});

describe('remote catalogue', () => {
  it('tries the gzip variant first and keeps the result in the cache', async () => {
    const cache = memoryCatalogCache();
    const { fetch, seen } = fakeFetch({
      [`${BASE}catalog.json.gz`]: gz(catalog('remote'))(),
      [`${BASE}catalog.idx.json.gz`]: gz(index())(),
    });
    const result = await run(
      new CatalogLoader(deps({ pageFetch: fetch, cache, hasDecompression: false })),
    );
    expect(result.snapshot.source).toBe('remote');
    expect(result.status).toBe('success');
    expect(seen.map((s) => [s.url, s.accept])).toEqual([
      [`${BASE}catalog.json.gz`, 'application/octet-stream'],
      [`${BASE}catalog.idx.json.gz`, 'application/octet-stream'],
    ]);
    expect((await cache.read(CATALOG_KEY))!.fetchedAt).toBe(NOW);
    expect((await cache.read<IndexDocument>(INDEX_KEY))!.value.index_version).toBe(1);
  });

  it('falls back to the plain URL when the gzip variant fails', async () => {
    const { fetch, seen } = fakeFetch({
      [`${BASE}catalog.json`]: json(catalog('plain'))(),
      [`${BASE}catalog.idx.json`]: json(index())(),
    });
    const result = await run(
      new CatalogLoader(deps({ pageFetch: fetch, hasDecompression: false })),
    );
    expect(result.snapshot.catalog.updated_at).toBe('plain');
    expect(seen.filter((s) => s.url === `${BASE}catalog.json`).map((s) => s.accept)).toEqual([
      'application/json',
    ]);
  });

  it('retries through the shell HTTP client when the page fetch throws', async () => {
    const page = fakeFetch({
      [`${BASE}catalog.json.gz`]: new TypeError('Failed to fetch'),
      [`${BASE}catalog.json`]: new TypeError('Failed to fetch'),
      [`${BASE}catalog.idx.json.gz`]: new TypeError('Failed to fetch'),
      [`${BASE}catalog.idx.json`]: new TypeError('Failed to fetch'),
    });
    const shell = fakeFetch({
      [`${BASE}catalog.json.gz`]: gz(catalog('via-shell'))(),
      [`${BASE}catalog.idx.json.gz`]: gz(index())(),
    });
    const result = await run(
      new CatalogLoader(
        deps({ pageFetch: page.fetch, shellFetch: shell.fetch, hasDecompression: false }),
      ),
    );
    expect(result.snapshot.catalog.updated_at).toBe('via-shell');
  });

  it('a forced refresh adds the time to the query, even with a fresh cache', async () => {
    const cache = memoryCatalogCache();
    await cache.write(CATALOG_KEY, { value: catalog('cached'), fetchedAt: NOW - 1000 });
    const { fetch, seen } = fakeFetch({
      [`${BASE}catalog.json.gz?t=${NOW}`]: gz(catalog('forced'))(),
      [`${BASE}catalog.idx.json.gz?t=${NOW}`]: gz(index())(),
    });
    const loader = new CatalogLoader(deps({ pageFetch: fetch, cache }));
    const first = await run(loader);
    expect(first.shown).toEqual(['cache']);
    expect(seen).toEqual([]);
    const forced = await run(loader, true);
    expect(forced.snapshot.catalog.updated_at).toBe('forced');
    expect(forced.shown).toEqual(['remote']);
  });

  it('a cache older than one hour is fetched again', async () => {
    const cache = memoryCatalogCache();
    await cache.write(CATALOG_KEY, { value: catalog('old'), fetchedAt: NOW - 3_600_000 });
    const { fetch } = fakeFetch({
      [`${BASE}catalog.json.gz`]: gz(catalog('new'))(),
      [`${BASE}catalog.idx.json.gz`]: gz(index())(),
    });
    const result = await run(new CatalogLoader(deps({ pageFetch: fetch, cache })));
    expect(result.shown).toEqual(['cache', 'remote']);
  });

  interface RefusalCase {
    name: string;
    cached: boolean;
    body: unknown;
    error: string;
  }
  const refusals: RefusalCase[] = [
    {
      name: 'a newer schema, cache kept',
      cached: true,
      body: catalog('new', 2, 2),
      error: 'Catalog schema_version 2 is newer than supported (1). Update Quorix Chat to read it.',
    },
    {
      name: 'a newer schema, baseline used',
      cached: false,
      body: catalog('new', 2, 2),
      error: 'Catalog schema_version 2 is newer than supported (1). Update Quorix Chat to read it.',
    },
    {
      name: 'not a catalogue',
      cached: true,
      body: { models: 'none' },
      error: `Catalog payload at ${BASE}catalog.json is not a valid catalog`,
    },
  ];
  it.each(refusals)('refuses $name', async ({ cached, body, error }) => {
    const cache = memoryCatalogCache();
    if (cached) await cache.write(CATALOG_KEY, { value: catalog('cached'), fetchedAt: 0 });
    const { fetch } = fakeFetch({
      [`${BASE}catalog.json.gz`]: gz(body)(),
      [`${BASE}catalog.idx.json.gz`]: gz(index())(),
    });
    const result = await run(
      new CatalogLoader(deps({ pageFetch: fetch, cache, hasDecompression: false })),
    );
    expect(result.status).toBe('error');
    expect(result.error).toBe(error);
    expect(result.snapshot.source).toBe(cached ? 'cache' : 'baseline');
    expect(result.snapshot.catalog.updated_at).toBe(cached ? 'cached' : '1970-01-01T00:00:00Z');
  });

  it('reports an HTTP failure of the plain URL', async () => {
    const { fetch } = fakeFetch({
      [`${BASE}catalog.json`]: new Response('x', {
        status: 503,
        statusText: 'Service Unavailable',
      }),
    });
    const result = await run(
      new CatalogLoader(deps({ pageFetch: fetch, hasDecompression: false })),
    );
    expect(result.error).toBe(
      `Catalog fetch failed: 503 Service Unavailable (${BASE}catalog.json)`,
    );
  });

  it('an index of a newer version leaves the catalogue without an index', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { fetch } = fakeFetch({
      [`${BASE}catalog.json.gz`]: gz(catalog('remote'))(),
      [`${BASE}catalog.idx.json.gz`]: gz(index(2))(),
    });
    const result = await run(
      new CatalogLoader(deps({ pageFetch: fetch, hasDecompression: false })),
    );
    expect(result.status).toBe('success');
    expect(result.snapshot.index).toBeNull();
    expect(String(warn.mock.calls[0]?.[1])).toContain(
      'Index version 2 is newer than supported (1). Falling back to on-the-fly indexing.',
    );
  });

  it('times the catalogue out after 60 s', async () => {
    vi.useFakeTimers();
    try {
      const fetch = vi.fn(() => new Promise<Response>(() => {}));
      const loader = new CatalogLoader(deps({ pageFetch: fetch, hasDecompression: false }));
      const pending = loader.refresh(() => {});
      await vi.advanceTimersByTimeAsync(60_000);
      expect((await pending).error).toBe('Catalog fetch timed out after 60000ms');
    } finally {
      vi.useRealTimers();
    }
  });

  it('a failed cache write only logs', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const cache: CatalogCache = {
      read: async () => undefined,
      write: async () => {
        throw new Error('quota');
      },
    };
    const { fetch } = fakeFetch({
      [`${BASE}catalog.json.gz`]: gz(catalog('remote'))(),
      [`${BASE}catalog.idx.json.gz`]: gz(index())(),
    });
    const result = await run(
      new CatalogLoader(deps({ pageFetch: fetch, cache, hasDecompression: false })),
    );
    expect(result.snapshot.source).toBe('remote');
    expect(warn).toHaveBeenCalledWith('[model-catalog-registry] Failed to write catalog cache');
    expect(warn).toHaveBeenCalledWith('[model-catalog-registry] Failed to write index cache');
  });
});

describe('IndexedDB cache', () => {
  it('keeps records and removes the old local-storage copies on open', async () => {
    for (const key of OLD_CATALOG_STORAGE_KEYS) localStorage.setItem(key, 'old');
    localStorage.setItem('unrelated', 'stays');
    const cache = indexedDbCatalogCache();
    await cache.write(CATALOG_KEY, { value: { a: 1 }, fetchedAt: 5 });
    expect(await indexedDbCatalogCache().read(CATALOG_KEY)).toEqual({
      value: { a: 1 },
      fetchedAt: 5,
    });
    for (const key of OLD_CATALOG_STORAGE_KEYS) expect(localStorage.getItem(key)).toBeNull();
    expect(localStorage.getItem('unrelated')).toBe('stays');
  });

  it('reads as empty without a database', async () => {
    expect(await indexedDbCatalogCache(null).read(CATALOG_KEY)).toBeUndefined();
  });
});
