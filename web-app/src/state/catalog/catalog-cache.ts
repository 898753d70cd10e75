/** The catalogue's cache in the page's database. */

export const CATALOG_DB = 'quorix_model_catalog_cache';
export const CATALOG_DB_VERSION = 1;
export const CATALOG_STORE = 'snapshots';
export const CATALOG_KEY = 'quorix_model_catalog_cache_v1';
export const INDEX_KEY = 'quorix_model_catalog_idx_v1';

/** Older local-storage copies of the same data, removed when the database opens. */
export const OLD_CATALOG_STORAGE_KEYS = [
  'quorix_model_catalog_cache_v1',
  'quorix_model_catalog_cache_ts_v1',
  'quorix_model_catalog_idx_v1',
  'quorix_model_catalog_idx_ts_v1',
];

export interface CachedRecord<T> {
  value: T;
  fetchedAt: number;
}

export interface CatalogCache {
  read<T>(key: string): Promise<CachedRecord<T> | undefined>;
  write<T>(key: string, record: CachedRecord<T>): Promise<void>;
}

function request<T>(req: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error ?? new Error('IndexedDB request failed'));
  });
}

/** The cache over IndexedDB; a database that cannot be opened reads as empty. */
export function indexedDbCatalogCache(
  factory: IDBFactory | null = globalThis.indexedDB ?? null,
): CatalogCache {
  let opened: Promise<IDBDatabase> | undefined;
  const open = () => {
    opened ??= new Promise<IDBDatabase>((resolve, reject) => {
      if (!factory) {
        reject(new Error('IndexedDB is not available'));
        return;
      }
      for (const key of OLD_CATALOG_STORAGE_KEYS) {
        try {
          localStorage.removeItem(key);
        } catch {
          // Storage may be unavailable; nothing to clean then.
        }
      }
      const req = factory.open(CATALOG_DB, CATALOG_DB_VERSION);
      req.onupgradeneeded = () => {
        if (!req.result.objectStoreNames.contains(CATALOG_STORE)) {
          req.result.createObjectStore(CATALOG_STORE);
        }
      };
      req.onsuccess = () => resolve(req.result);
      req.onerror = () => reject(req.error ?? new Error('IndexedDB open failed'));
    });
    return opened;
  };
  return {
    async read<T>(key: string) {
      try {
        const db = await open();
        const record = await request(
          db.transaction(CATALOG_STORE, 'readonly').objectStore(CATALOG_STORE).get(key),
        );
        return (record ?? undefined) as CachedRecord<T> | undefined;
      } catch {
        return undefined;
      }
    },
    async write<T>(key: string, record: CachedRecord<T>) {
      const db = await open();
      const tx = db.transaction(CATALOG_STORE, 'readwrite');
      tx.objectStore(CATALOG_STORE).put(record, key);
      await new Promise<void>((resolve, reject) => {
        tx.oncomplete = () => resolve();
        tx.onerror = () => reject(tx.error ?? new Error('IndexedDB write failed'));
        tx.onabort = () => reject(tx.error ?? new Error('IndexedDB write aborted'));
      });
    },
  };
}

/** A cache in memory, for pages without a database. */
export function memoryCatalogCache(): CatalogCache {
  const map = new Map<string, CachedRecord<unknown>>();
  return {
    read: async <T>(key: string) => map.get(key) as CachedRecord<T> | undefined,
    write: async (key, record) => {
      map.set(key, record);
    },
  };
}
