import { createPersistedStore } from '../stores/store';

interface ModelProviderState {
  /** The backend string chosen per provider ("<version>/<backend>"). */
  backends: Record<string, string>;
  setBackend(provider: string, backend: string): void;
}

export const useModelProvider = createPersistedStore<ModelProviderState>(
  { name: 'model-provider', version: 0 },
  (set) => ({
    backends: {},
    setBackend: (provider, backend) =>
      set((s) => ({ backends: { ...s.backends, [provider]: backend } })),
  }),
);
