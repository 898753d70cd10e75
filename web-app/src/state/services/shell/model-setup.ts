import { invoke } from '../../../bridge/bridge';
import type { ModelSetupService } from '../types';

export function create(): ModelSetupService {
  return {
    checkCompatibility: (request) =>
      invoke('quorix_core_call', { method: 'POST', path: '/models/compatibility', body: request }),
  };
}
