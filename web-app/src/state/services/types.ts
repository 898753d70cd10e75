import type { Unlisten } from '../../bridge/bridge';
import type {
  ApiRequestLog,
  AppConfiguration,
  AssistantRecord,
  CoreSession,
  ExtensionRecord,
  LogEntry,
  MessageRecord,
  StartServerConfig,
  SystemUsage,
  ThreadRecord,
} from '../../protocol/records';
import type { ServedModel } from '../stores/local-api-server-settings';

export type ThemeName = 'dark' | 'light';

export interface ThemeService {
  /** The theme the system asks for now. */
  systemTheme(): Promise<ThemeName>;
  /** Fixes the window's theme, or hands it back to the system with null. */
  setWindowTheme(theme: ThemeName | null): Promise<void>;
  onThemeChanged(handler: (theme: string) => void): Promise<Unlisten>;
}

export type AuxWindowKind = 'logs' | 'system-monitor' | 'local-api-server-logs';

export interface WindowService {
  openAuxWindow(kind: AuxWindowKind): Promise<void>;
  minimize(): Promise<void>;
  toggleMaximize(): Promise<void>;
  close(): Promise<void>;
}

export interface EventsService {
  listen<T>(event: string, handler: (payload: T) => void): Promise<Unlisten>;
  emit(event: string, payload?: unknown): Promise<void>;
}

export interface HardwareService {
  getSystemUsage(): Promise<SystemUsage>;
  getSystemInfo(): Promise<unknown>;
  refreshSystemInfo(): Promise<void>;
}

export interface TrayStatusPayload {
  server_running: boolean;
  server_url: string | null;
  model_label: string | null;
  runtime_label: string | null;
  ram_used_mb: number | null;
  ram_total_mb: number | null;
  ram_percent: number | null;
}

export interface AppService {
  getConfiguration(): Promise<AppConfiguration | null>;
  getDataFolder(): Promise<string | null>;
  changeDataFolder(newDataFolder: string): Promise<void>;
  openAppDirectory(): Promise<void>;
  relaunch(): Promise<void>;
  factoryReset(): Promise<void>;
  readLogs(): Promise<string>;
  readUnifiedLogs(): Promise<LogEntry[]>;
  exportLogs(path: string): Promise<void>;
  getActiveExtensions(): Promise<ExtensionRecord[]>;
  installExtensions(): Promise<void>;
  version(): Promise<string>;
  setTelemetryConsent(enabled: boolean): Promise<void>;
  setTelemetryUser(id: string): Promise<void>;
  setTelemetryContext(tags: Record<string, string>): Promise<void>;
  updateTrayStatus(payload: TrayStatusPayload): Promise<void>;
  testProxyConnection(config: Record<string, unknown>): Promise<unknown>;
  /** The coding agents and editors configured against the local server on `port`. */
  detectConfiguredAgents(port: number): Promise<unknown>;
}

export interface AnalyticService {
  consent(): boolean;
  /** The user's answer: stored, counted as answered, and forwarded to the host. */
  setConsent(enabled: boolean): Promise<void>;
}

export interface MessagesService {
  list(threadId: string): Promise<MessageRecord[]>;
  create(message: MessageRecord): Promise<MessageRecord>;
  modify(message: MessageRecord): Promise<MessageRecord>;
  delete(threadId: string, messageId: string): Promise<void>;
}

/** How one MCP server stands: running, or with its recorded start error. */
export interface McpServerStatus {
  name: string;
  status: 'connected' | 'error';
  error?: string;
}

/** One tool of a running server, as the host lists it. */
export interface McpTool {
  name: string;
  description: string | null;
  inputSchema: Record<string, unknown>;
  server: string;
  annotations?: Record<string, unknown>;
}

export interface McpToolsResponse {
  tools: McpTool[];
  servers: McpServerStatus[];
}

