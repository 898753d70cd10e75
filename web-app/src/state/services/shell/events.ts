import { emit, listen } from '../../../bridge/bridge';
import type { EventsService } from '../types';

export function create(): EventsService {
  return { listen, emit };
}
