import { invoke } from '../../../bridge/bridge';
import type { ApiRequestLog, CoreSession } from '../../../protocol/records';
import type { CoreService } from '../types';

export function create(): CoreService {
  return {
    call: (method, path, body) => invoke('quorix_core_call', { method, path, body: body ?? null }),
    snapshot: () => invoke('quorix_core_snapshot'),
    status: () => invoke('quorix_core_status'),
    listLocalSessions: () => invoke<CoreSession[]>('list_local_sessions'),
    resolveLocalSession: (provider, modelId) =>
      invoke<CoreSession | null>('resolve_local_session', { provider, modelId }),
    startServer: (config) => invoke<number>('start_server', { config }),
    stopServer: () => invoke('stop_server'),
    serverStatus: () => invoke<boolean>('get_server_status'),
    setServerModelSelection: (models) => invoke('set_server_model_selection', { models }),
    getApiRequestLog: () => invoke<ApiRequestLog>('get_api_request_log'),
    clearApiRequestLog: () => invoke('clear_api_request_log'),
    setApiInspectorEnabled: (enabled) => invoke('set_api_inspector_enabled', { enabled }),
    // The host offers no single-extension commands; the calls reject and the caller logs them.
    installExtension: (extension) => invoke('install_extension', { extension }),
    uninstallExtension: (name) => invoke('uninstall_extension', { name }),
  };
}