export interface McpService {
  /** Every running server's tools (each listing bounded by the host) and the statuses. */
  getTools(): Promise<McpToolsResponse>;
  getConfigs(): Promise<unknown>;
  getConnectedServers(): Promise<string[]>;
  /** Every server that runs or failed to start, by name in byte order. */
  getServerStatuses(): Promise<McpServerStatus[]>;
  restartServers(): Promise<void>;
  /** Stores the whole configuration document (JSON text). */
  saveConfigs(configs: string): Promise<void>;
  /** Starts one server from its entry; rejects with the start's error text. */
  activateServer(name: string, config: unknown): Promise<void>;
  deactivateServer(name: string): Promise<void>;
  /** The browser sign-in to a remote server; resolves once its session is stored. */
  oauthLogin(name: string, url: string): Promise<void>;
  /** Ends the pending browser sign-in, if any. */
  oauthCancel(): Promise<void>;
  /** Forgets the server's stored sign-in session. */
  oauthLogout(name: string): Promise<void>;
  /** Whether the browser bridge server currently reaches its browser extension; never rejects in the shell. */
  checkBrowserExtensionConnected(): Promise<boolean>;
}

export interface ThreadsService {
  list(): Promise<ThreadRecord[]>;
  create(thread: Omit<ThreadRecord, 'id'> & { id?: string }): Promise<ThreadRecord>;
  modify(thread: ThreadRecord): Promise<void>;
  delete(threadId: string): Promise<void>;
}

export interface ProviderRegistration {
  provider: string;
  api_key?: string;
  base_url: string;
  custom_headers: { header: string; value: string }[];
  models: string[];
  media?: { image_api?: string; video_api?: string; models: { id: string; kind: string }[] };
}

export interface ProvidersService {
  /** Registers a remote provider with the core; skipped (false) when the rules say so. */
  register(registration: ProviderRegistration, isLocal: boolean): Promise<boolean>;
  unregister(provider: string): Promise<void>;
}

export interface ModelsService {
  listLocalSessions(): Promise<CoreSession[]>;
  /** Starts a local model through the engine registered for its provider. */
  startModel(provider: string, modelId: string): Promise<void>;
}

export interface AssistantsService {
  getThreadAssistant(threadId: string): Promise<AssistantRecord | null>;
  createThreadAssistant(threadId: string, assistant: AssistantRecord): Promise<AssistantRecord>;
  modifyThreadAssistant(threadId: string, assistant: AssistantRecord): Promise<AssistantRecord>;
}

export interface DialogOptions {
  directory?: boolean;
  multiple?: boolean;
  title?: string;
  defaultPath?: string;
  filters?: { name: string; extensions: string[] }[];
}

export interface DialogService {
  open(options: DialogOptions): Promise<string | string[] | null>;
  save(options: DialogOptions): Promise<string | null>;
}

export interface OpenerService {
  openUrl(url: string): Promise<void>;
  revealInFileManager(path: string): Promise<void>;
}

export interface AuthService {
  chatgptStatus(): Promise<unknown>;
  chatgptLogin(): Promise<unknown>;
  chatgptCancelLogin(): Promise<void>;
  chatgptLogout(): Promise<void>;
  chatgptModels(): Promise<unknown>;
}

export interface UpdaterService {
  check(currentVersion: string): Promise<unknown>;
}

export interface PathService {
  join(...parts: string[]): Promise<string>;
  dirname(path: string): Promise<string>;
  basename(path: string): Promise<string>;
  extname(path: string): Promise<string>;
}

export interface CoreService {
  call<T = unknown>(method: string, path: string, body?: unknown): Promise<T>;
  snapshot(): Promise<unknown>;
  status(): Promise<unknown>;
  listLocalSessions(): Promise<CoreSession[]>;
  resolveLocalSession(provider: string, modelId: string): Promise<CoreSession | null>;
  startServer(config: StartServerConfig): Promise<number>;
  stopServer(): Promise<void>;
  serverStatus(): Promise<boolean>;
  setServerModelSelection(models: ServedModel[]): Promise<void>;
  getApiRequestLog(): Promise<ApiRequestLog>;
  clearApiRequestLog(): Promise<void>;
  setApiInspectorEnabled(enabled: boolean): Promise<void>;
  installExtension(extension: unknown): Promise<unknown>;
  uninstallExtension(name: string): Promise<unknown>;
}

