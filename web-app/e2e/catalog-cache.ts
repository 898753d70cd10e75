/**
 * Puts a catalogue document into the page's catalogue cache, as a refresh that fetched it would:
 * the next load of the page shows it.
 */
import type { Page } from 'playwright-core';

export async function keepCatalog(page: Page, doc: unknown): Promise<void> {
  await page.evaluate(async (catalog) => {
    await new Promise<void>((done, fail) => {
      const req = indexedDB.open('quorix_model_catalog_cache', 1);
      req.onupgradeneeded = () => {
        if (!req.result.objectStoreNames.contains('snapshots'))
          req.result.createObjectStore('snapshots');
      };
      req.onerror = () => fail(req.error);
      req.onsuccess = () => {
        const tx = req.result.transaction('snapshots', 'readwrite');
        tx.objectStore('snapshots').put(
          { value: catalog, fetchedAt: Date.now() },
          'quorix_model_catalog_cache_v1',
        );
        tx.oncomplete = () => {
          req.result.close();
          done();
        };
        tx.onerror = () => fail(tx.error);
      };
    });
  }, doc);
}
