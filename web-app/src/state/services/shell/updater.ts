import { invoke } from '../../../bridge/bridge';
import type { UpdaterService } from '../types';

function nonceSeed(): string {
  return [...crypto.getRandomValues(new Uint8Array(16))]
    .map((b) => b.toString(16).padStart(2, '0'))
    .join('');
}

export function create(): UpdaterService {
  return {
    check: (currentVersion) =>
      invoke('check_for_app_updates', { nonceSeed: nonceSeed(), currentVersion }),
  };
}
