import { invoke } from '../../../bridge/bridge';
import type { DecisionService } from '../types';

const call = (method: string, path: string) =>
  invoke('quorix_core_call', { method, path, body: null });

export function create(): DecisionService {
  return {
    status: () => call('GET', '/decision/status'),
    config: () => call('GET', '/decision/config'),
  };
}
