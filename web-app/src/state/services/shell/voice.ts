import { invoke } from '../../../bridge/bridge';
import { BridgeError } from '../../../protocol/errors';
import type { VoiceService } from '../types';

/** The system's microphone privacy page, where the platform has one. */
export function microphoneSettingsUrl(platform: string): string | null {
  return platform === 'windows' ? 'ms-settings:privacy-microphone' : null;
}

export function create(platform = 'linux'): VoiceService {
  return {
    listInputDevices: () => invoke<unknown[]>('plugin:quorix-audio|list_input_devices'),
    startDictation: (options) => invoke('plugin:quorix-audio|start_dictation', { options }),
    stopDictation: (sessionId) => invoke('plugin:quorix-audio|stop_dictation', { sessionId }),
    cancelDictation: (sessionId) => invoke('plugin:quorix-audio|cancel_dictation', { sessionId }),
    getDictationStatus: () => invoke('plugin:quorix-audio|get_dictation_status'),
    getMicrophonePermission: () => invoke('plugin:quorix-audio|get_microphone_permission'),
    setTranscriptionTarget: (target) =>
      invoke('plugin:quorix-audio|set_transcription_target', target),
    async openMicrophoneSettings() {
      const url = microphoneSettingsUrl(platform);
      if (!url) {
        throw new BridgeError(
          'FEATURE_UNAVAILABLE',
          'This system has no microphone settings page to open.',
        );
      }
      await invoke('plugin:opener|open_url', { url });
    },
  };
}
