import { invoke } from '../../../bridge/bridge';
import type { DialogService } from '../types';

export function create(): DialogService {
  return {
    open: (options) => invoke<string | string[] | null>('open_dialog', { options }),
    save: (options) => invoke<string | null>('save_dialog', { options }),
  };
}
