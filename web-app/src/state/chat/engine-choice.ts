/** Which engine sends a message of a thread. The first rule that matches wins. */

export type ChatRoute = 'chat-transport' | 'agent-ipc';
export type ChatReason =
  | 'legacy-setting'
  | 'provider-unsupported'
  | 'missing-api-key'
  | 'model-without-tools'
  | 'audio-attachment'
  | 'dflash'
  | 'user-selected-agent'
  | 'default-chat';

export interface EngineChoiceInput {
  legacyChatEngine: boolean;
  agentModeSwitch: boolean;
  agentModeEnabled: boolean;
  providerSupported: boolean;
  hasApiKey: boolean;
  modelHasTools: boolean;
  hasAudioAttachment: boolean;
  dflashEnabled: boolean;
}

export interface EngineChoice {
  route: ChatRoute;
  reason: ChatReason;
}

export function chooseChatEngine(input: EngineChoiceInput): EngineChoice {
  if (input.legacyChatEngine) return { route: 'chat-transport', reason: 'legacy-setting' };
  if (input.agentModeSwitch && input.agentModeEnabled) {
    if (!input.providerSupported)
      return { route: 'chat-transport', reason: 'provider-unsupported' };
    if (!input.hasApiKey) return { route: 'chat-transport', reason: 'missing-api-key' };
    if (!input.modelHasTools) return { route: 'chat-transport', reason: 'model-without-tools' };
    if (input.hasAudioAttachment) return { route: 'chat-transport', reason: 'audio-attachment' };
    if (input.dflashEnabled) return { route: 'chat-transport', reason: 'dflash' };
    return { route: 'agent-ipc', reason: 'user-selected-agent' };
  }
  return { route: 'chat-transport', reason: 'default-chat' };
}
