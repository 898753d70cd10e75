import { invoke, listen } from '../../../bridge/bridge';
import { HostEvents } from '../../../protocol/events';
import type { DeeplinkService } from '../types';

export function create(): DeeplinkService {
  return {
    getCurrent: () => invoke<string[] | null>('plugin:deep-link|get_current'),
    onOpenUrl: (handler) => listen<string[]>(HostEvents.deepLinkNewUrl, handler),
  };
}
