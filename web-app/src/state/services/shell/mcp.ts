import { invoke } from '../../../bridge/bridge';
import type { McpServerStatus, McpService, McpToolsResponse } from '../types';

export function create(): McpService {
  return {
    getTools: () => invoke<McpToolsResponse>('get_tools'),
    getConfigs: () => invoke('get_mcp_configs'),
    getConnectedServers: () => invoke<string[]>('get_connected_servers'),
    getServerStatuses: () => invoke<McpServerStatus[]>('get_mcp_server_statuses'),
    restartServers: () => invoke('restart_mcp_servers'),
    saveConfigs: (configs) => invoke('save_mcp_configs', { configs }),
    activateServer: (name, config) => invoke('activate_mcp_server', { name, config }),
    deactivateServer: (name) => invoke('deactivate_mcp_server', { name }),
    oauthLogin: (name, url) => invoke('mcp_oauth_login', { name, url }),
    oauthCancel: () => invoke('mcp_oauth_cancel'),
    oauthLogout: (name) => invoke('mcp_oauth_logout', { name }),
    checkBrowserExtensionConnected: () =>
      invoke<boolean>('check_velmo_browser_extension_connected'),
  };
}
