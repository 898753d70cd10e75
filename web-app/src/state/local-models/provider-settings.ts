import { createPersistedStore } from '../stores/store';

interface ModelProviderState {
  /** The backend string chosen per provider ("<version>/<backend>"). */
  backends: Record<string, string>;
  setBackend(provider: string, backend: string): void;
  /** The context length set per model, by provider then model id. */
  ctxLen: Record<string, Record<string, number>>;
  setCtxLen(provider: string, modelId: string, ctxLen: number): void;
}

export const useModelProvider = createPersistedStore<ModelProviderState>(
  { name: 'model-provider', version: 0 },
  (set) => ({
    backends: {},
    setBackend: (provider, backend) =>
      set((s) => ({ backends: { ...s.backends, [provider]: backend } })),
    ctxLen: {},
    setCtxLen: (provider, modelId, ctxLen) =>
      set((s) => ({
        ctxLen: { ...s.ctxLen, [provider]: { ...s.ctxLen[provider], [modelId]: ctxLen } },
      })),
  }),
);
