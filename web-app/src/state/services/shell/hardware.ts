import { invoke } from '../../../bridge/bridge';
import type { SystemUsage } from '../../../protocol/records';
import type { HardwareService } from '../types';

export function create(): HardwareService {
  return {
    getSystemUsage: () => invoke<SystemUsage>('plugin:hardware|get_system_usage'),
    getSystemInfo: () => invoke('plugin:hardware|get_system_info'),
    refreshSystemInfo: () => invoke('plugin:hardware|refresh_system_info'),
  };
}
