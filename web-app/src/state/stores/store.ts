/**
 * The page's one wrapper around its state library: every store is created here, and no other
 * module imports the library directly.
 */
import { create, type StoreApi, type UseBoundStore } from 'zustand';
import { createJSONStorage, persist } from 'zustand/middleware';

export type Store<S> = UseBoundStore<StoreApi<S>>;
export type SetState<S> = (partial: Partial<S> | ((state: S) => Partial<S>)) => void;
export type GetState<S> = () => S;

export function createStore<S>(init: (set: SetState<S>, get: GetState<S>) => S): Store<S> {
  return create<S>()((set, get) => init(set, get));
}

export interface PersistOptions<S> {
  /** The local-storage key; its value is the JSON text {state, version}. */
  name: string;
  version: number;
  /** Turns a stored state of an older version into the current shape. */
  migrate?: (persisted: Record<string, unknown>, fromVersion: number) => Record<string, unknown>;
  /** Which members are written; functions are never written. */
  partialize?: (state: S) => Partial<S>;
}

function dataOnly<S>(state: S): Partial<S> {
  return Object.fromEntries(
    Object.entries(state as Record<string, unknown>).filter(([, v]) => typeof v !== 'function'),
  ) as Partial<S>;
}

export function createPersistedStore<S>(
  options: PersistOptions<S>,
  init: (set: SetState<S>, get: GetState<S>) => S,
): Store<S> {
  return create<S>()(
    persist((set, get) => init(set, get), {
      name: options.name,
      version: options.version,
      storage: createJSONStorage(() => localStorage),
      partialize: options.partialize ?? dataOnly,
      migrate: (persisted, version) =>
        (options.migrate
          ? options.migrate((persisted ?? {}) as Record<string, unknown>, version)
          : persisted) as S,
    }),
  );
}

/** Reads a persisted store's state without creating the store (for other stores' migrations). */
export function readPersistedState(name: string): Record<string, unknown> | undefined {
  try {
    const text = localStorage.getItem(name);
    if (!text) return undefined;
    const parsed = JSON.parse(text) as { state?: unknown };
    return typeof parsed.state === 'object' && parsed.state !== null
      ? (parsed.state as Record<string, unknown>)
      : undefined;
  } catch {
    return undefined;
  }
}
