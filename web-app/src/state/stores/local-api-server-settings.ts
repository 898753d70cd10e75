import { createPersistedStore } from './store';

export interface ServedModel {
  model: string;
  provider: string;
}

export interface LocalApiServerSettings {
  enableOnStartup: boolean;
  serverHost: string;
  serverPort: number;
  apiPrefix: string;
  corsEnabled: boolean;
  verboseLogs: boolean;
  trustedHosts: string[];
  proxyTimeout: number;
  apiKey: string;
  remoteAccessAutoStart: boolean;
  exposeWithoutKeyAcknowledged: boolean;
  defaultModelLocalApiServer: ServedModel | null;
  lastServerModels: ServedModel[];
  pausedHelperModels: string[];
}

export interface LocalApiServerActions {
  set<K extends keyof LocalApiServerSettings>(key: K, value: LocalApiServerSettings[K]): void;
  setApiKey(key: string): void;
}

export const LOCAL_API_SERVER_KEY = 'setting-local-api-server';
export const LOCAL_API_SERVER_VERSION = 4;

export const LOCAL_API_SERVER_DEFAULTS: LocalApiServerSettings = {
  enableOnStartup: true,
  serverHost: '127.0.0.1',
  serverPort: 1337,
  apiPrefix: '/v1',
  corsEnabled: true,
  verboseLogs: true,
  trustedHosts: [],
  proxyTimeout: 600,
  apiKey: '',
  remoteAccessAutoStart: false,
  exposeWithoutKeyAcknowledged: false,
  defaultModelLocalApiServer: null,
  lastServerModels: [],
  pausedHelperModels: [],
};

export function migrateLocalApiServerSettings(
  persisted: Record<string, unknown>,
  fromVersion: number,
): Record<string, unknown> {
  const state = { ...persisted };
  if (fromVersion < 1) state.lastServerModels = [];
  if (fromVersion < 2) state.defaultModelLocalApiServer = null;
  if (fromVersion < 3) state.enableOnStartup = true;
  if (fromVersion < 4) {
    state.remoteAccessAutoStart = false;
    state.exposeWithoutKeyAcknowledged = false;
  }
  return state;
}

export const useLocalApiServerSettings = createPersistedStore<
  LocalApiServerSettings & LocalApiServerActions
>(
  {
    name: LOCAL_API_SERVER_KEY,
    version: LOCAL_API_SERVER_VERSION,
    migrate: migrateLocalApiServerSettings,
  },
  (set) => ({
    ...LOCAL_API_SERVER_DEFAULTS,
    set: (key, value) => set({ [key]: value } as Partial<LocalApiServerSettings>),
    setApiKey: (apiKey) =>
      set(apiKey ? { apiKey, exposeWithoutKeyAcknowledged: false } : { apiKey }),
  }),
);
