/** Payload of store://change: one key of one of the shell's key-value files was written. */
export interface HostStoreChange {
  /** The file as the page named it when it loaded it ("updater.json"). */
  path: string;
  resourceId: number;
  key: string;
  value: unknown;
  exists: boolean;
}

type Reload = (change: HostStoreChange) => void;

const readers = new Map<string, Set<Reload>>();

/**
 * Registers what a page store does when its key-value file changes, in this window or another
 * (it keeps what it read, so it reads again); the answer removes the registration.
 */
export function onHostStoreChange(path: string, reload: Reload): () => void {
  let set = readers.get(path);
  if (!set) {
    set = new Set();
    readers.set(path, set);
  }
  set.add(reload);
  return () => {
    readers.get(path)?.delete(reload);
  };
}

/** Hands one store://change to the stores of that file; a malformed payload reaches none. */
export function applyHostStoreChange(payload: unknown): void {
  const p = payload as Partial<HostStoreChange> | null | undefined;
  if (!p || typeof p.path !== 'string' || typeof p.key !== 'string') return;
  for (const reload of [...(readers.get(p.path) ?? [])]) {
    try {
      reload(p as HostStoreChange);
    } catch (error) {
      console.warn(`[store] could not reload after a change of ${p.path}:`, error);
    }
  }
}
