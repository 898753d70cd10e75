import { createPersistedStore, readPersistedState } from './store';

export type ReasoningBudget = 'low' | 'medium' | 'high' | 'max';

export interface GeneralSettings {
  currentLanguage: string;
  spellCheckChatInput: boolean;
  tokenCounterCompact: boolean;
  disableReasoning: boolean;
  reasoningBudget: ReasoningBudget;
  preloadModelOnStartup: boolean;
  legacyChatEngine: boolean;
  maxImageSizePx: number;
  huggingfaceToken?: string;
  scanLocalModels: boolean;
  localScanFolders: string[];
  integrationsBadgeSeen: boolean;
  connectorsBadgeSeen: boolean;
  cloudGuideDone: boolean;
  agentModeEnabled: boolean;
}

export interface GeneralSettingsActions {
  set<K extends keyof GeneralSettings>(key: K, value: GeneralSettings[K]): void;
  setMaxImageSizePx(value: number): void;
  setHuggingfaceToken(token: string | undefined): void;
  addLocalScanFolder(folder: string): void;
  removeLocalScanFolder(folder: string): void;
}

export const GENERAL_SETTINGS_KEY = 'setting-general';
export const GENERAL_SETTINGS_VERSION = 5;

export const GENERAL_DEFAULTS: GeneralSettings = {
  currentLanguage: 'en',
  spellCheckChatInput: true,
  tokenCounterCompact: true,
  disableReasoning: true,
  reasoningBudget: 'medium',
  preloadModelOnStartup: false,
  legacyChatEngine: false,
  maxImageSizePx: 2048,
  huggingfaceToken: undefined,
  scanLocalModels: true,
  localScanFolders: [],
  integrationsBadgeSeen: false,
  connectorsBadgeSeen: false,
  cloudGuideDone: false,
  agentModeEnabled: false,
};

/** True when the persisted thread list holds a thread that ran in agent mode. */
export function persistedAgentThreadsExist(): boolean {
  const threads = readPersistedState('threads')?.threads;
  const list = Array.isArray(threads)
    ? threads
    : typeof threads === 'object' && threads !== null
      ? Object.values(threads)
      : [];
  return list.some(
    (t) =>
      typeof t === 'object' &&
      t !== null &&
      (t as { metadata?: { agentMode?: unknown } }).metadata?.agentMode === true,
  );
}

export function migrateGeneralSettings(
  persisted: Record<string, unknown>,
  fromVersion: number,
  agentThreadsExist: () => boolean = persistedAgentThreadsExist,
): Record<string, unknown> {
  const state = { ...persisted };
  if (fromVersion < 1 && state.reasoningBudget === 'unlimited') state.reasoningBudget = 'max';
  if (fromVersion < 2) state.disableReasoning = true;
  if (fromVersion < 3 && agentThreadsExist()) state.agentModeEnabled = true;
  if (fromVersion < 4) delete state.connectorsPinned;
  if (fromVersion < 5) delete state.chatExecEnabled;
  return state;
}

/** A value that is not a positive finite number is stored as 0. */
export function normaliseMaxImageSize(value: number): number {
  return Number.isFinite(value) && value > 0 ? value : 0;
}

/** Adds a trimmed folder; empty or repeated folders leave the list as it is. */
export function withScanFolder(folders: string[], folder: string): string[] {
  const trimmed = folder.trim();
  if (!trimmed || folders.includes(trimmed)) return folders;
  return [...folders, trimmed];
}

/** Called when the hub token changes, so that the download extension gets it too. */
let tokenListener: ((token: string | undefined) => void) | undefined;
export function onHuggingfaceTokenChange(listener: (token: string | undefined) => void): void {
  tokenListener = listener;
}

export const useGeneralSettings = createPersistedStore<GeneralSettings & GeneralSettingsActions>(
  {
    name: GENERAL_SETTINGS_KEY,
    version: GENERAL_SETTINGS_VERSION,
    migrate: (persisted, version) => migrateGeneralSettings(persisted, version),
  },
  (set) => ({
    ...GENERAL_DEFAULTS,
    set: (key, value) => set({ [key]: value } as Partial<GeneralSettings>),
    setMaxImageSizePx: (value) => set({ maxImageSizePx: normaliseMaxImageSize(value) }),
    setHuggingfaceToken: (token) => {
      const value = token?.trim() ? token.trim() : undefined;
      set({ huggingfaceToken: value });
      tokenListener?.(value);
    },
    addLocalScanFolder: (folder) =>
      set((s) => ({ localScanFolders: withScanFolder(s.localScanFolders, folder) })),
    removeLocalScanFolder: (folder) =>
      set((s) => ({ localScanFolders: s.localScanFolders.filter((f) => f !== folder) })),
  }),
);
