/**
 * What each shell-backed service does outside the shell: report the feature as unavailable, or
 * answer an empty value where the service only reads state.
 */
import { BridgeError } from '../../protocol/errors';
import { featureUnavailableError } from '../features';
import type { Services, ShellBackedName } from './types';

const unavailable = (text: string) => () =>
  Promise.reject(new BridgeError('FEATURE_UNAVAILABLE', text));

const EMBEDDING = 'Embedding models are not available on this platform.';
const MODEL_SETUP = 'Model setup is not available on this platform.';
const MEDIA = 'Cloud media models are not available on this platform.';
const CHAT_EXEC = 'Running commands is not available on this platform';
const SECURE_ENV = 'Secure environments are not available on this platform';

function posixJoin(parts: string[]): string {
  return parts
    .filter(Boolean)
    .join('/')
    .replace(/\/{2,}/g, '/');
}

type Fallbacks = Pick<Services, ShellBackedName>;

export function fallbackServices(): Fallbacks {
  const media = featureUnavailableError('mediaGeneration');
  const audio = featureUnavailableError('audioGeneration');
  const inference = featureUnavailableError('localInference');
  return {
    theme: {
      systemTheme: async () =>
        typeof matchMedia === 'function' && matchMedia('(prefers-color-scheme: dark)').matches
          ? 'dark'
          : 'light',
      setWindowTheme: async () => {},
      onThemeChanged: async (handler) => {
        if (typeof matchMedia !== 'function') return () => {};
        const query = matchMedia('(prefers-color-scheme: dark)');
        const listener = (e: MediaQueryListEvent) => handler(e.matches ? 'dark' : 'light');
        query.addEventListener('change', listener);
        return () => query.removeEventListener('change', listener);
      },
    },
    window: {
      openAuxWindow: async (kind) => {
        const path = {
          logs: '/logs',
          'system-monitor': '/system-monitor',
          'local-api-server-logs': '/local-api-server/logs',
        }[kind];
        window.open(path, '_blank');
      },
      minimize: async () => {},
      toggleMaximize: async () => {},
      close: async () => window.close(),
    },
    events: {
      listen: async () => () => {},
      emit: async () => {},
    },
    hardware: {
      getSystemUsage: () => Promise.reject(featureUnavailableError('hardwareMonitoring')),
      getSystemInfo: () => Promise.reject(featureUnavailableError('hardwareMonitoring')),
      refreshSystemInfo: () => Promise.reject(featureUnavailableError('hardwareMonitoring')),
    },
    app: {
      getConfiguration: async () => null,
      getDataFolder: async () => null,
      changeDataFolder: () => Promise.reject(featureUnavailableError('systemIntegrations')),
      openAppDirectory: async () => {},
      relaunch: async () => window.location.reload(),
      factoryReset: () => Promise.reject(featureUnavailableError('systemIntegrations')),
      readLogs: async () => '',
      readUnifiedLogs: async () => [],
      exportLogs: () => Promise.reject(featureUnavailableError('systemIntegrations')),
      getActiveExtensions: async () => [],
      installExtensions: async () => {},
      version: async () => (import.meta.env.VITE_QC_APP_VERSION as string | undefined) ?? '2.3.5',
      setTelemetryConsent: async () => {},
      setTelemetryUser: async () => {},
      setTelemetryContext: async () => {},
      updateTrayStatus: async () => {},
      testProxyConnection: () => Promise.reject(featureUnavailableError('httpsProxy')),
      detectConfiguredAgents: () => Promise.reject(featureUnavailableError('systemIntegrations')),
    },
    mcp: {
      getTools: async () => ({ tools: [], servers: [] }),
      getConfigs: async () => null,
      getConnectedServers: async () => [],
      getServerStatuses: async () => [],
      restartServers: () => Promise.reject(featureUnavailableError('mcpServersSettings')),
      saveConfigs: () => Promise.reject(featureUnavailableError('mcpServersSettings')),
      activateServer: () => Promise.reject(featureUnavailableError('mcpServersSettings')),
      deactivateServer: () => Promise.reject(featureUnavailableError('mcpServersSettings')),
      oauthLogin: () => Promise.reject(featureUnavailableError('mcpServersSettings')),
      oauthCancel: async () => {},
      oauthLogout: () => Promise.reject(featureUnavailableError('mcpServersSettings')),
      checkBrowserExtensionConnected: async () => false,
    },
    providers: {
      // Outside the shell there is no core to register with.
      register: async () => false,
      unregister: async () => {},
    },
    dialog: {
      open: async () => null,
      save: async () => null,
    },
    opener: {
      openUrl: async (url) => {
        window.open(url, '_blank', 'noopener');
      },
      revealInFileManager: () => Promise.reject(featureUnavailableError('systemIntegrations')),
    },
    auth: {
      chatgptStatus: async () => null,
      chatgptLogin: () => Promise.reject(featureUnavailableError('chatgptSubscription')),
      chatgptCancelLogin: async () => {},
      chatgptLogout: async () => {},
      chatgptModels: async () => [],
    },
    updater: { check: async () => null },
    path: {
      join: async (...parts) => posixJoin(parts),
      dirname: async (p) => p.replace(/\/[^/]*\/?$/, '') || '/',
      basename: async (p) => p.replace(/\/+$/, '').split('/').pop() ?? '',
      extname: async (p) => /(\.[^./]+)$/.exec(p)?.[1]?.slice(1) ?? '',
    },
    core: {
      call: () => Promise.reject(featureUnavailableError('localInference')),
      snapshot: async () => null,
      status: async () => null,
      listLocalSessions: async () => [],
      resolveLocalSession: async () => null,
      startServer: () => Promise.reject(featureUnavailableError('localApiServer')),
      stopServer: async () => {},
      serverStatus: async () => false,
      setServerModelSelection: async () => {},
      getApiRequestLog: async () => ({ records: [], in_flight: 0, dropped_events: 0 }),
      clearApiRequestLog: async () => {},
      setApiInspectorEnabled: async () => {},
      installExtension: () => Promise.reject(featureUnavailableError('extensionsSettings')),
      uninstallExtension: () => Promise.reject(featureUnavailableError('extensionsSettings')),
    },
    deeplink: {
      getCurrent: async () => null,
      onOpenUrl: async () => () => {},
    },
    voice: {
      listInputDevices: () => Promise.reject(featureUnavailableError('voiceInput')),
      startDictation: () => Promise.reject(featureUnavailableError('voiceInput')),
      stopDictation: () => Promise.reject(featureUnavailableError('voiceInput')),
      cancelDictation: async () => {},
      getDictationStatus: () => Promise.reject(featureUnavailableError('voiceInput')),
      getMicrophonePermission: () => Promise.reject(featureUnavailableError('voiceInput')),
      setTranscriptionTarget: () => Promise.reject(featureUnavailableError('voiceInput')),
      openMicrophoneSettings: () => Promise.reject(featureUnavailableError('voiceInput')),
    },
    diffusion: {
      status: () => Promise.reject(media),
      config: () => Promise.reject(media),
      capabilities: () => Promise.reject(media),
    },
    audio: {
      status: () => Promise.reject(audio),
      config: () => Promise.reject(audio),
      capabilities: () => Promise.reject(audio),
    },
    decision: {
      status: () => Promise.reject(inference),
      config: () => Promise.reject(inference),
    },
    embedding: { status: unavailable(EMBEDDING), config: unavailable(EMBEDDING) },
    modelSetup: { checkCompatibility: unavailable(MODEL_SETUP) },
    media: { catalog: unavailable(MEDIA), providerModels: unavailable(MEDIA) },
    chatExec: {
      status: unavailable(CHAT_EXEC),
      run: unavailable(CHAT_EXEC),
      cancel: unavailable(CHAT_EXEC),
      listSecureEnvironments: unavailable(SECURE_ENV),
      setSecureEnvironment: unavailable(SECURE_ENV),
    },
  };
}
