import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  GENERAL_DEFAULTS,
  migrateGeneralSettings,
  normaliseMaxImageSize,
  withScanFolder,
} from './general-settings';
import {
  LOCAL_API_SERVER_DEFAULTS,
  migrateLocalApiServerSettings,
} from './local-api-server-settings';

afterEach(() => {
  localStorage.clear();
  vi.resetModules();
});

describe('setting-general migrations', () => {
  interface Case {
    name: string;
    from: number;
    stored: Record<string, unknown>;
    agentThreads?: boolean;
    expected: Record<string, unknown>;
  }
  const old = {
    reasoningBudget: 'unlimited',
    disableReasoning: false,
    agentModeEnabled: false,
    connectorsPinned: ['x'],
    chatExecEnabled: true,
  };
  const cases: Case[] = [
    {
      name: 'from 0: every step runs',
      from: 0,
      stored: old,
      agentThreads: true,
      expected: { reasoningBudget: 'max', disableReasoning: true, agentModeEnabled: true },
    },
    {
      name: 'from 0 without agent threads keeps the agent mode off',
      from: 0,
      stored: old,
      agentThreads: false,
      expected: { reasoningBudget: 'max', disableReasoning: true, agentModeEnabled: false },
    },
    {
      name: 'from 1: the budget stays, reasoning is switched off',
      from: 1,
      stored: old,
      agentThreads: true,
      expected: { reasoningBudget: 'unlimited', disableReasoning: true, agentModeEnabled: true },
    },
    {
      name: 'from 2: reasoning choice kept',
      from: 2,
      stored: old,
      agentThreads: true,
      expected: { reasoningBudget: 'unlimited', disableReasoning: false, agentModeEnabled: true },
    },
    {
      name: 'from 3: only the pinned connectors and the exec switch go',
      from: 3,
      stored: old,
      agentThreads: true,
      expected: { reasoningBudget: 'unlimited', disableReasoning: false, agentModeEnabled: false },
    },
    {
      name: 'from 4: only the exec switch goes',
      from: 4,
      stored: old,
      expected: {
        reasoningBudget: 'unlimited',
        disableReasoning: false,
        agentModeEnabled: false,
        connectorsPinned: ['x'],
      },
    },
  ];
  it.each(cases)('$name', ({ from, stored, agentThreads, expected }) => {
    const migrated = migrateGeneralSettings(stored, from, () => agentThreads ?? false);
    expect(migrated).toEqual(expected);
  });

  it('rehydrates an old stored state through the migration', async () => {
    localStorage.setItem(
      'setting-general',
      JSON.stringify({
        state: { reasoningBudget: 'unlimited', chatExecEnabled: true },
        version: 0,
      }),
    );
    const { useGeneralSettings } = await import('./general-settings');
    const state = useGeneralSettings.getState();
    expect(state.reasoningBudget).toBe('max');
    expect(state.disableReasoning).toBe(true);
    expect('chatExecEnabled' in state).toBe(false);
    expect(state.currentLanguage).toBe('en');
    state.set('currentLanguage', 'fr');
    const written = JSON.parse(localStorage.getItem('setting-general')!) as {
      state: Record<string, unknown>;
      version: number;
    };
    expect(written.version).toBe(5);
    expect(written.state.currentLanguage).toBe('fr');
  });

  it('finds agent threads in the persisted thread list', async () => {
    localStorage.setItem(
      'threads',
      JSON.stringify({ state: { threads: { t1: { metadata: { agentMode: true } } } }, version: 0 }),
    );
    localStorage.setItem('setting-general', JSON.stringify({ state: {}, version: 2 }));
    const { useGeneralSettings } = await import('./general-settings');
    expect(useGeneralSettings.getState().agentModeEnabled).toBe(true);
  });

  it('has the documented defaults', () => {
    expect(GENERAL_DEFAULTS).toMatchObject({
      currentLanguage: 'en',
      spellCheckChatInput: true,
      tokenCounterCompact: true,
      disableReasoning: true,
      reasoningBudget: 'medium',
      preloadModelOnStartup: false,
      legacyChatEngine: false,
      maxImageSizePx: 2048,
      scanLocalModels: true,
      localScanFolders: [],
      agentModeEnabled: false,
    });
  });
});

describe('setting-general values', () => {
  it.each([
    [1024, 1024],
    [0, 0],
    [-5, 0],
    [Number.NaN, 0],
    [Number.POSITIVE_INFINITY, 0],
  ])('max image size %s is stored as %s', (value, stored) => {
    expect(normaliseMaxImageSize(value)).toBe(stored);
  });

  it('adds scan folders trimmed and ignores empty or repeated ones', () => {
    let folders: string[] = [];
    for (const f of ['  /models ', '', '   ', '/models', '/more'])
      folders = withScanFolder(folders, f);
    expect(folders).toEqual(['/models', '/more']);
  });

  it('tells the download extension about a new hub token', async () => {
    const { useGeneralSettings, onHuggingfaceTokenChange } = await import('./general-settings');
    const seen: (string | undefined)[] = [];
    onHuggingfaceTokenChange((t) => seen.push(t));
    useGeneralSettings.getState().setHuggingfaceToken(' hf_abc ');
    useGeneralSettings.getState().setHuggingfaceToken('');
    expect(seen).toEqual(['hf_abc', undefined]);
  });
});

describe('setting-local-api-server migrations', () => {
  interface Case {
    name: string;
    from: number;
    expected: Record<string, unknown>;
  }
  const stored = {
    lastServerModels: [{ model: 'a', provider: 'p' }],
    defaultModelLocalApiServer: { model: 'a', provider: 'p' },
    enableOnStartup: false,
    remoteAccessAutoStart: true,
    exposeWithoutKeyAcknowledged: true,
  };
  const cases: Case[] = [
    {
      name: 'from 0',
      from: 0,
      expected: {
        lastServerModels: [],
        defaultModelLocalApiServer: null,
        enableOnStartup: true,
        remoteAccessAutoStart: false,
        exposeWithoutKeyAcknowledged: false,
      },
    },
    {
      name: 'from 1',
      from: 1,
      expected: {
        ...stored,
        defaultModelLocalApiServer: null,
        enableOnStartup: true,
        remoteAccessAutoStart: false,
        exposeWithoutKeyAcknowledged: false,
      },
    },
    {
      name: 'from 2',
      from: 2,
      expected: {
        ...stored,
        enableOnStartup: true,
        remoteAccessAutoStart: false,
        exposeWithoutKeyAcknowledged: false,
      },
    },
    {
      name: 'from 3',
      from: 3,
      expected: { ...stored, remoteAccessAutoStart: false, exposeWithoutKeyAcknowledged: false },
    },
  ];
  it.each(cases)('$name', ({ from, expected }) => {
    expect(migrateLocalApiServerSettings(stored, from)).toEqual(expected);
  });

  it('has the documented defaults', () => {
    expect(LOCAL_API_SERVER_DEFAULTS).toEqual({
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
    });
  });

  it('setting a key withdraws the acknowledgement to expose without a key', async () => {
    const { useLocalApiServerSettings } = await import('./local-api-server-settings');
    useLocalApiServerSettings.getState().set('exposeWithoutKeyAcknowledged', true);
    useLocalApiServerSettings.getState().setApiKey('');
    expect(useLocalApiServerSettings.getState().exposeWithoutKeyAcknowledged).toBe(true);
    useLocalApiServerSettings.getState().setApiKey('sk-x');
    expect(useLocalApiServerSettings.getState().exposeWithoutKeyAcknowledged).toBe(false);
  });
});
