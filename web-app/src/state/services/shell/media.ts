import { invoke } from '../../../bridge/bridge';
import { BridgeError } from '../../../protocol/errors';
import type { MediaService } from '../types';

// Answers that mean "there is no media catalogue", not a failure.
const ABSENT = new Set(['NOT_FOUND', 'ROUTE_NOT_FOUND', 'REMOTE_NOT_CONFIGURED']);

export function create(): MediaService {
  return {
    async catalog() {
      try {
        return (
          (await invoke('quorix_core_call', {
            method: 'GET',
            path: '/media/catalog',
            body: null,
          })) ?? null
        );
      } catch (error) {
        if (error instanceof BridgeError && ABSENT.has(error.code)) return null;
        throw error;
      }
    },
    providerModels: (provider, kind) =>
      invoke('quorix_core_call', {
        method: 'GET',
        path: `/media/providers/${encodeURIComponent(provider)}/models?kind=${encodeURIComponent(kind)}`,
        body: null,
      }),
  };
}
