import type { DictationOptions } from '../services/types';
import type { LocalApiServerSettings } from './local-api-server-settings';
import { createPersistedStore } from './store';

/** Voice input: the microphone and the transcription server. Empty texts take the defaults. */
export interface VoiceSettings {
  /** The microphone's id from list_input_devices; empty for the system's default. */
  deviceId: string;
  /** The OpenAI-compatible root; empty for the local API server's. */
  baseUrl: string;
  /** The server's key; empty for the local API server's key. */
  apiKey: string;
  model: string;
  /** A language code, or "auto" to let the model decide. */
  language: string;
  prompt: string;
  requestTimeoutSecs: number;
}

export interface VoiceSettingsActions {
  set<K extends keyof VoiceSettings>(key: K, value: VoiceSettings[K]): void;
}

export const VOICE_SETTINGS_KEY = 'setting-voice';
export const VOICE_SETTINGS_VERSION = 1;

export const VOICE_DEFAULTS: VoiceSettings = {
  deviceId: '',
  baseUrl: '',
  apiKey: '',
  model: '',
  language: 'auto',
  prompt: '',
  requestTimeoutSecs: 60,
};

export const useVoiceSettings = createPersistedStore<VoiceSettings & VoiceSettingsActions>(
  { name: VOICE_SETTINGS_KEY, version: VOICE_SETTINGS_VERSION },
  (set) => ({
    ...VOICE_DEFAULTS,
    set: (key, value) => set({ [key]: value } as Partial<VoiceSettings>),
  }),
);

/** The local API server's OpenAI-compatible root, as a client on this machine reaches it. */
export function localServerRoot(
  s: Pick<LocalApiServerSettings, 'serverHost' | 'serverPort' | 'apiPrefix'>,
): string {
  const host = !s.serverHost || s.serverHost === '0.0.0.0' ? '127.0.0.1' : s.serverHost;
  const prefix = s.apiPrefix ? (s.apiPrefix.startsWith('/') ? s.apiPrefix : `/${s.apiPrefix}`) : '';
  return `http://${host}:${s.serverPort}${prefix}`;
}

/** Why a time-out cannot be used, or null. */
export function timeoutError(value: number): string | null {
  return Number.isInteger(value) && value >= 1 && value <= 3600 ? null : 'timeoutRange';
}

/** The start_dictation options of these settings; without a model the session only listens. */
export function dictationOptions(
  voice: VoiceSettings,
  server: Pick<LocalApiServerSettings, 'serverHost' | 'serverPort' | 'apiPrefix' | 'apiKey'>,
): DictationOptions {
  const options: DictationOptions = {};
  if (voice.deviceId) options.deviceId = voice.deviceId;
  if (voice.model.trim()) {
    options.baseUrl = voice.baseUrl.trim() || localServerRoot(server);
    options.apiKey = voice.apiKey || server.apiKey;
    options.model = voice.model.trim();
    if (voice.language.trim()) options.language = voice.language.trim();
    if (voice.prompt) options.prompt = voice.prompt;
    if (timeoutError(voice.requestTimeoutSecs) === null) {
      options.requestTimeoutSecs = voice.requestTimeoutSecs;
    }
  }
  return options;
}