export interface DeeplinkService {
  getCurrent(): Promise<string[] | null>;
  onOpenUrl(handler: (urls: string[]) => void): Promise<Unlisten>;
}

export interface Project {
  id: string;
  name: string;
  created: number;
}

export interface ProjectsService {
  list(): Project[];
  create(name: string): Project;
  remove(id: string): void;
}

export interface RagService {
  parseDocument(path: string): Promise<string>;
}

export interface UploadsService {
  /** Reads a picked file as a data URL, for attachments that travel in the message. */
  readAsDataUrl(file: Blob): Promise<string>;
}

/** A session transcribes only with all three of baseUrl, apiKey and model. */
export interface DictationOptions {
  baseUrl?: string;
  apiKey?: string;
  model?: string;
  language?: string;
  prompt?: string;
  deviceId?: string;
  requestTimeoutSecs?: number;
}

export interface VoiceService {
  listInputDevices(): Promise<unknown[]>;
  startDictation(options: DictationOptions): Promise<unknown>;
  stopDictation(sessionId: string): Promise<unknown>;
  cancelDictation(sessionId: string): Promise<void>;
  getDictationStatus(): Promise<unknown>;
  getMicrophonePermission(): Promise<unknown>;
  setTranscriptionTarget(target: {
    sessionId: string;
    baseUrl: string;
    apiKey: string;
    model: string;
  }): Promise<void>;
  openMicrophoneSettings(): Promise<void>;
}

/** A core-backed model family reached through the control routes. */
export interface CoreModelService {
  status(): Promise<unknown>;
  config(): Promise<unknown>;
}

export type DiffusionService = CoreModelService & { capabilities(): Promise<unknown> };
export type AudioService = CoreModelService & { capabilities(): Promise<unknown> };
export type DecisionService = CoreModelService;
export type EmbeddingService = CoreModelService;

export interface ModelSetupService {
  checkCompatibility(request: {
    repo: string;
    revision?: string;
    file?: string;
    provider: string;
    inspect_remote?: boolean;
  }): Promise<unknown>;
}

export interface MediaService {
  catalog(): Promise<unknown>;
  providerModels(provider: string, kind: string): Promise<unknown>;
}

export interface ChatExecService {
  status(): Promise<unknown>;
  run(request: unknown): Promise<unknown>;
  cancel(callId: string): Promise<void>;
  listSecureEnvironments(): Promise<unknown>;
  setSecureEnvironment(projectId: string, environment: unknown): Promise<void>;
}

/** The services the hub owns, by accessor name. */
export interface Services {
  theme: ThemeService;
  window: WindowService;
  events: EventsService;
  hardware: HardwareService;
  app: AppService;
  analytic: AnalyticService;
  messages: MessagesService;
  mcp: McpService;
  threads: ThreadsService;
  providers: ProvidersService;
  models: ModelsService;
  assistants: AssistantsService;
  dialog: DialogService;
  opener: OpenerService;
  auth: AuthService;
  updater: UpdaterService;
  path: PathService;
  core: CoreService;
  deeplink: DeeplinkService;
  projects: ProjectsService;
  rag: RagService;
  uploads: UploadsService;
  voice: VoiceService;
  diffusion: DiffusionService;
  audio: AudioService;
  decision: DecisionService;
  embedding: EmbeddingService;
  modelSetup: ModelSetupService;
  media: MediaService;
  chatExec: ChatExecService;
}

export type ServiceName = keyof Services;

/** The services whose shell-backed module replaces the fallback inside the shell. */
export const SHELL_BACKED = [
  'theme',
  'window',
  'events',
  'hardware',
  'app',
  'mcp',
  'providers',
  'dialog',
  'opener',
  'auth',
  'updater',
  'path',
  'core',
  'deeplink',
  'voice',
  'diffusion',
  'audio',
  'decision',
  'embedding',
  'media',
  'modelSetup',
  'chatExec',
] as const satisfies readonly ServiceName[];

export type ShellBackedName = (typeof SHELL_BACKED)[number];
