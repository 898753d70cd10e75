/** Names of the host events the page listens to, and of the events it sends. */
export const HostEvents = {
  coreSnapshot: 'quorix-core://snapshot',
  coreDetached: 'quorix-core://detached',
  serverStateChanged: 'quorix-core://server-state-changed',
  sessionStarted: 'quorix-core://session:started',
  sessionUnloaded: 'quorix-core://session:unloaded',
  sessionDied: 'quorix-core://session:died',
  sessionCtxIncreased: 'quorix-core://session:ctx-increased',
  inspectorRequestStarted: 'api-inspector://request-started',
  inspectorRequestProgress: 'api-inspector://request-progress',
  inspectorRequestFinished: 'api-inspector://request-finished',
  apiServerSessionSummary: 'analytics://api_server_session_summary',
  mcpUpdate: 'mcp-update',
  mcpStatusUpdate: 'mcp-status-update',
  deepLinkNewUrl: 'deep-link://new-url',
  trayStartServer: 'tray-start-server',
  trayStopServer: 'tray-stop-server',
  trayOpenModelConfig: 'tray-open-model-config',
  themeChanged: 'theme-changed',
  appShuttingDown: 'app-shutting-down',
  autoIncreaseCtxNotify: 'local_backend://auto_increase_ctx_notify',
  autoIncreaseCtxAtMax: 'local_backend://auto_increase_ctx_at_max',
  storeChange: 'store://change',
  log: 'log://log',
  managedHostStepRunning: 'managed-host-step-running',
  coreSettingsChanged: 'quorix-core://settings:changed',
  engineChanged: 'quorix-core://engine:changed',
  environmentChanged: 'quorix-core://environment:changed',
  environmentOperation: 'quorix-core://environment:operation',
  remoteAccessStatus: 'quorix-core://remote-access:status',
  litertLmAccelerators: 'quorix-core://litert-lm:accelerators',
  foundryLocalAccelerators: 'quorix-core://foundry-local:accelerators',
} as const;

/** Events the page itself sends to the other windows. */
export const PageEvents = {
  threadMessagesChanged: 'quorix://thread-messages-changed',
} as const;

export function downloadEvent(taskId: string): string {
  return `download-${taskId}`;
}

export function agentInstallLogEvent(agentId: string): string {
  return `agent_install_log:${agentId}`;
}

/** Payload of quorix://thread-messages-changed. */
export interface ThreadMessagesChanged {
  threadId: string;
  origin: string;
  deletedIds?: string[];
}
