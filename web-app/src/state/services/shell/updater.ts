import { invoke } from '../../../bridge/bridge';
import { onHostStoreChange } from '../../host-store/store-changes';
import type { UpdaterService } from '../types';

const STORE_FILE = 'updater.json';
const SEED_KEY = 'nonce_seed';
let runSeed: Promise<string> | undefined;

/**
 * The installation's update identifier: created once and kept in the shell's key-value file
 * updater.json; a fresh one for this run when that file cannot be used.
 */
export function nonceSeed(): Promise<string> {
  runSeed ??= (async () => {
    try {
      const rid = await invoke<number>('plugin:store|load', { path: STORE_FILE });
      const [stored] = await invoke<[unknown, boolean]>('plugin:store|get', {
        rid,
        key: SEED_KEY,
      });
      if (typeof stored === 'string' && stored !== '') return stored;
      const seed = crypto.randomUUID();
      await invoke('plugin:store|set', { rid, key: SEED_KEY, value: seed });
      await invoke('plugin:store|save', { rid });
      return seed;
    } catch (error) {
      console.warn('[updater] the update identifier cannot be kept:', error);
      return crypto.randomUUID();
    }
  })();
  return runSeed;
}

/** Forgets the identifier of this run, so that the next check reads it again. */
export function resetNonceSeed(): void {
  runSeed = undefined;
}

// Another window that created the identifier first wrote it: take that one.
onHostStoreChange(STORE_FILE, (change) => {
  if (change.key === SEED_KEY) resetNonceSeed();
});

export function create(): UpdaterService {
  return {
    check: async (currentVersion) =>
      invoke('check_for_app_updates', { nonceSeed: await nonceSeed(), currentVersion }),
  };
}
