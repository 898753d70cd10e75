import { invoke } from '../../../bridge/bridge';
import type { AudioService } from '../types';

const call = (method: string, path: string) =>
  invoke('quorix_core_call', { method, path, body: null });

export function create(): AudioService {
  return {
    status: () => call('GET', '/audio/status'),
    config: () => call('GET', '/audio/capabilities'),
    capabilities: () => call('GET', '/audio/capabilities'),
  };
}
