import { invoke } from '../../../bridge/bridge';
import type { AppConfiguration, ExtensionRecord, LogEntry } from '../../../protocol/records';
import type { AppService } from '../types';

export function create(): AppService {
  return {
    getConfiguration: () => invoke<AppConfiguration>('get_app_configurations'),
    getDataFolder: () => invoke<string>('get_velmo_data_folder_path'),
    changeDataFolder: (newDataFolder) => invoke('change_app_data_folder', { newDataFolder }),
    openAppDirectory: () => invoke('open_app_directory'),
    relaunch: () => invoke('relaunch'),
    factoryReset: () => invoke('factory_reset'),
    readLogs: () => invoke<string>('read_logs'),
    readUnifiedLogs: () => invoke<LogEntry[]>('read_unified_logs'),
    exportLogs: (path) => invoke('export_logs', { path }),
    getActiveExtensions: () => invoke<ExtensionRecord[]>('get_active_extensions'),
    installExtensions: () => invoke('install_extensions'),
    version: () => invoke<string>('plugin:app|version'),
    setTelemetryConsent: (enabled) => invoke('set_telemetry_consent', { enabled }),
    setTelemetryUser: (id) => invoke('set_telemetry_user', { id }),
    setTelemetryContext: (tags) => invoke('set_telemetry_context', { tags }),
    updateTrayStatus: (payload) => invoke('update_tray_status', { payload }),
    testProxyConnection: (config) => invoke('test_proxy_connection', { config }),
    detectConfiguredAgents: (port) => invoke('detect_configured_agents', { port }),
  };
}
