import { describe, expect, it } from 'vitest';
import { featureSwitches, featureUnavailableError } from '../features';
import { chooseChatEngine, type EngineChoiceInput } from './engine-choice';

const agentReady: EngineChoiceInput = {
  legacyChatEngine: false,
  agentModeSwitch: true,
  agentModeEnabled: true,
  providerSupported: true,
  hasApiKey: true,
  modelHasTools: true,
  hasAudioAttachment: false,
  dflashEnabled: false,
};

describe('chat engine choice', () => {
  it.each([
    [
      'legacy setting wins over everything',
      { legacyChatEngine: true },
      'chat-transport',
      'legacy-setting',
    ],
    [
      'unsupported provider',
      { providerSupported: false },
      'chat-transport',
      'provider-unsupported',
    ],
    ['missing key', { hasApiKey: false }, 'chat-transport', 'missing-api-key'],
    ['model without tools', { modelHasTools: false }, 'chat-transport', 'model-without-tools'],
    ['audio attachment', { hasAudioAttachment: true }, 'chat-transport', 'audio-attachment'],
    ['DFlash on', { dflashEnabled: true }, 'chat-transport', 'dflash'],
    ['agent selected', {}, 'agent-ipc', 'user-selected-agent'],
    [
      'agent not enabled by the user',
      { agentModeEnabled: false },
      'chat-transport',
      'default-chat',
    ],
  ] as const)('%s', (_name, change, route, reason) => {
    expect(chooseChatEngine({ ...agentReady, ...change })).toEqual({ route, reason });
  });

  it('never takes the agent route in this build, even when the user switched it on', () => {
    for (const insideShell of [true, false]) {
      const switches = featureSwitches(insideShell);
      expect(switches.agentMode).toBe(false);
      expect(chooseChatEngine({ ...agentReady, agentModeSwitch: switches.agentMode }).route).toBe(
        'chat-transport',
      );
    }
  });
});

describe('feature switches', () => {
  it('are on inside the shell, with the web-only ones off', () => {
    const s = featureSwitches(true);
    expect(s.localApiServer && s.hardwareMonitoring && s.chatExec && s.remoteAccess).toBe(true);
    expect(s.webAutoModelSelection || s.mcpAutoApproveTools).toBe(false);
    expect(s.shortcut && s.turboquantEngine).toBe(true);
  });

  it('are off outside the shell, with the web-only ones on', () => {
    const s = featureSwitches(false);
    expect(s.localApiServer || s.hardwareMonitoring || s.voiceInput).toBe(false);
    expect(s.webAutoModelSelection && s.mcpAutoApproveTools && s.shortcut).toBe(true);
  });

  it.each([
    ['hardwareMonitoring', 'Hardware Monitoring is not available on this platform.'],
    ['localApiServer', 'Local Api Server is not available on this platform.'],
    ['chatExec', 'Chat Exec is not available on this platform.'],
  ] as const)('%s names itself when off', (name, text) => {
    expect(featureUnavailableError(name).message).toBe(text);
  });
});
