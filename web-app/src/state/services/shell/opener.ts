import { invoke } from '../../../bridge/bridge';
import type { OpenerService } from '../types';

export function create(): OpenerService {
  return {
    openUrl: (url) => invoke('plugin:opener|open_url', { url }),
    revealInFileManager: (path) => invoke('reveal_in_file_manager', { path }),
  };
}
