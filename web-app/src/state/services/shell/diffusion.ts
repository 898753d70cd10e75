import { invoke } from '../../../bridge/bridge';
import type { DiffusionService } from '../types';

const call = (method: string, path: string) =>
  invoke('quorix_core_call', { method, path, body: null });

export function create(): DiffusionService {
  return {
    status: () => call('GET', '/diffusion/status'),
    config: () => call('GET', '/diffusion/capabilities'),
    capabilities: () => call('GET', '/diffusion/capabilities'),
  };
}
