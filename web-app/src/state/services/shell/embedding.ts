import { invoke } from '../../../bridge/bridge';
import type { EmbeddingService } from '../types';

const call = (method: string, path: string) =>
  invoke('quorix_core_call', { method, path, body: null });

export function create(): EmbeddingService {
  return {
    status: () => call('GET', '/embedding/status'),
    config: () => call('GET', '/embedding/config'),
  };
}
