import { invoke } from '../../../bridge/bridge';
import type { PathService } from '../types';

export function create(): PathService {
  return {
    join: (...paths) => invoke<string>('plugin:path|join', { paths }),
    dirname: (path) => invoke<string>('plugin:path|dirname', { path }),
    basename: (path) => invoke<string>('plugin:path|basename', { path }),
    extname: (path) => invoke<string>('plugin:path|extname', { path }),
  };
}
